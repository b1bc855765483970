#include "host/OvxThread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <system_error>

#include "host/OvxLog.h"

namespace ovx {

namespace {

// The object whose run() the calling thread executes; null on other threads, and cleared
// when that object is destroyed by its own thread.
thread_local CThreadUtil* t_pRunningObject = nullptr;

// The thread body. m_bRunning falls only after run() has returned, so isRunning() never
// reports a finished thread while run() still touches the object; it is left alone when
// run() destroyed its own object.
void RunThread(CThreadUtil* self, std::atomic<bool>* running) {
    t_pRunningObject = self;
    try {
        self->run();
    } catch (const std::exception& e) {
        // An escaping exception would end the whole process; the thread ends instead.
        CLogMessage::log(OVX_LOG_ERROR, "OvxThread", __LINE__,
                         "thread body ended by an exception: %s", e.what());
    } catch (...) {
        CLogMessage::log(OVX_LOG_ERROR, "OvxThread", __LINE__,
                         "thread body ended by an unknown exception");
    }
    if (t_pRunningObject == self) running->store(false);
    t_pRunningObject = nullptr;
}

}  // namespace

CThreadUtil::~CThreadUtil() {
    if (t_pRunningObject == this) {
        // Destroyed by its own thread, which cannot join itself.
        t_pRunningObject = nullptr;
        std::lock_guard<std::mutex> guard(m_mutexThread);
        if (m_thread.joinable()) m_thread.detach();
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutexThread);
    if (!m_thread.joinable()) return;
    if (m_bRunning.load()) {
        CLogMessage::log(OVX_LOG_ERROR, "OvxThread", __LINE__,
                         "thread object destroyed while its thread still runs; waiting for it");
    }
    m_thread.join();
}

bool CThreadUtil::startThread() {
    std::lock_guard<std::mutex> guard(m_mutexThread);
    if (m_bRunning.load()) return false;
    if (m_thread.joinable()) {
        // run() has returned (m_bRunning is false); only the join is left.
        m_thread.join();
    }
    m_bRunning.store(true);
    try {
        m_thread = std::thread(RunThread, this, &m_bRunning);
    } catch (const std::system_error& e) {
        m_bRunning.store(false);
        CLogMessage::log(OVX_LOG_ERROR, "OvxThread", __LINE__, "cannot start a thread: %s",
                         e.what());
        return false;
    }
    return true;
}

void CThreadUtil::waitForThreadFinish() {
    // From run() itself joining would never return; the test comes before the lock,
    // which another waiter may hold while it joins this very thread.
    if (t_pRunningObject == this) return;
    std::lock_guard<std::mutex> guard(m_mutexThread);
    if (m_thread.joinable()) m_thread.join();
}

void CThreadUtil::SetThreadName(const char* name) {
    if (name == nullptr) return;
    // The kernel keeps 15 bytes and the terminating zero; longer names are refused
    // (ERANGE) rather than cut, so cut them here.
    char buffer[16];
    const size_t length = strnlen(name, sizeof(buffer) - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    pthread_setname_np(pthread_self(), buffer);
}

namespace {

// The calling thread's kernel id, asked of the kernel once per thread (every log line
// carries it). 0 means not asked yet; a forked child's one thread has a new id, so the
// copy it inherited is cleared.
thread_local uint32_t t_nThreadId = 0;

void ForgetThreadIdInChild() { t_nThreadId = 0; }

const int g_nAtFork = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);

}  // namespace

uint32_t CThreadUtil::GetCurrentThreadId() {
    (void)g_nAtFork;
    if (t_nThreadId == 0) t_nThreadId = static_cast<uint32_t>(gettid());
    return t_nThreadId;
}

}  // namespace ovx
