/*
 * Exercises the process-wide event counters and component callbacks reached through CMtIntf's
 * static functions. Events are recorded under a string key, and TakeReport builds a map from the
 * figures of registered components and from what the counters gained since the previous report.
 * That state outlives a single test, so the fixture clears it around each one. Components are
 * registered by address and live on the test's stack, so each must be unregistered before it goes
 * out of scope. Some tests run reports against recording or unregistering threads to check that
 * nothing is lost or called too late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/MtIntf.h"

namespace {

using Report = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Puts one fixed figure into every report and counts its calls.
class FixedInfo : public IMtInfo {
  public:
    FixedInfo(std::string key, std::string value)
        : m_key(std::move(key)), m_value(std::move(value)) {}
    int GetExceptionInfo(Report& report) override {
        calls.fetch_add(1);
        report[m_key] = m_value;
        return 1;
    }
    // Public and atomic so that a test can read how often reports have asked this component.
    std::atomic<int> calls{0};

  private:
    std::string m_key;
    std::string m_value;
};

class MtIntfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CMtIntf::ResetEventCounts();
        // The discarded report leaves no growth pending, so the first report a test takes holds
        // only what that test recorded.
        CMtIntf::TakeReport();
    }
    void TearDown() override { CMtIntf::ResetEventCounts(); }
    // Searches a local copy of the counters. A key that was never recorded gives a
    // value-initialised entry, so its nTotal reads 0 and no entry is created.
    static stMtEventCount Event(const std::string& key) {
        const auto counts = CMtIntf::GetEventCounts();
        auto it = counts.find(key);
        return it == counts.end() ? stMtEventCount{} : it->second;
    }
};

TEST_F(MtIntfTest, CountingAndDetailEvents) {
    struct Step {
        uint64_t count;
        bool isCount;
        uint64_t total;  // returned, and the running count afterwards
        uint64_t detail;
    };
    // A counting call adds count to the total and leaves the detail alone: 1, then 1+5=6, then
    // 6+0=6. A detail call adds exactly one, whatever its count, and stores that count: 42 gives
    // total 7 and detail 42, then 3 gives 8 and 3. The last counting call gives 8+2=10 and keeps
    // detail 3.
    const Step steps[] = {
        {1, true, 1, 0},    {5, true, 6, 0},  {0, true, 6, 0},
        {42, false, 7, 42}, {3, false, 8, 3}, {2, true, 10, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "count " << s.count << " isCount " << s.isCount);
        EXPECT_EQ(CMtIntf::AddExceptonInfo("key", s.count, s.isCount, true), s.total);
        EXPECT_EQ(Event("key").nTotal, s.total);
        EXPECT_EQ(Event("key").nLastDetail, s.detail);
    }
    EXPECT_EQ(Event("other").nTotal, 0u);
    EXPECT_EQ(CMtIntf::GetEventCounts().size(), 1u);
}

TEST_F(MtIntfTest, RunningCountSticksAtTheLargestValue) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(CMtIntf::AddExceptonInfo("big", max - 1, true, true), max - 1);
    EXPECT_EQ(CMtIntf::AddExceptonInfo("big", 1, true, true), max);
    // Plain unsigned addition would wrap to 4 here. The total has to stay at the maximum, also for
    // the single step a detail event adds below.
    EXPECT_EQ(CMtIntf::AddExceptonInfo("big", 5, true, true), max);
    EXPECT_EQ(CMtIntf::AddExceptonInfo("big", 1, false, true), max);
}

TEST_F(MtIntfTest, ConcurrentEventsAreAllCounted) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    std::vector<std::thread> threads;
    std::atomic<uint64_t> maxSeen{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const uint64_t n = CMtIntf::AddExceptonInfo("shared", 1, true, true);
                uint64_t seen = maxSeen.load();
                // Keeps the largest value seen without a lock. A failed exchange reloads seen, so
                // the loop ends as soon as another thread has stored something at least as large.
                while (n > seen && !maxSeen.compare_exchange_weak(seen, n)) {
                }
                // Eight threads share two keys, four on each. A detail event adds one whatever i
                // is, so the two totals together must equal the number of calls.
                CMtIntf::AddExceptonInfo("detail" + std::to_string(t % 2), i, false, true);
            }
        });
    }
    uint64_t reported = 0;
    for (int i = 0; i < 50; ++i) {
        Report r = CMtIntf::TakeReport();
        // A key that did not grow is absent from the report. Without the check, operator[] would
        // insert an empty string and stoull would throw on it.
        if (r.count("shared")) reported += std::stoull(r["shared"]);
    }
    for (auto& th : threads) th.join();
    // Taken after the join, so it picks up whatever was recorded since the last report in the
    // loop. The sum over all reports is then 8 * 20000 = 160000.
    Report last = CMtIntf::TakeReport();
    if (last.count("shared")) reported += std::stoull(last["shared"]);

    constexpr uint64_t kAll = uint64_t{kThreads} * kPerThread;
    EXPECT_EQ(Event("shared").nTotal, kAll);
    EXPECT_EQ(maxSeen.load(), kAll) << "each call returns its own running count";
    EXPECT_EQ(reported, kAll) << "growth is reported once, never lost between reports";
    EXPECT_EQ(Event("detail0").nTotal + Event("detail1").nTotal, kAll);
}

TEST_F(MtIntfTest, ReportCarriesGrowthSinceTheLastReport) {
    CMtIntf::AddExceptonInfo("a", 3, true, true);
    CMtIntf::AddExceptonInfo("quiet", 9, true, false);
    CMtIntf::AddExceptonInfo("code", 77, false, true);
    // "quiet" was recorded with a false last argument, so it is counted but left out of the
    // report. "code" shows 1, the growth of its total, and not its detail value 77.
    EXPECT_EQ(CMtIntf::TakeReport(), (Report{{"a", "3"}, {"code", "1"}}));
    EXPECT_EQ(CMtIntf::TakeReport(), Report{}) << "nothing grew";
    CMtIntf::AddExceptonInfo("a", 2, true, true);
    EXPECT_EQ(CMtIntf::TakeReport(), (Report{{"a", "2"}}));
    EXPECT_EQ(Event("a").nTotal, 5u) << "a report does not change the running count";
    EXPECT_EQ(Event("quiet").nTotal, 9u);
}

TEST_F(MtIntfTest, ComponentFiguresComeFirstAndStay) {
    FixedInfo first("ipc_send_count", "7");
    FixedInfo second("other", "x");
    ASSERT_TRUE(CMtIntf::RegMtInfoCallback(&first));
    ASSERT_TRUE(CMtIntf::RegMtInfoCallback(&second));
    ASSERT_TRUE(CMtIntf::RegMtInfoCallback(&first)) << "registering twice keeps one";
    // Uses the same key as the first component on purpose. The component's "7" must win, neither
    // replaced by 100 nor added to it.
    CMtIntf::AddExceptonInfo("ipc_send_count", 100, true, true);
    CMtIntf::AddExceptonInfo("event", 1, true, true);

    const Report report = CMtIntf::TakeReport();
    EXPECT_EQ(report, (Report{{"ipc_send_count", "7"}, {"other", "x"}, {"event", "1"}}));
    // One call for one report shows that the double registration did not put the component on the
    // list twice.
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_EQ(second.calls.load(), 1);

    EXPECT_TRUE(CMtIntf::UnRegMtInfoCallback(&first));
    // A single unregistration was enough despite the two registrations, so the second attempt
    // finds nothing and says so.
    EXPECT_FALSE(CMtIntf::UnRegMtInfoCallback(&first));
    CMtIntf::TakeReport();
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_EQ(second.calls.load(), 2);
    EXPECT_TRUE(CMtIntf::UnRegMtInfoCallback(&second));
    EXPECT_FALSE(CMtIntf::RegMtInfoCallback(nullptr));
}

// A component that is asked for its figures while it unregisters.
class SlowInfo : public IMtInfo {
  public:
    int GetExceptionInfo(Report& report) override {
        inside = true;
        std::this_thread::sleep_for(100ms);
        inside = false;
        // Set only after the sleep, so an unregistration that returned early would find it still
        // false.
        finished = true;
        report["slow"] = "1";
        return 1;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
};

TEST_F(MtIntfTest, UnregisterWaitsForARunningReport) {
    SlowInfo info;
    ASSERT_TRUE(CMtIntf::RegMtInfoCallback(&info));
    std::thread reporter([] { CMtIntf::TakeReport(); });
    // The deadline keeps the wait from looping forever if the report never reaches the component.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!info.inside.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(info.inside.load());
    // Called while the callback is most likely still asleep, so it has to block until the callback
    // is done. The component is a local object, and returning sooner would let it be destroyed
    // under the reporter thread.
    EXPECT_TRUE(CMtIntf::UnRegMtInfoCallback(&info));
    EXPECT_TRUE(info.finished.load()) << "UnReg returned while the callback still ran";
    EXPECT_FALSE(info.inside.load());
    reporter.join();
}

// A component may record events and unregister from inside its report.
TEST_F(MtIntfTest, CallbackMayRecordEventsAndUnregister) {
    struct SelfRemoving : IMtInfo {
        int GetExceptionInfo(Report& report) override {
            CMtIntf::AddExceptonInfo("from_callback", 1, true, true);
            // Unregistering on the thread that runs the callback must not wait for that callback
            // to end, as it would then wait for itself.
            CMtIntf::UnRegMtInfoCallback(this);
            report["self"] = "1";
            return 1;
        }
    } info;
    ASSERT_TRUE(CMtIntf::RegMtInfoCallback(&info));
    // The event recorded inside the callback is already in the same report, so event growth is
    // gathered after the components have been asked.
    EXPECT_EQ(CMtIntf::TakeReport(), (Report{{"self", "1"}, {"from_callback", "1"}}));
    EXPECT_EQ(CMtIntf::TakeReport(), Report{});
}

}  // namespace
