#include "host/MtIntf.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace {

struct stRegistry {
    // Held while a report calls into the callbacks, so UnReg waits for such a call to
    // end. Recursive: a callback may register or unregister from inside its report.
    std::recursive_mutex mutexCallbacks;
    std::vector<IMtInfo*> callbacks;  // registration order; guarded by mutexCallbacks

    // Never held together with mutexCallbacks by the registry itself, so a callback may
    // record events while it reports.
    std::mutex mutexEvents;
    std::map<std::string, stMtEventCount> events;  // guarded by mutexEvents
};

// Never destroyed: components may report events from static destructors at exit.
stRegistry& Registry() {
    static stRegistry* const registry = new stRegistry;
    return *registry;
}

// Counts stick at the largest value instead of wrapping around to small ones.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace

bool CMtIntf::RegMtInfoCallback(IMtInfo* info) {
    if (info == nullptr) return false;
    stRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> guard(r.mutexCallbacks);
    if (std::find(r.callbacks.begin(), r.callbacks.end(), info) == r.callbacks.end()) {
        r.callbacks.push_back(info);
    }
    return true;
}

bool CMtIntf::UnRegMtInfoCallback(IMtInfo* info) {
    if (info == nullptr) return false;
    stRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> guard(r.mutexCallbacks);
    auto it = std::find(r.callbacks.begin(), r.callbacks.end(), info);
    if (it == r.callbacks.end()) return false;
    r.callbacks.erase(it);
    return true;
}

uint64_t CMtIntf::AddExceptonInfo(const std::string& key, uint64_t count, bool isCount,
                                  bool report) {
    stRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.mutexEvents);
    stMtEventCount& event = r.events[key];
    const uint64_t growth = isCount ? count : 1;
    if (!isCount) event.nLastDetail = count;
    event.nTotal = SaturatingAdd(event.nTotal, growth);
    event.nSince = SaturatingAdd(event.nSince, growth);
    event.bReport = report;
    return event.nTotal;
}

std::map<std::string, stMtEventCount> CMtIntf::GetEventCounts() {
    stRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.mutexEvents);
    return r.events;
}

std::map<std::string, std::string> CMtIntf::TakeReport() {
    stRegistry& r = Registry();
    std::map<std::string, std::string> report;
    {
        std::lock_guard<std::recursive_mutex> guard(r.mutexCallbacks);
        // A callback may unregister itself or another during the pass: walk a copy and
        // call only those still registered at their turn.
        const std::vector<IMtInfo*> snapshot = r.callbacks;
        for (IMtInfo* info : snapshot) {
            if (std::find(r.callbacks.begin(), r.callbacks.end(), info) == r.callbacks.end()) {
                continue;
            }
            info->GetExceptionInfo(report);
        }
    }
    std::lock_guard<std::mutex> guard(r.mutexEvents);
    for (auto& entry : r.events) {
        stMtEventCount& event = entry.second;
        if (event.bReport && event.nSince != 0) {
            report.emplace(entry.first, std::to_string(event.nSince));
        }
        event.nSince = 0;
    }
    return report;
}

void CMtIntf::ResetEventCounts() {
    stRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.mutexEvents);
    r.events.clear();
}
