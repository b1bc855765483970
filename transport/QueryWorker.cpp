/*
 * Runs queued jobs one by one on a single thread under a per-connection limit. Submit counts a job
 * in before queueing it, and the count is given back by Run after the job, by Stop for a dropped
 * one, or by Submit itself when the worker is stopped.
 */
#include "transport/QueryWorker.h"

#include <exception>
#include <mutex>
#include <utility>

namespace ipcserver {

bool CQueryWorker::Start() {
    ovx::CMutexLockUtil lock(&m_mutex);
    if (m_bRunning) return true;
    try {
        // Run first takes m_mutex, held here until Start returns, so it cannot see m_bRunning
        // still false and quit.
        m_thread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        return false;
    }
    m_bRunning = true;
    return true;
}

void CQueryWorker::Stop() {
    std::deque<std::pair<uint64_t, Job>> dropped;
    {
        ovx::CMutexLockUtil lock(&m_mutex);
        m_bRunning = false;
        dropped.swap(m_queJobs);
    }
    m_cvJobs.notify_all();
    if (m_thread.joinable()) m_thread.join();
    for (const auto& job : dropped) CountOut(job.first);
    // Destroyed here, without any lock: a job holds references that may be the last.
    dropped.clear();
}

bool CQueryWorker::CountIn(uint64_t connId) {
    stShard& shard = m_arrShards[connId % kShards];
    ovx::CMutexLockUtil lock(&shard.mutex);
    // A new id starts at 0. With a maximum of 2, the third job finds 2 and is refused.
    uint32_t& outstanding = shard.mapOutstanding[connId];
    if (outstanding >= m_nMaxPerConn) return false;
    ++outstanding;
    return true;
}

void CQueryWorker::CountOut(uint64_t connId) {
    stShard& shard = m_arrShards[connId % kShards];
    ovx::CMutexLockUtil lock(&shard.mutex);
    const auto it = shard.mapOutstanding.find(connId);
    if (it != shard.mapOutstanding.end() && --it->second == 0) shard.mapOutstanding.erase(it);
}

CQueryWorker::enSubmit CQueryWorker::Submit(uint64_t connId, Job job) {
    if (!CountIn(connId)) return enSubmit::eTooMany;
    {
        ovx::CMutexLockUtil lock(&m_mutex);
        if (m_bRunning) {
            m_queJobs.emplace_back(connId, std::move(job));
            // A moved-from std::function has an unspecified state; null marks the job as queued
            // for the test below.
            job = nullptr;
        }
    }
    if (job) {
        CountOut(connId);
        return enSubmit::eStopped;
    }
    m_cvJobs.notify_one();
    return enSubmit::eQueued;
}

void CQueryWorker::Run() {
    for (;;) {
        std::pair<uint64_t, Job> next;
        {
            ovx::CMutexLockUtil lock(&m_mutex);
            // The guard keeps the mutex; the wait releases and retakes it underneath.
            std::unique_lock<std::mutex> wait(m_mutex.native(), std::adopt_lock);
            m_cvJobs.wait(wait, [this]() NO_THREAD_SAFETY_ANALYSIS {
                return !m_bRunning || !m_queJobs.empty();
            });
            // Gives up ownership without unlocking, since the guard unlocks; otherwise both would.
            wait.release();
            // Tested before the queue, so a stop wins over jobs still waiting.
            if (!m_bRunning) return;
            next = std::move(m_queJobs.front());
            m_queJobs.pop_front();
        }
        // Run and destroyed without the lock, before the connection may ask again.
        next.second();
        next.second = nullptr;
        CountOut(next.first);
    }
}

}  // namespace ipcserver
