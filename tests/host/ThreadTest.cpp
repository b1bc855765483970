/*
 * Exercises ovx::CThreadUtil through small subclasses whose run() does the work: startThread runs
 * it on a new thread, isRunning tells whether it is still going, and waitForThreadFinish joins it
 * so the object can be started again. The edge cases are a second start, a wait without a start, a
 * wait from inside run(), an exception leaving run(), and destruction without a wait. The last
 * tests check the static helpers for thread names and kernel thread ids, including after a fork.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/OvxLog.h"
#include "host/OvxThread.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// Counts its runs; a run can be held until Release().
class CountingThread : public ovx::CThreadUtil {
  public:
    // Waits here because this class's members are destroyed before the base destructor runs, and
    // run() uses them to its end. A run still held would block this for good, so Release() has to
    // come first.
    ~CountingThread() override { waitForThreadFinish(); }

    void run() override {
        // Counted before the wait, so a held run is already included.
        runs.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wakeups and also a Release() that came before the thread
        // got here.
        cv.wait(lock, [this] { return !hold; });
    }
    // Call it before startThread, since a run that has already passed its wait is no longer
    // caught.
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = true;
    }
    void Release() {
        {
            // Changed under the mutex so that the change cannot slip in between the check in run()
            // and its sleep, which would lose the wakeup.
            std::lock_guard<std::mutex> lock(mutex);
            hold = false;
        }
        cv.notify_all();
    }

    std::atomic<int> runs{0};

  private:
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;  // guarded by mutex
};

TEST(ThreadUtilTest, RestartsAfterTheRunEnded) {
    CountingThread t;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(t.startThread());
        t.waitForThreadFinish();
        EXPECT_FALSE(t.isRunning());
        // The count is never reset, so it equals the round only if each start led to exactly one
        // run.
        EXPECT_EQ(t.runs.load(), round);
    }
}

TEST(ThreadUtilTest, RestartsWithoutAnExplicitWait) {
    CountingThread t;
    ASSERT_TRUE(t.startThread());
    // Only watches the state and joins nothing, so the next start meets a thread that has ended
    // but is still joinable.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !t.isRunning(); }, 5000, 1));
    // The ended thread is joined by the next start.
    ASSERT_TRUE(t.startThread());
    t.waitForThreadFinish();
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(ThreadUtilTest, SecondStartWhileRunningIsRefused) {
    CountingThread t;
    // Holding the run makes it certain, not a matter of timing, that the second start meets a
    // running thread.
    t.Hold();
    ASSERT_TRUE(t.startThread());
    EXPECT_TRUE(t.isRunning());
    EXPECT_FALSE(t.startThread());
    t.Release();
    t.waitForThreadFinish();
    EXPECT_FALSE(t.isRunning());
    // The refused start was not queued for later either.
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(ThreadUtilTest, WaitWithoutStartReturns) {
    CountingThread t;
    t.waitForThreadFinish();
    t.waitForThreadFinish();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.runs.load(), 0);
}

// A thread that has ended but was never joined must not end the process when its object
// goes.
TEST(ThreadUtilTest, DestroyingAnEndedUnjoinedThreadIsSafe) {
    struct Plain : ovx::CThreadUtil {
        std::atomic<bool> ran{false};
        void run() override { ran = true; }
    };
    // Held by pointer so that the destructor runs exactly at reset(), after the thread has ended
    // and with no waitForThreadFinish in between.
    auto t = std::make_unique<Plain>();
    ASSERT_TRUE(t->startThread());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !t->isRunning(); }, 5000, 1));
    EXPECT_TRUE(t->ran.load());
    t.reset();
}

TEST(ThreadUtilTest, WaitFromInsideRunReturns) {
    struct SelfWaiter : ovx::CThreadUtil {
        std::atomic<bool> returned{false};
        void run() override {
            // A thread that joined itself would never finish, so this call has to notice that it
            // is on its own thread and return.
            waitForThreadFinish();
            returned = true;
        }
    };
    SelfWaiter t;
    ASSERT_TRUE(t.startThread());
    t.waitForThreadFinish();
    EXPECT_TRUE(t.returned.load());
}

TEST(ThreadUtilTest, ExceptionFromRunEndsOnlyTheThread) {
    struct Thrower : ovx::CThreadUtil {
        void run() override { throw std::runtime_error("boom"); }
    };
    ovx::CLogMessage* log = ovx::CLogMessage::GetInstance();
    // Started before the thread so that the line it logs is captured. The lines are read only
    // after the wait, when the thread can add no more.
    log->StartCapture();
    Thrower t;
    ASSERT_TRUE(t.startThread());
    t.waitForThreadFinish();
    EXPECT_FALSE(t.isRunning());
    bool logged = false;
    for (const auto& line : log->TakeCaptured()) {
        // The exception's own text must be in an error line. An exception that left the thread
        // function uncaught would end the whole process through std::terminate.
        if (line.nLevel == ovx::OVX_LOG_ERROR && line.strText.find("boom") != std::string::npos) {
            logged = true;
        }
    }
    log->StopCapture();
    EXPECT_TRUE(logged);
    ASSERT_TRUE(t.startThread());  // still restartable
    t.waitForThreadFinish();
}

TEST(ThreadUtilTest, ThreadNameIsCutTo15Bytes) {
    struct Case {
        std::string name;
        std::string kept;
    };
    // Linux holds 16 bytes for a thread name including the closing zero. pthread_setname_np
    // refuses a longer name instead of shortening it, so the cut has to be made beforehand: the 16
    // bytes of "sixteen-bytes-16" lose their last.
    const Case cases[] = {
        {"IpcPrivate", "IpcPrivate"},
        {"exactly15bytes.", "exactly15bytes."},
        {"sixteen-bytes-16", "sixteen-bytes-1"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        // Each name is set on a thread of its own, so the test runner's thread keeps its name.
        std::thread th([&] {
            ovx::CThreadUtil::SetThreadName(c.name.c_str());
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
            seen = buffer;
        });
        th.join();
        EXPECT_EQ(seen, c.kept);
    }
}

TEST(ThreadUtilTest, ThreadIdIsTheKernelId) {
    // On Linux the main thread's id equals the process id, and this test body runs on the main
    // thread.
    EXPECT_EQ(ovx::CThreadUtil::GetCurrentThreadId(), static_cast<uint32_t>(getpid()));
    uint32_t other = 0;
    pid_t kernel = 0;
    std::thread th([&] {
        other = ovx::CThreadUtil::GetCurrentThreadId();
        kernel = gettid();
    });
    // The join also makes the plain variables written by the thread visible here.
    th.join();
    EXPECT_EQ(other, static_cast<uint32_t>(kernel));
    EXPECT_NE(other, ovx::CThreadUtil::GetCurrentThreadId());
    EXPECT_EQ(ovx::CThreadUtil::GetCurrentThreadId(), static_cast<uint32_t>(gettid()))
        << "asked again on the same thread";

    // A forked child's thread has an id of its own, though the parent's was already known.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Fork copies the calling thread's memory, so an id remembered by the calls above would be the
    // parent's and wrong in the child.
    const pid_t child = fork();
    if (child == 0) {
        const uint32_t seen = ovx::CThreadUtil::GetCurrentThreadId();
        const char ok = seen == static_cast<uint32_t>(gettid()) ? 'y' : 'n';
        // Leaves without running the test framework's exit work or flushing output buffers copied
        // from the parent.
        _exit(write(report[1], &ok, 1) == 1 ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without answering makes the read
    // return 0 instead of blocking forever.
    close(report[1]);
    char ok = 0;
    EXPECT_EQ(read(report[0], &ok, 1), 1);
    close(report[0]);
    EXPECT_EQ(ok, 'y') << "the child reported its parent's thread id";
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
