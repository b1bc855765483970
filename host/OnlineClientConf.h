// The host agent's client configuration: queue sizes scaled by one ratio.
#pragma once

#include <cstdint>

class COnlineClientConf {
public:
    // base scaled by the current ratio, rounded down; a ratio of 0 gives 0. Cheap enough to
    // be asked on every queue insertion.
    static uint64_t CalcMaxCountWithQueueSizeRatio(uint64_t base);
    // The ratio starts at 1.0, or at the value of the environment variable
    // ZELVO_QUEUE_SIZE_RATIO when that parses as a non-negative number. It may be changed
    // while running, from any thread; negative or non-finite values are refused (false).
    static bool SetQueueSizeRatio(double ratio);
    static double GetQueueSizeRatio();
};
