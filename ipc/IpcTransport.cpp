// The transport shim: the process's one server object and the codes the broker sees.
//
// Writes read the slot without a lock. The broker initialises, listens, shuts down and frees
// only from host threads while no write can happen (before its worker starts, after it has
// ended, and in its destructor); writes come between a successful start and the next free.
// The statistics report reads the server's counters at any time, so the slot's changes and
// that read hold g_mutexSlot.

#include "ipc/IpcTransport.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/OvxDir.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "ipc/IpcServerSlot.h"
#include "ipc/IpcTransportInternal.h"
#include "transport/LinuxIpcServer.h"

CLinuxIpcServer* gpIpcSvr[1] = {nullptr};

namespace {

constexpr int kShimRefused = 2;

// Held while the slot gets or loses its server object, and while the counters are read.
ovx::CMutexUtil g_mutexSlot;

// The bridge in place from the broker's construction until a start registers LogMsgForIpc;
// it writes the same way.
void LogMsgForIpcServer(const char* text) {
    if (text == nullptr) return;
    ovx::CLogMessage::WriteLogMessage(text, ovx::OVX_LOG_INFO);
}

// The transport's lines at the level it gives them (2 error ... 5 debug, as the host log's).
void LogLeveledForIpcServer(int level, const char* text) {
    if (text == nullptr) return;
    if (level < ovx::OVX_LOG_FATAL || level > ovx::OVX_LOG_DEBUG) level = ovx::OVX_LOG_INFO;
    ovx::CLogMessage::WriteLogMessage(text, static_cast<ovx::OvxLogLevel>(level));
}

}  // namespace

void IpcRegisterServerLogBridge() {
    SetServerLogCallback(LogMsgForIpcServer);
    // Takes precedence over the text callback, also over the one a start sets.
    SetServerLogCallbackLeveled(LogLeveledForIpcServer);
}

void LogMsgForIpc(const char* text) {
    if (text == nullptr) return;
    ovx::CLogMessage::WriteLogMessage(text, ovx::OVX_LOG_INFO);
}

std::string GetZelvoDir() {
    // The executable lives in the installation's bin directory (<prefix>/bin/tool), so the
    // installation directory is the parent of the executable's directory.
    ovx::CDirCom dir;
    dir.setPath(ovx::CToolUtil::GetApplicationDirPath());
    dir.cd("..");
    return dir.absolutePath();
}

int IpcLinuxInitServer(CLinuxIpcServer** slot, _stServerInitData* data) {
    if (*slot == nullptr) {
        CLinuxIpcServer* server = new CLinuxIpcServer();
        ovx::CMutexLockUtil lock(&g_mutexSlot);
        *slot = server;
    }
    // An existing server object is reused and given the record again.
    return (*slot)->Init(data);
}

int IpcIntfInitServer(_stServerInitData* data) {
    int result = 0;
    for (CLinuxIpcServer*& slot : gpIpcSvr) {
        result = IpcLinuxInitServer(&slot, data);
        if (result != 0) break;
    }
    // A server that refused its record is not kept half set up.
    if (result != 0) IpcIntfFreeServer();
    return result;
}

int IpcLinuxServerListen(CLinuxIpcServer* server, const char* name) {
    if (server == nullptr || name == nullptr || server->IsListen()) return kShimRefused;
    if (!server->Listen(name)) return kShimRefused;
    if (server->StartWork()) return 0;
    // Listening without serving would accept connections that nobody reads.
    server->ShutDown();
    return kShimRefused;
}

int IpcIntfServerListen(const char* name) {
    if (name == nullptr) return kShimRefused;
    std::string path = name;
    int result = 0;
    for (CLinuxIpcServer* slot : gpIpcSvr) {
        // A relative name is placed in the installation directory.
        if (name[0] != '/') path = GetZelvoDir() + "/" + path;
        result = IpcLinuxServerListen(slot, path.c_str());
        if (result != 0) break;
    }
    return result;
}

int IpcLinuxServerSendData(CLinuxIpcServer* server, void* handle, const char* data, int length) {
    if (server == nullptr || handle == nullptr || data == nullptr || length <= 0) {
        return kShimRefused;
    }
    return server->WriteData(handle, data, length);
}

int IpcIntfServerSendData(void* handle, const char* data, int length) {
    return IpcLinuxServerSendData(gpIpcSvr[0], handle, data, length);
}

int IpcIntfServerSendShared(void* handle, const std::shared_ptr<const std::string>& payload) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr || handle == nullptr || payload == nullptr || payload->empty()) {
        return kShimRefused;
    }
    return server->WriteShared(handle, payload);
}

int IpcIntfServerSendSharedAll(const std::vector<void*>& handles,
                               const std::shared_ptr<const std::string>& payload,
                               std::vector<void*>* skipped) {
    if (skipped != nullptr) skipped->clear();
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr || handles.empty() || payload == nullptr || payload->empty()) {
        return kShimRefused;
    }
    for (void* handle : handles) {
        if (handle == nullptr) return kShimRefused;
    }
    return server->WriteSharedAll(handles, payload, skipped);
}

int IpcIntfServerSendSharedEach(const std::vector<void*>& handles,
                                const std::shared_ptr<const std::string>& payload,
                                std::vector<int>* errors) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr || errors == nullptr || payload == nullptr || payload->empty()) {
        return kShimRefused;
    }
    for (void* handle : handles) {
        if (handle == nullptr) return kShimRefused;
    }
    // With the arguments checked, the server answers per handle only.
    server->WriteSharedEach(handles, payload, errors);
    return 0;
}

int IpcIntfServerPostSharedEach(const std::vector<void*>& handles,
                                const std::shared_ptr<const std::string>& payload) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr || payload == nullptr || payload->empty()) return kShimRefused;
    for (void* handle : handles) {
        if (handle == nullptr) return kShimRefused;
    }
    return server->PostSharedEach(handles, payload);
}

int IpcIntfServerSetWriteReport(IpcWriteReport report) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr) return kShimRefused;
    server->SetWriteReport(report);
    return 0;
}

int IpcIntfServerSetReadGate(IpcReadGate gate) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr) return kShimRefused;
    server->SetReadGate(gate);
    return 0;
}

int IpcIntfServerResumeReading(void* handle) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr || handle == nullptr) return kShimRefused;
    server->ResumeReading(handle);
    return 0;
}

int IpcIntfServerBeginDrain() {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr) return kShimRefused;
    server->BeginDrain();
    return 0;
}

bool IpcIntfServerDrainPending(size_t* reading, size_t* sending) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr || reading == nullptr || sending == nullptr) return false;
    const CLinuxIpcServer::stDrainPending pending = server->DrainPending();
    *reading = pending.nReading;
    *sending = pending.nSending;
    return true;
}

int IpcIntfServerSetQueryHandler(
    std::function<std::string(void* handle, const std::string& request)> handler) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    if (server == nullptr) return kShimRefused;
    server->SetQueryHandler(std::move(handler));
    return 0;
}

bool IpcIntfServerGetPeerInfo(void* handle, stIpcPeerInfo* out) {
    CLinuxIpcServer* server = gpIpcSvr[0];
    return server != nullptr && server->GetPeerInfo(handle, out);
}

void IpcLinuxShutdownServer(CLinuxIpcServer** slot) {
    if (*slot != nullptr) (*slot)->ShutDown();
}

void IpcIntfShutdownServer() {
    for (CLinuxIpcServer*& slot : gpIpcSvr) IpcLinuxShutdownServer(&slot);
}

void IpcLinuxFreeServer(CLinuxIpcServer** slot) {
    if (*slot == nullptr) return;
    IpcLinuxShutdownServer(slot);
    CLinuxIpcServer* server = *slot;
    {
        ovx::CMutexLockUtil lock(&g_mutexSlot);
        *slot = nullptr;
    }
    delete server;
}

bool IpcIntfGetServerCounters(stIpcServerCounters* out) {
    if (out == nullptr) return false;
    ovx::CMutexLockUtil lock(&g_mutexSlot);
    if (gpIpcSvr[0] == nullptr) return false;
    *out = gpIpcSvr[0]->GetCounters();
    return true;
}

void IpcIntfFreeServer() {
    if (gpIpcSvr[0] != nullptr) IpcLinuxFreeServer(&gpIpcSvr[0]);
}
