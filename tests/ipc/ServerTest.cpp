// Start and stop of the server, and the worker loop's pace and heartbeats.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IpcCoreFixture.h"
#include "host/OvxDir.h"
#include "host/OvxThread.h"
#include "ipc/IpcServerSlot.h"

namespace {

using ipctest::IpcCoreTest;
using ipctest::kWaitMs;
using ipctest::RecordingMonitor;
using ipctest::TrackedClient;
using ipctest::WaitUntil;

// Has to match the broker's line to the letter, since the helpers compare whole texts. The check
// that the line is absent would pass with any wrong text; the low-rate test, which expects it
// exactly once, is what pins it.
const char* const kLowRateLine = "can not limit cpu, so set ipc server as low qps mode";

TEST_F(IpcCoreTest, ConstructionRegistersTheServerLogBridgeAndDoesNotStart) {
    // A snapshot taken before any start: construction hands over a log callback and nothing more,
    // with no transport call made, the stop flag set and no worker.
    fakeipc::stFakeState state = fakeipc::State();
    EXPECT_NE(state.pfnLog, nullptr);
    // LogMsgForIpc is the callback a start installs, so a different pointer here tells the two
    // registrations apart.
    EXPECT_NE(state.pfnLog, &LogMsgForIpc) << "construction registers the server's own bridge";
    EXPECT_TRUE(state.vecCalls.empty());
    EXPECT_TRUE(BrokerAccess::StopFlag(Broker()).load());
    EXPECT_FALSE(Broker()->isRunning());

    // The bridge writes one finished line at level 4.
    TakeLog();
    ASSERT_TRUE(fakeipc::FireLog("server line"));
    auto lines = TakeLog();
    EXPECT_TRUE(HasLine(lines, "server line", ovx::OVX_LOG_INFO));
    ASSERT_TRUE(fakeipc::FireLog(nullptr));
    EXPECT_TRUE(TakeLog().empty()) << "a null text writes nothing";
}

TEST_F(IpcCoreTest, TheServersLinesKeepTheirLevelAlsoAfterAStart) {
    ASSERT_TRUE(Start());
    // The start replaces the plain log callback; the leveled one is a separate registration and
    // must not be lost with it.
    EXPECT_NE(fakeipc::State().pfnLogLeveled, nullptr) << "the leveled bridge outlives the start";
    ovx::CLogMessage* log = ovx::CLogMessage::GetInstance();
    const int threshold = log->GetLevel();
    // The threshold is lowered so that the level 5 line is not filtered out. The logger is shared
    // by the whole process, so the old value is put back at the end.
    log->SetLevel(ovx::OVX_LOG_DEBUG);
    TakeLog();
    // Levels 2 to 5 map to error, warning, info and debug. Values outside that range, here 0 and
    // 9, are written as info instead of being dropped.
    struct {
        int nLevel;
        int nWritten;
    } cases[] = {{2, ovx::OVX_LOG_ERROR}, {3, ovx::OVX_LOG_WARN}, {4, ovx::OVX_LOG_INFO},
                 {5, ovx::OVX_LOG_DEBUG}, {0, ovx::OVX_LOG_INFO}, {9, ovx::OVX_LOG_INFO}};
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.nLevel));
        const std::string text = "leveled line " + std::to_string(c.nLevel);
        ASSERT_TRUE(fakeipc::FireLogLeveled(c.nLevel, text.c_str()));
        EXPECT_TRUE(HasLine(TakeLog(), text, c.nWritten));
    }
    log->SetLevel(threshold);
}

TEST_F(IpcCoreTest, StartFillsTheInitRecordAndListensOnTheEndpoint) {
    ASSERT_TRUE(Start());
    fakeipc::stFakeState state = fakeipc::State();
    // The record carries its own size, which must be that of the structure the transport is
    // compiled with.
    EXPECT_EQ(state.nInitSize, sizeof(_stServerInitData));
    EXPECT_EQ(state.strVersion, "{\"version\":1}");
    EXPECT_EQ(state.bLowQps, 0) << "no monitor: normal rate";
    EXPECT_EQ(state.pfnLog, &LogMsgForIpc);
    EXPECT_EQ(state.strListenPath, GetZelvoDir() + "/" + ZELVO_IPC_ENDPOINT);
    // The order matters as well as the set: the object is built and initialised, asked whether it
    // already listens, and only then told to listen and to start its work.
    EXPECT_EQ(state.vecCalls,
              (std::vector<std::string>{"ctor", "Init", "IsListen", "Listen", "StartWork"}));
    EXPECT_TRUE(state.bListening);
    EXPECT_TRUE(state.bWorking);
    EXPECT_FALSE(BrokerAccess::StopFlag(Broker()).load());
    EXPECT_TRUE(Broker()->isRunning());

    auto lines = TakeLog();
    EXPECT_TRUE(HasLine(lines, "Server_Init: 0", ovx::OVX_LOG_INFO));
    EXPECT_TRUE(HasLine(lines, "Server_Listen: 0", ovx::OVX_LOG_INFO));
    EXPECT_EQ(CountLines(lines, kLowRateLine), 0);
    for (const auto& line : lines) {
        // rfind with position 0 matches only at the start of the text, so this selects the lines
        // that begin with "Server_".
        if (line.strText.rfind("Server_", 0) == 0) {
            EXPECT_EQ(line.strFile, "IpcPrivate");
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The worker writes its first line on its own thread, possibly after Start has
            // returned. Each TakeLog empties the capture, so the new lines are appended to keep
            // those taken earlier.
            auto more = TakeLog();
            lines.insert(lines.end(), more.begin(), more.end());
            return HasLine(lines, "zelvoIpc::run Enter", ovx::OVX_LOG_INFO);
        },
        kWaitMs));
}

// The four callbacks handed to the transport reach the broker: a connection fired through
// the fake's stored callbacks becomes a client record.
TEST_F(IpcCoreTest, StartHandsTheTransportWorkingCallbacks) {
    ASSERT_TRUE(Start());
    void* handle = reinterpret_cast<void*>(0x42);
    // The checks follow without a wait, so the record has to be added and removed before the two
    // fire calls return. The handle is just a number that identifies the connection.
    ASSERT_TRUE(fakeipc::FireConnect(handle, "proc"));
    EXPECT_FALSE(Ipc().IsClientEmpty());
    ASSERT_TRUE(fakeipc::FireDisconnect(handle));
    EXPECT_TRUE(Ipc().IsClientEmpty());
}

TEST_F(IpcCoreTest, LowRateModeWithAMonitorThatCannotLimitCpu) {
    struct Case {
        bool resourceLimited;
        uint8_t expectedFlag;
        int expectedLines;
    };
    // The expected flag and line count go together: a monitor that can't limit the cpu gives flag
    // 1 and one line, the other gives 0 and none. Each round builds its own monitor, which
    // registers itself and leaves the slot when the round ends.
    for (const Case c : {Case{false, 1, 1}, Case{true, 0, 0}}) {
        SCOPED_TRACE(c.resourceLimited ? "monitor can limit cpu" : "monitor cannot limit cpu");
        RecordingMonitor monitor(c.resourceLimited);
        fakeipc::Reset();
        TakeLog();
        ASSERT_TRUE(Start());
        EXPECT_EQ(fakeipc::State().bLowQps, c.expectedFlag);
        auto lines = TakeLog();
        EXPECT_EQ(CountLines(lines, kLowRateLine), c.expectedLines);
        if (c.expectedLines == 1) {
            EXPECT_TRUE(HasLine(lines, kLowRateLine, ovx::OVX_LOG_INFO));
        }
        // The worker beats on the monitor, so it must have stopped before the monitor goes out of
        // scope at the end of the round.
        ASSERT_TRUE(Stop());
    }
}

TEST_F(IpcCoreTest, InitFailureReturnsFalseAndEmptiesTheSlot) {
    fakeipc::Update([](fakeipc::stFakeState& s) { s.nInitResult = 5; });
    EXPECT_FALSE(Start());
    EXPECT_TRUE(HasLine(TakeLog(), "Server_Init: 5", ovx::OVX_LOG_INFO));
    // A failed init leaves no server object behind, unlike a failed listen, after which the object
    // is kept for the next start.
    EXPECT_EQ(gpIpcSvr[0], nullptr);
    EXPECT_EQ(fakeipc::State().nServers, 0);
    EXPECT_TRUE(BrokerAccess::StopFlag(Broker()).load());
    EXPECT_FALSE(Broker()->isRunning());
}

TEST_F(IpcCoreTest, ListenFailureLeavesTheWorkerStoppedAndARestartWorks) {
    // Both steps are tried because they end in the same reported result, 2, and must leave the
    // same state: stop flag set, no worker, server object in its slot.
    for (const char* failure : {"Listen", "StartWork"}) {
        SCOPED_TRACE(failure);
        fakeipc::Reset();
        fakeipc::Update([&](fakeipc::stFakeState& s) {
            s.bListenFails = std::string(failure) == "Listen";
            s.bStartWorkFails = std::string(failure) == "StartWork";
        });
        TakeLog();
        EXPECT_FALSE(Start());
        auto lines = TakeLog();
        EXPECT_TRUE(HasLine(lines, "Server_Init: 0", ovx::OVX_LOG_INFO));
        EXPECT_TRUE(HasLine(lines, "Server_Listen: 2", ovx::OVX_LOG_INFO));
        EXPECT_EQ(CountLines(lines, "zelvoIpc::run Enter"), 0);
        EXPECT_TRUE(BrokerAccess::StopFlag(Broker()).load());
        EXPECT_FALSE(Broker()->isRunning());
        EXPECT_NE(gpIpcSvr[0], nullptr) << "the server object stays for the next start";

        fakeipc::Update([](fakeipc::stFakeState& s) {
            s.bListenFails = false;
            s.bStartWorkFails = false;
        });
        ASSERT_TRUE(Start());
        EXPECT_TRUE(Broker()->isRunning());
        EXPECT_TRUE(fakeipc::State().bWorking);
        // The target is taken from the counter as it is now, plus 2, so passing it proves that the
        // restarted worker really iterates and was not just flagged as running.
        WaitLoops(BrokerAccess::LoopCount(Broker()).load() + 2);
        ASSERT_TRUE(Stop());
    }
}

// Stopping has to clean up even when there is no worker to join. It empties the client list and
// the send queue but not the raw inbound queue, and it deletes only the client object marked as
// real.
TEST_F(IpcCoreTest, StopOnANeverStartedBrokerEmptiesBothLists) {
    bool realDestroyed = false;
    bool virtualDestroyed = false;
    auto* real = new TrackedClient(&realDestroyed);
    real->m_bRealClient = true;
    real->m_pHandle = reinterpret_cast<void*>(0x5);
    TrackedClient virtualClient(&virtualDestroyed);
    {
        ovx::CWriteLockUtil lock(&BrokerAccess::ClientLock(Broker()));
        stIpcClientInfo info;
        info.pClient = real;
        BrokerAccess::Clients(Broker()).push_back(info);
        info.pClient = &virtualClient;
        BrokerAccess::Clients(Broker()).push_back(info);
        Broker()->ClientRecordsChanged();
    }
    PushQueuedMessages(3);
    PushRawMessage("kept");

    EXPECT_TRUE(Stop());
    EXPECT_TRUE(Ipc().IsClientEmpty());
    EXPECT_EQ(QueuedCount(), 0u);
    EXPECT_TRUE(realDestroyed) << "client-process objects belong to the broker";
    EXPECT_FALSE(virtualDestroyed) << "in-process objects belong to the host";
    // Released when the test body ends, before TearDown stops the broker again.
    ovx::CMutexLockUtil lock(&BrokerAccess::RawQueueLock(Broker()));
    EXPECT_EQ(BrokerAccess::RawQueue(Broker()).size(), 1u) << "the raw inbound queue carries over";
}

TEST_F(IpcCoreTest, StopShutsTheTransportDownAndKeepsItsObject) {
    ASSERT_TRUE(Start());
    // The pointer is remembered to show that stop and restart keep this very object, not an equal
    // one built anew.
    CLinuxIpcServer* server = gpIpcSvr[0];
    ASSERT_TRUE(Stop());
    EXPECT_EQ(gpIpcSvr[0], server);
    EXPECT_FALSE(fakeipc::State().bListening);
    EXPECT_FALSE(Broker()->isRunning());
    // A stopped broker starts again on the same server object.
    ASSERT_TRUE(Start());
    EXPECT_EQ(gpIpcSvr[0], server);
    EXPECT_TRUE(Broker()->isRunning());
}

// A host that forgets to stop before the last facade goes must not leave the worker
// running over a deleted broker.
TEST_F(IpcCoreTest, DestroyingARunningBrokerStopsItsWorkerFirst) {
    ASSERT_TRUE(Start());
    WaitLoops(1);
    TakeLog();
    // Drops the only reference, so the broker is destroyed with its worker still running. The
    // destructor must stop the worker, say so in the log and free the server object.
    m_pIpc.reset();
    EXPECT_EQ(Broker(), nullptr);
    EXPECT_TRUE(HasLine(TakeLog(), "broker destroyed while its worker runs; stopping the worker",
                        ovx::OVX_LOG_WARN));
    EXPECT_EQ(gpIpcSvr[0], nullptr);
    EXPECT_EQ(fakeipc::State().nServers, 0);
}

// Messages published while stopped wait for the next start.
TEST_F(IpcCoreTest, MessagesPublishedWhileStoppedWaitForTheNextStart) {
    Ipc().SendIpcMsg("host", "type", "data");
    // Gives a worker that should not exist time to take the message; the count of 1 afterwards
    // shows that nothing did.
    ovx::CToolUtil::msleep(30);
    EXPECT_EQ(QueuedCount(), 1u);
    ASSERT_TRUE(Start());
    EXPECT_TRUE(WaitUntil([&] { return QueuedCount() == 0; }, kWaitMs));
}

TEST_F(IpcCoreTest, StopReturnsOnlyAfterTheCurrentIteration) {
    RecordingMonitor monitor(true);
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool inBeat = false;
    bool release = false;
    // The first iteration beats, so this hook catches the worker inside it and holds it until
    // release is set. The recorder's lock is held all that time, so the monitor can't be queried
    // meanwhile.
    monitor.OnBeat([&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        inBeat = true;
        gateCv.notify_all();
        gateCv.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(Start());
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateCv.wait_for(lock, std::chrono::seconds(10), [&] { return inBeat; }));
    }
    // The worker is held inside iteration 0.
    std::atomic<bool> stopped{false};
    // Stop runs on a thread of its own because it has to block until the gate opens, and this
    // thread is the one that opens it.
    std::thread stopper([&] {
        Stop();
        stopped = true;
    });
    ovx::CToolUtil::msleep(50);
    EXPECT_FALSE(stopped.load()) << "stop returned while the worker was inside an iteration";
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gateCv.notify_all();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(Broker()->isRunning());
    // The counter goes up when an iteration ends: it was 0 during the held beat and is 1 once that
    // iteration has finished. A 2 would mean the worker began another one after the stop was
    // requested.
    EXPECT_EQ(BrokerAccess::LoopCount(Broker()).load(), 1u)
        << "the held iteration was finished, no other";
    // The hook refers to the gate's variables, which were declared after the monitor and so are
    // destroyed before it; it is removed while they still exist.
    monitor.OnBeat(nullptr);
}

// A drain that times out while the worker is inside an iteration: the iteration ends (and
// delivers its second message) before what is left is counted, so every message published
// is delivered or counted, once.
TEST_F(IpcCoreTest, ADrainThatTimesOutCountsEachUndeliveredMessageOnce) {
    // Holds the worker in its first delivery until released.
    class GatedClient : public CIpcClientPriIntf {
      public:
        GatedClient() { m_strName = "Gated"; }
        void IpcRecvMsg(const IpcMsgInfo&) override {
            std::unique_lock<std::mutex> lock(mutex);
            // Only the first delivery waits. The second message of the same iteration passes
            // straight through once the gate is open.
            if (++delivered == 1) {
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
        }
        void IpcRecvData(unsigned int, const char*, int) override {}
        std::mutex mutex;
        std::condition_variable changed;
        int delivered = 0;
        bool released = false;
    } gated;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Broker()->RegVirtualClient(&gated));
    ASSERT_TRUE(Broker()->RegClientMsg(&gated, {"T_DRAIN"}, {}, true, false));
    constexpr int kPublished = 5;
    for (int i = 0; i < kPublished; ++i) Ipc().SendIpcMsg("host", "T_DRAIN", "m");
    {
        // Makes sure the worker is inside the first delivery before the drain begins, so the drain
        // can't finish in time and has to take its timeout path.
        std::unique_lock<std::mutex> lock(gated.mutex);
        ASSERT_TRUE(gated.changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return gated.delivered == 1; }));
    }
    // Runs on its own thread, since the drain can't return while the worker is held. It still
    // reports true although messages were left over.
    std::thread drainer([&] { EXPECT_TRUE(Ipc().DrainIPCServer(50)); });
    // The drain timed out and is stopping, with the worker still held.
    EXPECT_TRUE(WaitUntil([&] { return BrokerAccess::StopFlag(Broker()).load(); }, kWaitMs));
    {
        std::lock_guard<std::mutex> lock(gated.mutex);
        gated.released = true;
    }
    gated.changed.notify_all();
    drainer.join();
    std::map<std::string, std::string> report;
    Broker()->GetExceptionInfo(report);
    // A missing entry counts as 0, so the sum below fails with a readable message instead of
    // std::stoi throwing on an empty text.
    const int counted =
        report.count("ipc_drain_discard") != 0 ? std::stoi(report["ipc_drain_discard"]) : 0;
    EXPECT_EQ(gated.delivered, 2) << "the held iteration delivers its second message";
    // With 5 published and 2 delivered by the held iteration, 3 must be counted. Counting before
    // that iteration had ended would count its second message too and give 6.
    EXPECT_EQ(gated.delivered + counted, kPublished)
        << gated.delivered << " delivered, " << counted << " counted";
}

TEST_F(IpcCoreTest, IdleWorkerBeatsEveryHundredIterations) {
    RecordingMonitor monitor(true);
    ASSERT_TRUE(Start());
    // The third beat comes at iteration 200, about two seconds at the normal pause of some 10 ms;
    // the limit leaves ample room for a slow machine.
    ASSERT_TRUE(WaitUntil([&] { return monitor.BeatLoops().size() >= 3; }, 20000));
    ASSERT_TRUE(Stop());
    std::vector<uint64_t> beats = monitor.BeatLoops();
    ASSERT_GE(beats.size(), 3u);
    // More beats may follow before the stop takes effect, so only the first three are compared.
    beats.resize(3);
    EXPECT_EQ(beats, (std::vector<uint64_t>{0, 100, 200}));
    for (const std::string& name : monitor.BeatNames()) EXPECT_EQ(name, "IpcPrivate");
    for (int allowance : monitor.Allowances()) EXPECT_EQ(allowance, 900);
    EXPECT_NE(monitor.ThreadId(), ovx::CThreadUtil::GetCurrentThreadId())
        << "beats come from the worker thread";
    EXPECT_EQ(monitor.Sleeps(), 0) << "the cpu governor is asked only after inbound work";
}

// 30 queued messages keep the worker dispatching for iterations 0 to 14 (two per
// iteration); an iteration after a dispatching one beats on multiples of 7.
TEST_F(IpcCoreTest, BusyWorkerBeatsEverySevenIterations) {
    RecordingMonitor monitor(true);
    // Queued before the start, so the first iteration already finds work and the dispatching
    // iterations are known exactly.
    PushQueuedMessages(30);
    ASSERT_TRUE(Start());
    // Runs past 21 and 28 on purpose. Iteration 14 still beats because 13 dispatched; by 21 the
    // worker has been idle for several iterations, so a beat there would mean it had kept the busy
    // pace.
    WaitLoops(30);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(QueuedCount(), 0u);
    std::vector<uint64_t> beats = monitor.BeatLoops();
    EXPECT_EQ(beats, (std::vector<uint64_t>{0, 7, 14}));
}

TEST_F(IpcCoreTest, InboundWorkAsksTheCpuGovernorOncePerEvent) {
    RecordingMonitor monitor(true);
    for (const char* data : {"a", "b", "c"}) PushRawMessage(data);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil(
        [&] {
            ovx::CMutexLockUtil lock(&BrokerAccess::RawQueueLock(Broker()));
            return BrokerAccess::RawQueue(Broker()).empty();
        },
        kWaitMs));
    // An empty queue shows that the last event was taken, not that it was handled. Two more
    // iterations make sure the governor has been asked for it as well.
    WaitLoops(BrokerAccess::LoopCount(Broker()).load() + 2);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(monitor.Sleeps(), 3);
}

TEST_F(IpcCoreTest, WithoutMonitorTheWorkerNeitherBeatsNorSleepsByCpu) {
    // The recorder exists but the host's monitor slot is empty, so the broker cannot reach it.
    RecordingMonitor monitor(false);
    // The recorder put itself in the slot when it was built, so it is taken out by hand. It says
    // it can't limit the cpu, so a broker that still reached it would switch to the low rate and
    // fail the check on bLowQps.
    CSingleton<CMonitor>::m_pInstance = nullptr;
    for (const char* data : {"a", "b"}) PushRawMessage(data);
    ASSERT_TRUE(Start());
    EXPECT_EQ(fakeipc::State().bLowQps, 0);
    WaitLoops(5);
    ASSERT_TRUE(Stop());
    EXPECT_TRUE(monitor.BeatLoops().empty());
    EXPECT_EQ(monitor.Sleeps(), 0);
}

// Iterations start one pause apart: 25 iterations in the low-rate mode cannot take less
// than 480 ms, whereas at the normal pause they take about 250 ms.
TEST_F(IpcCoreTest, LowRateModeDoublesThePause) {
    RecordingMonitor monitor(false);
    ASSERT_TRUE(Start());
    WaitLoops(2);
    // The clock starts somewhere inside an iteration, so part of the first pause may already be
    // over. That leaves 24 full pauses of 20 ms in 25 iterations, the 480 ms checked below. Only a
    // lower bound is tested, because a loaded machine can make the loop slower but not faster.
    const uint64_t first = BrokerAccess::LoopCount(Broker()).load();
    const auto begin = std::chrono::steady_clock::now();
    WaitLoops(first + 25);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(Stop());
    EXPECT_GE(elapsed, std::chrono::milliseconds(24 * 20));
}

}  // namespace
