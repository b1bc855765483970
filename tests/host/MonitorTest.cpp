#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host/Monitor.h"
#include "host/OvxDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CPU time of the whole process in microseconds.
int64_t ProcessCpuUs() {
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void Spin(std::chrono::milliseconds wall) {
    const auto end = Clock::now() + wall;
    volatile uint64_t sink = 0;
    while (Clock::now() < end) sink = sink + 1;
}

TEST(MonitorTest, RegistersInItsSlotWhileItLives) {
    ASSERT_EQ(CSingleton<CMonitor>::GetInstance(), nullptr);
    {
        CMonitor monitor(false, 50);
        EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), &monitor);
        EXPECT_FALSE(monitor.IsResourceLimited());
    }
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), nullptr);

    CMonitor limited;
    EXPECT_TRUE(limited.IsResourceLimited());
}

// Destroying a monitor that no longer owns the slot leaves the newer one registered.
TEST(MonitorTest, OlderMonitorLeavesANewerOneInTheSlot) {
    auto first = std::make_unique<CMonitor>();
    auto second = std::make_unique<CMonitor>();
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), second.get());
    first.reset();
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), second.get());
    second.reset();
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), nullptr);
}

TEST(MonitorTest, HeartbeatsAreRecordedPerThread) {
    CMonitor monitor;
    monitor.SetThreadHeartbeat(11, "IpcPrivate", 900);
    monitor.SetThreadHeartbeat(11, "IpcPrivate", 900);
    monitor.SetThreadHeartbeat(12, "Other", 5);
    const auto beats = monitor.GetHeartbeats();
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats.at(11).strName, "IpcPrivate");
    EXPECT_EQ(beats.at(11).nAllowance, 900);
    EXPECT_EQ(beats.at(11).nBeats, 2u);
    EXPECT_EQ(beats.at(12).nBeats, 1u);
    EXPECT_GE(beats.at(11).nLastBeatMs, beats.at(12).nLastBeatMs - 1000);
    EXPECT_TRUE(monitor.GetLateThreads().empty());
}

TEST(MonitorTest, ThreadPastItsAllowanceIsLate) {
    CMonitor monitor;
    monitor.SetThreadHeartbeat(1, "zero-allowance", 0);
    monitor.SetThreadHeartbeat(2, "patient", 900);
    std::this_thread::sleep_for(5ms);
    auto late = monitor.GetLateThreads();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late.begin()->first, 1u);
    EXPECT_EQ(late.begin()->second.strName, "zero-allowance");
    // A new beat with an allowance brings it back.
    monitor.SetThreadHeartbeat(1, "zero-allowance", 60);
    EXPECT_TRUE(monitor.GetLateThreads().empty());
}

TEST(MonitorTest, HeartbeatsFromManyThreadsAreAllCounted) {
    CMonitor monitor;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&monitor, t] {
            for (int i = 0; i < 5000; ++i) monitor.SetThreadHeartbeat(t % 2, "beat", 900);
        });
    }
    for (auto& th : threads) th.join();
    const auto beats = monitor.GetHeartbeats();
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats.at(0).nBeats + beats.at(1).nBeats, 20000u);
}

TEST(MonitorTest, IdleProcessIsNotSlowed) {
    CMonitor monitor(true, 50);
    // Idle across a measurement interval, then asked often: every call returns.
    std::this_thread::sleep_for(150ms);
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) monitor.SleepByCpuUsage();
    // Loose: a thousand calls that never slept take far less than one full pause each.
    EXPECT_LT(Clock::now() - start, 10s);
}

// A busy caller is slowed: while it spins, part of its wall time goes to pauses, so the
// process's CPU time grows markedly slower than wall time.
TEST(MonitorTest, BusyProcessIsSlowed) {
    CMonitor monitor(true, 20);
    const auto start = Clock::now();
    const int64_t cpuStart = ProcessCpuUs();
    int pauses = 0;
    while (Clock::now() - start < 1500ms) {
        Spin(5ms);
        const auto before = Clock::now();
        monitor.SleepByCpuUsage();
        if (Clock::now() - before >= 1ms) ++pauses;
    }
    const double wallUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const double cpuShare = (ProcessCpuUs() - cpuStart) / wallUs;
    EXPECT_GT(pauses, 0);
    EXPECT_LT(cpuShare, 0.9) << "CPU share " << cpuShare;
}

TEST(MonitorTest, NoCapMeansEveryUseIsAboveIt) {
    CMonitor monitor(true, 0);
    Spin(150ms);
    monitor.SleepByCpuUsage();  // takes the first sample
    const auto before = Clock::now();
    Spin(120ms);
    monitor.SleepByCpuUsage();
    EXPECT_GE(Clock::now() - before, 120ms + 1ms);
    EXPECT_LT(Clock::now() - before, 120ms + 5s);
}

}  // namespace
