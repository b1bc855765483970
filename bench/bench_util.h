// Small helpers shared by the benchmark harness: clocks, order statistics, whole-buffer
// socket I/O, per-thread CPU figures from /proc, and child processes that run this same
// executable in a client or reader role.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds; comparable between processes of one machine.
int64_t NowNs();
void SleepNs(int64_t ns);

double Median(std::vector<double> values);
// q in [0, 1]; nearest rank. 0 for an empty sample.
double Quantile(std::vector<double>& values, double q);

// Whole-buffer I/O on blocking descriptors; false on EOF or error.
bool WriteAll(int fd, const void* data, size_t length);
bool ReadAll(int fd, void* data, size_t length);
// Reads one value of a trivially copyable type.
template <typename T>
bool ReadValue(int fd, T& value) {
    return ReadAll(fd, &value, sizeof(T));
}
template <typename T>
bool WriteValue(int fd, const T& value) {
    return WriteAll(fd, &value, sizeof(T));
}

// What a child reports as a u64 count and that many int64 samples on fd, appended to out
// as doubles; false when the report was cut short.
bool ReadSamples(int fd, std::vector<double>& out);

// A child process running this executable as `<self> --child <role> args...`. The child
// gets a control socket as descriptor 3 and the descriptors in passFds as 4, 5, ...; every
// other descriptor of the parent is closed in the child.
struct Child {
    pid_t pid = -1;
    int ctl = -1;  // the parent's end of the control socket
};
Child SpawnChild(const std::string& role, const std::vector<std::string>& args,
                 const std::vector<int>& passFds = {});
// Another program (argv[0] its path) as such a child: descriptor 3 is its control socket.
Child SpawnProgram(const std::vector<std::string>& argv);
// Waits for the child to end; true when it exited with status 0.
bool WaitChild(Child& child);
// Every child must write one byte when it is ready; false when one of them failed.
bool WaitReady(std::vector<Child>& children);
// Sends the one-byte go signal to every child.
void Go(std::vector<Child>& children);

// Per-thread figures of this process, read from /proc/self/task/<tid>/.
struct ThreadStat {
    pid_t tid = 0;
    std::string name;       // comm
    uint64_t cpuNs = 0;     // time on a CPU (schedstat field 1)
    uint64_t runs = 0;      // times the thread was scheduled in (schedstat field 3)
    uint64_t switches = 0;  // voluntary + involuntary context switches
};
std::vector<ThreadStat> ReadThreads();
pid_t CurrentTid();

// Resident set size and its peak, in bytes (VmRSS and VmHWM of /proc/self/status).
uint64_t RssBytes();
uint64_t PeakRssBytes();
// Resets the peak to the current resident size; false when the kernel refuses.
bool ResetPeakRss();

// A TCP port on 127.0.0.1 that nothing is bound to at the moment (0 when none was
// found); another process may take it before the caller binds it.
int FreeLoopbackPort();

// Raises the soft limit of open descriptors to the hard limit; returns the new soft limit.
uint64_t RaiseFdLimit();

}  // namespace bench
