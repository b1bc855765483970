// An I/O thread of the transport server: its loop over epoll events, wakeups, the
// connections' deadlines, and the closing of connections (one, the doomed, all at the end).
// The threads and the locks are described in transport/ServerImpl.h.
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/ServerImpl.h"

using ipcserver::CSpinLock;
using ipcserver::enDeadline;
using ipcserver::LogAt;
using ipcserver::NowMs;
using ipcserver::stConn;
using ipcserver::stIoLoop;

namespace {

// Deadline granularity: expiries are gathered in steps of this many milliseconds.
constexpr int kTimerStepMs = 20;
constexpr int kTimerStepLowQpsMs = 1000;

}  // namespace

void CLinuxIpcServer::Impl::Run(stIoLoop& loop) {
    char name[16];
    std::snprintf(name, sizeof(name), "ipc-io%u", loop.nIndex);
    pthread_setname_np(pthread_self(), name);  // for top -H and profiles; best effort
    std::unique_ptr<char[]> readBuf(new char[kReadBufferSize]);
    loop.pReadBuf = readBuf.get();
    const bool accepting = loop.nIndex == 0;
    epoll_event events[128];
    // The dirty list had work in the last turn: poll instead of sleeping, and writers need
    // not wake this thread (bWakePending stays set).
    bool draining = false;
    while (!m_bStop.load(std::memory_order_acquire)) {
        int timeout = draining ? 0 : DrainTimeoutMs(NextTimeoutMs(loop, NowMs()));
        int n = epoll_wait(loop.nEpollFd, events, 128, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogAt(ipcserver::eLogError, "epoll_wait failed: %s; the server stops serving",
                  std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kTagWake) {
                OnWake(loop);
                continue;
            }
            if (tag == kTagListener) {
                AcceptAll(loop);
                continue;
            }
            std::shared_ptr<stConn> conn = m_table.Find(tag);
            if (conn == nullptr) continue;  // closed earlier in this batch
            uint32_t ev = events[i].events;
            if (conn->bStalled) {
                Stall(conn, ev);
            } else if (loop.IsHeld(tag) || DrainReadDone(loop, tag)) {
                DropReadInterest(conn, ev);
            } else if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                OnReadable(conn);
            }
            if ((ev & EPOLLOUT) && m_table.Contains(tag)) FlushConn(conn);
        }
        if (DrainDirty(loop)) {
            draining = true;
        } else if (draining) {
            draining = LingerForDirty(loop);
        }
        int64_t now = NowMs();
        if (accepting) m_listener.ResumeIfDue(now);
        ExpireDeadlines(loop, now);
        ResumeStalled(loop);
        DrainStep(loop);
        FlushLogs(loop, now);
    }
    CountUndrained(loop);
    CloseAll(loop, "server shutting down");
    DropPosts(loop);
    {
        CSpinLock lock(&loop.mutexDirty);
        loop.vecDirty.clear();
        loop.bDirtyAny.store(false, std::memory_order_relaxed);
        loop.bWakePending = false;
    }
    {
        ovx::CMutexLockUtil lock(&loop.mutexDoomed);
        loop.vecDoomed.clear();
    }
    loop.vecBatch.clear();
    loop.vecStalled.clear();
    loop.bStalledAny.store(false);
    loop.mapHeld.clear();
    loop.mapDrainLeft.clear();
    loop.bDrainStarted = false;
    loop.nDrainReading.store(0);
    {
        ovx::CMutexLockUtil lock(&loop.mutexResume);
        loop.vecResume.clear();
    }
    loop.pReadBuf = nullptr;
}

void CLinuxIpcServer::Impl::OnWake(stIoLoop& loop) {
    uint64_t value;
    ssize_t ignored = read(loop.nWakeFd, &value, sizeof(value));
    (void)ignored;
    // After the read: what is pushed from now on comes with a wakeup of its own.
    CloseDoomed(loop);
    AdoptHanded(loop);
    ResumeHeld(loop);
}

void CLinuxIpcServer::Impl::CloseDoomed(stIoLoop& loop) {
    std::vector<uint64_t> ids;
    {
        ovx::CMutexLockUtil lock(&loop.mutexDoomed);
        ids.swap(loop.vecDoomed);
    }
    for (uint64_t id : ids) {
        if (std::shared_ptr<stConn> conn = m_table.Find(id)) {
            CloseConn(conn, "peer stopped receiving (send failed)");
        }
    }
}

int CLinuxIpcServer::Impl::NextTimeoutMs(const stIoLoop& loop, int64_t now) {
    int64_t due = INT64_MAX;
    if (!loop.setDeadlines.empty()) due = loop.setDeadlines.begin()->first;
    const int64_t paused = loop.nIndex == 0 ? m_listener.PausedUntil() : 0;
    if (paused != 0) due = std::min(due, paused);
    if (LogsPending(loop)) due = std::min(due, loop.nLogFlushedAt + 1000);  // their summary
    if (due == INT64_MAX) return -1;  // nothing pending: sleep until an event
    if (due <= now) return 0;
    int64_t step = m_bLowQps.load(std::memory_order_relaxed) ? kTimerStepLowQpsMs : kTimerStepMs;
    int64_t wait = due - now;
    wait = (wait + step - 1) / step * step;  // gather expiries that fall close together
    return static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000));
}

void CLinuxIpcServer::Impl::SetDeadline(stConn& conn, enDeadline kind, int64_t due) {
    std::set<std::pair<int64_t, uint64_t>>& deadlines = conn.pLoop->setDeadlines;
    if (conn.eDeadline != enDeadline::eNone) deadlines.erase({conn.nDeadline, conn.nId});
    conn.eDeadline = kind;
    conn.nDeadline = due;
    if (kind != enDeadline::eNone) deadlines.insert({due, conn.nId});
}

void CLinuxIpcServer::Impl::UpdateFrameDeadline(stConn& conn, int64_t now) {
    if (conn.eDeadline == enDeadline::eHello) return;  // until the hello, that one counts
    if (!conn.decoder.InFrame() || m_settings.nFrameTimeoutMs <= 0) {
        if (conn.eDeadline != enDeadline::eNone) SetDeadline(conn, enDeadline::eNone, 0);
        return;
    }
    // A frame is unfinished. Keep the deadline of that same frame; a new one gets its own.
    uint64_t frame = conn.decoder.FrameCount();
    if (conn.eDeadline == enDeadline::eFrame && conn.nDeadlineFrame == frame) return;
    conn.nDeadlineFrame = frame;
    SetDeadline(conn, enDeadline::eFrame, now + m_settings.nFrameTimeoutMs);
}

void CLinuxIpcServer::Impl::ExpireDeadlines(stIoLoop& loop, int64_t now) {
    char reason[96];
    while (!loop.setDeadlines.empty() && loop.setDeadlines.begin()->first <= now) {
        uint64_t id = loop.setDeadlines.begin()->second;
        std::shared_ptr<stConn> conn = m_table.Find(id);
        if (conn == nullptr) {
            loop.setDeadlines.erase(loop.setDeadlines.begin());
            continue;
        }
        if (conn->eDeadline == enDeadline::eHello) {
            std::snprintf(reason, sizeof(reason), "no HELLO within %d ms",
                          m_settings.nHelloTimeoutMs);
        } else {
            std::snprintf(reason, sizeof(reason), "frame not completed within %d ms",
                          m_settings.nFrameTimeoutMs);
        }
        conn->bViolation = true;
        CloseConn(conn, reason);
    }
}

void CLinuxIpcServer::Impl::CloseConn(const std::shared_ptr<stConn>& conn, const char* reason) {
    stIoLoop& loop = *conn->pLoop;
    {
        CSpinLock lock(&conn->mutex);
        conn->bClosed = true;
        if (conn->nFd >= 0) {
            epoll_ctl(loop.nEpollFd, EPOLL_CTL_DEL, conn->nFd, nullptr);
            close(conn->nFd);
            conn->nFd = -1;
        }
        conn->WaitFilled();
        CountDiscarded(conn->chain.Clear(ipcframe::eKindPacket));
    }
    const bool tabled = m_table.Erase(conn->nId);
    SetDeadline(*conn, enDeadline::eNone, 0);
    if (tabled) {
        loop.nConns.fetch_sub(1, std::memory_order_relaxed);
        ovx::CMutexLockUtil shares(&m_mutexShares);
        CountShares(conn->nPid, conn->nUid, -1);
    }
    ReleaseInbound(conn);
    if (!conn->bAcceptLogged) LogAccepted(*conn, false);
    const bool named = !conn->strShownName.empty();
    (conn->bViolation ? m_logViolation : m_logClosed)
        .Log("connection %llu closed: peer pid %d uid %u%s%s: %s",
             static_cast<unsigned long long>(conn->nId), static_cast<int>(conn->nPid),
             static_cast<unsigned>(conn->nUid), named ? " name " : "", conn->strShownName.c_str(),
             reason);
    if (conn->bConnectNotified) {
        conn->bConnectNotified = false;
        if (auto cb = m_pfnConnect.load(std::memory_order_acquire)) {
            cb(conn->Handle(), false, nullptr, 0);
        }
    }
}

void CLinuxIpcServer::Impl::CloseAll(stIoLoop& loop, const char* reason) {
    for (const std::shared_ptr<stConn>& conn : m_table.OfLoop(&loop)) {
        // Best effort: what the socket takes at once still reaches the peer. A connection
        // whose peer is gone has been closed by the flush.
        if (FlushConn(conn)) CloseConn(conn, reason);
    }
    loop.setDeadlines.clear();
}
