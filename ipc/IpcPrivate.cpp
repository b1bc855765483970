// The broker's service core: construction and destruction, start and stop of the server,
// the worker loop, the client-list test and the statistics report. The queues, the
// registry and the dispatcher live in IpcRegistry.cpp, IpcRouting.cpp and IpcReceive.cpp.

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
#include "ipc/IpcTransport.h"
#include "ipc/IpcTransportInternal.h"
#include "transport/LinuxIpcServer.h"

namespace {

constexpr const char* kLogFile = "IpcPrivate";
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

// Deletes the client objects that the broker created for client processes; in-process
// client objects belong to the host. The caller holds m_rwClientLock exclusively or is
// the destructor.
void ClearClientList(std::list<stIpcClientInfo>& clients) {
    for (stIpcClientInfo& info : clients) {
        if (info.pClient != nullptr && info.pClient->m_bRealClient) delete info.pClient;
        info.pClient = nullptr;
    }
    clients.clear();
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
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                              "broker destroyed while its worker runs; stopping the worker");
        m_bStop = true;
        waitForThreadFinish();
    }
    // Unregistered first: the registry waits for a report in progress, and a report reads
    // the transport's counters, so none may run once the server is being released.
    CMtIntf::UnRegMtInfoCallback(this);
    IpcIntfFreeServer();
    ClearClientList(m_listClients);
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
    ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kLogFile, __LINE__, "Server_Init: %d", result);
    if (result != 0) return false;
    IpcIntfServerSetQueryHandler(&AnswerIpcQuery);
    IpcIntfServerSetWriteReport(&ReportIpcWrites);

    result = IpcIntfServerListen(ZELVO_IPC_ENDPOINT);
    ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kLogFile, __LINE__, "Server_Listen: %d", result);
    if (result != 0) return false;

    m_bStop = false;
    return startThread();
}

bool CIpcPrivate::StopIPCServer() {
    m_bStop = true;
    // The worker finishes its current iteration, sleep included; after this no dispatch
    // can write to the transport.
    waitForThreadFinish();
    IpcIntfShutdownServer();
    // Departures, those of the shutdown included, would have been notices in the send queue.
    DropDisconnectRecords();
    {
        ovx::CMutexLockUtil lock(&m_mutexMsgList);
        m_listMsg.clear();
        m_nMsgListBytes = 0;
    }
    {
        ovx::CWriteLockUtil lock(&m_rwClientLock);
        ClearClientList(m_listClients);
        ClientRecordsChanged();
        TrackClientDrops(nullptr, false);
    }
    return true;
}

bool CIpcPrivate::IsClientEmpty() {
    ovx::CReadLockUtil lock(&m_rwClientLock);
    return m_listClients.empty();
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

        for (int pass = 0; pass < 2; ++pass) {
            if (HandleRecvRawMsg()) {
                // The host's CPU governor is asked only after real inbound work.
                if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
                    monitor->SleepByCpuUsage();
                }
            }
            if (HandleSendMsg()) busy = true;
        }
        nextStart += pause;
        const Clock::time_point now = Clock::now();
        if (nextStart <= now) nextStart = now + rest;
        SleepUntil(nextStart);
    }
}

namespace {

// How one report entry is produced: its key and the text of the broker's figure. Each
// source runs exactly once per report, in table order; the resetting ones take the figure
// and zero it in one atomic step, so no event is lost between two reports.
struct stReportSnapshot {
    uint64_t nRawMsgCount = 0;
    uint64_t nMsgCount = 0;
    uint64_t nMsgListDrop = 0;
    stIpcServerCounters serverGrowth;
    bool bReset = true;  // false: a peek, which leaves the interval counts as they are
};

// An interval count: taken and zeroed for a report, only read for a peek.
template <typename T>
uint64_t Take(CAtomicInt64<T>& counter, const stReportSnapshot& s) {
    return static_cast<uint64_t>(s.bReset ? counter.Set(0) : counter.Get());
}

struct stReportEntry {
    const char* pszKey;
    std::string (*pfnValue)(CIpcPrivate& broker, const stReportSnapshot& snapshot);
};

std::string UText(uint64_t value) { return ovx::CStringUtil::UIntToString(value, nullptr, 10); }

const stReportEntry kReportEntries[] = {
    {"ipc_send_count",
     [](CIpcPrivate& b, const stReportSnapshot& s) {
         return UText(Take(b.m_nSendCount, s));
     }},
    {"ipc_send_fail",
     [](CIpcPrivate& b, const stReportSnapshot& s) {
         return UText(Take(b.m_nSendFail, s));
     }},
    {"ipc_raw_msg_buff_count",
     [](CIpcPrivate&, const stReportSnapshot& s) { return UText(s.nRawMsgCount); }},
    {"ipc_raw_msg_buff_size",
     [](CIpcPrivate& b, const stReportSnapshot&) {
         return ovx::CStringUtil::IntToString(b.m_nRawMsgBuffSize.Get(), nullptr, 10);
     }},
    {"ipc_msg_buff_count",
     [](CIpcPrivate&, const stReportSnapshot& s) { return UText(s.nMsgCount); }},
    {"ipc_msg_list_drop",
     [](CIpcPrivate&, const stReportSnapshot& s) { return UText(s.nMsgListDrop); }},
    {"ipc_msg_drop_by_qps",
     [](CIpcPrivate& b, const stReportSnapshot& s) { return UText(Take(b.m_nMsgDropByQps, s)); }},
    // A write that the transport's output budget refused is a failed write (ipc_send_fail).
    {"ipc_conn_refused",
     [](CIpcPrivate&, const stReportSnapshot& s) {
         return UText(s.serverGrowth.nConnRefusedByShare);
     }},
    {"ipc_name_refused",
     [](CIpcPrivate&, const stReportSnapshot& s) { return UText(s.serverGrowth.nNameRefused); }},
    {"ipc_output_discard",
     [](CIpcPrivate&, const stReportSnapshot& s) {
         return UText(s.serverGrowth.nOutputDiscarded);
     }},
};

uint64_t Growth(uint64_t now, uint64_t last) { return now >= last ? now - last : now; }

void FillReport(CIpcPrivate& broker, std::map<std::string, std::string>& report, bool reset)
    EXCLUDES(broker.m_mutexMsgList, broker.m_mutexRawMsgList, broker.m_mutexServerCounters) {
    stReportSnapshot snapshot;
    snapshot.bReset = reset;
    // The two queue mutexes are taken one after the other, never together.
    {
        ovx::CMutexLockUtil lock(&broker.m_mutexRawMsgList);
        snapshot.nRawMsgCount = broker.m_listRawMsg.size();
    }
    {
        ovx::CMutexLockUtil lock(&broker.m_mutexMsgList);
        snapshot.nMsgCount = broker.m_listMsg.size();
        snapshot.nMsgListDrop = broker.m_nMsgListDrop;
        if (reset) broker.m_nMsgListDrop = 0;
    }
    snapshot.serverGrowth = broker.TakeServerCounterGrowth(reset);
    for (const stReportEntry& entry : kReportEntries) {
        InsertNoZeroException(report, entry.pszKey, entry.pfnValue(broker, snapshot));
    }
}

}  // namespace

int CIpcPrivate::GetExceptionInfo(std::map<std::string, std::string>& report) {
    FillReport(*this, report, true);
    return 1;
}

void CIpcPrivate::PeekExceptionInfo(std::map<std::string, std::string>& report) {
    FillReport(*this, report, false);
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
    if (remember) last = now;
    return growth;
}

void InsertNoZeroException(std::map<std::string, std::string>& report, std::string key,
                           std::string value) {
    if (value == "0") return;
    // A figure the host already holds under that key is kept.
    report.emplace(std::move(key), std::move(value));
}
