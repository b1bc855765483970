// The broker's service core: construction and destruction, start and stop of the server,
// the worker loop, the client-list test and the statistics report. The connection and
// registration handling, the dispatcher and the receive path live in IpcRegistry.cpp,
// IpcRouting.cpp and IpcReceive.cpp; the queues and the registry are classes of their own.

#include "ipc/IpcPrivate.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "host/Monitor.h"
#include "host/OvxDir.h"
#include "host/OvxLog.h"
#include "host/OvxString.h"
#include "ipc/IpcRules.h"
#include "ipc/IpcSnapshot.h"
#include "ipc/IpcTransport.h"
#include "ipc/IpcTransportInternal.h"
#include "transport/LinuxIpcServer.h"

namespace {

// The worker's thread name, also its name in the monitor's heartbeats.
constexpr const char* kThreadName = "IpcPrivate";
constexpr unsigned int kPauseMs = 10;
constexpr unsigned int kLowRatePauseMs = 20;
// An idle worker beats every kIdleBeatEvery iterations (about a second at the normal
// pause), a busy one every kBusyBeatEvery, so a long pass is noticed sooner.
constexpr uint64_t kIdleBeatEvery = 100;
constexpr uint64_t kBusyBeatEvery = 7;
constexpr int kHeartbeatAllowance = 900;
constexpr int kProtocolVersion = 1;

// The low-rate mode is chosen when the host's monitor says it cannot cap our CPU use: the
// broker then halves its own pace instead.
bool WantsLowRate(CMonitor* monitor) { return monitor != nullptr && !monitor->IsResourceLimited(); }

// Sleeps until the steady clock (CLOCK_MONOTONIC) reaches when: one absolute timed wait,
// as cheap as a bare thread's sleep, without the clock reads around a relative one.
void SleepUntil(std::chrono::steady_clock::time_point when) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec deadline{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

CIpcPrivate::CIpcPrivate() {
    IpcRegisterServerLogBridge();
    CMtIntf::RegMtInfoCallback(this);
}

CIpcPrivate::~CIpcPrivate() {
    // The host stops the server before the last facade goes. A worker still running here
    // would go on using the members being destroyed, so it is stopped first.
    if (isRunning()) {
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                              "broker destroyed while its worker runs; stopping the worker");
        m_bStop = true;
        waitForThreadFinish();
    }
    // Unregistered first: the registry waits for a report in progress, and a report reads
    // the transport's counters, so none may run once the server is being released.
    CMtIntf::UnRegMtInfoCallback(this);
    IpcIntfFreeServer();
    // The registry, destroyed after this, deletes the client objects of client processes.
}

bool CIpcPrivate::StartIPCServer() {
    _stServerInitData init;
    init.nSize = sizeof(_stServerInitData);
    init.bLowQps = 0;
    if (WantsLowRate(CSingleton<CMonitor>::GetInstance())) {
        init.bLowQps = 1;
        ovx::CLogMessage::WriteLogMessage("can not limit cpu, so set ipc server as low qps mode",
                                          ovx::OVX_LOG_INFO);
    }
    init.strVersion =
        "{\"version\":" + ovx::CStringUtil::IntToString(kProtocolVersion, nullptr, 10) + "}";
    init.pfnClientConnectNotify = &CIpcPrivate::Server_ClientConnectNotify;
    init.pfnRecvClientDataNotify = &CIpcPrivate::Server_RecvClientDataNotify;
    init.pfnRecvRegClientMsgNotify = &CIpcPrivate::Server_RecvRegClientMsgNotify;
    init.pfnRecvClientDataExNotify = &CIpcPrivate::Server_RecvClientDataExNotify;

    SetServerLogCallback(LogMsgForIpc);

    int result = IpcIntfInitServer(&init);
    ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__, "Server_Init: %d", result);
    if (result != 0) return false;
    IpcIntfServerSetQueryHandler(&AnswerIpcQuery);
    IpcIntfServerSetWriteReport(&ReportIpcWrites);
    IpcIntfServerSetReadGate(&HoldIpcReading);

    result = IpcIntfServerListen(ZELVO_IPC_ENDPOINT);
    ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__, "Server_Listen: %d", result);
    if (result != 0) return false;

    m_bStop = false;
    return startThread();
}

bool CIpcPrivate::StopIPCServer() {
    StopWorker();
    StopTransport();
    ClearAfterStop();
    return true;
}

void CIpcPrivate::StopWorker() {
    m_bStop = true;
    // The worker finishes its current iteration, sleep included; after this no dispatch
    // can write to the transport.
    waitForThreadFinish();
}

void CIpcPrivate::StopTransport() {
    IpcIntfShutdownServer();
    // Departures, those of the shutdown included, would have been notices in the send queue.
    m_rawQueue.DropDepartures();
}

void CIpcPrivate::ClearAfterStop() {
    m_sendQueue.Clear();
    ovx::CWriteLockUtil lock(&ClientLock());
    m_registry.Clear();
    TrackClientDrops(nullptr, false);
}

bool CIpcPrivate::IsClientEmpty() {
    ovx::CReadLockUtil lock(&ClientLock());
    return m_registry.Clients().empty();
}

void CIpcPrivate::run() {
    ovx::CLogMessage::WriteLogMessage("zelvoIpc::run Enter", ovx::OVX_LOG_INFO);
    const unsigned int pauseMs =
        WantsLowRate(CSingleton<CMonitor>::GetInstance()) ? kLowRatePauseMs : kPauseMs;
    ovx::CThreadUtil::SetThreadName(kThreadName);
    const uint32_t threadId = ovx::CThreadUtil::GetCurrentThreadId();

    // Iterations start one pause apart, so the worker takes its designed share of the
    // queues (two messages per pause) even when a pass itself takes time. A pass that
    // overruns its slot is followed by a short rest instead of a catch-up burst.
    using Clock = std::chrono::steady_clock;
    const Clock::duration pause = std::chrono::milliseconds(pauseMs);
    const Clock::duration rest = std::chrono::milliseconds(1);
    Clock::time_point nextStart = Clock::now();

    // Whether the previous iteration dispatched a message.
    bool busy = false;
    while (!m_bStop.load()) {
        // The monitor may come and go while the host runs, so it is looked up each time.
        const uint64_t loop = m_nLoopCount.load(std::memory_order_relaxed);
        if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
            if ((busy && loop % kBusyBeatEvery == 0) || loop % kIdleBeatEvery == 0) {
                monitor->SetThreadHeartbeat(threadId, kThreadName, kHeartbeatAllowance);
            }
        }
        // About once a second: the summaries of log lines suppressed in a flood that has
        // ended, so its last second is counted even when no line of its kind follows.
        if (loop % kIdleBeatEvery == 0) m_logLimit.FlushSuppressed();
        // Only this thread writes the counter; readers need no ordering with it.
        m_nLoopCount.fetch_add(1, std::memory_order_relaxed);
        busy = false;

        m_nWorkerTurn.fetch_add(1);  // odd: elements may be in this thread's hands
        for (int pass = 0; pass < 2; ++pass) {
            if (HandleRecvRawMsg()) {
                // The host's CPU governor is asked only after real inbound work.
                if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
                    monitor->SleepByCpuUsage();
                }
            }
            if (HandleSendMsg()) busy = true;
        }
        m_nWorkerTurn.fetch_add(1);
        nextStart += pause;
        const Clock::time_point now = Clock::now();
        if (nextStart <= now) nextStart = now + rest;
        SleepUntil(nextStart);
    }
}

namespace {

// The broker's figures of one report, each read exactly once, in one step per source; the
// interval counts are taken and zeroed in one atomic step (unless peeking), so no event is
// lost between two reports.
struct stReportSnapshot {
    uint64_t nSendCount = 0;
    uint64_t nSendFail = 0;
    uint64_t nRawMsgCount = 0;
    long nRawMsgBuffSize = 0;
    uint64_t nMsgCount = 0;
    uint64_t nMsgListDrop = 0;
    uint64_t nMsgDropByQps = 0;
    uint64_t nHeldBack = 0;
    uint64_t nDrainDiscard = 0;
    stIpcServerCounters serverGrowth;
};

// An interval count: taken and zeroed for a report, only read for a peek.
template <typename T>
uint64_t Take(CAtomicInt64<T>& counter, bool reset) {
    return static_cast<uint64_t>(reset ? counter.Set(0) : counter.Get());
}

std::string UText(uint64_t value) { return ovx::CStringUtil::UIntToString(value, nullptr, 10); }

// The report's entries: key and the text of the figure, in report order.
struct stReportEntry {
    const char* pszKey;
    std::string (*pfnValue)(const stReportSnapshot& snapshot);
};

const stReportEntry kReportEntries[] = {
    {"ipc_send_count", [](const stReportSnapshot& s) { return UText(s.nSendCount); }},
    {"ipc_send_fail", [](const stReportSnapshot& s) { return UText(s.nSendFail); }},
    {"ipc_raw_msg_buff_count", [](const stReportSnapshot& s) { return UText(s.nRawMsgCount); }},
    {"ipc_raw_msg_buff_size",
     [](const stReportSnapshot& s) {
         return ovx::CStringUtil::IntToString(s.nRawMsgBuffSize, nullptr, 10);
     }},
    {"ipc_msg_buff_count", [](const stReportSnapshot& s) { return UText(s.nMsgCount); }},
    {"ipc_msg_list_drop", [](const stReportSnapshot& s) { return UText(s.nMsgListDrop); }},
    {"ipc_msg_drop_by_qps", [](const stReportSnapshot& s) { return UText(s.nMsgDropByQps); }},
    {"ipc_conn_held_back", [](const stReportSnapshot& s) { return UText(s.nHeldBack); }},
    // Queued in the broker, or still in the transport's hands, when a drain ended.
    {"ipc_drain_discard",
     [](const stReportSnapshot& s) {
         return UText(s.nDrainDiscard + s.serverGrowth.nInboundDiscarded);
     }},
    // A write that the transport's output budget refused is a failed write (ipc_send_fail).
    {"ipc_conn_refused",
     [](const stReportSnapshot& s) { return UText(s.serverGrowth.nConnRefusedByShare); }},
    {"ipc_name_refused",
     [](const stReportSnapshot& s) { return UText(s.serverGrowth.nNameRefused); }},
    {"ipc_output_discard",
     [](const stReportSnapshot& s) { return UText(s.serverGrowth.nOutputDiscarded); }},
};

uint64_t Growth(uint64_t now, uint64_t last) { return now >= last ? now - last : now; }

}  // namespace

void CIpcPrivate::FillReport(std::map<std::string, std::string>& report, bool reset) {
    stReportSnapshot snapshot;
    // In the order of the report's entries; the two queue mutexes are taken one after the
    // other, never together.
    snapshot.nSendCount = Take(m_nSendCount, reset);
    snapshot.nSendFail = Take(m_nSendFail, reset);
    snapshot.nRawMsgCount = m_rawQueue.Size();
    snapshot.nRawMsgBuffSize = m_rawQueue.BufferedBytes();
    const CIpcSendQueue::stFigures queue = m_sendQueue.ReadFigures(reset);
    snapshot.nMsgCount = queue.nCount;
    snapshot.nMsgListDrop = queue.nDrops;
    snapshot.nMsgDropByQps = Take(m_nMsgDropByQps, reset);
    snapshot.nHeldBack = m_rawQueue.TakeHolds(reset);
    snapshot.nDrainDiscard = Take(m_nDrainDiscard, reset);
    snapshot.serverGrowth = TakeServerCounterGrowth(reset);
    for (const stReportEntry& entry : kReportEntries) {
        InsertNoZeroException(report, entry.pszKey, entry.pfnValue(snapshot));
    }
}

int CIpcPrivate::GetExceptionInfo(std::map<std::string, std::string>& report) {
    FillReport(report, true);
    return 1;
}

void CIpcPrivate::PeekExceptionInfo(std::map<std::string, std::string>& report) {
    FillReport(report, false);
}

stIpcServerCounters CIpcPrivate::TakeServerCounterGrowth(bool remember) {
    stIpcServerCounters now;
    if (!IpcIntfGetServerCounters(&now)) return stIpcServerCounters{};
    ovx::CMutexLockUtil lock(&m_mutexServerCounters);
    stIpcServerCounters& last = m_lastServerCounters;
    stIpcServerCounters growth;
    growth.nConnRefusedByShare = Growth(now.nConnRefusedByShare, last.nConnRefusedByShare);
    growth.nNameRefused = Growth(now.nNameRefused, last.nNameRefused);
    growth.nOutputDiscarded = Growth(now.nOutputDiscarded, last.nOutputDiscarded);
    growth.nOutputBudgetRefused = Growth(now.nOutputBudgetRefused, last.nOutputBudgetRefused);
    growth.nInboundDiscarded = Growth(now.nInboundDiscarded, last.nInboundDiscarded);
    if (remember) last = now;
    return growth;
}

void InsertNoZeroException(std::map<std::string, std::string>& report, std::string key,
                           std::string value) {
    if (value == "0") return;
    // A figure the host already holds under that key is kept.
    report.emplace(std::move(key), std::move(value));
}
