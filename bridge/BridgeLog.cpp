#include "bridge/BridgeLog.h"

#include <unistd.h>

#include <cstdio>

#include "host/JournalStream.h"

namespace bridge {

void LogLine(const std::string& text, enLogPriority priority) {
    static const bool journal = ovx::StderrIsJournal();
    std::string line;
    if (journal) line = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    line += "zelvo-bridge: " + text + "\n";
    // A single write(2) of a short line is atomic with respect to other writers.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string SecondsText(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
}

}  // namespace bridge
