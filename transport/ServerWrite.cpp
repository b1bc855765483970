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
// (ServerWriteAll.cpp) and WriteSharedEach (ServerWriteEach.cpp) write one payload to many
// connections.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// A sporadic frame up to this size is sent from one contiguous copy (SendNow).
constexpr size_t kFlatSendBytes = 4096;

// The connection this thread wrote to last, so that a run of writes to one handle skips
// the table and its shared lock, and when this thread's last write ended (its start, when
// it made no system call). One thread-local object: each is a lookup on a write's path.
struct stWriteCache {
    uint64_t nServer = 0;
    uint64_t nId = 0;
    std::shared_ptr<stConn> pConn;
    int64_t nLastWrite = 0;
};
thread_local stWriteCache t_writeCache;

// The connection of id through the thread's write cache (which then holds it), or null
// when the table has none.
const std::shared_ptr<stConn>* CachedConn(stWriteCache& cache, ipcserver::CConnectionTable& table,
                                          uint64_t server, uint64_t id) {
    if (cache.nServer != server || cache.nId != id) {
        std::shared_ptr<stConn> found = table.Find(id);
        if (!found) return nullptr;
        cache.nServer = server;
        cache.nId = id;
        cache.pConn = std::move(found);
    }
    return &cache.pConn;
}

// The shared block this thread's last shared write made (pKey: its payload's address), so
// that a run of writes of one payload to many connections holds and counts it once. Weak:
// the block goes when the last output referencing it is sent.
struct stSharedCache {
    uint64_t nServer = 0;
    const std::string* pKey = nullptr;
    std::weak_ptr<stSharedBytes> pShared;
};
thread_local stSharedCache t_sharedCache;

// Whether the thread's write follows its previous one closely (updates the record).
bool InBurst(stWriteCache& cache) {
    int64_t now = NowNs();
    bool burst = now - cache.nLastWrite < kBurstGapNs;
    cache.nLastWrite = now;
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

// One frame on its way into a connection's output (WriteFrame): what SendNow sent and
// QueueRest queued of it, and the copy QueueRest left for after the connection's lock.
struct CLinuxIpcServer::Impl::stFrameWrite {
    stFrameWrite(const char* bytes, size_t count,
                 const std::shared_ptr<const std::string>* referenced)
        : data(bytes), length(count), frame(ipcframe::kHeaderSize + count), payload(referenced) {}
    const char* const data;
    const size_t length;  // the payload's bytes
    const size_t frame;   // with the header
    // Not null when the payload's bytes may be referenced instead of copied (share: they
    // are); block: its shared block when this thread's last write made one the output holds.
    const std::shared_ptr<const std::string>* const payload;
    bool share = false;
    std::shared_ptr<stSharedBytes> block;
    char header[ipcframe::kHeaderSize];
    // Set by QueueRest when the frame's room is reserved and the copy is the caller's.
    bool fill = false, marked = false;
    COutputChain::stRoom room;
};

int CLinuxIpcServer::Impl::WriteFrame(void* handle, const char* data, size_t length,
                                      const std::shared_ptr<const std::string>* payload) {
    stFrameWrite w(data, length, payload);
    if (w.frame > MaxFrameBytes()) {
        errno = EMSGSIZE;
        return -1;
    }
    // Small payloads are copied: cheaper than a reference, and they keep filling blocks.
    w.share = payload != nullptr && length >= kShareMinBytes;
    // This thread's previous write of the same payload made the block the output holds.
    if (w.share) w.block = HeldSharedBlock(*payload);
    stWriteCache& cache = t_writeCache;
    const bool burst = InBurst(cache);
    const std::shared_ptr<stConn>* cached = CachedConn(
        cache, m_table, m_nSerial, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
    if (cached == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    // The cache keeps the connection alive; a closed one is recognised by its flag.
    stConn* conn = cached->get();
    ipcframe::EncodeFrameHeader(ipcframe::eKindPacket, static_cast<uint32_t>(length), w.header);
    bool push = false;
    {
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) {
            errno = ENOTCONN;
            return -1;
        }
        if (!FitsOutput(*conn, w.frame)) {
            errno = ENOBUFS;
            return -1;
        }
        // What the frame would add to the memory held, taken before anything is copied.
        const bool direct = conn->eOut == enOut::eIdle && !burst;
        const size_t plan = w.share ? COutputChain::kSharedBlockBytes + (w.block ? 0 : length)
                                    : conn->chain.PlanCopy(w.frame);
        if (!m_budget.TryTake(plan)) {
            m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
            errno = ENOBUFS;
            return -1;
        }
        size_t sent = 0;
        if (direct) {
            if (!SendNow(*conn, w, &sent)) {
                m_budget.Give(plan);
                return -1;
            }
            // The send's own time is no gap: the next write may well be part of a burst.
            cache.nLastWrite = NowNs();
            if (sent == w.frame) {
                m_budget.Give(plan);
                return 0;
            }
        }
        QueueRest(*conn, w, sent, plan);
        if (conn->eOut == enOut::eIdle) {
            conn->eOut = enOut::eDirty;
            push = true;
        }
    }
    if (w.fill) {
        const iovec parts[2] = {{w.header, sizeof(w.header)}, {const_cast<char*>(data), length}};
        COutputChain::Fill(w.room, parts, 2);
        conn->EndFill(w.marked);
    }
    if (push && PushDirty(*cached)) Wake(*conn);
    return 0;
}

bool CLinuxIpcServer::Impl::SendNow(stConn& conn, const stFrameWrite& w, size_t* sent) {
    ssize_t n;
    if (w.frame <= kFlatSendBytes) {
        // One piece: the kernel takes it sooner than a two-entry vector it must import
        // first, and the copy of a small frame costs less than that (the reader is woken
        // inside the send, so what comes before it is latency).
        char flat[kFlatSendBytes];
        std::memcpy(flat, w.header, sizeof(w.header));
        std::memcpy(flat + sizeof(w.header), w.data, w.length);
        n = ipcserver::SendRetrying(conn.nFd, flat, w.frame);
    } else {
        iovec iov[2] = {{const_cast<char*>(w.header), sizeof(w.header)},
                        {const_cast<char*>(w.data), w.length}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        n = ipcserver::SendRetrying(conn.nFd, &msg);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The peer is gone (EPIPE, ECONNRESET); the I/O thread closes the connection.
        DoomConn(conn);
        errno = ENOTCONN;
        return false;
    }
    *sent = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

void CLinuxIpcServer::Impl::QueueRest(stConn& conn, stFrameWrite& w, size_t sent, size_t plan) {
    if (w.share) {
        if (!w.block) w.block = MakeSharedBlock(*w.payload);  // its bytes are in plan
        conn.chain.AppendShared(w.header, sizeof(w.header), std::move(w.block), sent, &m_budget,
                                COutputChain::kSharedBlockBytes);
        return;
    }
    if (sent == 0) {
        // The copy is made after the lock is released: writers on several threads copy at
        // once, and the lock is held only while room is taken.
        conn.chain.ReserveFrame(w.frame, &w.room, &m_budget, plan);
        w.marked = conn.BeginFill();
        w.fill = true;
        return;
    }
    iovec parts[2];
    int count = 0;
    if (sent < sizeof(w.header)) {
        parts[count++] = {w.header + sent, sizeof(w.header) - sent};
        parts[count++] = {const_cast<char*>(w.data), w.length};
    } else {
        parts[count++] = {const_cast<char*>(w.data) + (sent - sizeof(w.header)), w.frame - sent};
    }
    // Only the rest is placed, into the empty chain: never more than planned.
    const size_t rest = conn.chain.PlanCopy(w.frame - sent);
    m_budget.Give(plan - rest);
    conn.chain.AppendFrame(parts, count, false, &m_budget, rest);
}

bool CLinuxIpcServer::Impl::ArgumentsValid(const std::vector<void*>& handles,
                                           const std::shared_ptr<const std::string>& payload) {
    bool valid = payload != nullptr && !payload->empty();
    for (size_t i = 0; valid && i < handles.size(); ++i) valid = handles[i] != nullptr;
    if (!valid) errno = EINVAL;
    return valid;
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

stIpcServerCounters CLinuxIpcServer::GetCounters() {
    stIpcServerCounters counters;
    counters.nConnRefusedByShare = m_pImpl->m_nConnRefusedByShare.load(std::memory_order_relaxed);
    counters.nNameRefused = m_pImpl->m_nNameRefused.load(std::memory_order_relaxed);
    counters.nOutputDiscarded = m_pImpl->m_nOutputDiscarded.load(std::memory_order_relaxed);
    counters.nOutputBudgetRefused = m_pImpl->m_nOutputBudgetRefused.load(std::memory_order_relaxed);
    counters.nInboundDiscarded = m_pImpl->m_nInboundDiscarded.load(std::memory_order_relaxed);
    return counters;
}

size_t CLinuxIpcServer::GetOutputBytesHeld() { return m_pImpl->m_budget.Held(); }
