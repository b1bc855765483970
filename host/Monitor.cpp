#include "host/Monitor.h"

#include <time.h>

#include <algorithm>

#include "host/OvxDir.h"

namespace {

// CPU use is measured over wall intervals at least this long, so that frequent callers
// cost one clock read and see a figure that is not dominated by scheduling noise.
constexpr int64_t kSampleIntervalMs = 100;
constexpr int64_t kMaxSleepMs = 100;

int64_t MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// CPU time of all threads of the process.
int64_t ProcessCpuUs() {
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

CMonitor::CMonitor(bool resourceLimited, int cpuPercentCap)
    : m_bResourceLimited(resourceLimited),
      m_nCpuPercentCap(std::max(cpuPercentCap, 0)),
      m_nLastCpuSampleMs(MonotonicMs()),
      m_nLastCpuTimeUs(ProcessCpuUs()) {}

CMonitor::~CMonitor() {
    if (CSingleton<CMonitor>::m_pInstance == this) CSingleton<CMonitor>::m_pInstance = nullptr;
}

bool CMonitor::IsResourceLimited() { return m_bResourceLimited; }

void CMonitor::SleepByCpuUsage() {
    int percent;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const int64_t nowMs = MonotonicMs();
        const int64_t wallMs = nowMs - m_nLastCpuSampleMs;
        if (wallMs >= kSampleIntervalMs) {
            const int64_t cpuUs = ProcessCpuUs();
            const int64_t used = (cpuUs - m_nLastCpuTimeUs) * 100 / (wallMs * 1000);
            m_nLastCpuPercent = static_cast<int>(std::clamp<int64_t>(used, 0, 100000));
            m_nLastCpuSampleMs = nowMs;
            m_nLastCpuTimeUs = cpuUs;
        }
        percent = m_nLastCpuPercent;
    }
    if (percent <= m_nCpuPercentCap) return;
    // The share of the use that lies above the cap, as a share of the longest pause: at
    // twice the cap the caller pauses half of it, far above the cap nearly all of it.
    const int64_t sleepMs = std::min<int64_t>(
        kMaxSleepMs, std::max<int64_t>(1, (percent - m_nCpuPercentCap) * kMaxSleepMs / percent));
    ovx::CToolUtil::msleep(static_cast<unsigned int>(sleepMs));
}

void CMonitor::SetThreadHeartbeat(uint32_t threadId, const std::string& name, int allowance) {
    std::lock_guard<std::mutex> guard(m_mutex);
    stThreadHeartbeat& beat = m_mapBeats[threadId];
    beat.strName = name;
    beat.nLastBeatMs = MonotonicMs();
    beat.nAllowance = allowance;
    ++beat.nBeats;
}

std::map<uint32_t, stThreadHeartbeat> CMonitor::GetLateThreads() {
    const int64_t nowMs = MonotonicMs();
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<uint32_t, stThreadHeartbeat> late;
    for (const auto& entry : m_mapBeats) {
        const int64_t allowedMs = static_cast<int64_t>(std::max(entry.second.nAllowance, 0)) * 1000;
        if (nowMs - entry.second.nLastBeatMs > allowedMs) late.insert(entry);
    }
    return late;
}

std::map<uint32_t, stThreadHeartbeat> CMonitor::GetHeartbeats() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mapBeats;
}
