// The transport server: one listening Unix-domain stream socket and one I/O thread.
//
// Threads and ownership:
//  - The I/O thread owns the epoll set, the listener's accept loop, every connection's
//    frame decoder and deadline, and the closing of connections. All four callbacks run on
//    it, so a connection's events are delivered in order: connect, packets, disconnect.
//  - m_mutexConns guards m_mapConns (handle id -> connection), the table WriteData looks
//    handles up in. The I/O thread keeps its own table (m_mapIoConns) for epoll events, so
//    an event for a connection closed earlier in the same batch finds nothing.
//  - Each connection's mutex guards its output buffer, its closed flag and the EPOLLOUT
//    registration. Writers append whole frames under it, so packets never interleave.
//  - No lock is held while a callback runs; a callback may call WriteData.
//
// Write path: a connection's output is one contiguous byte string with a read offset.
// WriteData appends header and payload (no allocation once the string has grown), and when
// the output was empty and the connection is not held, sends at once with MSG_DONTWAIT.
// Bytes that the socket did not take stay queued; EPOLLOUT is then armed and the I/O thread
// sends the whole backlog with one send() per readiness, so a burst of small packets costs
// one system call per socket-buffer's worth of bytes, not one per packet.
#include "host/LinuxIpcServer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "host/IpcFrameCodec.h"
#include "ipc/IpcTransport.h"

namespace {

using ipcframe::CIpcFrameDecoder;

std::atomic<void (*)(const char*)> g_pfnLog{nullptr};

std::mutex g_mutexDefaults;
stIpcServerSettings g_defaultSettings;  // guarded by g_mutexDefaults

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(const char* format, ...) {
    void (*log)(const char*) = g_pfnLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char line[1024];
    int n = std::snprintf(line, sizeof(line), "ipc transport: ");
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof(line) - n, format, args);
    va_end(args);
    log(line);
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// At most one line per second for one kind of event; the lines left out are counted in
// the next one. Used by the I/O thread only.
class CRateLimitedLog {
  public:
    template <typename... Args>
    void Log(const char* format, Args... args) {
        int64_t now = NowMs();
        if (m_nLast != 0 && now - m_nLast < 1000) {
            ++m_nSuppressed;
            return;
        }
        char text[768];
        std::snprintf(text, sizeof(text), format, args...);
        if (m_nSuppressed > 0) {
            LogLine("%s (%llu similar lines suppressed)", text,
                    static_cast<unsigned long long>(m_nSuppressed));
        } else {
            LogLine("%s", text);
        }
        m_nLast = now;
        m_nSuppressed = 0;
    }

  private:
    int64_t m_nLast = 0;
    uint64_t m_nSuppressed = 0;
};

// epoll tags besides connection ids (which count from 1 and never reach these).
constexpr uint64_t kTagListener = UINT64_MAX;
constexpr uint64_t kTagWake = UINT64_MAX - 1;

constexpr size_t kReadBufferSize = 256 * 1024;
// Output strings above this capacity are released when they drain.
constexpr size_t kKeepOutputCapacity = 1 << 20;
// Deadline granularity: expiries are gathered in steps of this many milliseconds.
constexpr int kTimerStepMs = 20;
constexpr int kTimerStepLowQpsMs = 1000;
// Reads per connection and readiness before others get their turn.
constexpr int kReadsPerEvent = 4;
constexpr int kReadsPerEventLowQps = 16;
// Listener pause when descriptors run out and the reserve descriptor is gone.
constexpr int kAcceptBackoffMs = 100;

enum class enDeadline { eNone, eHello, eFrame };

struct stConn {
    uint64_t nId = 0;
    int nFd = -1;  // closed by the I/O thread under mutex
    pid_t nPid = 0;
    uid_t nUid = 0;
    gid_t nGid = 0;

    // I/O thread only.
    CIpcFrameDecoder decoder;
    bool bConnectNotified = false;
    enDeadline eDeadline = enDeadline::eNone;
    int64_t nDeadline = 0;
    uint64_t nDeadlineFrame = 0;  // decoder.FrameCount() when the frame deadline was set

    std::mutex mutex;    // guards the members below
    std::string strOut;  // queued output; bytes before nOutOff are sent
    size_t nOutOff = 0;
    bool bClosed = false;   // the socket is closed, or the peer is gone
    bool bHold = true;      // output waits until the connect callback has returned
    bool bWantOut = false;  // EPOLLOUT is armed

    void* Handle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(nId)); }
};

struct stCallbacks {
    void (*pfnConnect)(void*, bool, const char*, int) = nullptr;
    void (*pfnData)(void*, const char*, int) = nullptr;
    void (*pfnReg)(void*, const char*, int) = nullptr;
    void (*pfnDataEx)(void*, const char*, int) = nullptr;
};

}  // namespace

struct CLinuxIpcServer::Impl {
    explicit Impl(const stIpcServerSettings& settings) : m_settings(settings) {}

    // Set in construction; read by every thread.
    const stIpcServerSettings m_settings;

    // Init copies the callbacks and the version here; the I/O thread reads them per event.
    std::atomic<void (*)(void*, bool, const char*, int)> m_pfnConnect{nullptr};
    std::atomic<void (*)(void*, const char*, int)> m_pfnData{nullptr};
    std::atomic<void (*)(void*, const char*, int)> m_pfnReg{nullptr};
    std::atomic<void (*)(void*, const char*, int)> m_pfnDataEx{nullptr};
    std::atomic<bool> m_bLowQps{false};
    std::mutex m_mutexVersion;
    std::string m_strVersion;  // guarded by m_mutexVersion

    // Lifecycle; changed by the caller of Listen, StartWork and ShutDown, which the owner
    // does not run concurrently with each other. m_mutexLife makes IsListen exact.
    std::mutex m_mutexLife;
    int m_nListenFd = -1;
    std::string m_strPath;
    dev_t m_nSockDev = 0;
    ino_t m_nSockIno = 0;
    bool m_bListening = false;
    bool m_bWorking = false;
    int m_nEpollFd = -1;
    int m_nWakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};

    std::atomic<uint64_t> m_nNextId{1};  // handles are never reused by this object

    std::mutex m_mutexConns;
    std::unordered_map<uint64_t, std::shared_ptr<stConn>> m_mapConns;  // m_mutexConns

    // Connections whose peer a writer found gone; the I/O thread closes them.
    std::mutex m_mutexDoomed;
    std::vector<uint64_t> m_vecDoomed;  // guarded by m_mutexDoomed

    // I/O thread only.
    std::unordered_map<uint64_t, std::shared_ptr<stConn>> m_mapIoConns;
    std::set<std::pair<int64_t, uint64_t>> m_setDeadlines;  // (due ms, id)
    int m_nReserveFd = -1;
    int64_t m_nListenPausedUntil = 0;  // 0: the listener is in the epoll set
    char* m_pReadBuf = nullptr;
    CRateLimitedLog m_logRefusedLimit;
    CRateLimitedLog m_logRefusedFds;
    CRateLimitedLog m_logRefusedUid;

    bool Listen(const std::string& path);
    bool StartWork();
    void ShutDown();
    int WriteData(void* handle, const char* data, int length);

    void Run();
    void AcceptAll();
    void PauseListener(int64_t now);
    void OnAccepted(int fd);
    void OnReadable(const std::shared_ptr<stConn>& conn);
    void OnWritable(const std::shared_ptr<stConn>& conn);
    bool Deliver(const std::shared_ptr<stConn>& conn);
    void SetDeadline(stConn& conn, enDeadline kind, int64_t due);
    void UpdateFrameDeadline(stConn& conn, int64_t now);
    void ExpireDeadlines(int64_t now);
    int NextTimeoutMs(int64_t now);
    void CloseConn(const std::shared_ptr<stConn>& conn, const char* reason);
    void CloseAll(const char* reason);
    // Sends queued output; the connection's mutex is held. false: the peer is gone.
    bool FlushLocked(stConn& conn);
    void ArmOutputLocked(stConn& conn, bool want);
    void RemoveSocketFile();
    void CloseFds();
    void Wake();
    void CloseDoomed();
};

namespace {

// Whether the uid may use the server: root, the server's own user, or a listed one.
bool UidAllowed(uid_t uid, const std::vector<uid_t>& allowed) {
    if (uid == 0 || uid == geteuid()) return true;
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

}  // namespace

bool CLinuxIpcServer::Impl::Listen(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutexLife);
    if (m_bListening) {
        LogLine("listen on %s refused: already listening on %s", path.c_str(), m_strPath.c_str());
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        LogLine("listen on %s failed: the path is empty or longer than %zu bytes", path.c_str(),
                sizeof(addr.sun_path) - 1);
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        LogLine("listen failed: the path holds a zero byte");
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            LogLine("listen on %s failed: the path exists and is not a socket", path.c_str());
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            LogLine("listen on %s failed: socket: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        int err = errno;
        close(probe);
        if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
            LogLine("listen on %s failed: another server is listening there", path.c_str());
            return false;
        }
        if (err != ECONNREFUSED) {
            LogLine("listen on %s failed: cannot probe the existing socket: %s", path.c_str(),
                    std::strerror(err));
            return false;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogLine("listen on %s failed: cannot remove the stale socket: %s", path.c_str(),
                    std::strerror(errno));
            return false;
        }
        LogLine("removed stale socket file %s", path.c_str());
    } else if (errno != ENOENT) {
        LogLine("listen on %s failed: %s", path.c_str(), std::strerror(errno));
        return false;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogLine("listen on %s failed: socket: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    mode_t mode = m_settings.nSocketMode & 07777;
    if (m_settings.nSocketGroup != (gid_t)-1) mode |= 0660;
    // The file is created with the socket's mode less the umask; start from the wanted
    // mode so that it is never wider, and set it exactly before anyone can connect.
    fchmod(fd, mode);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LogLine("listen on %s failed: bind: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    auto fail = [&](const char* what, int err) {
        LogLine("listen on %s failed: %s: %s", path.c_str(), what, std::strerror(err));
        struct stat now;
        if (lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode)) unlink(path.c_str());
        close(fd);
        return false;
    };
    if (lstat(path.c_str(), &st) != 0) return fail("stat", errno);
    if (!S_ISSOCK(st.st_mode)) return fail("stat", ENOTSOCK);
    if (m_settings.nSocketGroup != (gid_t)-1 &&
        lchown(path.c_str(), (uid_t)-1, m_settings.nSocketGroup) != 0) {
        return fail("chown", errno);
    }
    if (chmod(path.c_str(), mode) != 0) return fail("chmod", errno);
    if (listen(fd, SOMAXCONN) != 0) return fail("listen", errno);

    m_nListenFd = fd;
    m_strPath = path;
    m_nSockDev = st.st_dev;
    m_nSockIno = st.st_ino;
    m_bListening = true;
    LogLine("listening on %s (mode %04o)", path.c_str(), static_cast<unsigned>(mode));
    return true;
}

bool CLinuxIpcServer::Impl::StartWork() {
    std::lock_guard<std::mutex> lock(m_mutexLife);
    if (!m_bListening || m_bWorking) {
        LogLine("start refused: %s", m_bWorking ? "already working" : "not listening");
        return false;
    }
    m_nEpollFd = epoll_create1(EPOLL_CLOEXEC);
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nEpollFd < 0 || m_nWakeFd < 0) {
        LogLine("start failed: %s", std::strerror(errno));
        CloseFds();
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagWake;
    epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nWakeFd, &ev);
    ev.data.u64 = kTagListener;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nListenFd, &ev) != 0) {
        LogLine("start failed: epoll_ctl: %s", std::strerror(errno));
        CloseFds();
        return false;
    }
    // Kept so that a connection can still be accepted and closed when descriptors run out.
    m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_nListenPausedUntil = 0;
    m_bStop.store(false);
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        LogLine("start failed: cannot start the I/O thread: %s", e.what());
        CloseFds();
        return false;
    }
    m_bWorking = true;
    return true;
}

void CLinuxIpcServer::Impl::CloseFds() {
    if (m_nEpollFd >= 0) close(m_nEpollFd);
    if (m_nWakeFd >= 0) close(m_nWakeFd);
    if (m_nReserveFd >= 0) close(m_nReserveFd);
    m_nEpollFd = m_nWakeFd = m_nReserveFd = -1;
}

void CLinuxIpcServer::Impl::Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(m_nWakeFd, &one, sizeof(one));
    (void)ignored;
}

void CLinuxIpcServer::Impl::ShutDown() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutexLife);
        if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
            // Joining itself would never return; the owner must stop from its own thread.
            LogLine("shutdown refused: called from the server's own thread");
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
    std::lock_guard<std::mutex> lock(m_mutexLife);
    CloseFds();
    m_bWorking = false;
    if (m_nListenFd >= 0) {
        close(m_nListenFd);
        m_nListenFd = -1;
        RemoveSocketFile();
        LogLine("stopped listening on %s", m_strPath.c_str());
    }
    m_bListening = false;
    m_strPath.clear();
}

void CLinuxIpcServer::Impl::RemoveSocketFile() {
    // Only the file this object created: another server may have replaced it since.
    struct stat st;
    if (lstat(m_strPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_nSockDev &&
        st.st_ino == m_nSockIno) {
        unlink(m_strPath.c_str());
    }
}

void CLinuxIpcServer::Impl::Run() {
    std::unique_ptr<char[]> readBuf(new char[kReadBufferSize]);
    m_pReadBuf = readBuf.get();
    epoll_event events[128];
    while (!m_bStop.load(std::memory_order_acquire)) {
        int timeout = NextTimeoutMs(NowMs());
        int n = epoll_wait(m_nEpollFd, events, 128, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogLine("epoll_wait failed: %s; the server stops serving", std::strerror(errno));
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
            if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) OnReadable(conn);
            if ((ev & EPOLLOUT) && m_mapIoConns.count(tag) != 0) OnWritable(conn);
        }
        int64_t now = NowMs();
        if (m_nListenPausedUntil != 0 && now >= m_nListenPausedUntil) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kTagListener;
            epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nListenFd, &ev);
            m_nListenPausedUntil = 0;
            if (m_nReserveFd < 0) m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        ExpireDeadlines(now);
    }
    CloseAll("server shutting down");
    m_pReadBuf = nullptr;
}

void CLinuxIpcServer::Impl::CloseDoomed() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutexDoomed);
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
    if (m_nListenPausedUntil != 0) due = std::min(due, m_nListenPausedUntil);
    if (due == INT64_MAX) return -1;  // nothing pending: sleep until an event
    if (due <= now) return 0;
    int64_t step = m_bLowQps.load(std::memory_order_relaxed) ? kTimerStepLowQpsMs : kTimerStepMs;
    int64_t wait = due - now;
    wait = (wait + step - 1) / step * step;  // gather expiries that fall close together
    return static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000));
}

void CLinuxIpcServer::Impl::PauseListener(int64_t now) {
    if (m_nListenPausedUntil != 0) return;
    epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, m_nListenFd, nullptr);
    m_nListenPausedUntil = now + kAcceptBackoffMs;
}

void CLinuxIpcServer::Impl::AcceptAll() {
    for (int i = 0; i < 64; ++i) {
        int fd = accept4(m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            OnAccepted(fd);
            continue;
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EMFILE || err == ENFILE) {
            // Free the reserve descriptor to take the waiting connection off the queue and
            // close it; without a reserve, stop watching the listener for a moment.
            if (m_nReserveFd >= 0) {
                close(m_nReserveFd);
                m_nReserveFd = -1;
                int refused = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) close(refused);
                m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                m_logRefusedFds.Log("connection refused: out of file descriptors (%s)",
                                    std::strerror(err));
                if (m_nReserveFd >= 0) continue;
            } else {
                m_logRefusedFds.Log("accept paused: out of file descriptors (%s)",
                                    std::strerror(err));
            }
            PauseListener(NowMs());
            return;
        }
        m_logRefusedFds.Log("accept failed: %s; pausing for %d ms", std::strerror(err),
                            kAcceptBackoffMs);
        PauseListener(NowMs());
        return;
    }
}

void CLinuxIpcServer::Impl::OnAccepted(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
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
    auto conn = std::make_shared<stConn>();
    conn->nId = m_nNextId.fetch_add(1);
    conn->nFd = fd;
    conn->nPid = cred.pid;
    conn->nUid = cred.uid;
    conn->nGid = cred.gid;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = conn->nId;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        LogLine("connection refused: peer pid %d uid %u: epoll_ctl: %s", static_cast<int>(cred.pid),
                static_cast<unsigned>(cred.uid), std::strerror(errno));
        close(fd);
        return;
    }
    m_mapIoConns.emplace(conn->nId, conn);
    {
        std::lock_guard<std::mutex> lock(m_mutexConns);
        m_mapConns.emplace(conn->nId, conn);
    }
    LogLine("connection %llu accepted: peer pid %d uid %u gid %u",
            static_cast<unsigned long long>(conn->nId), static_cast<int>(cred.pid),
            static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid));
    if (m_settings.nHelloTimeoutMs > 0) {
        SetDeadline(*conn, enDeadline::eHello, NowMs() + m_settings.nHelloTimeoutMs);
    }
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
        CloseConn(conn, reason);
    }
}

void CLinuxIpcServer::Impl::OnReadable(const std::shared_ptr<stConn>& conn) {
    int reads = m_bLowQps.load(std::memory_order_relaxed) ? kReadsPerEventLowQps : kReadsPerEvent;
    char reason[160];
    for (int r = 0; r < reads; ++r) {
        ssize_t n = recv(conn->nFd, m_pReadBuf, kReadBufferSize, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            const char* what = n == 0                ? "peer closed the connection"
                               : errno == ECONNRESET ? "peer reset the connection"
                                                     : nullptr;
            if (what == nullptr) {
                std::snprintf(reason, sizeof(reason), "receive failed: %s", std::strerror(errno));
            } else {
                std::snprintf(reason, sizeof(reason), "%s%s", what,
                              conn->decoder.InFrame() ? " in the middle of a frame" : "");
            }
            CloseConn(conn, reason);
            return;
        }
        const char* p = m_pReadBuf;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            size_t used = conn->decoder.Consume(p, left);
            p += used;
            left -= used;
            if (conn->decoder.Failed()) {
                std::snprintf(reason, sizeof(reason), "%s (kind 0x%02x, length %u)",
                              ipcframe::FrameErrorText(conn->decoder.Error()),
                              conn->decoder.HeaderKind(), conn->decoder.DeclaredSize());
                CloseConn(conn, reason);
                return;
            }
            if (conn->decoder.HasFrame()) {
                if (!Deliver(conn)) return;
                conn->decoder.NextFrame();
            }
        }
        if (static_cast<size_t>(n) < kReadBufferSize) break;  // the socket is drained
    }
    UpdateFrameDeadline(*conn, NowMs());
}

// Hands the ready frame to its callback. false: the connection was closed.
bool CLinuxIpcServer::Impl::Deliver(const std::shared_ptr<stConn>& conn) {
    CIpcFrameDecoder& dec = conn->decoder;
    const char* data = dec.Payload();
    int length = static_cast<int>(dec.PayloadSize());
    void* handle = conn->Handle();
    switch (dec.Kind()) {
        case ipcframe::eKindHello: {
            SetDeadline(*conn, enDeadline::eNone, 0);
            std::string version;
            {
                std::lock_guard<std::mutex> lock(m_mutexVersion);
                version = m_strVersion;
            }
            {
                // WELCOME goes first in the output; it leaves once the client is registered.
                std::lock_guard<std::mutex> lock(conn->mutex);
                ipcframe::AppendFrame(conn->strOut, ipcframe::eKindWelcome, version.data(),
                                      static_cast<uint32_t>(version.size()));
            }
            LogLine("connection %llu: HELLO from pid %d uid %u, name %d bytes",
                    static_cast<unsigned long long>(conn->nId), static_cast<int>(conn->nPid),
                    static_cast<unsigned>(conn->nUid), length);
            conn->bConnectNotified = true;
            if (auto cb = m_pfnConnect.load(std::memory_order_acquire)) {
                cb(handle, true, data, length);
            }
            bool gone = false;
            {
                std::lock_guard<std::mutex> lock(conn->mutex);
                conn->bHold = false;
                gone = conn->bClosed || !FlushLocked(*conn);
                if (!gone) ArmOutputLocked(*conn, conn->strOut.size() > conn->nOutOff);
            }
            if (gone) {
                CloseConn(conn, "peer stopped receiving (send failed)");
                return false;
            }
            return true;
        }
        case ipcframe::eKindData:
            if (auto cb = m_pfnData.load(std::memory_order_acquire)) cb(handle, data, length);
            return true;
        case ipcframe::eKindDataEx:
            if (auto cb = m_pfnDataEx.load(std::memory_order_acquire)) cb(handle, data, length);
            return true;
        case ipcframe::eKindReg:
            if (auto cb = m_pfnReg.load(std::memory_order_acquire)) cb(handle, data, length);
            return true;
        default:
            return true;  // the decoder lets no other kind through
    }
}

bool CLinuxIpcServer::Impl::FlushLocked(stConn& conn) {
    while (conn.nOutOff < conn.strOut.size()) {
        ssize_t n = send(conn.nFd, conn.strOut.data() + conn.nOutOff,
                         conn.strOut.size() - conn.nOutOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            conn.nOutOff += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The peer is gone (EPIPE, ECONNRESET): drop the output; the I/O thread closes the
        // connection when its read side reports the end.
        conn.bClosed = true;
        conn.strOut.clear();
        conn.nOutOff = 0;
        return false;
    }
    if (conn.nOutOff == conn.strOut.size()) {
        if (conn.strOut.capacity() > kKeepOutputCapacity) {
            std::string().swap(conn.strOut);
        } else {
            conn.strOut.clear();
        }
        conn.nOutOff = 0;
    } else if (conn.nOutOff >= conn.strOut.size() - conn.nOutOff) {
        // Sent bytes outnumber the queued ones: moving the rest down is paid for by them,
        // and keeps the string within twice the output bound.
        conn.strOut.erase(0, conn.nOutOff);
        conn.nOutOff = 0;
    }
    return true;
}

void CLinuxIpcServer::Impl::ArmOutputLocked(stConn& conn, bool want) {
    if (conn.bWantOut == want || conn.nFd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = conn.nId;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, conn.nFd, &ev) == 0) conn.bWantOut = want;
}

void CLinuxIpcServer::Impl::OnWritable(const std::shared_ptr<stConn>& conn) {
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(conn->mutex);
        if (conn->bHold) return;
        if (!conn->bClosed) gone = !FlushLocked(*conn);
        if (!gone) ArmOutputLocked(*conn, conn->strOut.size() > conn->nOutOff);
    }
    if (gone) CloseConn(conn, "peer stopped receiving (send failed)");
}

int CLinuxIpcServer::Impl::WriteData(void* handle, const char* data, int length) {
    if (handle == nullptr || data == nullptr || length <= 0) {
        errno = EINVAL;
        return -1;
    }
    size_t frame = ipcframe::kHeaderSize + static_cast<size_t>(length);
    if (frame > m_settings.nMaxOutputBytes) {
        errno = EMSGSIZE;
        return -1;
    }
    std::shared_ptr<stConn> conn;
    {
        std::lock_guard<std::mutex> lock(m_mutexConns);
        auto it = m_mapConns.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
        if (it != m_mapConns.end()) conn = it->second;
    }
    if (!conn) {
        errno = ENOTCONN;
        return -1;
    }
    std::lock_guard<std::mutex> lock(conn->mutex);
    if (conn->bClosed) {
        errno = ENOTCONN;
        return -1;
    }
    size_t pending = conn->strOut.size() - conn->nOutOff;
    if (pending + frame > m_settings.nMaxOutputBytes) {
        errno = ENOBUFS;
        return -1;
    }
    if (conn->nOutOff > 0 && conn->nOutOff >= pending) {
        conn->strOut.erase(0, conn->nOutOff);
        conn->nOutOff = 0;
    }
    ipcframe::AppendFrame(conn->strOut, ipcframe::eKindPacket, data, static_cast<uint32_t>(length));
    if (conn->bHold) return 0;  // sent after the WELCOME, once the connect callback returned
    if (pending == 0) {
        // Nothing was queued: send now for latency. A backlog is left to the I/O thread,
        // which sends it in large pieces.
        if (!FlushLocked(*conn)) {
            {
                std::lock_guard<std::mutex> doomed(m_mutexDoomed);
                m_vecDoomed.push_back(conn->nId);
            }
            Wake();
            errno = ENOTCONN;
            return -1;
        }
    }
    if (conn->strOut.size() > conn->nOutOff) ArmOutputLocked(*conn, true);
    return 0;
}

void CLinuxIpcServer::Impl::CloseConn(const std::shared_ptr<stConn>& conn, const char* reason) {
    {
        std::lock_guard<std::mutex> lock(conn->mutex);
        conn->bClosed = true;
        if (conn->nFd >= 0) {
            epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, conn->nFd, nullptr);
            close(conn->nFd);
            conn->nFd = -1;
        }
        std::string().swap(conn->strOut);
        conn->nOutOff = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexConns);
        m_mapConns.erase(conn->nId);
    }
    SetDeadline(*conn, enDeadline::eNone, 0);
    m_mapIoConns.erase(conn->nId);
    LogLine("connection %llu closed: peer pid %d uid %u: %s",
            static_cast<unsigned long long>(conn->nId), static_cast<int>(conn->nPid),
            static_cast<unsigned>(conn->nUid), reason);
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
        {
            // Best effort: what the socket takes at once still reaches the peer.
            std::lock_guard<std::mutex> lock(conn->mutex);
            if (!conn->bClosed && !conn->bHold) FlushLocked(*conn);
        }
        CloseConn(conn, reason);
    }
    m_setDeadlines.clear();
}

CLinuxIpcServer::CLinuxIpcServer() : m_pImpl(new Impl(GetDefaultSettings())) {}

CLinuxIpcServer::~CLinuxIpcServer() { ShutDown(); }

int CLinuxIpcServer::Init(_stServerInitData* data) {
    if (data == nullptr || data->nSize != sizeof(_stServerInitData)) {
        LogLine("init refused: %s", data == nullptr ? "no init record" : "init record size");
        errno = EINVAL;
        return 1;
    }
    m_pImpl->m_pfnConnect.store(data->pfnClientConnectNotify, std::memory_order_release);
    m_pImpl->m_pfnData.store(data->pfnRecvClientDataNotify, std::memory_order_release);
    m_pImpl->m_pfnReg.store(data->pfnRecvRegClientMsgNotify, std::memory_order_release);
    m_pImpl->m_pfnDataEx.store(data->pfnRecvClientDataExNotify, std::memory_order_release);
    m_pImpl->m_bLowQps.store(data->bLowQps != 0);
    std::lock_guard<std::mutex> lock(m_pImpl->m_mutexVersion);
    m_pImpl->m_strVersion = data->strVersion;
    return 0;
}

bool CLinuxIpcServer::IsListen() {
    std::lock_guard<std::mutex> lock(m_pImpl->m_mutexLife);
    return m_pImpl->m_bListening;
}

bool CLinuxIpcServer::Listen(const std::string& path) { return m_pImpl->Listen(path); }

bool CLinuxIpcServer::StartWork() { return m_pImpl->StartWork(); }

void CLinuxIpcServer::ShutDown() { m_pImpl->ShutDown(); }

int CLinuxIpcServer::WriteData(void* handle, const char* data, int length) {
    return m_pImpl->WriteData(handle, data, length);
}

void CLinuxIpcServer::SetDefaultSettings(const stIpcServerSettings& settings) {
    std::lock_guard<std::mutex> lock(g_mutexDefaults);
    g_defaultSettings = settings;
}

stIpcServerSettings CLinuxIpcServer::GetDefaultSettings() {
    std::lock_guard<std::mutex> lock(g_mutexDefaults);
    return g_defaultSettings;
}

size_t CLinuxIpcServer::GetConnectionCount() {
    std::lock_guard<std::mutex> lock(m_pImpl->m_mutexConns);
    return m_pImpl->m_mapConns.size();
}

void SetServerLogCallback(void (*callback)(const char* text)) {
    g_pfnLog.store(callback, std::memory_order_release);
}
