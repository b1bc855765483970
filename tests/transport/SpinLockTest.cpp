#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "transport/SpinLock.h"

namespace {

using ipcserver::CSpinLock;
using ipcserver::CSpinMutex;
using ipcserver::CSpinUniqueLock;

// Whether another thread could take the lock right now.
bool FreeForOthers(CSpinMutex& mutex) {
    bool taken = false;
    std::thread([&] {
        if (mutex.tryLock()) {
            taken = true;
            mutex.unlock();
        }
    }).join();
    return taken;
}

// Threads that add to one plain counter under the lock; a second thread ever inside the
// section, or a lost increment, shows a broken lock.
struct stCounterRun {
    CSpinMutex mutex;
    std::atomic<int> nInside{0};
    std::atomic<bool> bOverlap{false};
    long nCount = 0;

    void Run(int threads, int rounds, std::chrono::microseconds hold) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([this, rounds, hold] {
                for (int i = 0; i < rounds; ++i) {
                    CSpinLock lock(&mutex);
                    if (nInside.fetch_add(1) != 0) bOverlap = true;
                    ++nCount;
                    if (hold.count() > 0) std::this_thread::sleep_for(hold);
                    nInside.fetch_sub(1);
                }
            });
        }
        for (std::thread& w : workers) w.join();
    }
};

TEST(SpinLock, ExcludesOtherThreads) {
    struct stCase {
        const char* pName;
        int nThreads;
        int nRounds;
        std::chrono::microseconds hold;  // long holds make waiters sleep in the kernel
    } cases[] = {
        {"short sections, spinning waiters", 4, 50000, std::chrono::microseconds(0)},
        {"long sections, sleeping waiters", 4, 50, std::chrono::microseconds(500)},
    };
    for (const stCase& c : cases) {
        stCounterRun run;
        run.Run(c.nThreads, c.nRounds, c.hold);
        EXPECT_FALSE(run.bOverlap) << c.pName;
        EXPECT_EQ(run.nCount, static_cast<long>(c.nThreads) * c.nRounds) << c.pName;
        EXPECT_TRUE(FreeForOthers(run.mutex)) << c.pName;
    }
}

TEST(SpinLock, TryLockTakesOnlyAFreeLock) {
    CSpinMutex mutex;
    if (!mutex.tryLock()) FAIL() << "a free lock was refused";
    EXPECT_FALSE(FreeForOthers(mutex));
    mutex.unlock();
    EXPECT_TRUE(FreeForOthers(mutex));
    {
        CSpinLock lock(&mutex);
        EXPECT_FALSE(FreeForOthers(mutex));
    }
    if (!mutex.tryLock()) FAIL() << "a released lock was refused";
    mutex.unlock();
}

TEST(SpinLock, UniqueLockReleasesBetweenUnlockAndLock) {
    CSpinMutex mutex;
    {
        CSpinUniqueLock lock(&mutex);
        EXPECT_FALSE(FreeForOthers(mutex));
        lock.Unlock();
        EXPECT_TRUE(FreeForOthers(mutex));
        lock.Lock();
        EXPECT_FALSE(FreeForOthers(mutex));
    }
    EXPECT_TRUE(FreeForOthers(mutex));
    {
        CSpinUniqueLock lock(&mutex);
        lock.Unlock();  // left unlocked: the guard must not release it again
    }
    EXPECT_TRUE(FreeForOthers(mutex));
}

// Callers set errno inside their sections; a contended unlock (which wakes a sleeper) and
// a lock that slept must leave it as it was.
TEST(SpinLock, KeepsErrnoWhenContended) {
    CSpinMutex mutex;
    std::atomic<bool> waiterStarted{false};
    int waiterErrno = 0;
    mutex.lock();
    std::thread waiter([&] {
        waiterStarted = true;
        errno = EAGAIN;
        mutex.lock();  // spins, then sleeps until the unlock below
        waiterErrno = errno;
        mutex.unlock();
    });
    while (!waiterStarted) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the spinning
    errno = ENOBUFS;
    mutex.unlock();
    EXPECT_EQ(errno, ENOBUFS);
    waiter.join();
    EXPECT_EQ(waiterErrno, EAGAIN);
}

}  // namespace
