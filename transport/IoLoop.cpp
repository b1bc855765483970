#include "transport/IoLoop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace ipcserver {

namespace {

// More loops than this gain nothing measurable: the broker's locks and the writers become
// the limit, and every loop costs a read buffer and a thread.
constexpr unsigned kMaxDefaultLoops = 4;

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

unsigned IoThreadCount(unsigned setting) {
    if (setting != 0) return setting;
    // Half the cores: the writers (the broker's worker, the host's threads) and the
    // clients need the others. One on a machine of two cores or fewer.
    return std::min(kMaxDefaultLoops, std::max(1u, UsableCores() / 2));
}

stIoLoop::~stIoLoop() {
    if (nWakeFd >= 0) close(nWakeFd);
}

bool stIoLoop::MakeWakeFd() {
    if (nWakeFd < 0) nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return nWakeFd >= 0;
}

void stIoLoop::Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(nWakeFd, &one, sizeof(one));
    (void)ignored;
}

}  // namespace ipcserver
