// The transport's query thread: QUERY frames are answered here, off the I/O threads, so a
// listing that takes long to build (or a client that asks without pause) never holds up
// the reading and sending of other connections.
//
// Jobs run one at a time in the order they were submitted. Each connection may have at most
// maxPerConn jobs submitted and not yet finished; Submit refuses more, and the caller
// answers such a query at once with an error. So the queue is bounded by the connections.
// Internal to the transport; not installed.
//
// Threads: Start and Stop on the server's lifecycle thread (never concurrently with each
// other); Submit on the I/O threads, concurrently with everything. m_mutex is never held
// with another lock, nor while a job runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"

namespace ipcserver {

class CQueryWorker {
  public:
    using Job = std::function<void()>;
    enum class enSubmit {
        eQueued,   // the job will run
        eTooMany,  // the connection has maxPerConn jobs outstanding: not queued
        eStopped,  // the worker is not running: not queued
    };

    explicit CQueryWorker(uint32_t maxPerConn) : m_nMaxPerConn(maxPerConn) {}
    ~CQueryWorker() { Stop(); }
    CQueryWorker(const CQueryWorker&) = delete;
    CQueryWorker& operator=(const CQueryWorker&) = delete;

    // Starts the thread; false when it cannot be started (then Submit answers eStopped).
    bool Start() EXCLUDES(m_mutex);
    // Lets the running job finish, drops the jobs not begun and joins the thread. The
    // dropped jobs are destroyed without running.
    void Stop() EXCLUDES(m_mutex);
    // Queues job for the connection of connId.
    enSubmit Submit(uint64_t connId, Job job) EXCLUDES(m_mutex);

  private:
    void Run() EXCLUDES(m_mutex);

    // The counts of outstanding jobs per connection id (entries of 0 are removed), in
    // shards by id, so that the loops refusing a flood of queries seldom meet at one lock.
    // A shard's mutex is taken alone, never with m_mutex.
    struct stShard {
        ovx::CMutexUtil mutex;
        std::unordered_map<uint64_t, uint32_t> mapOutstanding GUARDED_BY(mutex);
    };
    static constexpr size_t kShards = 8;
    // Counts a job in for connId; false when it has maxPerConn already.
    bool CountIn(uint64_t connId);
    void CountOut(uint64_t connId);

    const uint32_t m_nMaxPerConn;
    stShard m_arrShards[kShards];
    ovx::CMutexUtil m_mutex;
    std::condition_variable m_cvJobs;
    std::deque<std::pair<uint64_t, Job>> m_queJobs GUARDED_BY(m_mutex);
    bool m_bRunning GUARDED_BY(m_mutex) = false;
    std::thread m_thread;  // joinable between a successful Start and Stop
};

}  // namespace ipcserver
