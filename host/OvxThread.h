// Thread base class of the host runtime.
//
// A derived class overrides run(); startThread() runs it on a new thread. Once run() has
// returned and waitForThreadFinish() has joined it, startThread() may be called again: a
// stopped object can be started any number of times. The derived class must make run()
// return (and join it) before its own part is destroyed; the base destructor joins a
// thread that has already ended but cannot stop one that is still running (it logs an
// error and waits for it). An object destroyed by its own thread detaches that thread.
// An exception escaping run() is logged and ends the thread, not the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "host/Export.h"

namespace ovx {

class ZELVO_HOST_API CThreadUtil {
public:
    CThreadUtil() = default;
    virtual ~CThreadUtil();
    CThreadUtil(const CThreadUtil&) = delete;
    CThreadUtil& operator=(const CThreadUtil&) = delete;

    // The thread body. The base version returns at once.
    virtual void run() {}

    // Starts a thread that runs run(). True once the thread exists; false when one is
    // already running (a thread that has ended is joined first and replaced).
    bool startThread();
    // Blocks until run() has returned; returns at once when no thread was started, and
    // when called from run() itself.
    void waitForThreadFinish();
    // True between startThread() and the return of run().
    bool isRunning() const { return m_bRunning.load(); }

    // Names the calling thread (at most 15 bytes are kept by the kernel).
    static void SetThreadName(const char* name);
    // The calling thread's kernel id, as a 32-bit value.
    static uint32_t GetCurrentThreadId();

private:
    std::mutex m_mutexThread;  // guards m_thread across start and wait
    std::thread m_thread;      // guarded by m_mutexThread
    std::atomic<bool> m_bRunning{false};
};

}  // namespace ovx
