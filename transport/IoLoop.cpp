#include "transport/IoLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace ipcserver {

unsigned IoThreadCount(unsigned setting) {
    // One unless asked: measured on a machine of 15 cores, two or four loops serve storms of
    // connects and many sending clients faster, but halve the rate of a burst written to
    // 100 or 1000 clients. A single busy loop finds dozens of packets queued per connection
    // and sends them in one piece; loops that keep up send one or two packets at a time,
    // and every send wakes its reader (twenty times the sends and context switches).
    return setting != 0 ? setting : 1;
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
