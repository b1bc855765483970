// The transport server: one listening Unix-domain stream socket and a small set of I/O
// threads (loops, transport/IoLoop.h; IoThreadCount(nIoThreads) of them).
//
// Threads (which runs what):
//  - The owner's lifecycle thread: Init, Listen, StartWork, ShutDown (never concurrently
//    with each other; ShutDown joins every I/O thread). It sets up the listener, the epoll
//    sets and the wake eventfds before the I/O threads start and tears them down after
//    their join.
//  - Each I/O thread (Run) has its own loop: its epoll set, the frame decoders (the read
//    path, ServerRead.cpp) and deadlines of its connections, their EPOLLOUT registrations,
//    the sending of their queued output (its dirty list and EPOLLOUT) and their closing.
//    Loop 0 also runs the listener's accept loop and the admission of connections (peer
//    credentials, the connection limit and the fair shares; ServerAccept.cpp) and hands
//    each new connection to the least loaded loop, itself included; the connection stays
//    there for life. So all four callbacks of one connection run on one thread, in order:
//    connect, packets, disconnect; callbacks of connections of different loops may run at
//    the same time. A loop finds the connection of an epoll event in the handle table
//    (transport/ConnectionTable.h), so an event for a connection closed earlier in the
//    same batch finds nothing.
//  - Any number of host threads in WriteData, WriteShared and WriteSharedAll
//    (ServerWrite.cpp), WriteSharedEach (ServerWriteEach.cpp) and PostSharedEach
//    (ServerPost.cpp, which only pushes the post on the connections' loops: each loop writes
//    it to its own connections, as WriteSharedEach would, and calls the WriteReport),
//    also from inside the callbacks: a handle is looked up in the sharded table
//    (transport/ConnectionTable.h) or the thread's write cache; connections are reference-counted,
//    so a writer that found one keeps it valid while its I/O thread closes it. A writer sends a
//    sporadic packet itself, queues the rest on the connection's own loop (PushDirty, Wake), and
//    hands a connection whose peer is gone to that loop (its doomed list).
//    The names and the inbound budget (ServerInbound.cpp) run on the connection's loop;
//    the budget's count is one atomic of all loops.
//  - IsListen, LastListenError and GetConnectionCount: any thread.
//
// Locks. The lock order, the only one allowed (a lock on the left may be held while one
// on its right is taken, never the other way round):
//     m_mutexVersion  before  conn.mutex  before  a loop's mutexDoomed, the block pool's lock
//     m_mutexLife     before  a loop's mutexDirty  before  the block pool's lock
// conn.mutex (one connection's output chain, output state, descriptor and closed flag) is
// never held together with a loop's mutexDirty or another connection's mutex; a loop's
// mutexAdopt, m_mutexShares, a shard lock of the handle table and g_mutexDefaults are
// never held with any other lock. The block pool's
// lock (transport/OutputChain.h) is innermost: it is taken wherever blocks come and go,
// also when the last reference to a connection is dropped. WriteSharedAll and
// WriteSharedEach (and a loop writing its posts) take the connections' mutexes one after
// the other, never two at once.
// A thread that holds conn.mutex may wait for the copies under way into that chain
// (stConn::WaitFilled): the writers copying hold no lock and take none until done. The
// output budget, the inbound budget's count and the counters are atomics. No lock is
// held while one of
// the four callbacks or the WriteReport runs (a callback may call WriteData and IsListen); the log
// callback may run under m_mutexLife (the lifecycle's log lines) and is called from every loop.
// clang checks the locks it can name; the pairs with conn.mutex and the pool's lock it
// cannot order.
#include "transport/LinuxIpcServer.h"

#include <pthread.h>
#include <sys/epoll.h>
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
using ipcserver::stIoLoop;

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

std::vector<std::unique_ptr<stIoLoop>> MakeLoops(unsigned setting) {
    std::vector<std::unique_ptr<stIoLoop>> loops;
    const unsigned count = ipcserver::IoThreadCount(setting);
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<stIoLoop>(i));
    return loops;
}

}  // namespace

CLinuxIpcServer::Impl::Impl(const stIpcServerSettings& settings)
    : m_settings(settings),
      m_nSerial(g_nNextServerSerial.fetch_add(1)),
      m_vecLoops(MakeLoops(settings.nIoThreads)),
      m_budget(settings.nOutputBudgetBytes) {}

CLinuxIpcServer::Impl::~Impl() {
    // Posts made while no loop ran hold parts of m_budget, which goes before the loops.
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) DropPosts(*loop);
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
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        loop->nEpollFd = epoll_create1(EPOLL_CLOEXEC);
        if (loop->nEpollFd < 0 || !loop->MakeWakeFd()) {
            LogAt(ipcserver::eLogError, "start failed: %s", std::strerror(errno));
            CloseFds();
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagWake;
        epoll_ctl(loop->nEpollFd, EPOLL_CTL_ADD, loop->nWakeFd, &ev);
        CSpinLock dirty(&loop->mutexDirty);
        loop->bWakePending = false;
    }
    if (!m_listener.Attach(m_vecLoops[0]->nEpollFd, kTagListener)) {
        LogAt(ipcserver::eLogError, "start failed: epoll_ctl: %s", std::strerror(errno));
        CloseFds();
        return false;
    }
    m_bStop.store(false);
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        stIoLoop* one = loop.get();
        try {
            m_vecThreads.emplace_back([this, one] { Run(*one); });
        } catch (const std::exception& e) {
            LogAt(ipcserver::eLogError, "start failed: cannot start an I/O thread: %s", e.what());
            // The threads already started close what they hold before they end.
            m_bStop.store(true);
            for (const std::unique_ptr<stIoLoop>& started : m_vecLoops) started->Wake();
            for (std::thread& t : m_vecThreads) t.join();
            m_vecThreads.clear();
            DropHandedOver();
            CloseFds();
            return false;
        }
    }
    m_bWorking = true;
    return true;
}

void CLinuxIpcServer::Impl::CloseFds() {
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        if (loop->nEpollFd >= 0) close(loop->nEpollFd);
        loop->nEpollFd = -1;
    }
    m_listener.Detach();
}

void CLinuxIpcServer::Impl::Wake(const stConn& conn) { conn.pLoop->Wake(); }

void CLinuxIpcServer::Impl::ShutDown() {
    std::vector<std::thread> workers;
    {
        ovx::CMutexLockUtil lock(&m_mutexLife);
        for (const std::thread& t : m_vecThreads) {
            if (t.get_id() == std::this_thread::get_id()) {
                // Joining itself would never return; the owner must stop from its own thread.
                LogAt(ipcserver::eLogError,
                      "shutdown refused: called from one of the server's own threads");
                return;
            }
        }
        workers.swap(m_vecThreads);
        if (!workers.empty()) {
            m_bStop.store(true);
            for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) loop->Wake();
        }
    }
    // Joined without the lifecycle lock, so a callback that asks IsListen cannot stall it.
    // Each thread closes its connections (disconnect callbacks included) before it ends.
    for (std::thread& t : workers) t.join();
    ovx::CMutexLockUtil lock(&m_mutexLife);
    DropHandedOver();
    CloseFds();
    m_bWorking = false;
    m_listener.Close();
    m_bListening = false;
}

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
        int timeout = draining ? 0 : NextTimeoutMs(loop, NowMs());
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
        FlushLogs(loop, now);
    }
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
    loop.pReadBuf = nullptr;
}

void CLinuxIpcServer::Impl::OnWake(stIoLoop& loop) {
    uint64_t value;
    ssize_t ignored = read(loop.nWakeFd, &value, sizeof(value));
    (void)ignored;
    // After the read: what is pushed from now on comes with a wakeup of its own.
    CloseDoomed(loop);
    AdoptHanded(loop);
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
