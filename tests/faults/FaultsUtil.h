// Helpers of the fault and soak tests: figures of a process from /proc, raw frame sockets,
// child processes with line-read output, and a temporary installation directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace faults {

using Clock = std::chrono::steady_clock;

// Sanitizer builds keep freed memory in quarantine and shadow memory grows with use, so
// resident-memory bounds are only asserted in plain builds (the figures are printed always).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

inline int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls cond every few milliseconds until it holds or timeoutMs pass; the last result.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs, int stepMs = 5) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond()) return true;
        if (Clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

// --- /proc figures ---------------------------------------------------------------------

// A "Key:   N kB" line of /proc/<pid>/status in KiB; -1 when missing.
inline long StatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}
inline long RssKiB(pid_t pid = 0) { return StatusKiB(pid, "VmRSS"); }
inline long HwmKiB(pid_t pid = 0) { return StatusKiB(pid, "VmHWM"); }

inline int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}
inline std::string ProcDir(pid_t pid) {
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid));
}
// Open descriptors (the count of /proc/self/fd includes the directory stream itself).
inline int FdCount(pid_t pid = 0) { return CountEntries(ProcDir(pid) + "/fd"); }
inline int ThreadCount(pid_t pid = 0) { return CountEntries(ProcDir(pid) + "/task"); }

// User plus system CPU time of a process, in milliseconds.
inline long CpuMs(pid_t pid) {
    std::ifstream in(ProcDir(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields after the command: state(3) ... utime(14) stime(15).
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::strtol(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtol(f.c_str(), nullptr, 10);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// --- raw frames ------------------------------------------------------------------------

inline std::string FrameHeader(uint32_t length, uint8_t kind) {
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    h[4] = static_cast<char>(kind);
    return h;
}
inline std::string Frame(uint8_t kind, const std::string& payload) {
    return FrameHeader(static_cast<uint32_t>(payload.size()), kind) + payload;
}

// A connected Unix stream socket to path, or -1. Non-blocking when asked.
inline int RawConnect(const std::string& path, bool nonBlocking = false) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes (true) or timeoutMs pass (false); bytes read are appended to
// *got when given.
inline bool WaitPeerClosed(int fd, int timeoutMs, std::string* got = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left < 0) return false;
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return true;  // ECONNRESET and the like: closed as well
        }
        if (got) got->append(buf, static_cast<size_t>(n));
    }
}

// Reads one whole frame within timeoutMs. False on timeout or close.
inline bool ReadFrame(int fd, uint8_t& kind, std::string& payload, int timeoutMs,
                      std::string& pending) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        if (pending.size() >= 8) {
            uint32_t len = 0;
            for (int i = 0; i < 4; ++i)
                len |= static_cast<uint32_t>(static_cast<unsigned char>(pending[i])) << (8 * i);
            if (pending.size() >= 8 + static_cast<size_t>(len)) {
                kind = static_cast<uint8_t>(pending[4]);
                payload = pending.substr(8, len);
                pending.erase(0, 8 + static_cast<size_t>(len));
                return true;
            }
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left < 0) return false;
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Connects, sends HELLO with name and waits for WELCOME; the socket or -1.
inline int RawHello(const std::string& path, const std::string& name, int timeoutMs = 5000) {
    int fd = RawConnect(path);
    if (fd < 0) return -1;
    std::string pending, payload;
    uint8_t kind = 0;
    if (!SendAll(fd, Frame(0x01, name)) || !ReadFrame(fd, kind, payload, timeoutMs, pending) ||
        kind != 0x81) {
        close(fd);
        return -1;
    }
    return fd;
}

// --- child processes -------------------------------------------------------------------

// A child process (execv) whose standard output is read line by line. Standard error goes
// to errPath when given, or with errPath "&1" into the same pipe. A descriptor limit, when
// given, is set in the child before exec.
class CProcess {
  public:
    CProcess(const std::vector<std::string>& argv, long nofile = 0,
             const std::string& errPath = "") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            if (errPath == "&1") {
                dup2(out[1], 2);
            } else if (!errPath.empty()) {
                int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (err >= 0) dup2(err, 2);
            }
            if (nofile > 0) {
                rlimit lim = {static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        m_fd = out[0];
    }
    ~CProcess() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            Wait(5000);
        }
        if (m_fd >= 0) close(m_fd);
    }
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    bool ReadLine(std::string& line, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = m_strBuffer.find('\n');
            if (nl != std::string::npos) {
                line = m_strBuffer.substr(0, nl);
                m_strBuffer.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (left <= 0 || m_fd < 0) return false;
            pollfd pfd = {m_fd, POLLIN, 0};
            int r = poll(&pfd, 1, left);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) return false;
            m_strBuffer.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads lines until one contains text; every line read goes to seen when given.
    bool WaitFor(const std::string& text, int timeoutMs, std::vector<std::string>* seen = nullptr) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        while (Clock::now() < deadline) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (!ReadLine(line, left)) return false;
            if (seen) seen->push_back(line);
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The exit status (128 + signal for a signal), or -1 when it did not end in time.
    int Wait(int timeoutMs) {
        if (m_bReaped) return m_nStatus;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_bReaped = true;
                m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_nStatus;
            }
            if (Clock::now() >= deadline) return -1;
            usleep(2000);
        }
    }
    void Signal(int sig) {
        if (m_pid > 0 && !m_bReaped) kill(m_pid, sig);
    }
    pid_t Pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_bReaped = false;
    int m_nStatus = -1;
    std::string m_strBuffer;
};

// A temporary installation directory with a bin/ subdirectory, removed at destruction.
class CTempDir {
  public:
    CTempDir() {
        char tmpl[] = "/tmp/zelvo-faults-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            m_strPath = tmpl;
            mkdir((m_strPath + "/bin").c_str(), 0700);
        }
    }
    ~CTempDir() {
        if (!m_strPath.empty()) {
            std::string cmd = "rm -rf '" + m_strPath + "'";
            (void)std::system(cmd.c_str());
        }
    }
    const std::string& Path() const { return m_strPath; }

  private:
    std::string m_strPath;
};

inline const char* kEndpoint = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>";

}  // namespace faults
