// The I/O thread's side of the output: sending the chains of its dirty connections.
//
// Each I/O thread sends a dirty connection's chain with one sendmsg of many blocks, without
// the connection's mutex: writers only append behind the bytes being sent, and only the
// connection's I/O thread sends from or frees blocks. Before it gathers, it waits (briefly)
// until no writer is still copying a frame into the chain (transport/ServerWrite.cpp). It
// lingers for kDrainLingerNs before it sleeps, so that the writes of one burst share one
// wakeup. A socket that is full gets EPOLLOUT and is sent to when it has room.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"
#include "transport/SteadyClock.h"

using ipcserver::CSpinLock;
using ipcserver::CSpinUniqueLock;
using ipcserver::enOut;
using ipcserver::NowNs;
using ipcserver::SendRetrying;
using ipcserver::stConn;
using ipcserver::stIoLoop;

namespace {

// Blocks handed to one sendmsg; more than a socket buffer takes.
constexpr int kMaxIov = 32;
// How long the I/O thread keeps polling the dirty list after it ran empty.
constexpr int64_t kDrainLingerNs = 50000;
// Sends per connection and turn before other connections get theirs.
constexpr int kSendsPerTurn = 4;
// How long the I/O thread waits for frames being copied into a chain before it moves on
// (a copy of one full block takes a small part of that).
constexpr int64_t kFillWaitNs = 20000;

// Spins a little while writers copy frames into conn's chain; true: they are done. No
// new room is taken meanwhile: that takes conn's mutex, which the caller holds.
bool FilledSoon(const stConn& conn) REQUIRES(conn.mutex) {
    const int64_t until = NowNs() + kFillWaitNs;
    do {
        for (int i = 0; i < 32; ++i) {
            ipcserver::CpuRelax();
            if (conn.Filled()) return true;
        }
    } while (NowNs() < until);
    return false;
}

}  // namespace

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
        if (!c.Filled() && !FilledSoon(c)) {
            // A writer is still copying (it may have lost the processor): the others go
            // first, and this connection comes back in the same turn of the loop.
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
            c.WaitFilled();
            CountDiscarded(c.chain.Clear(ipcframe::eKindPacket));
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
    if (epoll_ctl(conn.pLoop->nEpollFd, EPOLL_CTL_MOD, fd, &ev) == 0) conn.bWantOut = want;
}

bool CLinuxIpcServer::Impl::DrainDirty(stIoLoop& loop) {
    {
        CSpinLock lock(&loop.mutexDirty);
        if (loop.vecDirty.empty() && loop.vecPosts.empty()) return false;
        loop.vecBatch.swap(loop.vecDirty);
        loop.vecPostBatch.swap(loop.vecPosts);
        loop.bDirtyAny.store(false, std::memory_order_relaxed);
    }
    // The connections the posts make dirty are sent in this same turn.
    if (!loop.vecPostBatch.empty()) WritePosts(loop);
    for (const std::shared_ptr<stConn>& conn : loop.vecBatch) FlushConn(conn);
    loop.vecBatch.clear();
    return true;
}

bool CLinuxIpcServer::Impl::LingerForDirty(stIoLoop& loop) {
    int64_t until = NowNs() + kDrainLingerNs;
    do {
        for (int i = 0; i < 64; ++i) {
            if (loop.bDirtyAny.load(std::memory_order_relaxed)) return true;
            ipcserver::CpuRelax();
        }
    } while (NowNs() < until);
    CSpinLock lock(&loop.mutexDirty);
    if (!loop.vecDirty.empty() || !loop.vecPosts.empty()) return true;
    loop.bWakePending = false;
    return false;
}
