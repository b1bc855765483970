/*
 * Keeps a queue and a byte count that move separately: Push raises both, Pop and WaitPop shrink
 * only the queue, and Release lowers only the count. One mutex guards them and also serves the
 * condition variable on which WaitPop sleeps. A popped message therefore needs a later Release or
 * Unpop, or its bytes go on taking room until Discard.
 */
#include "bridge/BridgeBuffer.h"

#include <chrono>
#include <mutex>

namespace bridge {

CBridgeBuffer::CBridgeBuffer(size_t nBoundBytes) : m_nBoundBytes(nBoundBytes) {}

bool CBridgeBuffer::Push(stBridgeMessage& message) {
    const size_t bytes = message.Bytes();
    {
        ovx::CMutexLockUtil lock(&m_mutex);
        // Written as a subtraction so that a huge message cannot wrap the sum.
        if (bytes > m_nBoundBytes || m_nBytes > m_nBoundBytes - bytes) return false;
        m_nBytes += bytes;
        m_dequeMessages.push_back(std::move(message));
    }
    m_cvReady.notify_one();
    return true;
}

bool CBridgeBuffer::Pop(stBridgeMessage& out) {
    ovx::CMutexLockUtil lock(&m_mutex);
    if (m_dequeMessages.empty()) return false;
    out = std::move(m_dequeMessages.front());
    m_dequeMessages.pop_front();
    return true;
}

bool CBridgeBuffer::WaitPop(stBridgeMessage& out, int timeoutMs) {
    ovx::CMutexLockUtil lock(&m_mutex);
    if (m_dequeMessages.empty() && !m_bInterrupt && timeoutMs > 0) {
        // The guard keeps the mutex; the wait releases and retakes it underneath.
        std::unique_lock<std::mutex> wait(m_mutex.native(), std::adopt_lock);
        m_cvReady.wait_for(wait, std::chrono::milliseconds(timeoutMs),
                           [this]() NO_THREAD_SAFETY_ANALYSIS {
                               return !m_dequeMessages.empty() || m_bInterrupt;
                           });
        // Gives up ownership without unlocking, because the guard above unlocks the mutex;
        // otherwise it would be unlocked twice.
        wait.release();
    }
    // An Interrupt that came before the call is used up here, so it ends one wait early and not
    // the following ones. A queued message is still returned.
    m_bInterrupt = false;
    if (m_dequeMessages.empty()) return false;
    out = std::move(m_dequeMessages.front());
    m_dequeMessages.pop_front();
    return true;
}

void CBridgeBuffer::Unpop(stBridgeMessage& message) {
    {
        ovx::CMutexLockUtil lock(&m_mutex);
        m_dequeMessages.push_front(std::move(message));
    }
    m_cvReady.notify_one();
}

void CBridgeBuffer::Release(size_t bytes) {
    ovx::CMutexLockUtil lock(&m_mutex);
    // Stops at zero: a Release that follows Discard would otherwise wrap the unsigned count.
    m_nBytes = bytes > m_nBytes ? 0 : m_nBytes - bytes;
}

size_t CBridgeBuffer::Discard() {
    ovx::CMutexLockUtil lock(&m_mutex);
    const size_t count = m_dequeMessages.size();
    m_dequeMessages.clear();
    m_nBytes = 0;
    return count;
}

void CBridgeBuffer::Interrupt() {
    {
        ovx::CMutexLockUtil lock(&m_mutex);
        m_bInterrupt = true;
    }
    m_cvReady.notify_all();
}

size_t CBridgeBuffer::Bytes() const {
    ovx::CMutexLockUtil lock(&m_mutex);
    return m_nBytes;
}

size_t CBridgeBuffer::Queued() const {
    ovx::CMutexLockUtil lock(&m_mutex);
    return m_dequeMessages.size();
}

}  // namespace bridge
