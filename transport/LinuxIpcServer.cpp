// The transport server: one listening Unix-domain stream socket and one I/O thread.
//
// Threads and ownership:
//  - The I/O thread owns the epoll set, the listener's accept loop, every connection's
//    frame decoder and deadline, the EPOLLOUT registrations and the closing of
//    connections. All four callbacks run on it, so a connection's events are delivered in
//    order: connect, packets, disconnect.
//  - Handles are looked up in a table split into shards, each under its own read/write
//    lock, so writers on many threads do not meet on one lock. The I/O thread keeps its
//    own table (m_mapIoConns) for epoll events, so an event for a connection closed earlier
//    in the same batch finds nothing. Connections are reference-counted: a writer that
//    found one keeps it valid while the I/O thread closes it.
//  - Each connection's mutex guards its output chain, its output state and its closed
//    flag. Writers append whole frames under it, so packets never interleave.
//  - No lock is held while a callback runs; a callback may call WriteData.
//
// Write path. A connection's output is a chain of blocks (stOutBlock); its queued bytes are
// counted against nMaxOutputBytes, and blocks are freed as soon as they are sent, so the
// memory of a stalled connection stays within its bound plus two blocks (the sent head of
// the first block and the unfilled end of the last). WriteData copies the frame to the
// chain under the connection's mutex, with one exception: a sporadic write (the calling
// thread's previous write was more than kBurstGapNs ago) to a connection with nothing
// queued is sent at once from the caller's bytes, for the lowest latency. A write in a
// burst makes no system call: an idle connection is put on the dirty list and the I/O
// thread is woken by the eventfd only if it is not already draining (m_bWakePending). The
// I/O thread sends each dirty connection's chain with one sendmsg of many blocks, without
// the connection's mutex (writers only append behind the bytes being sent, and only the
// I/O thread sends from or frees blocks), and lingers for kDrainLingerNs before it sleeps,
// so that the writes of one burst share one wakeup. A socket that is full gets EPOLLOUT
// and is sent to when it has room.
#include "transport/LinuxIpcServer.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerInitData.h"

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

int64_t NowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t NowMs() { return NowNs() / 1000000; }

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

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A mutex that spins before it sleeps. The sections it guards are a copy of one packet or
// a few pointer updates; with a plain mutex, two host threads writing to one connection put
// each other to sleep in the kernel on nearly every packet (a futex call each way).
// State: 0 free, 1 locked, 2 locked and a thread may sleep on it.
class CSpinMutex {
  public:
    void lock() {
        uint32_t c = 0;
        if (m_nState.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        for (int i = 0; i < kSpins; ++i) {
            CpuRelax();
            c = m_nState.load(std::memory_order_relaxed);
            if (c == 0 && m_nState.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
        }
        if (c != 2) c = m_nState.exchange(2, std::memory_order_acquire);
        if (c == 0) return;
        int saved = errno;
        while (c != 0) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_nState), FUTEX_WAIT_PRIVATE, 2,
                    nullptr, nullptr, 0);
            c = m_nState.exchange(2, std::memory_order_acquire);
        }
        errno = saved;
    }
    void unlock() {
        if (m_nState.exchange(0, std::memory_order_release) == 2) {
            int saved = errno;  // callers set errno inside their locked sections
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_nState), FUTEX_WAKE_PRIVATE, 1,
                    nullptr, nullptr, 0);
            errno = saved;
        }
    }

  private:
    static constexpr int kSpins = 2000;
    std::atomic<uint32_t> m_nState{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
};

// epoll tags besides connection ids (which count from 1 and never reach these).
constexpr uint64_t kTagListener = UINT64_MAX;
constexpr uint64_t kTagWake = UINT64_MAX - 1;

constexpr size_t kReadBufferSize = 256 * 1024;
// Deadline granularity: expiries are gathered in steps of this many milliseconds.
constexpr int kTimerStepMs = 20;
constexpr int kTimerStepLowQpsMs = 1000;
// Reads per connection and readiness before others get their turn.
constexpr int kReadsPerEvent = 4;
constexpr int kReadsPerEventLowQps = 16;
// Listener pause when descriptors run out and the reserve descriptor is gone.
constexpr int kAcceptBackoffMs = 100;
// Connections accepted per listener readiness before other events get their turn.
constexpr int kAcceptsPerEvent = 512;

// Output blocks, allocation included: a small one for the first frame of an empty chain
// when it fits (most connections send little and go idle), full-size ones otherwise.
constexpr size_t kSmallBlockBytes = 4096;
constexpr size_t kBlockBytes = 64 * 1024;
// Blocks handed to one sendmsg; more than a socket buffer takes.
constexpr int kMaxIov = 32;
// A thread's write that follows its previous one within this time is part of a burst.
constexpr int64_t kBurstGapNs = 5000;
// How long the I/O thread keeps polling the dirty list after it ran empty.
constexpr int64_t kDrainLingerNs = 50000;
// Sends per connection and turn before other connections get theirs.
constexpr int kSendsPerTurn = 4;

// Handle table shards; handles are consecutive, so their low bits spread evenly.
constexpr size_t kShards = 64;

struct stOutBlock {
    stOutBlock* pNext = nullptr;
    uint32_t nCap = 0;    // bytes of data()
    uint32_t nBegin = 0;  // first unsent byte
    uint32_t nEnd = 0;    // end of the queued bytes
    char* Data() { return reinterpret_cast<char*>(this + 1); }

    static stOutBlock* New(size_t totalBytes);
    static void Delete(stOutBlock* b);
};

// Free small blocks, shared by every connection of the process. Small blocks come and go
// with every sporadic packet, allocated on the writer's thread and freed on the I/O
// thread; without the pool each one is a trip through the allocator's cross-thread paths
// (and, as its heap grows and shrinks, system calls on the writer's thread).
constexpr size_t kPoolBlocks = 1024;  // at most this many are kept (4 MiB)
CSpinMutex g_mutexPool;
stOutBlock* g_pPool = nullptr;  // guarded by g_mutexPool, linked through pNext
size_t g_nPool = 0;             // guarded by g_mutexPool

stOutBlock* stOutBlock::New(size_t totalBytes) {
    if (totalBytes == kSmallBlockBytes) {
        std::lock_guard<CSpinMutex> lock(g_mutexPool);
        if (stOutBlock* b = g_pPool) {
            g_pPool = b->pNext;
            --g_nPool;
            b->pNext = nullptr;
            b->nBegin = b->nEnd = 0;
            return b;
        }
    }
    void* mem = ::operator new(totalBytes);
    stOutBlock* b = new (mem) stOutBlock;
    b->nCap = static_cast<uint32_t>(totalBytes - sizeof(stOutBlock));
    return b;
}

void stOutBlock::Delete(stOutBlock* b) {
    if (b->nCap + sizeof(stOutBlock) == kSmallBlockBytes) {
        std::lock_guard<CSpinMutex> lock(g_mutexPool);
        if (g_nPool < kPoolBlocks) {
            b->pNext = g_pPool;
            g_pPool = b;
            ++g_nPool;
            return;
        }
    }
    b->~stOutBlock();
    ::operator delete(b);
}

enum class enDeadline { eNone, eHello, eFrame };

// Who sends a connection's queued output next.
enum class enOut {
    eHold,     // nobody: the connect callback has not returned yet
    eIdle,     // nothing is queued; a sporadic write may send at once
    eDirty,    // on the dirty list: the I/O thread sends
    eBlocked,  // the socket is full: the I/O thread sends on EPOLLOUT
};

struct stConn {
    uint64_t nId = 0;
    int nFd = -1;  // changed by the I/O thread only, under mutex
    pid_t nPid = 0;
    uid_t nUid = 0;
    gid_t nGid = 0;

    // I/O thread only.
    CIpcFrameDecoder decoder;
    bool bConnectNotified = false;
    bool bAcceptLogged = false;
    bool bWantOut = false;  // EPOLLOUT is registered
    enDeadline eDeadline = enDeadline::eNone;
    int64_t nDeadline = 0;
    uint64_t nDeadlineFrame = 0;  // decoder.FrameCount() when the frame deadline was set

    CSpinMutex mutex;             // guards the members below
    stOutBlock* pHead = nullptr;  // queued output, oldest first
    stOutBlock* pTail = nullptr;
    size_t nQueued = 0;  // unsent bytes in the chain
    enOut eOut = enOut::eHold;
    bool bClosed = false;  // the socket is closed, or the peer is gone

    ~stConn() { DropOutputLocked(); }

    void* Handle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(nId)); }

    // Appends bytes to the chain; blocks are filled to the end, so a frame may span blocks.
    // frameLeft: the bytes of the frame still to come, these included (sizes a first block).
    void AppendLocked(const char* data, size_t length, size_t frameLeft) {
        while (length > 0) {
            if (pTail == nullptr || pTail->nEnd == pTail->nCap) {
                size_t bytes =
                    pTail == nullptr && frameLeft + sizeof(stOutBlock) <= kSmallBlockBytes
                        ? kSmallBlockBytes
                        : kBlockBytes;
                stOutBlock* b = stOutBlock::New(bytes);
                if (pTail == nullptr) {
                    pHead = b;
                } else {
                    pTail->pNext = b;
                }
                pTail = b;
            }
            size_t n = std::min<size_t>(length, pTail->nCap - pTail->nEnd);
            std::memcpy(pTail->Data() + pTail->nEnd, data, n);
            pTail->nEnd += static_cast<uint32_t>(n);
            nQueued += n;
            data += n;
            length -= n;
        }
    }

    // Marks n bytes from the head as sent and frees the blocks that are done.
    void ConsumeLocked(size_t n) {
        nQueued -= n;
        while (n > 0) {
            stOutBlock* b = pHead;
            size_t take = std::min<size_t>(n, b->nEnd - b->nBegin);
            b->nBegin += static_cast<uint32_t>(take);
            n -= take;
            if (b->nBegin == b->nEnd) {
                pHead = b->pNext;
                if (pHead == nullptr) pTail = nullptr;
                stOutBlock::Delete(b);
            }
        }
    }

    void DropOutputLocked() {
        while (pHead != nullptr) {
            stOutBlock* next = pHead->pNext;
            stOutBlock::Delete(pHead);
            pHead = next;
        }
        pTail = nullptr;
        nQueued = 0;
    }
};

struct alignas(64) stShard {
    std::shared_mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<stConn>> map;  // guarded by mutex
};

// Server objects are told apart by a serial that is never reused (an address may be).
std::atomic<uint64_t> g_nNextServerSerial{1};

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

}  // namespace

struct CLinuxIpcServer::Impl {
    explicit Impl(const stIpcServerSettings& settings)
        : m_settings(settings), m_nSerial(g_nNextServerSerial.fetch_add(1)) {}
    ~Impl() {
        if (m_nWakeFd >= 0) close(m_nWakeFd);
    }

    // Set in construction; read by every thread.
    const stIpcServerSettings m_settings;
    const uint64_t m_nSerial;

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
    // Made by the first StartWork and kept until the object goes: a writer that races with
    // ShutDown may still write to it, and must never reach a descriptor reused elsewhere.
    int m_nWakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};

    std::atomic<uint64_t> m_nNextId{1};  // handles are never reused by this object

    stShard m_shards[kShards];
    std::atomic<size_t> m_nConnCount{0};  // entries of all shards

    // Connections with output for the I/O thread to send. m_bWakePending: the I/O thread
    // has been woken or is draining, so writers need not wake it; it clears the flag only
    // under m_mutexDirty with the list empty, just before it sleeps.
    CSpinMutex m_mutexDirty;
    std::vector<std::shared_ptr<stConn>> m_vecDirty;  // guarded by m_mutexDirty
    bool m_bWakePending = false;                      // guarded by m_mutexDirty
    std::atomic<bool> m_bDirtyAny{false};             // m_vecDirty is not empty (a hint)

    // Connections whose peer a writer found gone; the I/O thread closes them.
    std::mutex m_mutexDoomed;
    std::vector<uint64_t> m_vecDoomed;  // guarded by m_mutexDoomed

    // I/O thread only.
    std::unordered_map<uint64_t, std::shared_ptr<stConn>> m_mapIoConns;
    std::set<std::pair<int64_t, uint64_t>> m_setDeadlines;  // (due ms, id)
    std::vector<std::shared_ptr<stConn>> m_vecBatch;        // dirty connections being sent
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

    stShard& ShardOf(uint64_t id) { return m_shards[id % kShards]; }
    std::shared_ptr<stConn> Find(uint64_t id);

    void Run();
    void AcceptAll();
    void PauseListener(int64_t now);
    void OnAccepted(int fd);
    // The accept line with the peer's credentials; with the HELLO's name length when the
    // HELLO came with the connection.
    void LogAccepted(stConn& conn, const int* helloLength);
    void OnReadable(const std::shared_ptr<stConn>& conn);
    bool Deliver(const std::shared_ptr<stConn>& conn);
    void SetDeadline(stConn& conn, enDeadline kind, int64_t due);
    void UpdateFrameDeadline(stConn& conn, int64_t now);
    void ExpireDeadlines(int64_t now);
    int NextTimeoutMs(int64_t now);
    void CloseConn(const std::shared_ptr<stConn>& conn, const char* reason);
    void CloseAll(const char* reason);
    // Sends queued output (I/O thread). false: the peer is gone and the connection closed.
    // Sends are made without the connection's mutex, so for a moment a writer may find
    // bytes counted that the peer has already read; exact: sends are made under it.
    bool FlushConn(const std::shared_ptr<stConn>& conn, bool exact = false);
    void SetWantOut(stConn& conn, bool want);
    // Puts a connection on the dirty list; true when the caller must wake the I/O thread.
    bool PushDirty(std::shared_ptr<stConn> conn);
    // Sends the dirty connections (I/O thread); true when there were any.
    bool DrainDirty();
    // Waits up to kDrainLingerNs for new dirty connections; false: none came, and writers
    // will wake the I/O thread for the next one.
    bool LingerForDirty();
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
    if (m_nWakeFd < 0) m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    {
        std::lock_guard<CSpinMutex> lock(m_mutexDirty);
        m_bWakePending = false;
    }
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
    if (m_nReserveFd >= 0) close(m_nReserveFd);
    m_nEpollFd = m_nReserveFd = -1;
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
    // The dirty list had work in the last turn: poll instead of sleeping, and writers need
    // not wake this thread (m_bWakePending stays set).
    bool draining = false;
    while (!m_bStop.load(std::memory_order_acquire)) {
        int timeout = draining ? 0 : NextTimeoutMs(NowMs());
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
            if ((ev & EPOLLOUT) && m_mapIoConns.count(tag) != 0) FlushConn(conn);
        }
        if (DrainDirty()) {
            draining = true;
        } else if (draining) {
            draining = LingerForDirty();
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
    {
        std::lock_guard<CSpinMutex> lock(m_mutexDirty);
        m_vecDirty.clear();
        m_bDirtyAny.store(false, std::memory_order_relaxed);
        m_bWakePending = false;
    }
    m_vecBatch.clear();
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
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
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
            // accept reports EMFILE before it looks at the queue, so the queue may well be
            // empty: then there is nobody to refuse and nothing more to do until the next
            // connection arrives.
            if (m_nReserveFd >= 0) {
                close(m_nReserveFd);
                m_nReserveFd = -1;
                int refused = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                const bool queueEmpty = refused < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                if (refused >= 0) close(refused);
                m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (queueEmpty && m_nReserveFd >= 0) return;
                if (refused >= 0) {
                    m_logRefusedFds.Log("connection refused: out of file descriptors (%s)",
                                        std::strerror(err));
                }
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
        stShard& shard = ShardOf(conn->nId);
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        shard.map.emplace(conn->nId, conn);
    }
    m_nConnCount.fetch_add(1, std::memory_order_relaxed);
    if (m_settings.nHelloTimeoutMs > 0) {
        SetDeadline(*conn, enDeadline::eHello, NowMs() + m_settings.nHelloTimeoutMs);
    }
    // A client usually sends its HELLO right after connecting: take it now rather than
    // after another round of epoll_wait. Its log line then names the peer too.
    OnReadable(conn);
    if (!conn->bAcceptLogged && m_mapIoConns.count(conn->nId) != 0) LogAccepted(*conn, nullptr);
}

void CLinuxIpcServer::Impl::LogAccepted(stConn& conn, const int* helloLength) {
    conn.bAcceptLogged = true;
    char hello[48] = "";
    if (helloLength != nullptr)
        std::snprintf(hello, sizeof(hello), ", HELLO with a name of %d bytes", *helloLength);
    LogLine("connection %llu accepted: peer pid %d uid %u gid %u%s",
            static_cast<unsigned long long>(conn.nId), static_cast<int>(conn.nPid),
            static_cast<unsigned>(conn.nUid), static_cast<unsigned>(conn.nGid), hello);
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
            {
                // WELCOME goes first in the output; it leaves once the client is registered.
                std::lock_guard<std::mutex> versionLock(m_mutexVersion);
                std::lock_guard<CSpinMutex> lock(conn->mutex);
                char header[ipcframe::kHeaderSize];
                ipcframe::EncodeFrameHeader(ipcframe::eKindWelcome,
                                            static_cast<uint32_t>(m_strVersion.size()), header);
                size_t frame = sizeof(header) + m_strVersion.size();
                conn->AppendLocked(header, sizeof(header), frame);
                conn->AppendLocked(m_strVersion.data(), m_strVersion.size(), frame);
            }
            if (conn->bAcceptLogged) {
                LogLine("connection %llu: HELLO from pid %d uid %u, name %d bytes",
                        static_cast<unsigned long long>(conn->nId), static_cast<int>(conn->nPid),
                        static_cast<unsigned>(conn->nUid), length);
            } else {
                LogAccepted(*conn, &length);  // one line for the accept and the HELLO
            }
            conn->bConnectNotified = true;
            if (auto cb = m_pfnConnect.load(std::memory_order_acquire)) {
                cb(handle, true, data, length);
            }
            {
                std::lock_guard<CSpinMutex> lock(conn->mutex);
                conn->eOut = enOut::eDirty;  // this thread sends what was held
            }
            // Under the mutex: a client that has read its WELCOME finds its output empty.
            return FlushConn(conn, /*exact=*/true);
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

bool CLinuxIpcServer::Impl::FlushConn(const std::shared_ptr<stConn>& conn, bool exact) {
    stConn& c = *conn;
    iovec iov[kMaxIov];
    bool blocked = false, gone = false, requeue = false;
    for (int turn = 0;; ++turn) {
        int count = 0;
        size_t total = 0;
        std::unique_lock<CSpinMutex> lock(c.mutex);
        if (c.bClosed || c.eOut == enOut::eHold) return true;
        {
            if (c.nQueued == 0) {
                c.eOut = enOut::eIdle;
                break;
            }
            if (turn == kSendsPerTurn) {
                // Writers keep adding: the other connections get their turn first.
                c.eOut = enOut::eDirty;
                requeue = true;
                break;
            }
            for (stOutBlock* b = c.pHead; b != nullptr && count < kMaxIov; b = b->pNext) {
                iov[count].iov_base = b->Data() + b->nBegin;
                iov[count].iov_len = b->nEnd - b->nBegin;
                total += iov[count].iov_len;
                ++count;
            }
            // Writers append behind these bytes and leave the sending to this thread.
            c.eOut = enOut::eDirty;
        }
        if (!exact) lock.unlock();
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n;
        do {
            n = sendmsg(c.nFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        int err = errno;
        if (!exact) lock.lock();
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            c.eOut = enOut::eBlocked;
            blocked = true;
            break;
        }
        if (n < 0) {
            // The peer is gone (EPIPE, ECONNRESET): what it did not take is dropped.
            c.bClosed = true;
            c.DropOutputLocked();
            gone = true;
            break;
        }
        c.ConsumeLocked(static_cast<size_t>(n));
        if (c.nQueued == 0) {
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
    if (conn.bWantOut == want || conn.nFd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = conn.nId;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, conn.nFd, &ev) == 0) conn.bWantOut = want;
}

bool CLinuxIpcServer::Impl::PushDirty(std::shared_ptr<stConn> conn) {
    std::lock_guard<CSpinMutex> lock(m_mutexDirty);
    m_vecDirty.push_back(std::move(conn));
    m_bDirtyAny.store(true, std::memory_order_relaxed);
    bool wake = !m_bWakePending;
    m_bWakePending = true;
    return wake;
}

bool CLinuxIpcServer::Impl::DrainDirty() {
    {
        std::lock_guard<CSpinMutex> lock(m_mutexDirty);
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
            CpuRelax();
        }
    } while (NowNs() < until);
    std::lock_guard<CSpinMutex> lock(m_mutexDirty);
    if (!m_vecDirty.empty()) return true;
    m_bWakePending = false;
    return false;
}

std::shared_ptr<stConn> CLinuxIpcServer::Impl::Find(uint64_t id) {
    stShard& shard = ShardOf(id);
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    auto it = shard.map.find(id);
    if (it == shard.map.end()) return nullptr;
    return it->second;
}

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
        std::shared_ptr<stConn> found = Find(id);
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
        std::lock_guard<CSpinMutex> lock(conn->mutex);
        if (conn->bClosed) {
            errno = ENOTCONN;
            return -1;
        }
        if (conn->nQueued + frame > m_settings.nMaxOutputBytes) {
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
            ssize_t n;
            do {
                n = sendmsg(conn->nFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The peer is gone (EPIPE, ECONNRESET); the I/O thread closes the connection.
                conn->bClosed = true;
                conn->DropOutputLocked();
                {
                    std::lock_guard<std::mutex> doomed(m_mutexDoomed);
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
            conn->AppendLocked(header + sent, sizeof(header) - sent, frame - sent);
            conn->AppendLocked(data, static_cast<size_t>(length), frame - sent);
        } else {
            conn->AppendLocked(data + (sent - sizeof(header)), frame - sent, frame - sent);
        }
        if (conn->eOut == enOut::eIdle) {
            conn->eOut = enOut::eDirty;
            push = true;
        }
    }
    if (push && PushDirty(cache.pConn)) Wake();
    return 0;
}

void CLinuxIpcServer::Impl::CloseConn(const std::shared_ptr<stConn>& conn, const char* reason) {
    {
        std::lock_guard<CSpinMutex> lock(conn->mutex);
        conn->bClosed = true;
        if (conn->nFd >= 0) {
            epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, conn->nFd, nullptr);
            close(conn->nFd);
            conn->nFd = -1;
        }
        conn->DropOutputLocked();
    }
    {
        stShard& shard = ShardOf(conn->nId);
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        if (shard.map.erase(conn->nId) != 0) m_nConnCount.fetch_sub(1, std::memory_order_relaxed);
    }
    SetDeadline(*conn, enDeadline::eNone, 0);
    m_mapIoConns.erase(conn->nId);
    if (!conn->bAcceptLogged) LogAccepted(*conn, nullptr);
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
    return m_pImpl->m_nConnCount.load(std::memory_order_relaxed);
}

void SetServerLogCallback(void (*callback)(const char* text)) {
    g_pfnLog.store(callback, std::memory_order_release);
}
