// The client records and their two indexes (the routing digest and the handle index): every
// change of m_listClients that the broker makes goes through these operations, so both
// indexes change with the list under the same exclusive hold of the client-list lock.

#include <iterator>
#include <list>

#include "host/OvxLock.h"
#include "ipc/IpcPrivate.h"

CIpcPrivate::ClientRecord CIpcPrivate::AddClientRecord(std::list<stIpcClientInfo>& record) {
    m_listClients.splice(m_listClients.end(), record);
    const ClientRecord added = std::prev(m_listClients.end());
    m_handleIndex.Added(m_listClients, added);
    m_routeDigest.Added(m_listClients, *added);
    return added;
}

CIpcPrivate::ClientRecord CIpcPrivate::EraseClientRecord(ClientRecord record) {
    // Told before the erase: both still find the record, and the handle index reads its
    // client's handle.
    m_handleIndex.Removing(m_listClients, record);
    m_routeDigest.Removing(m_listClients, *record);
    return m_listClients.erase(record);
}

void CIpcPrivate::ClientRecordChanged(const stIpcClientInfo& info) {
    m_routeDigest.Changed(m_listClients, info);
}

void CIpcPrivate::ClientRecordsChanged() {
    m_handleIndex.Invalidate();
    m_routeDigest.Invalidate();
}

CIpcPrivate::ClientRecord CIpcPrivate::FindClientRecord(void* handle) {
    return m_handleIndex.Find(m_listClients, handle);
}

const stIpcClientInfo* CIpcPrivate::PeekClientRecord(void* handle) {
    return m_handleIndex.Peek(m_listClients, handle);
}

void CIpcPrivate::VerifyClientIndexes(bool on) {
    ovx::CWriteLockUtil lock(&m_rwClientLock);
    m_handleIndex.SetVerify(on);
    m_routeDigest.SetVerify(on);
}

uint64_t CIpcPrivate::ClientIndexFailures() {
    ovx::CReadLockUtil lock(&m_rwClientLock);
    return m_handleIndex.VerifyFailures() + m_routeDigest.VerifyFailures();
}
