// The one way tests wait for something another thread or process does: poll a predicate
// until it holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Calls pred every stepMs milliseconds until it returns true or timeoutMs have passed. The
// result is pred's last answer, so a condition that comes true at the deadline still counts.
// pred runs on the calling thread and takes whatever locks it needs itself.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs = 2);

// Whole milliseconds from now to deadline (negative once it has passed), for poll timeouts.
int MsUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace testsupport
