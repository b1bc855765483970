// The facade forwards to the broker it finds at each call; it keeps nothing itself.

#include "ipc/IpcFacade.h"

#include "ipc/IpcPrivate.h"

namespace {

CIpcPrivate* Broker() { return CSingleton<CIpcPrivate>::GetInstance(); }

}  // namespace

// The base part registers this facade first; if creating the broker throws, the base part
// is destroyed with the exception and no reference was counted.
CIpc::CIpc() { CSingleton<CIpcPrivate>::NewInstance(); }

// The host has stopped the server before the last facade goes, so deleting the broker here
// never races its worker.
CIpc::~CIpc() {
    if (Broker() != nullptr) CSingleton<CIpcPrivate>::RemoveInstance();
}

bool CIpc::StartIPCServer() {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->StartIPCServer() : false;
}

bool CIpc::StopIPCServer() {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->StopIPCServer() : false;
}

bool CIpc::DrainIPCServer(int timeoutMs) {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->DrainIPCServer(timeoutMs) : false;
}

bool CIpc::IsClientEmpty() {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->IsClientEmpty() : true;
}

void CIpc::SendIpcMsg(const std::string& sender, const std::string& rawData) {
    if (CIpcPrivate* broker = Broker()) broker->SendIpcMsg(sender, rawData);
}

void CIpc::SendIpcMsg(const std::string& sender, const std::string& type, const std::string& data) {
    if (CIpcPrivate* broker = Broker()) broker->SendIpcMsg(sender, type, data);
}

// Static, so host code that holds no facade may publish; before any facade was constructed
// in the process there is nothing to publish to.
void CIpc::BroadcastIpcMsg(const std::string& type, const std::string& data) {
    if (CSingleton<CIpc>::GetInstance() == nullptr) return;
    if (CIpcPrivate* broker = Broker()) broker->SendIpcMsg("", type, data);
}

bool CIpc::WriteToClient(const std::string& sender, const std::string& target,
                         const std::string& type, const std::string& data) {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->WriteToClient(sender, target, type, data) : false;
}

bool CIpc::WriteToClient(const std::string& sender, const std::string& target,
                         const std::string& rawData) {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->WriteToClient(sender, target, rawData) : false;
}

bool CIpc::RegVirtualClient(CIpcClientPriIntf* client) {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->RegVirtualClient(client) : false;
}

void CIpc::UnRegVirtualClient(CIpcClientPriIntf* client) {
    if (CIpcPrivate* broker = Broker()) broker->UnRegVirtualClient(client);
}

bool CIpc::RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                        const std::set<std::string>& senders, bool isReg, bool isBlack) {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->RegClientMsg(client, types, senders, isReg, isBlack) : false;
}

std::string CIpc::GetClientsSnapshotJson() {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->ClientsSnapshotJson() : "{\"clients\":[]}";
}

std::string CIpc::GetStatisticsJson() {
    CIpcPrivate* broker = Broker();
    return broker != nullptr ? broker->StatisticsJson() : "{\"report\":{}}";
}
