// Rate limit for one kind of per-event log line (a refusal, a drop, a protocol violation,
// a connect or disconnect), so that no flood of events can flood the log.
//
// Each object stands for one kind. Within one second at most the given number of lines of
// that kind are admitted; the rest are counted. The first line admitted in a later second
// learns how many were suppressed before it, and its caller writes one summary line for
// them first ("N similar lines suppressed"). A caller with a periodic tick (a heartbeat)
// can also collect a finished second's count with TakeSuppressed(), so the last second of
// a flood is reported even when no line follows it.
//
// Header-only and thread-safe: any layer may use it, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "host/ThreadAnnotations.h"

namespace ovx {

class CLogThrottle {
public:
    explicit CLogThrottle(uint32_t perSecond = 5) : m_nPerSecond(perSecond) {}
    CLogThrottle(const CLogThrottle&) = delete;
    CLogThrottle& operator=(const CLogThrottle&) = delete;

    // True when this event's line may be written now. *suppressed (when given) receives the
    // number of lines of this kind refused since the last admitted one; when it is not 0
    // the caller writes the summary line before its own.
    bool Admit(uint64_t* suppressed = nullptr) {
        const int64_t now = NowSecond();
        std::lock_guard<std::mutex> guard(m_mutex);
        if (now != m_nSecond) {
            m_nSecond = now;
            m_nAdmitted = 0;
        }
        if (m_nAdmitted >= m_nPerSecond) {
            ++m_nSuppressed;
            return false;
        }
        ++m_nAdmitted;
        if (suppressed != nullptr) *suppressed = m_nSuppressed;
        m_nSuppressed = 0;
        return true;
    }

    // The count suppressed in seconds that have ended, and clears it; 0 while the current
    // second may still admit lines that would carry it.
    uint64_t TakeSuppressed() {
        const int64_t now = NowSecond();
        std::lock_guard<std::mutex> guard(m_mutex);
        if (now == m_nSecond || m_nSuppressed == 0) return 0;
        const uint64_t count = m_nSuppressed;
        m_nSuppressed = 0;
        return count;
    }

private:
    static int64_t NowSecond() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    const uint32_t m_nPerSecond;
    std::mutex m_mutex;
    int64_t m_nSecond = -1;       // the second the counts below belong to
    uint32_t m_nAdmitted = 0;     // lines admitted in m_nSecond
    uint64_t m_nSuppressed = 0;   // lines refused since the last admitted one
};

}  // namespace ovx
