// The monotonic clock the transport server measures deadlines, bursts and log rates with.
#pragma once

#include <chrono>
#include <cstdint>

namespace ipcserver {

inline int64_t NowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t NowMs() { return NowNs() / 1000000; }

}  // namespace ipcserver
