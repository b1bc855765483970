// The transport server's log lines. Each has a level (the host log's: 2 error, 3 warning,
// 4 info, 5 debug) and goes, prefixed "ipc transport: ", to the leveled callback of
// SetServerLogCallbackLeveled when one is set, else to the text callback of
// SetServerLogCallback (transport/LinuxIpcServer.h); without either it is dropped.
//
// Lines written per event (a connect, a close, a refusal, a protocol violation) go through
// a CRateLimitedLog of their kind, so that no flood of events floods the log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/LogThrottle.h"
#include "transport/SteadyClock.h"

namespace ipcserver {

enum enLogLevel : int { eLogError = 2, eLogWarn = 3, eLogInfo = 4, eLogDebug = 5 };

// One line at level, printf-style, cut at 1 KiB. Any thread.
void LogAt(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line at the info level.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A client's name for a log line: between double quotes, each byte outside printable ASCII
// (and the quote and the backslash) as \xNN, at most kShownNameBytes bytes of it shown;
// a longer name is followed by "... (N bytes)".
constexpr size_t kShownNameBytes = 64;
std::string ShownName(const char* name, size_t length);

// The lines of one kind of event: at most kLinesPerSecond a second; the lines left out are
// counted, and one summary line "N similar lines suppressed (<kind>)" is written before the
// next line admitted, or by Flush once their second is over. Thread-safe.
class CRateLimitedLog {
  public:
    static constexpr uint32_t kLinesPerSecond = 10;

    // kind: a short static text naming the event in the summary line.
    CRateLimitedLog(int level, const char* kind) : m_nLevel(level), m_szKind(kind) {}
    CRateLimitedLog(const CRateLimitedLog&) = delete;
    CRateLimitedLog& operator=(const CRateLimitedLog&) = delete;

    template <typename... Args>
    void Log(const char* format, Args... args) {
        uint64_t suppressed = 0;
        if (!m_throttle.Admit(&suppressed)) {
            m_bPending.store(true, std::memory_order_relaxed);
            return;
        }
        if (suppressed != 0) Summary(suppressed);
        char text[768];
        std::snprintf(text, sizeof(text), format, args...);
        LogAt(m_nLevel, "%s", text);
    }
    // Writes the summary of the lines suppressed in seconds that have ended (periodic tick).
    void Flush() {
        if (const uint64_t suppressed = m_throttle.TakeSuppressed()) Summary(suppressed);
    }
    // Lines were suppressed and not yet summed up (a hint for when to Flush).
    bool Pending() const { return m_bPending.load(std::memory_order_relaxed); }

  private:
    void Summary(uint64_t suppressed) {
        m_bPending.store(false, std::memory_order_relaxed);
        LogAt(m_nLevel, "%llu similar lines suppressed (%s)",
              static_cast<unsigned long long>(suppressed), m_szKind);
    }

    ovx::CLogThrottle m_throttle{kLinesPerSecond};
    std::atomic<bool> m_bPending{false};
    const int m_nLevel;
    const char* const m_szKind;
};

}  // namespace ipcserver
