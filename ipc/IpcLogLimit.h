// Limits on the broker's per-event log lines, so that no flood of events (packets, drops,
// connections, registrations) can flood the host's log. Internal to libzelvoIpc.
//
// Every line written once per event has a kind; each kind is admitted at most its own
// number of times per second (ovx::CLogThrottle) and the lines past that are counted. The
// first line admitted after a suppression is preceded by one summary line, at the kind's
// level: "<N> similar lines suppressed: <the kind's line format>". The worker calls
// FlushSuppressed() about once a second, so the count of a flood's last second is written
// even when no line of that kind follows.
//
// A limit adds to any rule of the caller's own (the queue-overflow lines are still written
// only for the 1st, 1001st, 2001st... drop; Admit is asked only for those). Thread-safe;
// Admit takes a leaf mutex of the throttle, never a broker lock.
#pragma once

#include <cstdint>
#include <memory>

#include "host/LogThrottle.h"
#include "host/OvxLog.h"

enum enIpcLogKind : unsigned {
    eLogNullPacket,      // "receive invalid ipc message null pointer data:%p client:%p"
    eLogPacketSize,      // "receive invalid ipc message size:%d"
    eLogPacketTooLarge,  // "ipc message too large:%d max:%d"
    eLogNoClientName,    // "cant not find client name for ipc %p"
    eLogRawQueueDrop,    // "drop raw ipc message %u"
    eLogSendQueueDrop,   // "Discard ipc msg:%llu"
    eLogEmptyPacket,     // "packed ipc message is empty, message type is %s"
    eLogSendFail,        // "send ipc message to client %p fail, ret is %d, error is %d"
    eLogConnect,         // "New ClientConnectNotify : %s, id is %p"
    eLogRepeatConnect,   // "remove repeat ipc %s, id is %p"
    eLogDisconnect,      // "ClientDisConnectNotify : %s, id is %p"
    eLogRegistration,    // the lines of one registration, and its rate limit line
    eLogClientNotFound,  // "ipc client:%s not found."
    eLogNullClient,      // "pClient is NULL."
    eLogRegRefused,      // "ipc client:%s registration refused: ..." (over a subscription bound)
    eLogKindCount
};

class CIpcLogLimit {
  public:
    CIpcLogLimit();
    CIpcLogLimit(const CIpcLogLimit&) = delete;
    CIpcLogLimit& operator=(const CIpcLogLimit&) = delete;

    // True when a line of kind may be written now; the caller then writes it. When lines
    // of the kind were suppressed before, the summary line is written first.
    bool Admit(enIpcLogKind kind);
    // Writes the summary line of every kind whose suppressed lines belong to a second that
    // has ended (the worker's tick).
    void FlushSuppressed();

    // Lines per second that each kind admits.
    static uint32_t PerSecond(enIpcLogKind kind);

  private:
    void WriteSummary(enIpcLogKind kind, uint64_t suppressed);

    std::unique_ptr<ovx::CLogThrottle> m_arrThrottle[eLogKindCount];
};
