// In-memory stand-in of the transport server. It defines the members of CLinuxIpcServer
// (and SetServerLogCallback) in place of transport/LinuxIpcServer.cpp: a test binary links one
// or the other, never both.
//
// Every call is journalled in one process-wide state under one mutex. The callbacks of the
// last Init are copied out under the mutex and called after it is released, so a callback
// may write (WriteData) or read the state without deadlock.

#include "transport/testing/FakeIpcServer.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "transport/IpcFrameCodec.h"
#include "transport/LinuxIpcServer.h"
#include "transport/ServerInitData.h"
#include "wire/WireFormat.h"

namespace {

// Replaces socket traffic with bookkeeping: server calls change a shared state that a test reads
// back, and the answers they give come from switches the test sets there. Outgoing data passes
// through WriteOneLocked, or through the all-or-nothing path of WriteSharedAll, and ends as
// records in vecWrites. Incoming events start in the Fire functions, which call what Init or the
// log setters stored, on the caller's own thread. A test therefore needs an Init with a record
// before FireConnect, FireData or FireReg can return true. The state belongs to the process, not
// to one server, so tests call Reset between cases.
struct stCallbacks {
    void (*pfnConnect)(void*, bool, const char*, int) = nullptr;
    void (*pfnData)(void*, const char*, int) = nullptr;
    void (*pfnReg)(void*, const char*, int) = nullptr;
    void (*pfnDataEx)(void*, const char*, int) = nullptr;
    bool bSet = false;
};

std::mutex g_mutex;                     // guards everything below
fakeipc::stFakeState g_state;           // guarded by g_mutex
stCallbacks g_callbacks;                // guarded by g_mutex; kept until the next Init
std::set<void*> g_connected;            // guarded by g_mutex: handles fired as connected
stIpcServerSettings g_defaultSettings;  // guarded by g_mutex

// The frame of the largest packet a valid input can become.
constexpr size_t kMaxDeliverableFrame = ipcframe::kHeaderSize + wire::kMaxDeliverablePayload;

// guarded by g_mutex; kept across Reset, as the log callbacks are
CLinuxIpcServer::WriteReport g_pfnWriteReport = nullptr;

stCallbacks Callbacks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_callbacks;
}

}  // namespace

// Each server keeps its own bListening beside the shared g_state.bListening, so that IsListen and
// the destructor answer for this object and not for another one alive at the same time.
struct CLinuxIpcServer::Impl {
    bool bListening = false;  // guarded by g_mutex
    // The largest packet a connection may be given, as the real server bounds it: within
    // nMaxOutputBytes, or a maximal deliverable packet alone (set in construction).
    size_t nMaxPayload = 0;
};

CLinuxIpcServer::CLinuxIpcServer() : m_pImpl(new Impl) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Taking the maximum before subtracting keeps the unsigned result from wrapping when
    // nMaxOutputBytes is smaller than a header. With nMaxOutputBytes at 1000 the maximal frame
    // wins, its header cancels out and the limit is 12582780 bytes.
    m_pImpl->nMaxPayload = std::max(g_defaultSettings.nMaxOutputBytes, kMaxDeliverableFrame) -
                           ipcframe::kHeaderSize;
    g_state.vecCalls.push_back("ctor");
    ++g_state.nServers;
}

CLinuxIpcServer::~CLinuxIpcServer() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.vecCalls.push_back("dtor");
    // Only a server that is itself listening clears the shared flags; destroying an idle second
    // server must not make the first look stopped.
    if (m_pImpl->bListening) {
        g_state.bListening = false;
        g_state.bWorking = false;
    }
    --g_state.nServers;
}

int CLinuxIpcServer::Init(_stServerInitData* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.vecCalls.push_back("Init");
    // A null record is journalled but changes nothing else, so the callbacks of an earlier Init
    // stay in force.
    if (data == nullptr) return -1;
    g_state.nInitSize = data->nSize;
    g_state.bLowQps = data->bLowQps;
    g_state.strVersion = data->strVersion;
    g_callbacks.pfnConnect = data->pfnClientConnectNotify;
    g_callbacks.pfnData = data->pfnRecvClientDataNotify;
    g_callbacks.pfnReg = data->pfnRecvRegClientMsgNotify;
    g_callbacks.pfnDataEx = data->pfnRecvClientDataExNotify;
    g_callbacks.bSet = true;
    // The callbacks are stored before the result is looked at, so an Init told to fail through
    // nInitResult still leaves them ready to fire.
    return g_state.nInitResult;
}

bool CLinuxIpcServer::IsListen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.vecCalls.push_back("IsListen");
    return m_pImpl->bListening;
}

bool CLinuxIpcServer::Listen(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.vecCalls.push_back("Listen");
    // The path is kept even when the call is about to fail, so a test can check what a refused
    // Listen was asked for.
    g_state.strListenPath = path;
    if (g_state.bListenFails) return false;
    m_pImpl->bListening = true;
    g_state.bListening = true;
    return true;
}

std::string CLinuxIpcServer::LastListenError() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The text follows the switch as it stands now, not the outcome of the last Listen.
    return g_state.bListenFails ? "listen refused by the fake" : "";
}

// No order is enforced here: StartWork succeeds without a Listen before it. A test that cares
// about the order checks vecCalls.
bool CLinuxIpcServer::StartWork() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.vecCalls.push_back("StartWork");
    if (g_state.bStartWorkFails) return false;
    g_state.bWorking = true;
    return true;
}

void CLinuxIpcServer::ShutDown() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.vecCalls.push_back("ShutDown");
    // The stored callbacks are left alone, so a test can still fire a late event after the
    // shutdown.
    m_pImpl->bListening = false;
    g_state.bListening = false;
    g_state.bWorking = false;
}

namespace {

bool Holds(const std::vector<void*>& handles, void* handle) {
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

// One write to one connection, journalled; the caller holds g_mutex.
int WriteOneLocked(void* handle, const char* data, size_t length,
                   std::shared_ptr<const std::string> shared, size_t maxPayload) {
    // Counted and recorded before the outcome is known, so refused writes appear too. The record
    // starts with errno 0, and a refusal corrects it below through back(), which is still this
    // record because the caller holds the mutex throughout.
    ++g_state.nWriteCount;
    if (g_state.bRecordWrites) {
        g_state.vecWrites.push_back(
            fakeipc::stWrite{handle, std::string(data, length), std::move(shared), 0});
    }
    int result = -1, error = 0;
    // The first matching reason wins: an oversized payload to a closed handle gives EMSGSIZE, and
    // a handle listed as both closed and full gives ENOTCONN. The general nWriteResult applies
    // only when none of these does.
    if (length > maxPayload) {
        error = EMSGSIZE;
    } else if (Holds(g_state.vecClosedHandles, handle)) {
        error = ENOTCONN;
    } else if (Holds(g_state.vecFullHandles, handle)) {
        error = ENOBUFS;
    } else {
        result = g_state.nWriteResult;
        error = g_state.nWriteErrno;
    }
    // An accepted write leaves errno untouched. With nWriteResult -1 and nWriteErrno 0, the caller
    // sees errno 0 while the record says EIO.
    if (result == 0) return 0;
    errno = error;
    // A refusal never reads as an acceptance in the journal, whatever errno the test gave.
    if (g_state.bRecordWrites) g_state.vecWrites.back().nErrno = error != 0 ? error : EIO;
    return result;
}

}  // namespace

int CLinuxIpcServer::WriteData(void* handle, const char* data, int length) {
    // Invalid arguments are turned away before the journal, so they raise neither nWriteCount nor
    // vecWrites. The check on length also makes the cast to size_t below sound.
    if (handle == nullptr || data == nullptr || length <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return WriteOneLocked(handle, data, static_cast<size_t>(length), nullptr,
                          m_pImpl->nMaxPayload);
}

int CLinuxIpcServer::WriteShared(void* handle, std::shared_ptr<const std::string> payload) {
    if (handle == nullptr || payload == nullptr || payload->empty()) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The reference stays valid after payload is moved from, because the moved pointer keeps the
    // same string alive; WriteOneLocked copies the bytes before it passes the pointer on.
    const std::string& bytes = *payload;
    return WriteOneLocked(handle, bytes.data(), bytes.size(), std::move(payload),
                          m_pImpl->nMaxPayload);
}

int CLinuxIpcServer::WriteSharedAll(const std::vector<void*>& handles,
                                    std::shared_ptr<const std::string> payload,
                                    std::vector<void*>* skipped) {
    // Cleared first, so after any failure the list is empty, even if closed handles were found on
    // the way.
    if (skipped != nullptr) skipped->clear();
    if (payload == nullptr || payload->empty() ||
        std::find(handles.begin(), handles.end(), nullptr) != handles.end()) {
        errno = EINVAL;
        return -1;
    }
    // Read without the mutex, which is sound because nMaxPayload is set in the constructor and not
    // changed afterwards.
    if (payload->size() > m_pImpl->nMaxPayload) {
        errno = EMSGSIZE;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Every open connection must take it before any is written.
    std::vector<void*> open, closed;
    // Sorts the handles without writing. With A, B and C where B is closed, A and C are written,
    // skipped becomes B and nWriteCount rises by 2; if C were full, nothing would be written. A
    // handle listed twice is written twice.
    for (void* handle : handles) {
        if (Holds(g_state.vecClosedHandles, handle)) {
            closed.push_back(handle);
            continue;
        }
        if (Holds(g_state.vecFullHandles, handle)) {
            errno = ENOBUFS;
            return -1;
        }
        open.push_back(handle);
    }
    if (g_state.nWriteResult != 0) {
        errno = g_state.nWriteErrno;
        return g_state.nWriteResult;
    }
    // Reached with an empty handle list as well as with one whose handles are all closed; both
    // give ENOTCONN.
    if (open.empty()) {
        errno = ENOTCONN;
        return -1;
    }
    for (void* handle : open) {
        ++g_state.nWriteCount;
        if (g_state.bRecordWrites)
            g_state.vecWrites.push_back(fakeipc::stWrite{handle, *payload, payload, 0});
    }
    if (skipped != nullptr) skipped->swap(closed);
    return 0;
}

int CLinuxIpcServer::WriteSharedEach(const std::vector<void*>& handles,
                                     std::shared_ptr<const std::string> payload,
                                     std::vector<int>* errors) {
    if (payload == nullptr || payload->empty() || errors == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // One entry per handle, at the same index, with 0 meaning accepted. For A, null and a full B
    // the result is 0, EINVAL, ENOBUFS and the return value is 1.
    errors->assign(handles.size(), 0);
    int written = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
        // A null handle fails alone, uncounted and unrecorded, while the others are still written;
        // WriteSharedAll rejects the whole call for it.
        if (handles[i] == nullptr) {
            (*errors)[i] = EINVAL;
            continue;
        }
        errno = 0;
        if (WriteOneLocked(handles[i], payload->data(), payload->size(), payload,
                           m_pImpl->nMaxPayload) == 0) {
            ++written;
        } else {
            // A failure never reads as a success, whatever errno the test gave.
            (*errors)[i] = errno != 0 ? errno : EIO;
        }
    }
    return written;
}

// The post is written at once, as WriteSharedEach writes (and records) it, and reported
// before the call returns: a broker test sees its outcome as soon as the dispatch is done.
int CLinuxIpcServer::PostSharedEach(const std::vector<void*>& handles,
                                    std::shared_ptr<const std::string> payload) {
    if (payload == nullptr || payload->empty()) {
        errno = EINVAL;
        return -1;
    }
    for (void* handle : handles) {
        if (handle == nullptr) {
            errno = EINVAL;
            return -1;
        }
    }
    // Refused as a whole before anything is journalled, whereas WriteSharedEach would record an
    // EMSGSIZE for each handle.
    if (payload->size() > m_pImpl->nMaxPayload) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<int> errors;
    // Called without g_mutex, since WriteSharedEach locks it itself and the mutex is not
    // recursive. The checks above rule out its -1, so written can be cast to size_t below.
    const int written = WriteSharedEach(handles, std::move(payload), &errors);
    std::vector<void*> refused;
    std::vector<int> refusedErrors;
    for (size_t i = 0; i < handles.size(); ++i) {
        if (errors[i] == 0) continue;
        refused.push_back(handles[i]);
        refusedErrors.push_back(errors[i]);
    }
    WriteReport report = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        report = g_pfnWriteReport;
    }
    // An empty handle list succeeds without a report. When nothing was refused the count passed is
    // 0, and the two array pointers may then be null.
    if (report != nullptr && !handles.empty()) {
        report(static_cast<size_t>(written), refused.data(), refusedErrors.data(), refused.size());
    }
    // Success means only that the post was taken; refusals of single handles reach the caller
    // through the report alone.
    return 0;
}

void CLinuxIpcServer::SetWriteReport(WriteReport report) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pfnWriteReport = report;
}

// The fake reads nothing, so it holds nothing back.
void CLinuxIpcServer::SetReadGate(ReadGate gate) { (void)gate; }

void CLinuxIpcServer::ResumeReading(void* handle) { (void)handle; }

// Nothing is read or queued for output, so a drain has nothing to do.
void CLinuxIpcServer::BeginDrain() {}

CLinuxIpcServer::stDrainPending CLinuxIpcServer::DrainPending() { return stDrainPending{}; }

// Affects servers constructed later: a server computes its payload limit once, in its constructor.
void CLinuxIpcServer::SetDefaultSettings(const stIpcServerSettings& settings) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_defaultSettings = settings;
}

stIpcServerSettings CLinuxIpcServer::GetDefaultSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_defaultSettings;
}

// Counts handles fired as connected across the whole process, not per server; a handle connected
// twice counts once.
size_t CLinuxIpcServer::GetConnectionCount() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_connected.size();
}

stIpcServerCounters CLinuxIpcServer::GetCounters() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state.counters;
}

void SetServerLogCallback(void (*callback)(const char* text)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.pfnLog = callback;
}

void SetServerLogCallbackLeveled(void (*callback)(int level, const char* text)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.pfnLogLeveled = callback;
}

namespace fakeipc {

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    stFakeState fresh;
    // These fields describe servers still alive and log callbacks still installed, so clearing
    // them would make the state disagree with the objects. The Init callbacks and default settings
    // live outside g_state and are not touched.
    fresh.nServers = g_state.nServers;
    fresh.pfnLog = g_state.pfnLog;
    fresh.pfnLogLeveled = g_state.pfnLogLeveled;
    fresh.bListening = g_state.bListening;
    fresh.bWorking = g_state.bWorking;
    g_state = fresh;
    // Runs with g_mutex held, so ResetPeers must not call back into State, Update or anything else
    // that locks it.
    ResetPeers();
}

// The copy includes the recorded writes, so it also holds a reference to each shared payload until
// it is destroyed.
stFakeState State() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state;
}

void Update(const std::function<void(stFakeState&)>& change) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The change runs under the mutex, so it must not call the server, State or a Fire function:
    // locking again would deadlock.
    change(g_state);
}

std::vector<stWrite> TakeWrites() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<stWrite> writes;
    // Swapping empties the journal in the same locked step, so no write is lost or returned twice.
    // nWriteCount keeps its total.
    writes.swap(g_state.vecWrites);
    return writes;
}

bool FireConnectRaw(void* handle, bool connected, const char* data, int length) {
    stCallbacks callbacks = Callbacks();
    if (!callbacks.bSet || callbacks.pfnConnect == nullptr) return false;
    {
        // The set is updated before the callback runs, so a callback that asks GetConnectionCount
        // already sees the change. Without a connect callback the function has returned earlier
        // and the set stays as it was.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (connected) {
            g_connected.insert(handle);
        } else {
            g_connected.erase(handle);
        }
    }
    callbacks.pfnConnect(handle, connected, data, length);
    return true;
}

bool FireConnect(void* handle, const std::string& name) {
    return FireConnectRaw(handle, true, name.data(), static_cast<int>(name.size()));
}

bool FireDisconnect(void* handle) { return FireConnectRaw(handle, false, nullptr, 0); }

bool FireDataRaw(void* handle, const char* data, int length, bool extended) {
    stCallbacks callbacks = Callbacks();
    // The handle is not checked against g_connected, so a test can send data from a connection
    // that was never announced.
    auto callback = extended ? callbacks.pfnDataEx : callbacks.pfnData;
    if (!callbacks.bSet || callback == nullptr) return false;
    callback(handle, data, length);
    return true;
}

bool FireData(void* handle, const std::string& packet) {
    return FireDataRaw(handle, packet.data(), static_cast<int>(packet.size()), false);
}

bool FireDataEx(void* handle, const std::string& packet) {
    return FireDataRaw(handle, packet.data(), static_cast<int>(packet.size()), true);
}

bool FireReg(void* handle, const std::string& packet) {
    stCallbacks callbacks = Callbacks();
    if (!callbacks.bSet || callbacks.pfnReg == nullptr) return false;
    callbacks.pfnReg(handle, packet.data(), static_cast<int>(packet.size()));
    return true;
}

bool FireLog(const char* text) {
    void (*callback)(const char*) = nullptr;
    {
        // Only the pointer is fetched under the mutex; the callback runs after its release and may
        // itself log, write or install another callback.
        std::lock_guard<std::mutex> lock(g_mutex);
        callback = g_state.pfnLog;
    }
    if (callback == nullptr) return false;
    callback(text);
    return true;
}

bool FireLogLeveled(int level, const char* text) {
    void (*callback)(int, const char*) = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Independent of the plain log callback: setting one does not make the other fire.
        callback = g_state.pfnLogLeveled;
    }
    if (callback == nullptr) return false;
    callback(level, text);
    return true;
}

}  // namespace fakeipc
