// Lines for people: "zelvo-bridge: <text>" on standard error, one write per line so that
// lines of different threads never interleave. Never give it a secret. Under the systemd
// journal each line begins with its syslog priority ("<3>"), so that `journalctl -p`
// finds the bridge's errors and warnings; elsewhere the line is the text alone.
#pragma once

#include <string>

namespace bridge {

// The syslog priorities the bridge's lines carry.
enum class enLogPriority { eError = 3, eWarning = 4, eInfo = 6 };

void LogLine(const std::string& text, enLogPriority priority = enLogPriority::eInfo);
inline void LogWarning(const std::string& text) { LogLine(text, enLogPriority::eWarning); }
inline void LogError(const std::string& text) { LogLine(text, enLogPriority::eError); }
// "0.1 s", "12.8 s": a delay as the lines print it.
std::string SecondsText(double seconds);

}  // namespace bridge
