// The host agent's monitoring registry: event counts and statistics callbacks.
//
// Components report single events with AddExceptonInfo() as they happen, and register an
// IMtInfo so that the host can ask them for a report of their figures. All operations are
// static, thread-safe, and act on one process-wide registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "host/Export.h"

// A component that can fill a statistics report. No virtual destructor: the registry never
// owns or deletes one.
class ZELVO_HOST_API IMtInfo {
public:
    // Adds the component's figures to report; returns 1 on success.
    virtual int GetExceptionInfo(std::map<std::string, std::string>& report) = 0;
};

struct stMtEventCount {
    uint64_t nTotal = 0;   // running count since the process started
    uint64_t nSince = 0;   // grown since the last TakeReport()
    uint64_t nLastDetail = 0;  // the count of the last detail event (see AddExceptonInfo)
    bool bReport = true;
};

class ZELVO_HOST_API CMtIntf {
public:
    // Between Reg and UnReg the host may call info->GetExceptionInfo() from any thread.
    // UnReg returns only when no call into info is under way. Registering twice keeps one.
    static bool RegMtInfoCallback(IMtInfo* info);
    static bool UnRegMtInfoCallback(IMtInfo* info);

    // Records an event under key and returns the key's running count afterwards.
    // count: how much the running count grows when isCount is true. With isCount false the
    // event counts once and count is kept as a detail (for instance an error code).
    // report: whether the key appears in TakeReport().
    static uint64_t AddExceptonInfo(const std::string& key, uint64_t count, bool isCount,
                                    bool report);

    // The running counts of every key seen so far.
    static std::map<std::string, stMtEventCount> GetEventCounts();

    // Asks every registered IMtInfo for its figures, in registration order, then adds
    // "<key>" = decimal growth since the previous TakeReport() for every reporting event
    // key that grew; event keys never replace a figure a component gave.
    static std::map<std::string, std::string> TakeReport();

    // Forgets every event count (tests).
    static void ResetEventCounts();
};
