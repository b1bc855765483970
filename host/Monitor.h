// The host agent's monitor: thread heartbeats and the CPU governor.
//
// Optional in a host. A host that runs one constructs a CMonitor (or a subclass), which
// registers itself in CSingleton<CMonitor> while it lives; the broker reads that slot on
// every use and does nothing monitor-related when it is null. Destroying the monitor
// clears the slot if it still designates it. Every operation is safe from any thread and
// virtual, so a test can observe the broker's calls.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "host/Singleton.h"

struct stThreadHeartbeat {
    std::string strName;
    int64_t nLastBeatMs = 0;  // monotonic clock
    int nAllowance = 0;       // seconds the thread promises until its next beat
    uint64_t nBeats = 0;
};

// Default visibility, also where it is compiled with hidden visibility (the broker), so
// that every module resolves CSingleton<CMonitor> to the one slot the host's monitor sets.
class ZELVO_HOST_API CMonitor : public CSingleton<CMonitor> {
public:
    // resourceLimited: whether this host can cap the process's CPU use (cgroup or similar).
    // cpuPercentCap: the process CPU use, in percent of one core, above which
    // SleepByCpuUsage() slows its caller.
    explicit CMonitor(bool resourceLimited = true, int cpuPercentCap = 50);
    ~CMonitor() override;

    // True when the host can cap this process's CPU use; false selects the broker's
    // low-rate mode.
    virtual bool IsResourceLimited();
    // Sleeps the caller for a while (up to 100 ms) when the process's own CPU use over the
    // last measurement interval is above the cap; returns at once otherwise.
    virtual void SleepByCpuUsage();
    // Marks the thread alive; it promises its next beat within allowance seconds.
    virtual void SetThreadHeartbeat(uint32_t threadId, const std::string& name, int allowance);

    // Threads whose last beat is older than their allowance.
    std::map<uint32_t, stThreadHeartbeat> GetLateThreads();
    std::map<uint32_t, stThreadHeartbeat> GetHeartbeats();

private:
    bool m_bResourceLimited;
    int m_nCpuPercentCap;
    std::mutex m_mutex;                               // guards the members below
    std::map<uint32_t, stThreadHeartbeat> m_mapBeats; // guarded by m_mutex
    int64_t m_nLastCpuSampleMs = 0;                   // guarded by m_mutex
    int64_t m_nLastCpuTimeUs = 0;                     // guarded by m_mutex
    int m_nLastCpuPercent = 0;                        // guarded by m_mutex
};
