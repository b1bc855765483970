/*
 * Polls a condition against a steady-clock deadline, which changes to the system time do not move.
 */
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        // A last look, since pred may have come true after the check above.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

int MsUntil(std::chrono::steady_clock::time_point deadline) {
    // The cast truncates toward zero: 0.9 ms left gives 0.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count());
}

}  // namespace testsupport
