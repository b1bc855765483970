// The transport server's write path.
//
// A connection's output is a chain of blocks (transport/OutputChain.h) whose queued bytes
// are counted against nMaxOutputBytes. WriteData takes the frame's room in the chain under
// the connection's mutex and copies the frame into it after releasing the mutex, so that
// writers on several threads copy at once (each writer's fill record, transport/
// FillRecords.h, or else stConn::nFilling shows the copies under way; the I/O thread and
// whoever clears the chain wait for them). One exception: a sporadic
// write (the calling thread's previous write was more than kBurstGapNs ago) to a
// connection with nothing queued is sent at once from the caller's bytes, for the lowest
// latency. A write in a burst makes no system call: an idle connection is put on the dirty
// list of its own loop (transport/IoLoop.h) and that loop's thread is woken by its eventfd
// only if it is not already draining (bWakePending); the loop sends (ServerFlush.cpp).
//
// Memory: before anything is copied a write checks the connection's bound (queued and
// reserved bytes; an empty buffer takes one maximal deliverable packet) and takes the
// blocks it will allocate from the server's budget (COutputBudget: one atomic, touched only
// when a write needs a new block). WriteShared appends a block that references the payload
// (payloads of kShareMinBytes or more); the thread's last shared block is remembered
// weakly, so a run of writes of one payload holds and counts it once. WriteSharedAll
// reserves the frame's room on each connection under that connection's own mutex, one
// after the other, then appends to each, or gives every reservation back when one is
// refused. WriteSharedEach (ServerWriteEach.cpp) writes to each connection on its own.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"
#include "transport/SteadyClock.h"

using ipcserver::COutputChain;
using ipcserver::CSpinLock;
using ipcserver::enOut;
using ipcserver::NowNs;
using ipcserver::stConn;
using ipcserver::stIoLoop;
using ipcserver::stSharedBytes;

namespace {

// The frame of the largest packet a valid input can become.
constexpr size_t kMaxDeliverableFrame = ipcframe::kHeaderSize + wire::kMaxDeliverablePayload;

// A thread's write that follows its previous one within this time is part of a burst.
constexpr int64_t kBurstGapNs = 5000;

// The connection this thread wrote to last, so that a run of writes to one handle skips
// the table and its shared lock.
struct stWriteCache {
    uint64_t nServer = 0;
    uint64_t nId = 0;
    std::shared_ptr<stConn> pConn;
};
thread_local stWriteCache t_writeCache;

// The shared block this thread's last shared write made (pKey: its payload's address), so
// that a run of writes of one payload to many connections holds and counts it once. Weak:
// the block goes when the last output referencing it is sent.
struct stSharedCache {
    uint64_t nServer = 0;
    const std::string* pKey = nullptr;
    std::weak_ptr<stSharedBytes> pShared;
};
thread_local stSharedCache t_sharedCache;

// When this thread's last write ended (its start, when it made no system call).
thread_local int64_t t_nLastWrite = 0;

// Where this thread's next walk over many connections starts: a different place each call
// (the next step of a linear congruential sequence, seeded by the thread).
size_t NextWalkStart() {
    thread_local uint32_t t_nWalk =
        static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    t_nWalk = t_nWalk * 2654435761u + 1;
    return t_nWalk >> 8;
}

// Whether this thread's write follows its previous one closely (updates the record).
bool InBurst() {
    int64_t now = NowNs();
    bool burst = now - t_nLastWrite < kBurstGapNs;
    t_nLastWrite = now;
    return burst;
}

}  // namespace

int CLinuxIpcServer::Impl::WriteData(void* handle, const char* data, int length) {
    if (handle == nullptr || data == nullptr || length <= 0) {
        errno = EINVAL;
        return -1;
    }
    return WriteFrame(handle, data, static_cast<size_t>(length), nullptr);
}

int CLinuxIpcServer::Impl::WriteShared(void* handle, std::shared_ptr<const std::string> payload) {
    if (handle == nullptr || payload == nullptr || payload->empty()) {
        errno = EINVAL;
        return -1;
    }
    return WriteFrame(handle, payload->data(), payload->size(), &payload);
}

size_t CLinuxIpcServer::Impl::MaxFrameBytes() const {
    return std::max(m_settings.nMaxOutputBytes, kMaxDeliverableFrame);
}

bool CLinuxIpcServer::Impl::FitsOutput(const stConn& conn, size_t frame) const {
    const size_t used = conn.chain.Queued() + conn.nReserved;
    if (used + frame <= m_settings.nMaxOutputBytes) return true;
    return used == 0 && frame <= kMaxDeliverableFrame;
}

std::shared_ptr<stSharedBytes> CLinuxIpcServer::Impl::HeldSharedBlock(
    const std::shared_ptr<const std::string>& payload) {
    const stSharedCache& cache = t_sharedCache;
    if (cache.nServer != m_nSerial || cache.pKey != payload.get()) return nullptr;
    // Alive means it still holds the payload, so the address names the same string.
    return cache.pShared.lock();
}

std::shared_ptr<stSharedBytes> CLinuxIpcServer::Impl::MakeSharedBlock(
    const std::shared_ptr<const std::string>& payload) {
    auto made = std::make_shared<stSharedBytes>(payload, &m_budget);
    stSharedCache& cache = t_sharedCache;
    cache.nServer = m_nSerial;
    cache.pKey = payload.get();
    cache.pShared = made;
    return made;
}

void CLinuxIpcServer::Impl::CountDiscarded(size_t packets) {
    if (packets != 0) m_nOutputDiscarded.fetch_add(packets, std::memory_order_relaxed);
}

void CLinuxIpcServer::Impl::DoomConn(stConn& conn) {
    conn.bClosed = true;
    conn.WaitFilled();
    CountDiscarded(conn.chain.Clear(ipcframe::eKindPacket));
    {
        ovx::CMutexLockUtil doomed(&conn.pLoop->mutexDoomed);
        conn.pLoop->vecDoomed.push_back(conn.nId);
    }
    Wake(conn);
}

int CLinuxIpcServer::Impl::WriteFrame(void* handle, const char* data, size_t length,
                                      const std::shared_ptr<const std::string>* payload) {
    const size_t frame = ipcframe::kHeaderSize + length;
    if (frame > MaxFrameBytes()) {
        errno = EMSGSIZE;
        return -1;
    }
    // Small payloads are copied: cheaper than a reference, and they keep filling blocks.
    const bool share = payload != nullptr && length >= kShareMinBytes;
    // This thread's previous write of the same payload made the block the output holds.
    std::shared_ptr<stSharedBytes> block = share ? HeldSharedBlock(*payload) : nullptr;
    const bool burst = InBurst();
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    stWriteCache& cache = t_writeCache;
    if (cache.nServer != m_nSerial || cache.nId != id) {
        std::shared_ptr<stConn> found = m_table.Find(id);
        if (!found) {
            errno = ENOTCONN;
            return -1;
        }
        cache.nServer = m_nSerial;
        cache.nId = id;
        cache.pConn = std::move(found);
    }
    // The cache keeps the connection alive; a closed one is recognised by its flag.
    stConn* conn = cache.pConn.get();
    char header[ipcframe::kHeaderSize];
    ipcframe::EncodeFrameHeader(ipcframe::eKindPacket, static_cast<uint32_t>(length), header);
    bool push = false;
    bool fill = false, marked = false;
    COutputChain::stRoom room;
    {
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) {
            errno = ENOTCONN;
            return -1;
        }
        if (!FitsOutput(*conn, frame)) {
            errno = ENOBUFS;
            return -1;
        }
        // What the frame would add to the memory held, taken before anything is copied.
        const bool direct = conn->eOut == enOut::eIdle && !burst;
        size_t plan = share ? COutputChain::kSharedBlockBytes + (block ? 0 : length)
                            : conn->chain.PlanCopy(frame);
        if (!m_budget.TryTake(plan)) {
            m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
            errno = ENOBUFS;
            return -1;
        }
        size_t sent = 0;
        if (direct) {
            // A sporadic write with nothing queued: send now, from the caller's bytes.
            iovec iov[2] = {{header, sizeof(header)}, {const_cast<char*>(data), length}};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = 2;
            ssize_t n = ipcserver::SendRetrying(conn->nFd, &msg);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The peer is gone (EPIPE, ECONNRESET); the I/O thread closes the connection.
                m_budget.Give(plan);
                DoomConn(*conn);
                errno = ENOTCONN;
                return -1;
            }
            if (n > 0) sent = static_cast<size_t>(n);
            // The send's own time is no gap: the next write may well be part of a burst.
            t_nLastWrite = NowNs();
            if (sent == frame) {
                m_budget.Give(plan);
                return 0;
            }
        }
        // The rest of the frame is queued; the socket is full or the I/O thread sends.
        if (share) {
            if (!block) block = MakeSharedBlock(*payload);  // its bytes are in plan
            conn->chain.AppendShared(header, sizeof(header), std::move(block), sent, &m_budget,
                                     COutputChain::kSharedBlockBytes);
        } else if (sent == 0) {
            // The copy is made after the lock is released: writers on several threads copy
            // at once, and the lock is held only while room is taken.
            conn->chain.ReserveFrame(frame, &room, &m_budget, plan);
            marked = conn->BeginFill();
            fill = true;
        } else {
            iovec parts[2];
            int count = 0;
            if (sent < sizeof(header)) {
                parts[count++] = {header + sent, sizeof(header) - sent};
                parts[count++] = {const_cast<char*>(data), length};
            } else {
                parts[count++] = {const_cast<char*>(data) + (sent - sizeof(header)), frame - sent};
            }
            if (sent > 0) {
                // Only the rest is placed, into the empty chain: never more than planned.
                const size_t rest = conn->chain.PlanCopy(frame - sent);
                m_budget.Give(plan - rest);
                plan = rest;
            }
            conn->chain.AppendFrame(parts, count, sent == 0, &m_budget, plan);
        }
        if (conn->eOut == enOut::eIdle) {
            conn->eOut = enOut::eDirty;
            push = true;
        }
    }
    if (fill) {
        const iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(data), length}};
        COutputChain::Fill(room, parts, 2);
        conn->EndFill(marked);
    }
    if (push && PushDirty(cache.pConn)) Wake(*conn);
    return 0;
}

bool CLinuxIpcServer::Impl::ArgumentsValid(const std::vector<void*>& handles,
                                           const std::shared_ptr<const std::string>& payload) {
    bool valid = payload != nullptr && !payload->empty();
    for (size_t i = 0; valid && i < handles.size(); ++i) valid = handles[i] != nullptr;
    if (!valid) errno = EINVAL;
    return valid;
}

int CLinuxIpcServer::Impl::WriteSharedAll(const std::vector<void*>& handles,
                                          std::shared_ptr<const std::string> payload) {
    if (!ArgumentsValid(handles, payload)) return -1;
    // One connection: all or none already, and a sporadic write may still go out at once.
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
    struct stTarget {
        std::shared_ptr<stConn> pConn;
        size_t nPlan;  // bytes taken from the budget for its blocks
    };
    std::vector<stTarget> targets;
    targets.reserve(handles.size());
    // First every connection's room is reserved, one connection at a time. Each call starts
    // its walk at its own place: writers on several threads that walk the same connections
    // in the same order would meet at every connection's lock.
    int refusal = 0;
    const size_t count = handles.size();
    const size_t start = NextWalkStart() % count;
    for (size_t k = 0; k < count; ++k) {
        void* handle = handles[start + k < count ? start + k : start + k - count];
        std::shared_ptr<stConn> conn =
            m_table.Find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
        if (!conn) continue;  // unknown or closed: skipped
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) continue;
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
        targets.push_back({std::move(conn), plan});
    }
    if (refusal != 0 || targets.empty()) {
        for (stTarget& t : targets) {
            CSpinLock lock(&t.pConn->mutex);
            t.pConn->nReserved -= frame;
            m_budget.Give(t.nPlan);
        }
        errno = refusal != 0 ? refusal : ENOTCONN;
        return -1;
    }
    // Then the frame goes to each: the reservation guarantees its room for the bound; the
    // copy's blocks may differ from the plan by what others appended meanwhile.
    char header[ipcframe::kHeaderSize];
    ipcframe::EncodeFrameHeader(ipcframe::eKindPacket, static_cast<uint32_t>(length), header);
    iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(payload->data()), length}};
    // The loops to wake once every frame is queued (each loop at most once a burst: the
    // first push sets its bWakePending).
    std::vector<stConn*> wakes;
    for (stTarget& t : targets) {
        stConn& c = *t.pConn;
        bool push = false, marked = false;
        COutputChain::stRoom room;
        {
            CSpinLock lock(&c.mutex);
            c.nReserved -= frame;
            if (c.bClosed) {
                m_budget.Give(t.nPlan);
                continue;
            }
            if (share) {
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
        if (!share) {
            COutputChain::Fill(room, parts, 2);
            c.EndFill(marked);
        }
        if (push && PushDirty(t.pConn)) wakes.push_back(&c);
    }
    for (stConn* c : wakes) Wake(*c);
    return 0;
}

bool CLinuxIpcServer::Impl::PushDirty(std::shared_ptr<stConn> conn) {
    stIoLoop& loop = *conn->pLoop;
    CSpinLock lock(&loop.mutexDirty);
    loop.vecDirty.push_back(std::move(conn));
    return loop.Pushed();
}

void CLinuxIpcServer::Impl::PushDirtyAndWake(std::shared_ptr<stConn>* conns, size_t count) {
    // One hold of each loop's list for all of its connections: the loops' threads poll
    // their lists while they linger, so every separate push would pull the line from them.
    // conns[0, left) are those not yet pushed; each pass takes one loop's and keeps the
    // order of the rest.
    size_t left = count;
    while (left > 0) {
        stIoLoop& loop = *conns[0]->pLoop;
        size_t kept = 0;
        bool wake = false;
        {
            CSpinLock lock(&loop.mutexDirty);
            for (size_t i = 0; i < left; ++i) {
                if (conns[i]->pLoop == &loop) {
                    loop.vecDirty.push_back(std::move(conns[i]));
                } else {
                    if (kept != i) conns[kept] = std::move(conns[i]);
                    ++kept;
                }
            }
            wake = loop.Pushed();
        }
        if (wake) loop.Wake();
        left = kept;
    }
}

int CLinuxIpcServer::WriteShared(void* handle, std::shared_ptr<const std::string> payload) {
    return m_pImpl->WriteShared(handle, std::move(payload));
}

int CLinuxIpcServer::WriteSharedAll(const std::vector<void*>& handles,
                                    std::shared_ptr<const std::string> payload) {
    return m_pImpl->WriteSharedAll(handles, std::move(payload));
}

stIpcServerCounters CLinuxIpcServer::GetCounters() {
    stIpcServerCounters counters;
    counters.nConnRefusedByShare = m_pImpl->m_nConnRefusedByShare.load(std::memory_order_relaxed);
    counters.nNameRefused = m_pImpl->m_nNameRefused.load(std::memory_order_relaxed);
    counters.nOutputDiscarded = m_pImpl->m_nOutputDiscarded.load(std::memory_order_relaxed);
    counters.nOutputBudgetRefused = m_pImpl->m_nOutputBudgetRefused.load(std::memory_order_relaxed);
    return counters;
}

size_t CLinuxIpcServer::GetOutputBytesHeld() { return m_pImpl->m_budget.Held(); }
