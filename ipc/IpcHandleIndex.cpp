#include "ipc/IpcHandleIndex.h"

namespace {

const stIpcClientInfo* Walk(const std::list<stIpcClientInfo>& clients, void* handle) {
    for (const stIpcClientInfo& info : clients) {
        if (info.pClient != nullptr && info.pClient->m_pHandle == handle) return &info;
    }
    return nullptr;
}

}  // namespace

void CIpcHandleIndex::Build(ClientList& clients) {
    m_mapRecords.Clear();
    m_mapRecords.Reserve(clients.size());
    m_bRepeats = false;
    for (Record it = clients.begin(); it != clients.end(); ++it) {
        void* handle = HandleOf(*it);
        if (handle == nullptr) continue;
        // The first record of a handle stays: a lookup finds what a walk would.
        if (!m_mapRecords.Insert(handle, it)) m_bRepeats = true;
    }
    m_nListSize = clients.size();
    m_bStale = false;
}

const stIpcClientInfo* CIpcHandleIndex::Checked(const ClientList& clients, void* handle,
                                                const stIpcClientInfo* found) const {
    if (!m_bVerify) return found;
    const stIpcClientInfo* walked = Walk(clients, handle);
    if (walked != found) ++m_nVerifyFailures;
    return walked;
}

CIpcHandleIndex::Record CIpcHandleIndex::Find(ClientList& clients, void* handle) {
    if (!Current(clients)) Build(clients);
    const Record* slot = m_mapRecords.Find(handle);
    Record record = slot == nullptr ? clients.end() : *slot;
    const stIpcClientInfo* found = record == clients.end() ? nullptr : &*record;
    if (Checked(clients, handle, found) != found) {
        // Only a change the index was not told of gets here (see SetVerify): the list's
        // answer is the right one, and the index is rebuilt from it.
        Build(clients);
        const Record* again = m_mapRecords.Find(handle);
        record = again == nullptr ? clients.end() : *again;
    }
    return record;
}

const stIpcClientInfo* CIpcHandleIndex::Peek(const ClientList& clients, void* handle) const {
    if (!Current(clients)) return Walk(clients, handle);
    const Record* slot = m_mapRecords.Find(handle);
    return Checked(clients, handle, slot == nullptr ? nullptr : &**slot);
}

void CIpcHandleIndex::Added(const ClientList& clients, Record record) {
    // In step before the append means one record short now.
    if (m_bStale || m_nListSize + 1 != clients.size()) {
        m_bStale = true;
        return;
    }
    m_nListSize = clients.size();
    void* handle = HandleOf(*record);
    if (handle == nullptr) return;
    if (!m_mapRecords.Insert(handle, record)) m_bRepeats = true;
}

void CIpcHandleIndex::Removing(const ClientList& clients, Record record) {
    if (!Current(clients)) {
        m_bStale = true;
        return;
    }
    m_nListSize = clients.size() - 1;
    void* handle = HandleOf(*record);
    if (handle == nullptr) return;
    const Record* slot = m_mapRecords.Find(handle);
    if (slot == nullptr || *slot != record) return;
    m_mapRecords.Erase(handle);
    // A later record of the same handle becomes the first; only a rebuild finds it.
    if (m_bRepeats) m_bStale = true;
}
