// The transport server's write path.
//
// A connection's output is a chain of blocks (transport/OutputChain.h) whose queued bytes
// are counted against nMaxOutputBytes. WriteData copies the frame to the chain under the
// connection's mutex, with one exception: a sporadic write (the calling thread's previous
// write was more than kBurstGapNs ago) to a connection with nothing queued is sent at once
// from the caller's bytes, for the lowest latency. A write in a burst makes no system call:
// an idle connection is put on the dirty list and the I/O thread is woken by the eventfd
// only if it is not already draining (m_bWakePending). The I/O thread sends each dirty
// connection's chain with one sendmsg of many blocks, without the connection's mutex
// (writers only append behind the bytes being sent, and only the I/O thread sends from or
// frees blocks), and lingers for kDrainLingerNs before it sleeps, so that the writes of one
// burst share one wakeup. A socket that is full gets EPOLLOUT and is sent to when it has
// room.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"
#include "transport/SteadyClock.h"

using ipcserver::CSpinLock;
using ipcserver::CSpinUniqueLock;
using ipcserver::enOut;
using ipcserver::NowNs;
using ipcserver::stConn;

namespace {

// Blocks handed to one sendmsg; more than a socket buffer takes.
constexpr int kMaxIov = 32;
// A thread's write that follows its previous one within this time is part of a burst.
constexpr int64_t kBurstGapNs = 5000;
// How long the I/O thread keeps polling the dirty list after it ran empty.
constexpr int64_t kDrainLingerNs = 50000;
// Sends per connection and turn before other connections get theirs.
constexpr int kSendsPerTurn = 4;

// The connection this thread wrote to last, so that a run of writes to one handle skips
// the table and its shared lock.
struct stWriteCache {
    uint64_t nServer = 0;
    uint64_t nId = 0;
    std::shared_ptr<stConn> pConn;
};
thread_local stWriteCache t_writeCache;

// When this thread's last write ended (its start, when it made no system call).
thread_local int64_t t_nLastWrite = 0;

// Whether this thread's write follows its previous one closely (updates the record).
bool InBurst() {
    int64_t now = NowNs();
    bool burst = now - t_nLastWrite < kBurstGapNs;
    t_nLastWrite = now;
    return burst;
}

ssize_t SendRetrying(int fd, const msghdr* msg) {
    ssize_t n;
    do {
        n = sendmsg(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

int CLinuxIpcServer::Impl::WriteData(void* handle, const char* data, int length) {
    if (handle == nullptr || data == nullptr || length <= 0) {
        errno = EINVAL;
        return -1;
    }
    const size_t frame = ipcframe::kHeaderSize + static_cast<size_t>(length);
    if (frame > m_settings.nMaxOutputBytes) {
        errno = EMSGSIZE;
        return -1;
    }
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
    {
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) {
            errno = ENOTCONN;
            return -1;
        }
        if (!conn->chain.Fits(frame, m_settings.nMaxOutputBytes)) {
            errno = ENOBUFS;
            return -1;
        }
        size_t sent = 0;
        if (conn->eOut == enOut::eIdle && !burst) {
            // A sporadic write with nothing queued: send now, from the caller's bytes.
            iovec iov[2] = {{header, sizeof(header)},
                            {const_cast<char*>(data), static_cast<size_t>(length)}};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = 2;
            ssize_t n = SendRetrying(conn->nFd, &msg);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The peer is gone (EPIPE, ECONNRESET); the I/O thread closes the connection.
                conn->bClosed = true;
                conn->chain.Clear();
                {
                    ovx::CMutexLockUtil doomed(&m_mutexDoomed);
                    m_vecDoomed.push_back(conn->nId);
                }
                Wake();
                errno = ENOTCONN;
                return -1;
            }
            if (n > 0) sent = static_cast<size_t>(n);
            // The send's own time is no gap: the next write may well be part of a burst.
            t_nLastWrite = NowNs();
            if (sent == frame) return 0;
        }
        // The rest of the frame is queued; the socket is full or the I/O thread sends.
        if (sent < sizeof(header)) {
            conn->chain.Append(header + sent, sizeof(header) - sent, frame - sent);
            conn->chain.Append(data, static_cast<size_t>(length), frame - sent);
        } else {
            conn->chain.Append(data + (sent - sizeof(header)), frame - sent, frame - sent);
        }
        if (conn->eOut == enOut::eIdle) {
            conn->eOut = enOut::eDirty;
            push = true;
        }
    }
    if (push && PushDirty(cache.pConn)) Wake();
    return 0;
}

bool CLinuxIpcServer::Impl::FlushConn(const std::shared_ptr<stConn>& conn, bool exact) {
    stConn& c = *conn;
    iovec iov[kMaxIov];
    bool blocked = false, gone = false, requeue = false;
    for (int turn = 0;; ++turn) {
        size_t total = 0;
        CSpinUniqueLock lock(&c.mutex);
        if (c.bClosed || c.eOut == enOut::eHold) return true;
        if (c.chain.Queued() == 0) {
            c.eOut = enOut::eIdle;
            break;
        }
        if (turn == kSendsPerTurn) {
            // Writers keep adding: the other connections get their turn first.
            c.eOut = enOut::eDirty;
            requeue = true;
            break;
        }
        const int count = c.chain.Gather(iov, kMaxIov, &total);
        // Writers append behind these bytes and leave the sending to this thread.
        c.eOut = enOut::eDirty;
        const int fd = c.nFd;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n;
        int err;
        if (exact) {
            n = SendRetrying(fd, &msg);
            err = errno;
        } else {
            lock.Unlock();
            n = SendRetrying(fd, &msg);
            err = errno;
            lock.Lock();
        }
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            c.eOut = enOut::eBlocked;
            blocked = true;
            break;
        }
        if (n < 0) {
            // The peer is gone (EPIPE, ECONNRESET): what it did not take is dropped.
            c.bClosed = true;
            c.chain.Clear();
            gone = true;
            break;
        }
        c.chain.Consume(static_cast<size_t>(n));
        if (c.chain.Queued() == 0) {
            c.eOut = enOut::eIdle;
            break;
        }
        if (static_cast<size_t>(n) < total) {
            c.eOut = enOut::eBlocked;
            blocked = true;
            break;
        }
    }
    if (gone) {
        CloseConn(conn, "peer stopped receiving (send failed)");
        return false;
    }
    SetWantOut(c, blocked);
    // Drained in this same turn of the I/O loop, so no wakeup is needed.
    if (requeue) PushDirty(conn);
    return true;
}

void CLinuxIpcServer::Impl::SetWantOut(stConn& conn, bool want) {
    const int fd = conn.IoFd();
    if (conn.bWantOut == want || fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = conn.nId;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, fd, &ev) == 0) conn.bWantOut = want;
}

bool CLinuxIpcServer::Impl::PushDirty(std::shared_ptr<stConn> conn) {
    CSpinLock lock(&m_mutexDirty);
    m_vecDirty.push_back(std::move(conn));
    m_bDirtyAny.store(true, std::memory_order_relaxed);
    bool wake = !m_bWakePending;
    m_bWakePending = true;
    return wake;
}

bool CLinuxIpcServer::Impl::DrainDirty() {
    {
        CSpinLock lock(&m_mutexDirty);
        if (m_vecDirty.empty()) return false;
        m_vecBatch.swap(m_vecDirty);
        m_bDirtyAny.store(false, std::memory_order_relaxed);
    }
    for (const std::shared_ptr<stConn>& conn : m_vecBatch) FlushConn(conn);
    m_vecBatch.clear();
    return true;
}

bool CLinuxIpcServer::Impl::LingerForDirty() {
    int64_t until = NowNs() + kDrainLingerNs;
    do {
        for (int i = 0; i < 64; ++i) {
            if (m_bDirtyAny.load(std::memory_order_relaxed)) return true;
            ipcserver::CpuRelax();
        }
    } while (NowNs() < until);
    CSpinLock lock(&m_mutexDirty);
    if (!m_vecDirty.empty()) return true;
    m_bWakePending = false;
    return false;
}
