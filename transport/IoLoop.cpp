#include "transport/IoLoop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace ipcserver {

unsigned IoThreadCount(unsigned setting) {
    if (setting != 0) return setting;
    // Measured on a machine of 15 cores: two loops serve a storm of connects in two thirds
    // of one loop's time and bursts to 1000 clients faster, with the worker's cost
    // unchanged; three serve the storm in a fifth less again (1000 connects in 10.4 against
    // 12.7 ms, medians of five runs; 10.7 against 12.0 confined to 8 cores) with the other
    // figures within their noise; four send bursts to 100 clients in smaller pieces and
    // double the direct write's p99. Fewer than four cores keep one: the loops, the worker
    // and the writers would share two. The cores counted are those the process may run on (a
    // service confined to two cores of a large machine counts two), as nproc counts them.
    cpu_set_t usable;
    unsigned cores = 0;
    if (sched_getaffinity(0, sizeof(usable), &usable) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&usable));
    } else {
        cores = std::thread::hardware_concurrency();
    }
    return cores >= 8 ? 3 : cores >= 4 ? 2 : 1;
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
