// The transport server's log lines. They go to the callback of SetServerLogCallback
// (transport/LinuxIpcServer.h), prefixed "ipc transport: "; without one they are dropped.
#pragma once

#include <cstdint>
#include <cstdio>

#include "transport/SteadyClock.h"

namespace ipcserver {

// One line, printf-style, cut at 1 KiB. Any thread.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// At most one line per second for one kind of event; the lines left out are counted in
// the next one. Not thread-safe: each one is used by one thread (the I/O thread).
class CRateLimitedLog {
  public:
    template <typename... Args>
    void Log(const char* format, Args... args) {
        int64_t now = NowMs();
        if (m_nLast != 0 && now - m_nLast < 1000) {
            ++m_nSuppressed;
            return;
        }
        char text[768];
        std::snprintf(text, sizeof(text), format, args...);
        if (m_nSuppressed > 0) {
            LogLine("%s (%llu similar lines suppressed)", text,
                    static_cast<unsigned long long>(m_nSuppressed));
        } else {
            LogLine("%s", text);
        }
        m_nLast = now;
        m_nSuppressed = 0;
    }

  private:
    int64_t m_nLast = 0;
    uint64_t m_nSuppressed = 0;
};

}  // namespace ipcserver
