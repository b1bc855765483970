// The broker under load from every kind of thread at once: host publishers, direct
// writers, registrations, a transport thread connecting, disconnecting and sending, the
// statistics thread, and the running worker. Meant to be run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/MtIntf.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "tests/support/WaitUntil.h"
#include "transport/testing/FakeIpcServer.h"

namespace {

void* H(uintptr_t n) { return reinterpret_cast<void*>(0x1000 * n); }

// Counts the one type it subscribes to; every tenth delivery publishes from the callback.
class CountingClient : public CIpcClientPriIntf {
  public:
    CountingClient() { m_strName = "Sink"; }
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        if (info.strType != "T_COUNT") {
            ++unexpected;
            return;
        }
        // The atomic pre-increment returns the new value, so exactly one call sees each multiple
        // of ten: 160 deliveries give 16 echoes. The echo does not come back to this client,
        // because its sender is the client's own name and T_ECHO is not on its white list.
        if (++counted % 10 == 0) {
            CSingleton<CIpcPrivate>::GetInstance()->SendIpcMsg("Sink", "T_ECHO", "e");
        }
    }
    void IpcRecvData(unsigned int, const char*, int) override { ++unexpected; }
    // Both counters are atomic because callbacks raise them on broker threads while the test
    // thread polls them.
    std::atomic<int> counted{0};
    std::atomic<int> unexpected{0};
};

class QuietClient : public CIpcClientPriIntf {
  public:
    explicit QuietClient(const std::string& name) { m_strName = name; }
    void IpcRecvMsg(const IpcMsgInfo&) override { ++calls; }
    void IpcRecvData(unsigned int, const char*, int) override { ++calls; }
    // Atomic because the callback can run on two threads: a direct write calls an in-process
    // client on the writer's own thread, while the worker delivers queued messages.
    std::atomic<int> calls{0};
};

TEST(BrokerConcurrency, EveryThreadKindAtOnceLosesNothing) {
    fakeipc::Reset();
    CMtIntf::ResetEventCounts();
    ovx::CLogMessage::GetInstance()->SetLevel(ovx::OVX_LOG_ERROR);  // keep the run quiet
    CIpc facade;
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    ASSERT_NE(broker, nullptr);
    ASSERT_TRUE(broker->StartIPCServer());

    // The broker is given pointers to these stack objects, so they have to outlive the worker.
    // StopIPCServer runs below, before they leave scope.
    CountingClient sink;
    QuietClient registrant("Registrant");
    QuietClient visitor("Visitor");
    ASSERT_TRUE(broker->RegVirtualClient(&sink));
    // The white list keeps everything but T_COUNT away from the sink, which makes any other
    // delivery an error it can count.
    ASSERT_TRUE(broker->RegClientMsg(&sink, {"T_COUNT"}, {}, true, false));
    ASSERT_TRUE(broker->RegVirtualClient(&registrant));

    // The worker takes at most about 200 messages a second, so the load stays below what
    // it can drain within the test's deadline and the send queue never overflows.
    constexpr int kPublishers = 4;
    // 4 publishers times 40 makes 160 counted messages, spread over at least a second by the 25 ms
    // sleeps. The T_OTHER broadcasts add 40 more.
    constexpr int kPerPublisher = 40;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p) {
        // p is captured by value because the loop changes it while the thread is already running.
        threads.emplace_back([p, broker] {
            for (int i = 0; i < kPerPublisher; ++i) {
                broker->SendIpcMsg("Pub" + std::to_string(p), "T_COUNT", std::to_string(i));
                if (i % 4 == 0) CIpc::BroadcastIpcMsg("T_OTHER", "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
    }
    std::atomic<int> directWrites{0};
    threads.emplace_back([&] {
        while (!stop) {
            // The results are ignored on purpose: P3 may not have connected yet, and Visitor comes
            // and goes, so a refusal is a normal outcome here.
            broker->WriteToClient("Host", "P3", "direct");
            broker->WriteToClient("Host", "Visitor", "direct");
            // Queued and rate-limited: the worker updates P3's window as this thread does.
            if (directWrites % 10 == 0) broker->WriteToClient("Host", "P3", "T_Q", "q");
            ++directWrites;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        bool reg = true;
        while (!stop) {
            broker->RegClientMsg(&registrant, {"T_OTHER"}, {"Pub1"}, reg, !reg);
            // Visitor is added on one pass and removed on the next, so the client list changes
            // while the direct writer and the worker are walking it.
            if (reg) {
                broker->RegVirtualClient(&visitor);
            } else {
                broker->UnRegVirtualClient(&visitor);
            }
            reg = !reg;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The transport thread.
    threads.emplace_back([&] {
        int round = 0;
        while (!stop) {
            // Rounds 0 to 5 use P1 to P6 and then start over, so later rounds connect a handle
            // that may still be connected.
            const uintptr_t n = 1 + static_cast<uintptr_t>(round % 6);
            const std::string name = "P" + std::to_string(n);
            fakeipc::FireConnect(H(n), name);
            // The qps value runs from 0 to 4. P3 comes up in rounds 2, 8, 14, 20 and 26 and so is
            // given 2, 3, 4, 0 and 1, which changes its limit while writes to it are being
            // counted.
            fakeipc::FireReg(H(n),
                             "{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T_OTHER\",\"T_DATA\"],"
                             "\"client_list\":[\"Pub0\"],\"qps\":" +
                                 std::to_string(round % 5) + "}");
            if (round % 3 == 0) fakeipc::FireData(H(n), "{\"type\":\"T_DATA\"}");
            if (round % 7 == 0) fakeipc::FireDataEx(H(n), "bad extended packet");
            // The handle is the one connected in this same round. Odd rounds hit only handles 2, 4
            // and 6, so P3, once connected in round 2, stays available to the direct writer.
            if (round % 2 == 1) fakeipc::FireDisconnect(H(1 + static_cast<uintptr_t>(round % 6)));
            ++round;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    // The host's monitoring thread; each report hands over (and resets) the drop count.
    std::atomic<uint64_t> reportedDrops{0};
    threads.emplace_back([&] {
        while (!stop) {
            auto report = CMtIntf::TakeReport();
            auto it = report.find("ipc_msg_list_drop");
            if (it != report.end()) reportedDrops += std::stoull(it->second);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // The first four threads are the publishers, which end by themselves. They are joined before
    // stop is set so that the background load lasts as long as the publishing does.
    for (int p = 0; p < kPublishers; ++p) threads[static_cast<size_t>(p)].join();
    stop = true;
    // These threads use locals of the test by reference, so they must be finished before the
    // results are read and the locals go away.
    for (size_t i = kPublishers; i < threads.size(); ++i) threads[i].join();

    const int published = kPublishers * kPerPublisher;
    const bool drained = testsupport::WaitUntil(
        [&] {
            bool rawEmpty, msgEmpty;
            {
                ovx::CMutexLockUtil lock(&BrokerAccess::RawQueueLock(broker));
                rawEmpty = BrokerAccess::RawQueue(broker).empty();
            }
            {
                ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(broker));
                msgEmpty = BrokerAccess::SendQueue(broker).empty();
            }
            // Empty queues alone are not enough, because a message already taken off the queue may
            // still be on its way to the sink. The two locks are taken one after the other, not
            // nested.
            return rawEmpty && msgEmpty && sink.counted.load() >= published;
        },
        20000, 5);
    EXPECT_TRUE(drained) << "counted " << sink.counted.load() << " of " << published;
    uint64_t drops;
    {
        ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(broker));
        // The statistics thread resets the counter whenever it takes a report, so the total is
        // what it collected plus what has gathered since.
        drops = BrokerAccess::SendQueueDrops(broker) + reportedDrops.load();
    }
    // Stopping comes before the remaining checks so that the worker no longer changes the values
    // they read.
    EXPECT_TRUE(broker->StopIPCServer());
    EXPECT_EQ(drops, 0u) << "the load was meant to fit the queue";
    // The wait above accepts 160 or more; this equality also catches a message delivered twice.
    EXPECT_EQ(static_cast<uint64_t>(sink.counted.load()), published - drops);
    EXPECT_EQ(sink.unexpected.load(), 0);
    EXPECT_TRUE(broker->IsClientEmpty());
    EXPECT_GT(directWrites.load(), 0);
    EXPECT_FALSE(fakeipc::State().vecWrites.empty()) << "client processes were written to";
    // The logger is a singleton that outlives the test, so the level is put back for the tests
    // that follow.
    ovx::CLogMessage::GetInstance()->SetLevel(ovx::OVX_LOG_INFO);
}

}  // namespace
