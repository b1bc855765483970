// The client list by connection handle: where the record of a client process is, without a
// walk of the list. Connection and disconnection events, registration packets and the
// inbound name lookup ask it.
//
// Not thread-safe by itself: the broker keeps it GUARDED_BY its client-list lock, so the
// const lookup (Peek) needs a shared hold and everything else an exclusive one. The index is
// kept in step by the registry's record operations (CIpcClientRegistry::Add,
// Erase, AllChanged). A change of the list's length made without them
// is noticed: Find then rebuilds the index and Peek searches the list.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "host/FlatSet.h"
#include "ipc/IpcRecords.h"

class CIpcHandleIndex {
  public:
    using ClientList = std::list<stIpcClientInfo>;
    using Record = ClientList::iterator;

    // The first record in list order whose client has handle; clients.end() when none.
    // Rebuilds the index first when it is out of step.
    Record Find(ClientList& clients, void* handle);
    // The same record, or null, without changing the index: out of step, it walks the list.
    const stIpcClientInfo* Peek(const ClientList& clients, void* handle) const;
    // Whether some handle may have more than one record; then the records after the first
    // can be found only by walking on from it. Valid after Find.
    bool MayRepeat() const { return m_bRepeats || m_bStale; }

    // record was just appended at the end of clients.
    void Added(const ClientList& clients, Record record);
    // record is about to leave clients; its client object is still alive.
    void Removing(const ClientList& clients, Record record);
    // Anything else changed the list: the next Find rebuilds the index.
    void Invalidate() { m_bStale = true; }

    // When on, every lookup is checked against a walk of the list; a difference is counted
    // and the walk's answer is used. For tests.
    void SetVerify(bool on) { m_bVerify = on; }
    uint64_t VerifyFailures() const { return m_nVerifyFailures.load(); }

  private:
    static void* HandleOf(const stIpcClientInfo& info) {
        return info.pClient == nullptr ? nullptr : info.pClient->m_pHandle;
    }
    bool Current(const ClientList& clients) const {
        return !m_bStale && m_nListSize == clients.size();
    }
    void Build(ClientList& clients);
    // The index's answer checked against the list's when verifying.
    const stIpcClientInfo* Checked(const ClientList& clients, void* handle,
                                   const stIpcClientInfo* found) const;

    // Handle -> first record of that handle; only records of clients with a handle.
    ovx::CFlatPtrMap<Record> m_mapRecords;
    size_t m_nListSize = 0;  // length of the list the index is in step with
    bool m_bStale = true;
    bool m_bRepeats = false;  // some handle had more than one record
    std::atomic<bool> m_bVerify{false};
    mutable std::atomic<uint64_t> m_nVerifyFailures{0};
};
