// One shared payload to many connections, all or none (WriteSharedAll): the frame's room
// is reserved on each connection under that connection's own mutex, one after the other,
// then the frame is appended to each; when one refuses, every reservation is given back.
#include <errno.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"

using ipcserver::COutputChain;
using ipcserver::CSpinLock;
using ipcserver::enOut;
using ipcserver::stConn;
using ipcserver::stSharedBytes;

namespace {

// Where this thread's next walk over many connections starts: a different place each call
// (the next step of a linear congruential sequence, seeded by the thread).
size_t NextWalkStart() {
    thread_local uint32_t t_nWalk =
        static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    t_nWalk = t_nWalk * 2654435761u + 1;
    return t_nWalk >> 8;
}

}  // namespace

// A connection whose room for the frame WriteSharedAll reserved (nReserved), with the bytes
// taken from m_budget for its blocks.
struct CLinuxIpcServer::Impl::stReserved {
    std::shared_ptr<stConn> pConn;
    size_t nPlan;
    void* pHandle;  // as the caller named it
};

int CLinuxIpcServer::Impl::WriteSharedAll(const std::vector<void*>& handles,
                                          std::shared_ptr<const std::string> payload,
                                          std::vector<void*>* skipped) {
    if (skipped != nullptr) skipped->clear();
    if (!ArgumentsValid(handles, payload)) return -1;
    // One connection: all or none already (a closed one is ENOTCONN), and a sporadic write
    // may still go out at once.
    if (handles.size() == 1) return WriteShared(handles[0], std::move(payload));
    const size_t length = payload->size();
    const size_t frame = ipcframe::kHeaderSize + length;
    if (frame > MaxFrameBytes()) {
        errno = EMSGSIZE;
        return -1;
    }
    if (handles.empty()) {
        errno = ENOTCONN;
        return -1;
    }
    const bool share = length >= kShareMinBytes;
    std::shared_ptr<stSharedBytes> block;
    if (share) {
        block = HeldSharedBlock(payload);
        if (!block) {
            if (!m_budget.TryTake(length)) {
                m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
                errno = ENOBUFS;
                return -1;
            }
            block = MakeSharedBlock(payload);
        }
    }
    std::vector<stReserved> targets;
    const int refusal = ReserveAll(handles, frame, share, &targets, skipped);
    if (refusal != 0) {
        if (skipped != nullptr) skipped->clear();
        errno = refusal;
        return -1;
    }
    QueueReserved(targets, *payload, block, skipped);
    return 0;
}

int CLinuxIpcServer::Impl::ReserveAll(const std::vector<void*>& handles, size_t frame, bool share,
                                      std::vector<stReserved>* targets,
                                      std::vector<void*>* skipped) {
    targets->reserve(handles.size());
    // One connection at a time. Each call starts its walk at its own place: writers on
    // several threads that walk the same connections in the same order would meet at every
    // connection's lock.
    int refusal = 0;
    const size_t count = handles.size();
    const size_t start = NextWalkStart() % count;
    for (size_t k = 0; k < count; ++k) {
        void* handle = handles[start + k < count ? start + k : start + k - count];
        std::shared_ptr<stConn> conn =
            m_table.Find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
        // Unknown or closed: skipped, and named to the caller, whose write to it failed.
        if (!conn) {
            if (skipped != nullptr) skipped->push_back(handle);
            continue;
        }
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) {
            if (skipped != nullptr) skipped->push_back(handle);
            continue;
        }
        if (!FitsOutput(*conn, frame)) {
            refusal = ENOBUFS;
            break;
        }
        const size_t plan = share ? COutputChain::kSharedBlockBytes : conn->chain.PlanCopy(frame);
        if (!m_budget.TryTake(plan)) {
            m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
            refusal = ENOBUFS;
            break;
        }
        conn->nReserved += frame;
        targets->push_back({std::move(conn), plan, handle});
    }
    if (refusal == 0 && !targets->empty()) return 0;
    for (stReserved& t : *targets) {
        CSpinLock lock(&t.pConn->mutex);
        t.pConn->nReserved -= frame;
        m_budget.Give(t.nPlan);
    }
    targets->clear();
    return refusal != 0 ? refusal : ENOTCONN;
}

void CLinuxIpcServer::Impl::QueueReserved(const std::vector<stReserved>& targets,
                                          const std::string& payload,
                                          const std::shared_ptr<stSharedBytes>& block,
                                          std::vector<void*>* skipped) {
    // The reservation guarantees each frame's room for the bound; the copy's blocks may
    // differ from the plan by what others appended meanwhile.
    const size_t length = payload.size();
    const size_t frame = ipcframe::kHeaderSize + length;
    char header[ipcframe::kHeaderSize];
    ipcframe::EncodeFrameHeader(ipcframe::eKindPacket, static_cast<uint32_t>(length), header);
    iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(payload.data()), length}};
    // The loops to wake once every frame is queued (each loop at most once a burst: the
    // first push sets its bWakePending).
    std::vector<stConn*> wakes;
    for (const stReserved& t : targets) {
        stConn& c = *t.pConn;
        bool push = false, marked = false;
        COutputChain::stRoom room;
        {
            CSpinLock lock(&c.mutex);
            c.nReserved -= frame;
            if (c.bClosed) {
                // Closed since the reservation: as good as closed before it.
                m_budget.Give(t.nPlan);
                if (skipped != nullptr) skipped->push_back(t.pHandle);
                continue;
            }
            if (block) {
                c.chain.AppendShared(header, sizeof(header), block, 0, &m_budget, t.nPlan);
            } else {
                c.chain.ReserveFrame(frame, &room, &m_budget, t.nPlan);
                marked = c.BeginFill();
            }
            if (c.eOut == enOut::eIdle) {
                c.eOut = enOut::eDirty;
                push = true;
            }
        }
        if (!block) {
            COutputChain::Fill(room, parts, 2);
            c.EndFill(marked);
        }
        if (push && PushDirty(t.pConn)) wakes.push_back(&c);
    }
    for (stConn* c : wakes) Wake(*c);
}

int CLinuxIpcServer::WriteSharedAll(const std::vector<void*>& handles,
                                    std::shared_ptr<const std::string> payload,
                                    std::vector<void*>* skipped) {
    return m_pImpl->WriteSharedAll(handles, std::move(payload), skipped);
}
