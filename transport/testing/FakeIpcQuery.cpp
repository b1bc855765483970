// The query members of the in-memory transport stand-in: the handler the broker sets and
// the peer facts a test gives each handle. Separate state under its own mutex; the handler
// is called with no lock held, so it may ask GetPeerInfo or write.

#include <map>
#include <memory>
#include <mutex>

#include "transport/LinuxIpcServer.h"
#include "transport/testing/FakeIpcServer.h"

namespace {

std::mutex g_mutexQuery;  // guards the two below
std::shared_ptr<const CLinuxIpcServer::QueryHandler> g_pHandler;
std::map<void*, stIpcPeerInfo> g_mapPeers;

}  // namespace

void CLinuxIpcServer::SetQueryHandler(QueryHandler handler) {
    std::shared_ptr<const QueryHandler> next;
    if (handler) next = std::make_shared<const QueryHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(g_mutexQuery);
    g_pHandler = std::move(next);
}

bool CLinuxIpcServer::GetPeerInfo(void* handle, stIpcPeerInfo* out) {
    if (handle == nullptr || out == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_mutexQuery);
    auto it = g_mapPeers.find(handle);
    if (it == g_mapPeers.end()) return false;
    *out = it->second;
    return true;
}

namespace fakeipc {

void SetPeerInfo(void* handle, const stIpcPeerInfo& info) {
    std::lock_guard<std::mutex> lock(g_mutexQuery);
    g_mapPeers[handle] = info;
}

void ResetPeers() {
    std::lock_guard<std::mutex> lock(g_mutexQuery);
    g_mapPeers.clear();
}

bool HasQueryHandler() {
    std::lock_guard<std::mutex> lock(g_mutexQuery);
    return g_pHandler != nullptr;
}

std::string FireQuery(void* handle, const std::string& request) {
    std::shared_ptr<const CLinuxIpcServer::QueryHandler> handler;
    {
        std::lock_guard<std::mutex> lock(g_mutexQuery);
        handler = g_pHandler;
    }
    if (handler == nullptr) return "";
    return (*handler)(handle, request);
}

}  // namespace fakeipc
