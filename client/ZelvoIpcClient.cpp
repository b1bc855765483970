// CIpcClient: the installed face of a connection. Every call goes to its CClientCore, which
// keeps the state and the locks out of the public header.
#include "client/ZelvoIpcClient.h"

#include "client/ClientCore.h"

namespace zelvo {

// Forwards each public call to the CClientCore created here and hands its Result or value back
// unchanged. The wrapper adds no locking or checks of its own, so thread safety and error handling
// rest with the core. Since the class can be neither copied nor moved, the core pointer stays set
// for the object's whole life, and the calls use it without a null test.
CIpcClient::CIpcClient() : m_pCore(std::make_unique<CClientCore>()) {}

// Defaulted here rather than in the header because unique_ptr can delete CClientCore only where
// its full definition is visible. Deleting the core closes the connection.
CIpcClient::~CIpcClient() = default;

Result CIpcClient::Connect(const std::string& path, const std::string& name, int timeoutMs,
                           std::string* version) {
    return m_pCore->Connect(path, name, timeoutMs, version);
}

Result CIpcClient::Reconnect(int timeoutMs, std::string* version) {
    return m_pCore->Reconnect(timeoutMs, version);
}

void CIpcClient::Close() { m_pCore->Close(); }

bool CIpcClient::IsConnected() const { return m_pCore->IsConnected(); }

std::string CIpcClient::Path() const { return m_pCore->Path(); }

std::string CIpcClient::Name() const { return m_pCore->Name(); }

std::string CIpcClient::Version() const { return m_pCore->Version(); }

Result CIpcClient::Register(const RegRequest& request) { return m_pCore->Register(request); }

Result CIpcClient::RegisterTypes(const std::vector<std::string>& types, bool isReg, bool isBlack) {
    return m_pCore->RegisterTypes(types, isReg, isBlack);
}

Result CIpcClient::RegisterSenders(const std::vector<std::string>& senders, bool isReg,
                                   bool isBlack) {
    return m_pCore->RegisterSenders(senders, isReg, isBlack);
}

Result CIpcClient::SendJson(const std::string& text) { return m_pCore->SendJson(text); }

Result CIpcClient::SendEx(const std::string& type, const std::string& payload,
                          const ExOptions& options) {
    return m_pCore->SendEx(type, payload, options);
}

void CIpcClient::SetSendTimeout(int timeoutMs) { m_pCore->SetSendTimeout(timeoutMs); }

void CIpcClient::SetExpectedServerUid(uid_t uid) { m_pCore->SetExpectedServerUid(uid); }

Result CIpcClient::Receive(std::string& packet, int timeoutMs) {
    return m_pCore->Receive(packet, timeoutMs);
}

Result CIpcClient::Query(const std::string& request, std::string& reply, int timeoutMs) {
    return m_pCore->Query(request, reply, timeoutMs);
}

Result CIpcClient::SetCallback(PacketCallback onPacket, ClosedCallback onClosed) {
    // Both callbacks arrive by value, so moving them on spares a second copy of whatever they
    // captured.
    return m_pCore->SetCallback(std::move(onPacket), std::move(onClosed));
}

}  // namespace zelvo
