#include "ipc/IpcHandleIndex.h"

namespace {

const stIpcClientInfo* Walk(const std::list<stIpcClientInfo>& clients, void* handle) {
    for (const stIpcClientInfo& info : clients) {
        if (info.pClient != nullptr && info.pClient->m_pHandle == handle) return &info;
    }
    return nullptr;
}

}  // namespace

const CIpcHandleIndex::stSlot* CIpcHandleIndex::Slot(void* handle) const {
    if (handle == nullptr) return nullptr;
    return m_setRecords.Find(HashOf(handle), stHandleIs{handle});
}

bool CIpcHandleIndex::Insert(void* handle, Record record) {
    return m_setRecords.Insert(HashOf(handle), stSlot{handle, record}, stHandleIs{handle}).second;
}

void CIpcHandleIndex::Build(ClientList& clients) {
    m_setRecords.Clear();
    m_setRecords.Reserve(clients.size());
    m_bRepeats = false;
    for (Record it = clients.begin(); it != clients.end(); ++it) {
        void* handle = HandleOf(*it);
        if (handle == nullptr) continue;
        // The first record of a handle stays: a lookup finds what a walk would.
        if (!Insert(handle, it)) m_bRepeats = true;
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
    const stSlot* slot = Slot(handle);
    Record record = slot == nullptr ? clients.end() : slot->record;
    const stIpcClientInfo* found = record == clients.end() ? nullptr : &*record;
    if (Checked(clients, handle, found) != found) {
        // Only a change the index was not told of gets here (see SetVerify): the list's
        // answer is the right one, and the index is rebuilt from it.
        Build(clients);
        const stSlot* again = Slot(handle);
        record = again == nullptr ? clients.end() : again->record;
    }
    return record;
}

const stIpcClientInfo* CIpcHandleIndex::Peek(const ClientList& clients, void* handle) const {
    if (!Current(clients)) return Walk(clients, handle);
    const stSlot* slot = Slot(handle);
    return Checked(clients, handle, slot == nullptr ? nullptr : &*slot->record);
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
    if (!Insert(handle, record)) m_bRepeats = true;
}

void CIpcHandleIndex::Removing(const ClientList& clients, Record record) {
    if (!Current(clients)) {
        m_bStale = true;
        return;
    }
    m_nListSize = clients.size() - 1;
    void* handle = HandleOf(*record);
    if (handle == nullptr) return;
    const stSlot* slot = Slot(handle);
    if (slot == nullptr || slot->record != record) return;
    m_setRecords.Erase(HashOf(handle), stHandleIs{handle});
    // A later record of the same handle becomes the first; only a rebuild finds it.
    if (m_bRepeats) m_bStale = true;
}
