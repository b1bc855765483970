// Helpers of the fault and soak tests: figures of a process from /proc and a temporary
// installation directory; waiting, raw frame sockets and child processes come from
// tests/support under the names these tests use.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/RawFrames.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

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

using testsupport::Frame;
using testsupport::FrameHeader;
using testsupport::RawConnect;
using testsupport::RawHello;
using testsupport::ReadFrame;
using testsupport::SendAll;
using testsupport::WaitPeerClosed;
using testsupport::WaitUntil;
using CProcess = testsupport::CChildProcess;

// A temporary installation directory with a bin/ subdirectory, removed at destruction.
class CTempDir : public testsupport::CTempDir {
  public:
    CTempDir() : testsupport::CTempDir("zelvo-faults-", {"bin"}) {}
};

inline const char* kEndpoint = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>";

}  // namespace faults
