// Whether standard error is the systemd journal's stream for this process (JOURNAL_STREAM
// names its device and inode): then a line may begin with "<N>", N its syslog priority, and
// the journal files it at that priority instead of the unit's default. Header-only, so
// that the programs that log on their own (zelvo-bridge) decide it as the host log does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ovx {

inline bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace ovx
