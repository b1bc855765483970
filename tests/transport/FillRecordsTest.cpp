#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/FillRecords.h"

namespace {

using ipcserver::AnyThreadFills;
using ipcserver::BeginFill;
using ipcserver::EndFill;
using ipcserver::kFillRecords;

// One more thread than there are records begins a fill, each on its own connection, and
// holds it: every thread that got a record is seen filling its connection (and only that
// one) until it ends; at least one thread is left to count on the connection; a record
// given back with its thread's end serves a new thread.
TEST(FillRecords, EachThreadIsSeenOnItsOwnConnectionAndTheLastOneCounts) {
    constexpr int kThreads = kFillRecords + 1;
    std::vector<char> conns(kThreads);
    std::vector<int> marked(kThreads, -1);
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    bool end = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool got = BeginFill(&conns[t]);
            std::unique_lock<std::mutex> lock(mutex);
            marked[t] = got ? 1 : 0;
            ++begun;
            changed.notify_all();
            changed.wait(lock, [&] { return end; });
            lock.unlock();
            if (got) EndFill();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return begun == kThreads; });
    }
    int withRecord = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(AnyThreadFills(&conns[t]), marked[t] == 1) << "thread " << t;
        withRecord += marked[t];
    }
    EXPECT_LE(withRecord, kFillRecords);
    EXPECT_GE(withRecord, 1);
    char other = 0;
    EXPECT_FALSE(AnyThreadFills(&other));
    {
        std::lock_guard<std::mutex> lock(mutex);
        end = true;
    }
    changed.notify_all();
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_FALSE(AnyThreadFills(&conns[t])) << "thread " << t;

    bool again = false;
    std::thread([&] {
        again = BeginFill(&other) && AnyThreadFills(&other);
        if (again) EndFill();
    }).join();
    EXPECT_TRUE(again) << "the records of ended threads are free again";
    EXPECT_FALSE(AnyThreadFills(&other));
}

}  // namespace
