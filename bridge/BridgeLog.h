// Lines for people: "zelvo-bridge: <text>" on standard error, one write per line so that
// lines of different threads never interleave. Never give it a secret.
#pragma once

#include <string>

namespace bridge {

void LogLine(const std::string& text);
// "0.1 s", "12.8 s": a delay as the lines print it.
std::string SecondsText(double seconds);

}  // namespace bridge
