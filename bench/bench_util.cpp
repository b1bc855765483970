/*
 * Gives the harness its clock, quantiles, whole-buffer I/O, /proc figures and child processes. A
 * child starts through Spawn, which leaves the parent one end of a socketpair; the ready byte, the
 * go byte and the results travel over it, and WaitChild reaps the child and closes it. The order
 * is spawn, WaitReady, Go, read the results, WaitChild, because WaitChild closes the socket the
 * results come on.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bench {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
    if (ns <= 0) return;
    // 1500000000 ns, for example, becomes 1 s and 500000000 ns; tv_nsec has to stay below one
    // second.
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // nanosleep writes the time left into ts, so a sleep broken by a signal goes on with the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Works on a copy, so the caller's order survives the sort in Quantile.
double Median(std::vector<double> values) { return Quantile(values, 0.5); }

double Quantile(std::vector<double>& values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Of 5 values, q 0.5 gives ceil(2.5) = 3, index 2, the middle one; of 4 values it gives rank
    // 2, index 1, the lower of the two middle ones. Nothing is interpolated.
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    if (rank > 0) --rank;
    return values[std::min(rank, values.size() - 1)];
}

bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. send refuses pipes
        // and files with ENOTSOCK, and write takes over for those.
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadSamples(int fd, std::vector<double>& out) {
    uint64_t n = 0;
    if (!ReadValue(fd, n)) return false;
    std::vector<int64_t> samples(n);
    // The samples go through a buffer of their own, so a report cut short leaves out as it was.
    if (!ReadAll(fd, samples.data(), n * sizeof(int64_t))) return false;
    for (int64_t s : samples) out.push_back(static_cast<double>(s));
    return true;
}

namespace {

Child Spawn(const std::string& path, std::vector<std::string> argvText,
            const std::vector<int>& passFds) {
    Child child;
    int sv[2];
    // Close-on-exec keeps these ends out of programs started by other means; dup2 clears the flag
    // on the copy the child is meant to have.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return child;

    // posix_spawn, not fork: the bench process holds the hub, and a fork would mark every
    // page of it copy-on-write, so that the hub's next write to each page faults, in the
    // middle of the figures that follow the spawn.
    std::vector<char*> argv;
    // The pointers lead into argvText, which must stay unchanged until posix_spawn has returned.
    for (std::string& s : argvText) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<int> sources = {sv[1]};
    sources.insert(sources.end(), passFds.begin(), passFds.end());
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // With a soft limit of 1024 and one source, parking is 1024 - 1 - 1 = 1022, so the source goes
    // to 1022 and from there to 3. The cap of 1 << 20 keeps an unlimited limit within an int.
    const int parking = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) -
                        static_cast<int>(sources.size()) - 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Park the descriptors above the targets first, so no dup2 overwrites a source.
    for (size_t i = 0; i < sources.size(); ++i) {
        posix_spawn_file_actions_adddup2(&actions, sources[i], parking + static_cast<int>(i));
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        posix_spawn_file_actions_adddup2(&actions, parking + static_cast<int>(i),
                                         3 + static_cast<int>(i));
    }
    // Also closes the parked copies and the original sources: with one source, everything from 4
    // up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(sources.size()));
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid = -1;
    // The parent must drop its copy of the child's end, or a read on sv[0] would not see end of
    // file when the child dies.
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return child;
    }
    child.pid = pid;
    child.ctl = sv[0];
    return child;
}

}  // namespace

Child SpawnChild(const std::string& role, const std::vector<std::string>& args,
                 const std::vector<int>& passFds) {
    std::vector<std::string> argvText = {"zelvo-bench", "--child", role};
    argvText.insert(argvText.end(), args.begin(), args.end());
    return Spawn("/proc/self/exe", std::move(argvText), passFds);
}

Child SpawnProgram(const std::vector<std::string>& argv) {
    return argv.empty() ? Child{} : Spawn(argv[0], argv, {});
}

bool WaitChild(Child& child) {
    if (child.pid <= 0) return false;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing pid and ctl makes a second call return false instead of waiting for, or closing,
    // something that has since reused the number.
    child.pid = -1;
    if (child.ctl >= 0) close(child.ctl);
    child.ctl = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WaitReady(std::vector<Child>& children) {
    bool ok = true;
    for (Child& c : children) {
        char byte = 0;
        // A child that was not started is not read from. The loop goes on after a failure, so the
        // ready bytes of the later children are still consumed.
        if (c.pid <= 0 || !ReadAll(c.ctl, &byte, 1) || byte != 'R') ok = false;
    }
    return ok;
}

void Go(std::vector<Child>& children) {
    for (Child& c : children) {
        const char byte = 'G';
        WriteAll(c.ctl, &byte, 1);
    }
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

static std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<ThreadStat> ReadThreads() {
    std::vector<ThreadStat> out;
    // Threads that end while the directory is read are simply missing.
    char path[128];
    std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(getpid()));
    std::vector<pid_t> tids;
    if (DIR* dir = opendir(path)) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::atoi(e->d_name));
        }
        closedir(dir);
    }
    for (pid_t tid : tids) {
        ThreadStat st;
        st.tid = tid;
        const std::string base = std::string(path) + "/" + std::to_string(tid);
        st.name = ReadSmallFile(base + "/comm");
        while (!st.name.empty() && st.name.back() == '\n') st.name.pop_back();
        std::istringstream sched(ReadSmallFile(base + "/schedstat"));
        uint64_t wait = 0;
        // The middle field is read just to reach the third. If the thread has ended, the text is
        // empty and the figures stay 0.
        sched >> st.cpuNs >> wait >> st.runs;
        std::istringstream status(ReadSmallFile(base + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                st.switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
            }
        }
        out.push_back(st);
    }
    return out;
}

// The key must include its colon, since the number is parsed right behind it: "VmRSS: 2048 kB"
// gives 2048, which RssBytes turns into 2097152. 0 when no line starts with the key.
static uint64_t StatusKb(const char* key) {
    std::istringstream status(ReadSmallFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtoull(line.substr(std::strlen(key)).c_str(), nullptr, 10);
        }
    }
    return 0;
}

uint64_t RssBytes() { return StatusKb("VmRSS:") * 1024; }
uint64_t PeakRssBytes() { return StatusKb("VmHWM:") * 1024; }

bool ResetPeakRss() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

uint64_t RaiseFdLimit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back rather than assumed, so the result is right even when setrlimit was refused.
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // The port in addr is still 0, which lets the kernel pick a free one; getsockname then tells
    // which.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace bench
