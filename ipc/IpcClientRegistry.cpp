// Every change of the client list goes through these operations, so both indexes change
// with the list under the same exclusive hold of the client-list lock.

#include "ipc/IpcClientRegistry.h"

#include <iterator>

#include "ipc/IpcHelpers.h"

namespace {

// Deletes the client objects that the broker created for client processes; in-process
// client objects belong to the host.
void DeleteClients(std::list<stIpcClientInfo>& clients) {
    for (stIpcClientInfo& info : clients) {
        // The null test must come first, because m_bRealClient is read through the pointer. An
        // in-process client's object is left alive and only its pointer is dropped.
        if (info.pClient != nullptr && info.pClient->m_bRealClient) delete info.pClient;
        info.pClient = nullptr;
    }
    clients.clear();
}

}  // namespace

// Takes no lock, so the thread-safety analysis is switched off here. The indexes need no notice,
// since they are destroyed together with the list.
CIpcClientRegistry::~CIpcClientRegistry() NO_THREAD_SAFETY_ANALYSIS {
    DeleteClients(m_listClients);
}

CIpcClientRegistry::ClientRecord CIpcClientRegistry::Add(ClientList& record) {
    // splice relinks the node without copying the record and leaves the caller's list empty. The
    // caller must pass exactly one record: std::prev finds only the last one, so with two the
    // first would enter the list without either index being told of it.
    m_listClients.splice(m_listClients.end(), record);
    const ClientRecord added = std::prev(m_listClients.end());
    m_handleIndex.Added(m_listClients, added);
    m_routeDigest.Added(m_listClients, *added);
    return added;
}

CIpcClientRegistry::ClientRecord CIpcClientRegistry::Erase(ClientRecord record) {
    // Told before the erase: both still find the record, and the handle index reads its
    // client's handle.
    m_handleIndex.Removing(m_listClients, record);
    m_routeDigest.Removing(m_listClients, *record);
    return m_listClients.erase(record);
}

// Only the routing digest is told, so this does not cover a changed client handle; that needs
// AllChanged.
void CIpcClientRegistry::Changed(const stIpcClientInfo& info) {
    m_routeDigest.Changed(m_listClients, info);
}

void CIpcClientRegistry::AllChanged() {
    m_handleIndex.Invalidate();
    m_routeDigest.Invalidate();
}

void CIpcClientRegistry::Clear() {
    DeleteClients(m_listClients);
    // The records went without a Removing call for each, so both indexes are invalidated as a
    // whole, under the same exclusive hold.
    AllChanged();
}

CIpcClientRegistry::ClientRecord CIpcClientRegistry::Find(void* handle) {
    return m_handleIndex.Find(m_listClients, handle);
}

const stIpcClientInfo* CIpcClientRegistry::Peek(void* handle) const {
    return m_handleIndex.Peek(m_listClients, handle);
}

void CIpcClientRegistry::Select(const stIpcClientMsg& msg, std::vector<stRouteEntry>& out) const {
    m_routeDigest.Select(m_listClients, msg, out);
}

bool CIpcClientRegistry::AddClient(CIpcClientPriIntf* client) {
    if (client == nullptr) return false;
    for (const stIpcClientInfo& info : m_listClients) {
        // A client that already has a record counts as success: its subscriptions stay as they are
        // and no second record is added.
        if (info.pClient == client) return true;
    }
    ClientList record(1);
    record.front().pClient = client;
    Add(record);
    return true;
}

void CIpcClientRegistry::RemoveClient(CIpcClientPriIntf* client) {
    if (client == nullptr) return;
    for (auto it = m_listClients.begin(); it != m_listClients.end(); ++it) {
        if (it->pClient == client) {
            Erase(it);
            // Erase invalidates the iterator, so the loop must not go on to advance it.
            return;
        }
    }
}

bool CIpcClientRegistry::Subscribe(CIpcClientPriIntf* client, const std::set<std::string>& types,
                                   const std::set<std::string>& senders, bool isReg, bool isBlack) {
    if (client == nullptr) return false;
    for (stIpcClientInfo& info : m_listClients) {
        if (info.pClient != client) continue;
        ApplySubscription(info, types, senders, isReg, isBlack);
        // Follows the set change under the same exclusive hold, so no reader can select by a
        // digest that lags behind the sets.
        Changed(info);
        return true;
    }
    return false;
}

void CIpcClientRegistry::ApplySubscription(stIpcClientInfo& info,
                                           const std::set<std::string>& types,
                                           const std::set<std::string>& senders, bool isReg,
                                           bool isBlack) {
    // isBlack picks both sets together, so one call never mixes a white set with a black one.
    CIpcStringSet& typeSet = isBlack ? info.setBlackTypes : info.setWhiteTypes;
    CIpcStringSet& senderSet = isBlack ? info.setBlackSenders : info.setWhiteSenders;
    if (isReg) {
        SetUnion(typeSet, types);
        SetUnion(senderSet, senders);
    } else {
        SetDiff(typeSet, types);
        SetDiff(senderSet, senders);
    }
}

namespace {

void AddSize(const CIpcStringSet& set, CIpcClientRegistry::stSubscriptionSize& size) {
    size.nEntries += set.size();
    for (const std::string& member : set) size.nBytes += member.size();
}

void AddNew(const CIpcStringSet& set, const std::set<std::string>& added,
            CIpcClientRegistry::stSubscriptionSize& size) {
    for (const std::string& member : added) {
        // Names already held add nothing, as a set keeps one of each. With "a" and "bc" held (2
        // entries, 3 bytes), adding "bc" and "def" counts only "def", which gives 3 entries and 6
        // bytes.
        if (set.Contains(member)) continue;
        ++size.nEntries;
        size.nBytes += member.size();
    }
}

}  // namespace

CIpcClientRegistry::stSubscriptionSize CIpcClientRegistry::SizeAfterRegistering(
    const stIpcClientInfo& info, const std::set<std::string>& types,
    const std::set<std::string>& senders, bool isBlack) {
    stSubscriptionSize size;
    // All four sets count towards the size, although the registration adds to just one pair. A
    // name held in both a white and a black set is counted twice.
    for (const CIpcStringSet* set : {&info.setWhiteTypes, &info.setWhiteSenders,
                                     &info.setBlackTypes, &info.setBlackSenders}) {
        AddSize(*set, size);
    }
    AddNew(isBlack ? info.setBlackTypes : info.setWhiteTypes, types, size);
    AddNew(isBlack ? info.setBlackSenders : info.setWhiteSenders, senders, size);
    return size;
}

void CIpcClientRegistry::SetVerify(bool on) {
    ovx::CWriteLockUtil lock(&m_rwClientLock);
    m_handleIndex.SetVerify(on);
    m_routeDigest.SetVerify(on);
}

uint64_t CIpcClientRegistry::VerifyFailures() {
    ovx::CReadLockUtil lock(&m_rwClientLock);
    return m_handleIndex.VerifyFailures() + m_routeDigest.VerifyFailures();
}
