/*
 * Checks the process-wide queue limits kept by COnlineClientConf: a ratio that scales a base
 * count, and byte budgets for the raw and send queues. A refused value must leave the earlier
 * setting in place. Settings made in one test would carry into the next, so the tests put back
 * what they found. The starting values come from environment variables at first use, which is why
 * those cases run in child processes and report back through the exit status.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "host/OnlineClientConf.h"

namespace {

// Saves the ratio in force before each test and puts it back afterwards, also when an assertion
// ends the test early.
class QueueSizeRatioTest : public ::testing::Test {
  protected:
    void SetUp() override { m_dSaved = COnlineClientConf::GetQueueSizeRatio(); }
    void TearDown() override { COnlineClientConf::SetQueueSizeRatio(m_dSaved); }
    double m_dSaved = 1.0;
};

TEST_F(QueueSizeRatioTest, ScalesTheBaseRoundingDown) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        double ratio;
        uint64_t base;
        uint64_t count;
    };
    // Products are rounded down: 0.5 * 3001 = 1500.5 gives 1500, and 0.0001 * 5000 = 0.5 gives 0.
    // Results past 64 bits stick at the maximum: 2 * (max / 2 + 1) is 2^64, one too many. 2 * (max
    // / 2) must be exactly max - 1, which arithmetic in a 53-bit double cannot deliver, since max
    // / 2 would round up to 2^63.
    const Case cases[] = {
        {1.0, 5000, 5000},
        {1.0, 3000, 3000},
        {1.0, 0, 0},
        {1.0, max, max},
        {0.5, 5000, 2500},
        {0.5, 3001, 1500},
        {0.0, 5000, 0},
        {0.0001, 5000, 0},
        {0.0002, 5000, 1},
        {2.5, 3000, 7500},
        {1e6, 5000, 5000000000},
        {2.0, max / 2, max - 1},
        {2.0, max / 2 + 1, max},
        {1e300, 5000, max},
        {std::numeric_limits<double>::max(), max, max},
        {std::numeric_limits<double>::denorm_min(), max, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " base " << c.base);
        ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(c.ratio));
        // Compared exactly, because the ratio has to be kept as given, without rounding or
        // clamping, even at the extremes.
        EXPECT_EQ(COnlineClientConf::GetQueueSizeRatio(), c.ratio);
        EXPECT_EQ(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(c.base), c.count);
    }
}

TEST_F(QueueSizeRatioTest, RefusesNegativeAndNonFiniteRatios) {
    // 0.75 has an exact binary form, so the equality checks below are reliable. It also differs
    // from 1.0, so a refused call that fell back to 1.0 would be noticed.
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.75));
    for (double bad :
         {-1.0, -0.0001, std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(COnlineClientConf::SetQueueSizeRatio(bad));
        EXPECT_EQ(COnlineClientConf::GetQueueSizeRatio(), 0.75);
    }
    EXPECT_EQ(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(4000), 3000u);
}

// Readers always see the result of one of the ratios that were set, never a mix.
TEST_F(QueueSizeRatioTest, ConcurrentChangesGiveConsistentResults) {
    // Set before the readers start. Any other ratio in force, such as 1.0 giving 5000, would be
    // taken for a bad result.
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.5));
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const uint64_t n = COnlineClientConf::CalcMaxCountWithQueueSizeRatio(5000);
                // Only 5000 * 0.5 and 5000 * 2.0 are possible here. The flag is only ever raised,
                // so it does not matter which reader raises it.
                if (n != 2500 && n != 10000) bad = true;
            }
        });
    }
    for (int i = 0; i < 20000; ++i) COnlineClientConf::SetQueueSizeRatio(i % 2 ? 0.5 : 2.0);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_FALSE(bad.load());
}

// The starting ratio is read once, at first use, so each case runs in a fresh child.
TEST(QueueSizeRatioEnvTest, StartingRatioComesFromTheEnvironment) {
    // In this style the child runs the test binary again from the start, instead of going on from
    // a fork that would inherit a ratio the parent has already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        uint64_t count;  // of base 5000
    };
    // Text that is not entirely a finite, non-negative number leaves the ratio at 1.0, so the base
    // of 5000 comes back unchanged. "1.5x" must not be read as 1.5, which would give 7500, while
    // "0" is valid and gives 0.
    const Case cases[] = {
        {"0.5", 2500},  {"2", 10000},  {"0", 0},      {"-1", 5000}, {"abc", 5000},
        {"1.5x", 5000}, {"inf", 5000}, {"nan", 5000}, {"", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The variable is set before the first use in the child and never reaches the parent's
        // environment. _exit ends the child at once with the verdict as its status.
        EXPECT_EXIT(
            {
                setenv("ZELVO_QUEUE_SIZE_RATIO", c.value, 1);
                _exit(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(5000) == c.count ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(QueueByteBudgetTest, SetAndReadBackZeroRefused) {
    // There is no fixture here, so the budgets are remembered now and put back by the last line.
    const uint64_t raw = COnlineClientConf::GetRawQueueMaxBytes();
    const uint64_t send = COnlineClientConf::GetSendQueueMaxBytes();
    ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(1, UINT64_MAX));
    EXPECT_EQ(COnlineClientConf::GetRawQueueMaxBytes(), 1u);
    EXPECT_EQ(COnlineClientConf::GetSendQueueMaxBytes(), UINT64_MAX);
    // A zero on either side refuses the whole call, so the 5 next to it must not be taken either.
    EXPECT_FALSE(COnlineClientConf::SetQueueByteBudgets(0, 5));
    EXPECT_FALSE(COnlineClientConf::SetQueueByteBudgets(5, 0));
    EXPECT_EQ(COnlineClientConf::GetRawQueueMaxBytes(), 1u) << "a refused call changes neither";
    EXPECT_EQ(COnlineClientConf::GetSendQueueMaxBytes(), UINT64_MAX);
    ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(raw, send));
}

// The starting budgets are read once, at first use, so each case runs in a fresh child.
TEST(QueueByteBudgetEnvTest, StartingBudgetsComeFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 64 * 2^20 = 67108864 bytes.
    const uint64_t kDefault = 64u << 20;
    struct Case {
        const char* value;
        uint64_t bytes;
    };
    // Only plain digits within 64 bits count, and zero is refused as it is in the setter. strtoull
    // on its own would accept the sign in "-5" and "+5" and the blank in " 5", and would stop
    // quietly at the "x" in "5x".
    const Case cases[] = {
        {"1", 1},
        {"1048576", 1048576},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", kDefault},  // out of range
        {"0", kDefault},
        {"-5", kDefault},
        {"+5", kDefault},
        {" 5", kDefault},
        {"5x", kDefault},
        {"1e6", kDefault},
        {"", kDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Both variables get the same text, so each row checks both budgets.
        EXPECT_EXIT(
            {
                setenv("ZELVO_RAW_QUEUE_BYTES", c.value, 1);
                setenv("ZELVO_SEND_QUEUE_BYTES", c.value, 1);
                _exit(COnlineClientConf::GetRawQueueMaxBytes() == c.bytes &&
                              COnlineClientConf::GetSendQueueMaxBytes() == c.bytes
                          ? 0
                          : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The two variables are independent: with one absent, its budget takes the default while the
    // other still takes 77. The explicit unsetenv covers a value inherited from the surrounding
    // environment.
    EXPECT_EXIT(
        {
            unsetenv("ZELVO_RAW_QUEUE_BYTES");
            setenv("ZELVO_SEND_QUEUE_BYTES", "77", 1);
            _exit(COnlineClientConf::GetRawQueueMaxBytes() == kDefault &&
                          COnlineClientConf::GetSendQueueMaxBytes() == 77
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
