// A deterministic in-memory stand-in for CLinuxIpcServer, linked into the broker's unit
// tests instead of the real server.
//
// It records every call (Init, Listen, StartWork, ShutDown, WriteData, WriteShared,
// WriteSharedAll, WriteSharedEach; a PostSharedEach as its WriteSharedEach, reported
// through the WriteReport before it returns) in one process-wide
// journal, can be told to fail each of them, and lets a test fire the four callbacks of the
// last Init as a transport thread would. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/LinuxIpcServer.h"
#include "transport/PeerInfo.h"

namespace fakeipc {

struct stWrite {
    void* pHandle;
    std::string strData;
    // The payload object of WriteShared, WriteSharedAll and WriteSharedEach (null for
    // WriteData): receivers
    // of one shared payload hold the same pointer.
    std::shared_ptr<const std::string> pShared;
    // 0 when the write was accepted, else the errno it was refused with (EIO for a refusal
    // the test switched on without an errno).
    int nErrno;
};

struct stFakeState {
    // Calls seen, in order: "ctor", "Init", "IsListen", "Listen", "StartWork", "ShutDown",
    // "dtor" ("WriteData" calls go to vecWrites only).
    std::vector<std::string> vecCalls;
    std::string strListenPath;  // argument of the last Listen
    std::string strVersion;     // version text of the last Init
    uint16_t nInitSize = 0;     // nSize of the last Init's record
    uint8_t bLowQps = 0;        // low-rate flag of the last Init
    bool bListening = false;
    bool bWorking = false;
    int nServers = 0;  // server objects alive
    std::vector<stWrite> vecWrites;
    // Every WriteData and WriteShared call counts, and every connection a WriteSharedAll
    // wrote to; the bytes are kept in vecWrites only while bRecordWrites is set (a
    // measurement of the caller turns it off). WriteData and WriteShared are recorded also
    // when they fail; WriteSharedAll records only the writes it made. WriteSharedEach
    // counts and records each non-null handle as a WriteShared to it would.
    uint64_t nWriteCount = 0;
    bool bRecordWrites = true;

    // Failure switches.
    int nInitResult = 0;  // returned by Init
    bool bListenFails = false;
    bool bStartWorkFails = false;
    // Returned by WriteData and WriteShared (errno = nWriteErrno when not 0); when not 0,
    // WriteSharedEach gives every handle nWriteErrno (EIO when that is 0).
    int nWriteResult = 0;
    int nWriteErrno = 0;
    // Handles whose writes fail with ENOTCONN (a closed connection); WriteSharedAll skips
    // them and names them in its skipped list.
    std::vector<void*> vecClosedHandles;
    // Handles whose output buffer is full: their writes fail with ENOBUFS, and a
    // WriteSharedAll that names one writes to none of its handles.
    std::vector<void*> vecFullHandles;

    // Returned by GetCounters (set by a test; monotonic in the real server).
    stIpcServerCounters counters;

    // The last callback given to SetServerLogCallback (kept by Reset, like nServers).
    void (*pfnLog)(const char* text) = nullptr;
    // The last callback given to SetServerLogCallbackLeveled (kept by Reset too).
    void (*pfnLogLeveled)(int level, const char* text) = nullptr;
};

// Resets the journal and the switches (servers alive are kept counted).
void Reset();
// A copy of the current state.
stFakeState State();
// Changes the state under the fake's lock.
void Update(const std::function<void(stFakeState&)>& change);
// Writes recorded so far, then clears them.
std::vector<stWrite> TakeWrites();

// Fire the callbacks of the last Init as the transport would. False when no Init happened.
bool FireConnect(void* handle, const std::string& name);
bool FireDisconnect(void* handle);
bool FireData(void* handle, const std::string& packet);
bool FireDataEx(void* handle, const std::string& packet);
bool FireReg(void* handle, const std::string& packet);
// Writes one line through the last log callback set. False when none is set.
bool FireLog(const char* text);
// The same through the leveled log callback.
bool FireLogLeveled(int level, const char* text);
// Raw access for edge cases (null data, odd lengths).
bool FireConnectRaw(void* handle, bool connected, const char* data, int length);
bool FireDataRaw(void* handle, const char* data, int length, bool extended);

// Queries (FakeIpcQuery.cpp). GetPeerInfo answers what SetPeerInfo gave the handle, false
// for any other; Reset forgets them. The query handler stays from its SetQueryHandler until
// the next one, as the callbacks stay from their Init.
void SetPeerInfo(void* handle, const stIpcPeerInfo& info);
void ResetPeers();
bool HasQueryHandler();
// Calls the query handler as the transport would for a QUERY from handle and returns its
// answer; empty when no handler is set.
std::string FireQuery(void* handle, const std::string& request);

}  // namespace fakeipc
