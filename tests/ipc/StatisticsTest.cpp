// The broker's statistics report and the zero rule.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "IpcCoreFixture.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "ipc/IpcTransport.h"
#include "transport/testing/FakeIpcServer.h"

namespace {

using ipctest::IpcCoreTest;
using Report = std::map<std::string, std::string>;

// Exercises the figures the broker adds to a string-to-string report, and the insertion helper
// that leaves out "0" and keeps a value already present. The tests raise counters or fill queues
// on the fixture's broker, then take a report; many compare the whole map, so an extra key fails
// as surely as a missing one. Growth figures start again after each report, while queue figures
// describe what is waiting now. The order of reports inside a test therefore matters, because each
// one uses up growth that the next would otherwise show.
TEST(InsertNoZeroException, SkipsZeroAndKeepsTheFirstValue) {
    struct Case {
        Report before;
        std::string key;
        std::string value;
        Report after;
    };
    // The last three rows start from a filled map: the stored "7" survives both "9" and "0", and
    // "-1" counts as non-zero, so it is added beside "a".
    const std::vector<Case> cases = {
        {{}, "k", "0", {}},
        {{}, "k", "1", {{"k", "1"}}},
        {{}, "k", "00", {{"k", "00"}}},  // only the text "0" is zero
        {{}, "k", "", {{"k", ""}}},
        {{{"k", "7"}}, "k", "9", {{"k", "7"}}},
        {{{"k", "7"}}, "k", "0", {{"k", "7"}}},
        {{{"a", "1"}}, "k", "-1", {{"a", "1"}, {"k", "-1"}}},
    };
    for (const Case& c : cases) {
        Report report = c.before;
        InsertNoZeroException(report, c.key, c.value);
        EXPECT_EQ(report, c.after) << "key " << c.key << " value \"" << c.value << "\"";
    }
}

class StatisticsTest : public IpcCoreTest {
  protected:
    // Starts from an empty map, so the result holds only what the broker adds this time. A wrong
    // return code fails the test but still hands the report back.
    Report TakeReport() {
        Report report;
        EXPECT_EQ(Broker()->GetExceptionInfo(report), 1);
        return report;
    }
};

// A message refused by the send queue's byte budget is reported as one refused by count.
TEST_F(StatisticsTest, ByteBudgetRefusalsAreReportedAsDrops) {
    // The budgets are set through static functions and so outlive this test; both are saved here
    // and put back at the end.
    const uint64_t savedRaw = COnlineClientConf::GetRawQueueMaxBytes();
    const uint64_t savedSend = COnlineClientConf::GetSendQueueMaxBytes();
    stIpcClientMsg probe;
    probe.msgInfo.strSender = "S";
    probe.strRawData = "payload";
    // The probe has the same sender and payload as the messages sent below, so its cost is the
    // cost of one of them. A budget of three costs admits three of the five sends and refuses two,
    // which gives the "3" and "2" expected.
    const uint64_t cost = CIpcPrivate::MsgRecordCost(probe);
    ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(savedRaw, 3 * cost));
    for (int i = 0; i < 5; ++i) Ipc().SendIpcMsg("S", "payload");
    EXPECT_EQ(TakeReport(), (Report{{"ipc_msg_buff_count", "3"}, {"ipc_msg_list_drop", "2"}}));
    EXPECT_TRUE(COnlineClientConf::SetQueueByteBudgets(savedRaw, savedSend));
}

// The transport's refusals and discards are reported as their growth since the previous
// report; its count of writes refused by the output budget has no key of its own (those
// writes are failed writes, ipc_send_fail).
TEST_F(StatisticsTest, TransportCountersAreReportedAsTheirGrowth) {
    // Writes absolute totals, not increments; working out the growth is left to the broker.
    auto setCounters = [](uint64_t conn, uint64_t name, uint64_t discard, uint64_t budget) {
        fakeipc::Update([&](fakeipc::stFakeState& st) {
            st.counters.nConnRefusedByShare = conn;
            st.counters.nNameRefused = name;
            st.counters.nOutputDiscarded = discard;
            st.counters.nOutputBudgetRefused = budget;
        });
    };
    // Without a server there is nothing to read.
    setCounters(5, 5, 5, 5);
    // The totals of 5 must not become the baseline either: the first step below expects all 7
    // discards, not 2.
    EXPECT_TRUE(TakeReport().empty());

    _stServerInitData init{};
    init.nSize = sizeof(init);
    ASSERT_EQ(IpcIntfInitServer(&init), 0);
    struct Step {
        const char* what;
        uint64_t conn, name, discard, budget;
        Report want;
    };
    // The steps run in order on one broker, each measured against the totals of the step before:
    // names going from 1 to 4 report "3". In the last step connections fall from 10000000003 to 2;
    // a smaller total means a fresh start, so it is reported whole.
    const Step steps[] = {
        {"first report: everything so far",
         3,
         1,
         7,
         9,
         {{"ipc_conn_refused", "3"}, {"ipc_name_refused", "1"}, {"ipc_output_discard", "7"}}},
        {"nothing new", 3, 1, 7, 9, {}},
        {"only the budget grew", 3, 1, 7, 20, {}},
        {"one key grew", 3, 4, 7, 20, {{"ipc_name_refused", "3"}}},
        {"large figures",
         3 + 10000000000ULL,
         4,
         8,
         20,
         {{"ipc_conn_refused", "10000000000"}, {"ipc_output_discard", "1"}}},
        {"a new server object counts from zero", 2, 0, 0, 0, {{"ipc_conn_refused", "2"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        setCounters(step.conn, step.name, step.discard, step.budget);
        EXPECT_EQ(TakeReport(), step.want);
    }
}

TEST_F(StatisticsTest, NothingSinceTheLastReportAddsNoKey) {
    EXPECT_TRUE(TakeReport().empty());
    EXPECT_TRUE(TakeReport().empty());
}

TEST_F(StatisticsTest, EveryFigureUnderItsKey) {
    for (int i = 0; i < 4; ++i) BrokerAccess::SendCount(Broker()).Increase();
    for (int i = 0; i < 2; ++i) BrokerAccess::SendFail(Broker()).Increase();
    for (int i = 0; i < 5; ++i) BrokerAccess::DropByQps(Broker()).Increase();
    PushQueuedMessages(6);
    {
        ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(Broker()));
        BrokerAccess::SendQueueDrops(Broker()) = 1234567890123ULL;
    }
    PushRawMessage(std::string(10, 'a'));
    EXPECT_EQ(TakeReport(), (Report{{"ipc_send_count", "4"},
                                    {"ipc_send_fail", "2"},
                                    {"ipc_raw_msg_buff_count", "1"},
                                    {"ipc_raw_msg_buff_size", "10"},
                                    {"ipc_msg_buff_count", "6"},
                                    {"ipc_msg_list_drop", "1234567890123"},
                                    {"ipc_msg_drop_by_qps", "5"}}));

    // The second report keeps only what describes the queues now.
    EXPECT_EQ(TakeReport(), (Report{{"ipc_raw_msg_buff_count", "1"},
                                    {"ipc_raw_msg_buff_size", "10"},
                                    {"ipc_msg_buff_count", "6"}}));
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 0);
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 0);
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 0u);
    ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(Broker()));
    EXPECT_EQ(BrokerAccess::SendQueueDrops(Broker()), 0u);
}

TEST_F(StatisticsTest, RawQueueOfThreeEventsCountsTheirBytes) {
    for (int size : {10, 20, 30}) PushRawMessage(std::string(size, 'x'));
    Report report = TakeReport();
    EXPECT_EQ(report["ipc_raw_msg_buff_count"], "3");
    EXPECT_EQ(report["ipc_raw_msg_buff_size"], "60");
    // Indexing adds a missing key, but the value comparisons above would already have failed; the
    // size rules out a third key.
    EXPECT_EQ(report.size(), 2u);
}

TEST_F(StatisticsTest, HostValueForAKeyStaysAndTheCounterStillResets) {
    for (int i = 0; i < 3; ++i) BrokerAccess::SendCount(Broker()).Increase();
    Report report{{"ipc_send_count", "host"}};
    EXPECT_EQ(Broker()->GetExceptionInfo(report), 1);
    EXPECT_EQ(report, (Report{{"ipc_send_count", "host"}}));
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 0);
}

// A count taken during a report lands in that report or the next, never in neither.
TEST_F(StatisticsTest, NoIncrementIsLostBetweenReports) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    std::atomic<bool> done{false};
    uint64_t reported = 0;
    std::thread reporter([&] {
        while (!done.load()) {
            Report report;
            Broker()->GetExceptionInfo(report);
            auto it = report.find("ipc_send_count");
            if (it != report.end()) reported += std::stoull(it->second);
        }
    });
    std::vector<std::thread> counters;
    for (int t = 0; t < kThreads; ++t) {
        counters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) BrokerAccess::SendCount(Broker()).Increase();
        });
    }
    for (std::thread& t : counters) t.join();
    done = true;
    reporter.join();
    Report last = TakeReport();
    if (last.count("ipc_send_count")) reported += std::stoull(last["ipc_send_count"]);
    EXPECT_EQ(reported, static_cast<uint64_t>(kThreads) * kPerThread);
}

// The broker is asked through the host's registry from its construction to its
// destruction.
TEST_F(StatisticsTest, RegisteredWithTheHostRegistryWhileItLives) {
    CMtIntf::TakeReport();
    BrokerAccess::SendFail(Broker()).Increase();
    Report report = CMtIntf::TakeReport();
    EXPECT_EQ(report["ipc_send_fail"], "1");

    m_pIpc.reset();
    ASSERT_EQ(Broker(), nullptr);
    EXPECT_EQ(CMtIntf::TakeReport().count("ipc_send_fail"), 0u);
}

}  // namespace
