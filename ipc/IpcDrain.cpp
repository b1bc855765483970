// A stop that loses nothing the hub accepted (CIpcPrivate::DrainIPCServer). The transport
// stops accepting and reads each connection only up to what it held when the drain began;
// the worker goes on at its pace, moving what the raw inbound queue and the send queue hold;
// the transport sends what is written. Once all of it is done, or the timeout passes, the
// server stops as StopIPCServer stops it; what is left then is counted, so that what
// senders wrote is delivered or counted across a restart.
//
// Drained() looks at the stages in the order data flows through them (reading, raw queue,
// worker and send queue, output), so a stage found empty cannot be refilled by an earlier
// one that was found empty before it. No broker lock is held while the transport is asked.
#include <chrono>
#include <thread>

#include "host/OvxLog.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcRules.h"
#include "ipc/IpcTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDrainPoll{5};

}  // namespace

bool CIpcPrivate::DrainIPCServer(int timeoutMs) {
    if (timeoutMs <= 0 || m_bStop.load() || IpcIntfServerBeginDrain() != 0) {
        return StopIPCServer();
    }
    ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                          "draining: no new connections or data; delivering what was "
                          "accepted for at most %d ms",
                          timeoutMs);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    bool drained = Drained();
    while (!drained && Clock::now() < deadline) {
        std::this_thread::sleep_for(kDrainPoll);
        drained = Drained();
    }
    if (drained) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                              "drained in %lld ms: everything accepted was delivered",
                              static_cast<long long>(ms));
        return StopIPCServer();
    }
    // What is left is counted once nothing moves it any more: a message the worker
    // delivered after the count would be counted as well, and a packet the transport
    // queued after it would be counted by no one. The send queue is counted before the
    // transport stops: its connections' departures add notices, which no sender wrote.
    size_t reading = 0, sending = 0;
    IpcIntfServerDrainPending(&reading, &sending);
    StopWorker();
    const size_t queued = static_cast<size_t>(m_sendQueue.ReadFigures(false).nCount);
    StopTransport();
    CountUndrained(timeoutMs, queued, reading, sending);
    ClearAfterStop();
    return true;
}

bool CIpcPrivate::Drained() {
    size_t reading = 0, sending = 0;
    if (!IpcIntfServerDrainPending(&reading, &sending)) return true;  // no server
    if (reading != 0) return false;
    // Even: the worker holds no element; unchanged across the looks at the queues, so it
    // took none meanwhile.
    const uint64_t turn = m_nWorkerTurn.load();
    if (turn % 2 != 0) return false;
    if (!m_rawQueue.Idle() || m_sendQueue.ReadFigures(false).nCount != 0) return false;
    if (m_nWorkerTurn.load() != turn) return false;
    if (!IpcIntfServerDrainPending(&reading, &sending)) return true;
    return reading == 0 && sending == 0;
}

void CIpcPrivate::CountUndrained(int timeoutMs, size_t queued, size_t reading, size_t sending) {
    const size_t inbound = m_rawQueue.DataRecords();
    // The output still queued is discarded when the transport closes its connections and
    // is counted there (ipc_output_discard); the packets the transport has not delivered it
    // reads and counts as it stops (nInboundDiscarded, added to ipc_drain_discard).
    m_nDrainDiscard.Add(static_cast<unsigned long>(inbound + queued));
    ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                          "drain ended at its timeout of %d ms: %zu inbound packets and %zu "
                          "queued messages not delivered (ipc_drain_discard); output of %zu "
                          "connections not sent (ipc_output_discard); %zu connections not "
                          "read to their end (their packets are counted in ipc_drain_discard "
                          "as the server stops)",
                          timeoutMs, inbound, queued, sending, reading);
}
