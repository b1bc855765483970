// The transport server: one listening Unix-domain stream socket and one I/O thread.
//
// Threads (which runs what):
//  - The owner's lifecycle thread: Init, Listen, StartWork, ShutDown (never concurrently
//    with each other; ShutDown joins the I/O thread). It sets up the listener, the epoll set
//    and the wake eventfd before the I/O thread starts and tears them down after its join.
//  - The I/O thread (Run): the epoll set, the listener's accept loop, every connection's
//    frame decoder (the read path, ServerRead.cpp) and deadline, the EPOLLOUT
//    registrations, the sending of queued output (dirty list and EPOLLOUT) and the closing
//    of connections. All four callbacks run on it,
//    so a connection's events are delivered in order: connect, packets, disconnect. It keeps
//    its own table (m_mapIoConns) for epoll events, so an event for a connection closed
//    earlier in the same batch finds nothing.
//  - Any number of host threads in WriteData, WriteShared and WriteSharedAll
//    (ServerWrite.cpp) and WriteSharedEach (ServerWriteEach.cpp), also from inside the
//    callbacks: a handle is looked up in the sharded table (transport/ConnectionTable.h)
//    or the thread's write cache; connections are reference-counted, so a writer that
//    found one keeps it valid while the I/O thread closes it. A writer sends a sporadic
//    packet itself, queues the rest, and hands a connection whose peer is gone to the I/O
//    thread (m_vecDoomed).
//    The admission of connections and names and the inbound budget (ServerInbound.cpp)
//    run on it too.
//  - IsListen, LastListenError and GetConnectionCount: any thread.
//
// Locks. The lock order, the only one allowed (a lock on the left may be held while one
// on its right is taken, never the other way round):
//     m_mutexVersion  before  conn.mutex  before  m_mutexDoomed, the block pool's lock
//     m_mutexLife     before  m_mutexDirty  before  the block pool's lock
// conn.mutex (one connection's output chain, output state, descriptor and closed flag) is
// never held together with m_mutexDirty or another connection's mutex; a shard lock of the
// handle table and g_mutexDefaults are never held with any other lock. The block pool's
// lock (transport/OutputChain.h) is innermost: it is taken wherever blocks come and go,
// also when the last reference to a connection is dropped. WriteSharedAll and
// WriteSharedEach take the connections' mutexes one after the other, never two at once;
// the output budget and the counters are atomics. No lock is held while one of
// the four callbacks runs (a callback may call WriteData and IsListen); the log callback
// may run under m_mutexLife (the lifecycle's log lines).
// clang checks the order among the server object's own locks (ACQUIRED_BEFORE in
// ServerImpl.h); the pairs with conn.mutex and the pool's lock it cannot name.
#include "transport/LinuxIpcServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"
#include "transport/ServerInitData.h"

using ipcserver::CSpinLock;
using ipcserver::enDeadline;
using ipcserver::LogAt;
using ipcserver::LogLine;
using ipcserver::NowMs;
using ipcserver::stConn;

namespace {

ovx::CMutexUtil g_mutexDefaults;
stIpcServerSettings g_defaultSettings GUARDED_BY(g_mutexDefaults);

// Server objects are told apart by a serial that is never reused (an address may be).
std::atomic<uint64_t> g_nNextServerSerial{1};

// epoll tags besides connection ids (which count from 1 and never reach these).
constexpr uint64_t kTagListener = UINT64_MAX;
constexpr uint64_t kTagWake = UINT64_MAX - 1;

// Deadline granularity: expiries are gathered in steps of this many milliseconds.
constexpr int kTimerStepMs = 20;
constexpr int kTimerStepLowQpsMs = 1000;
// Connections accepted per listener readiness before other events get their turn.
constexpr int kAcceptsPerEvent = 512;

// Whether the uid may use the server: root, the server's own user, or a listed one.
bool UidAllowed(uid_t uid, const std::vector<uid_t>& allowed) {
    if (uid == 0 || uid == geteuid()) return true;
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

}  // namespace

CLinuxIpcServer::Impl::Impl(const stIpcServerSettings& settings)
    : m_settings(settings),
      m_nSerial(g_nNextServerSerial.fetch_add(1)),
      m_budget(settings.nOutputBudgetBytes) {}

CLinuxIpcServer::Impl::~Impl() {
    if (m_nWakeFd >= 0) close(m_nWakeFd);
}

bool CLinuxIpcServer::Impl::Listen(const std::string& path) {
    ovx::CMutexLockUtil lock(&m_mutexLife);
    if (m_bListening) {
        m_strListenError = "already listening on " + m_listener.Path();
        LogAt(ipcserver::eLogError, "listen on %s refused: %s", path.c_str(),
              m_strListenError.c_str());
        return false;
    }
    if (!m_listener.Open(path, m_settings.nSocketMode, m_settings.nSocketGroup,
                         &m_strListenError)) {
        return false;
    }
    m_bListening = true;
    return true;
}

bool CLinuxIpcServer::Impl::StartWork() {
    ovx::CMutexLockUtil lock(&m_mutexLife);
    if (!m_bListening || m_bWorking) {
        LogAt(ipcserver::eLogError, "start refused: %s",
              m_bWorking ? "already working" : "not listening");
        return false;
    }
    m_nEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_nWakeFd < 0) m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nEpollFd < 0 || m_nWakeFd < 0) {
        LogAt(ipcserver::eLogError, "start failed: %s", std::strerror(errno));
        CloseFds();
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagWake;
    epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nWakeFd, &ev);
    if (!m_listener.Attach(m_nEpollFd, kTagListener)) {
        LogAt(ipcserver::eLogError, "start failed: epoll_ctl: %s", std::strerror(errno));
        CloseFds();
        return false;
    }
    {
        CSpinLock dirty(&m_mutexDirty);
        m_bWakePending = false;
    }
    m_bStop.store(false);
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        LogAt(ipcserver::eLogError, "start failed: cannot start the I/O thread: %s", e.what());
        CloseFds();
        return false;
    }
    m_bWorking = true;
    return true;
}

void CLinuxIpcServer::Impl::CloseFds() {
    if (m_nEpollFd >= 0) close(m_nEpollFd);
    m_nEpollFd = -1;
    m_listener.Detach();
}

void CLinuxIpcServer::Impl::Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(m_nWakeFd, &one, sizeof(one));
    (void)ignored;
}

void CLinuxIpcServer::Impl::ShutDown() {
    std::thread worker;
    {
        ovx::CMutexLockUtil lock(&m_mutexLife);
        if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
            // Joining itself would never return; the owner must stop from its own thread.
            LogAt(ipcserver::eLogError, "shutdown refused: called from the server's own thread");
            return;
        }
        worker = std::move(m_thread);
        if (worker.joinable()) {
            m_bStop.store(true);
            Wake();
        }
    }
    // Joined without the lifecycle lock, so a callback that asks IsListen cannot stall it.
    // The thread closes every connection (disconnect callbacks included) before it ends.
    if (worker.joinable()) worker.join();
    ovx::CMutexLockUtil lock(&m_mutexLife);
    CloseFds();
    m_bWorking = false;
    m_listener.Close();
    m_bListening = false;
}

void CLinuxIpcServer::Impl::Run() {
    std::unique_ptr<char[]> readBuf(new char[kReadBufferSize]);
    m_pReadBuf = readBuf.get();
    epoll_event events[128];
    // The dirty list had work in the last turn: poll instead of sleeping, and writers need
    // not wake this thread (m_bWakePending stays set).
    bool draining = false;
    while (!m_bStop.load(std::memory_order_acquire)) {
        int timeout = draining ? 0 : NextTimeoutMs(NowMs());
        int n = epoll_wait(m_nEpollFd, events, 128, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogAt(ipcserver::eLogError, "epoll_wait failed: %s; the server stops serving",
                  std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kTagWake) {
                uint64_t value;
                ssize_t ignored = read(m_nWakeFd, &value, sizeof(value));
                (void)ignored;
                CloseDoomed();
                continue;
            }
            if (tag == kTagListener) {
                AcceptAll();
                continue;
            }
            auto it = m_mapIoConns.find(tag);
            if (it == m_mapIoConns.end()) continue;  // closed earlier in this batch
            std::shared_ptr<stConn> conn = it->second;
            uint32_t ev = events[i].events;
            if (conn->bStalled) {
                Stall(conn, ev);
            } else if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                OnReadable(conn);
            }
            if ((ev & EPOLLOUT) && m_mapIoConns.count(tag) != 0) FlushConn(conn);
        }
        if (DrainDirty()) {
            draining = true;
        } else if (draining) {
            draining = LingerForDirty();
        }
        int64_t now = NowMs();
        m_listener.ResumeIfDue(now);
        ExpireDeadlines(now);
        ResumeStalled();
        FlushLogs(now);
    }
    CloseAll("server shutting down");
    {
        CSpinLock lock(&m_mutexDirty);
        m_vecDirty.clear();
        m_bDirtyAny.store(false, std::memory_order_relaxed);
        m_bWakePending = false;
    }
    m_vecBatch.clear();
    m_vecStalled.clear();
    m_pReadBuf = nullptr;
}

void CLinuxIpcServer::Impl::CloseDoomed() {
    std::vector<uint64_t> ids;
    {
        ovx::CMutexLockUtil lock(&m_mutexDoomed);
        ids.swap(m_vecDoomed);
    }
    for (uint64_t id : ids) {
        auto it = m_mapIoConns.find(id);
        if (it != m_mapIoConns.end()) {
            std::shared_ptr<stConn> conn = it->second;
            CloseConn(conn, "peer stopped receiving (send failed)");
        }
    }
}

int CLinuxIpcServer::Impl::NextTimeoutMs(int64_t now) {
    int64_t due = INT64_MAX;
    if (!m_setDeadlines.empty()) due = m_setDeadlines.begin()->first;
    const int64_t paused = m_listener.PausedUntil();
    if (paused != 0) due = std::min(due, paused);
    if (LogsPending()) due = std::min(due, m_nLogFlushedAt + 1000);  // their summary line
    if (due == INT64_MAX) return -1;  // nothing pending: sleep until an event
    if (due <= now) return 0;
    int64_t step = m_bLowQps.load(std::memory_order_relaxed) ? kTimerStepLowQpsMs : kTimerStepMs;
    int64_t wait = due - now;
    wait = (wait + step - 1) / step * step;  // gather expiries that fall close together
    return static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000));
}

void CLinuxIpcServer::Impl::AcceptAll() {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        int fd = m_listener.Accept();
        if (fd >= 0) {
            OnAccepted(fd);
        } else if (fd == ipcserver::CListener::kStop) {
            return;
        }
    }
}

void CLinuxIpcServer::Impl::OnAccepted(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A refused peer's connect has succeeded; it sees the stream end (or reset, when it has
    // sent bytes already) without a WELCOME.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        m_logRefusedUid.Log("connection refused: cannot read peer credentials: %s",
                            std::strerror(errno));
        close(fd);
        return;
    }
    if (!UidAllowed(cred.uid, m_settings.vecAllowedUids)) {
        m_logRefusedUid.Log("connection refused: peer pid %d uid %u is not allowed",
                            static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
        close(fd);
        return;
    }
    if (m_mapIoConns.size() >= m_settings.nMaxConnections) {
        m_logRefusedLimit.Log("connection refused: peer pid %d uid %u: %zu connections open",
                              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                              m_mapIoConns.size());
        close(fd);
        return;
    }
    if (const char* cap = ShareExceeded(cred.pid, cred.uid)) {
        m_nConnRefusedByShare.fetch_add(1, std::memory_order_relaxed);
        m_logRefusedShare.Log("connection refused: peer pid %d uid %u is at %s",
                              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid), cap);
        close(fd);
        return;
    }
    auto conn = std::make_shared<stConn>(m_nNextId.fetch_add(1), fd, cred.pid, cred.uid, cred.gid);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = conn->nId;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        m_logRefusedLimit.Log("connection refused: peer pid %d uid %u: epoll_ctl: %s",
                              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                              std::strerror(errno));
        close(fd);
        return;
    }
    m_mapIoConns.emplace(conn->nId, conn);
    CountShares(*conn, 1);
    m_table.Insert(conn);
    if (m_settings.nHelloTimeoutMs > 0) {
        SetDeadline(*conn, enDeadline::eHello, NowMs() + m_settings.nHelloTimeoutMs);
    }
    // A client usually sends its HELLO right after connecting: take it now rather than
    // after another round of epoll_wait. Its log line then names the peer too.
    OnReadable(conn);
    if (!conn->bAcceptLogged && m_mapIoConns.count(conn->nId) != 0) LogAccepted(*conn, false);
}

void CLinuxIpcServer::Impl::LogAccepted(stConn& conn, bool withHello) {
    conn.bAcceptLogged = true;
    m_logAccepted.Log("connection %llu accepted: peer pid %d uid %u gid %u%s%s",
                      static_cast<unsigned long long>(conn.nId), static_cast<int>(conn.nPid),
                      static_cast<unsigned>(conn.nUid), static_cast<unsigned>(conn.nGid),
                      withHello ? ", HELLO with the name " : "",
                      withHello ? conn.strShownName.c_str() : "");
}

void CLinuxIpcServer::Impl::SetDeadline(stConn& conn, enDeadline kind, int64_t due) {
    if (conn.eDeadline != enDeadline::eNone) {
        m_setDeadlines.erase({conn.nDeadline, conn.nId});
    }
    conn.eDeadline = kind;
    conn.nDeadline = due;
    if (kind != enDeadline::eNone) m_setDeadlines.insert({due, conn.nId});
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

void CLinuxIpcServer::Impl::ExpireDeadlines(int64_t now) {
    char reason[96];
    while (!m_setDeadlines.empty() && m_setDeadlines.begin()->first <= now) {
        uint64_t id = m_setDeadlines.begin()->second;
        auto it = m_mapIoConns.find(id);
        if (it == m_mapIoConns.end()) {
            m_setDeadlines.erase(m_setDeadlines.begin());
            continue;
        }
        std::shared_ptr<stConn> conn = it->second;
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
    {
        CSpinLock lock(&conn->mutex);
        conn->bClosed = true;
        if (conn->nFd >= 0) {
            epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, conn->nFd, nullptr);
            close(conn->nFd);
            conn->nFd = -1;
        }
        CountDiscarded(conn->chain.Clear(ipcframe::eKindPacket));
    }
    m_table.Erase(conn->nId);
    SetDeadline(*conn, enDeadline::eNone, 0);
    if (m_mapIoConns.erase(conn->nId) != 0) CountShares(*conn, -1);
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

void CLinuxIpcServer::Impl::CloseAll(const char* reason) {
    while (!m_mapIoConns.empty()) {
        std::shared_ptr<stConn> conn = m_mapIoConns.begin()->second;
        // Best effort: what the socket takes at once still reaches the peer. A connection
        // whose peer is gone has been closed by the flush.
        if (FlushConn(conn)) CloseConn(conn, reason);
    }
    m_setDeadlines.clear();
}

CLinuxIpcServer::CLinuxIpcServer() : m_pImpl(new Impl(GetDefaultSettings())) {}

CLinuxIpcServer::~CLinuxIpcServer() { ShutDown(); }

int CLinuxIpcServer::Init(_stServerInitData* data) {
    if (data == nullptr || data->nSize != sizeof(_stServerInitData)) {
        LogAt(ipcserver::eLogError, "init refused: %s",
              data == nullptr ? "no init record" : "init record size");
        errno = EINVAL;
        return 1;
    }
    m_pImpl->m_pfnConnect.store(data->pfnClientConnectNotify, std::memory_order_release);
    m_pImpl->m_pfnData.store(data->pfnRecvClientDataNotify, std::memory_order_release);
    m_pImpl->m_pfnReg.store(data->pfnRecvRegClientMsgNotify, std::memory_order_release);
    m_pImpl->m_pfnDataEx.store(data->pfnRecvClientDataExNotify, std::memory_order_release);
    m_pImpl->m_bLowQps.store(data->bLowQps != 0);
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexVersion);
    m_pImpl->m_strVersion = data->strVersion;
    return 0;
}

bool CLinuxIpcServer::IsListen() {
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexLife);
    return m_pImpl->m_bListening;
}

bool CLinuxIpcServer::Listen(const std::string& path) { return m_pImpl->Listen(path); }

std::string CLinuxIpcServer::LastListenError() {
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexLife);
    return m_pImpl->m_strListenError;
}

bool CLinuxIpcServer::StartWork() { return m_pImpl->StartWork(); }

void CLinuxIpcServer::ShutDown() { m_pImpl->ShutDown(); }

int CLinuxIpcServer::WriteData(void* handle, const char* data, int length) {
    return m_pImpl->WriteData(handle, data, length);
}

void CLinuxIpcServer::SetDefaultSettings(const stIpcServerSettings& settings) {
    ovx::CMutexLockUtil lock(&g_mutexDefaults);
    g_defaultSettings = settings;
}

stIpcServerSettings CLinuxIpcServer::GetDefaultSettings() {
    ovx::CMutexLockUtil lock(&g_mutexDefaults);
    return g_defaultSettings;
}

size_t CLinuxIpcServer::GetConnectionCount() { return m_pImpl->m_table.Count(); }
