// The client registry: one subscription record per client (client processes and in-process
// clients), in order of registration, and its two derived indexes: the routing digest that
// the dispatcher reads and the handle index of the lookups by connection.
//
// m_rwClientLock guards the list, the records' sets, and the names, receive masks and rate
// limits of the client objects (members of another class, so the compiler cannot check
// those). Callers take it through Lock(): shared to read (the dispatch pass, the direct
// write, the inbound name lookup), exclusively to change anything. The operations here take
// no lock themselves, except SetVerify and VerifyFailures.
//
// The record operations are the one place that keeps both indexes in step with the list;
// code that changes a record's sets or a client's name, receive mask or rate limit through
// a ClientRecord calls Changed(record) afterwards, and code that edits the list by other
// means (tests do) calls AllChanged(). A change of the list's length alone is noticed
// without it.
//
// The registry owns the client objects of client processes (m_bRealClient set): it deletes
// them when their records are cleared or when it is destroyed. In-process client objects
// belong to the host.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "ipc/IpcHandleIndex.h"
#include "ipc/IpcRecords.h"
#include "ipc/IpcRouteDigest.h"
#include "ipc/IpcSendQueue.h"

class CIpcClientRegistry {
  public:
    using ClientList = std::list<stIpcClientInfo>;
    using ClientRecord = ClientList::iterator;

    CIpcClientRegistry() = default;
    // Deletes the client objects of client processes; no thread may use the registry.
    ~CIpcClientRegistry();
    CIpcClientRegistry(const CIpcClientRegistry&) = delete;
    CIpcClientRegistry& operator=(const CIpcClientRegistry&) = delete;

    ovx::CReadWriteLockUtil& Lock() RETURN_CAPABILITY(m_rwClientLock) { return m_rwClientLock; }

    // Every record, in list order; valid while the lock is held.
    const ClientList& Clients() const REQUIRES_SHARED(m_rwClientLock) { return m_listClients; }
    ClientRecord End() REQUIRES(m_rwClientLock) { return m_listClients.end(); }

    // Moves the one record of record to the end of the list; returns where it is.
    ClientRecord Add(ClientList& record) REQUIRES(m_rwClientLock);
    // Removes it from the list (its client object is not deleted, and must still be
    // alive); returns the record after it.
    ClientRecord Erase(ClientRecord record) REQUIRES(m_rwClientLock);
    // The sets of info, or its client's name, receive mask or rate limit, changed.
    void Changed(const stIpcClientInfo& info) REQUIRES(m_rwClientLock);
    // Anything changed: both indexes are rebuilt when next used.
    void AllChanged() REQUIRES(m_rwClientLock);
    // Deletes the client objects of client processes and empties the list.
    void Clear() REQUIRES(m_rwClientLock);

    // The first record in list order whose client has handle; End() when none.
    ClientRecord Find(void* handle) REQUIRES(m_rwClientLock);
    // Whether a handle may have further records after the one Find gave; then they are
    // found only by walking on from it. Valid after Find.
    bool MayRepeat() const REQUIRES(m_rwClientLock) { return m_handleIndex.MayRepeat(); }
    // The record of handle under a shared hold; null when none.
    const stIpcClientInfo* Peek(void* handle) const REQUIRES_SHARED(m_rwClientLock);
    // Appends to out, in list order, the entry of every client that the plain delivery
    // rule offers msg (CIpcRouteDigest::Select).
    void Select(const stIpcClientMsg& msg, std::vector<stRouteEntry>& out) const
        REQUIRES_SHARED(m_rwClientLock);

    // --- record operations by client object ---------------------------------------------
    // Adds a record for client unless it has one; false for null.
    bool AddClient(CIpcClientPriIntf* client) REQUIRES(m_rwClientLock);
    // Removes the record of client, if any (its object is not deleted).
    void RemoveClient(CIpcClientPriIntf* client) REQUIRES(m_rwClientLock);
    // Adds to (isReg) or removes from the white or black (isBlack) pair of sets of client's
    // record; false when the client is null or has no record.
    bool Subscribe(CIpcClientPriIntf* client, const std::set<std::string>& types,
                   const std::set<std::string>& senders, bool isReg, bool isBlack)
        REQUIRES(m_rwClientLock);
    // The same change on one record that the caller found; it then calls Changed.
    static void ApplySubscription(stIpcClientInfo& info, const std::set<std::string>& types,
                                  const std::set<std::string>& senders, bool isReg, bool isBlack);
    // What a record's four sets hold: entries, and the bytes of their names.
    struct stSubscriptionSize {
        uint64_t nEntries = 0;
        uint64_t nBytes = 0;
    };
    // What info's sets would hold once types and senders were registered on its white or
    // black (isBlack) pair; time linear in what info holds and what is added.
    static stSubscriptionSize SizeAfterRegistering(const stIpcClientInfo& info,
                                                   const std::set<std::string>& types,
                                                   const std::set<std::string>& senders,
                                                   bool isBlack);

    // For tests: every use of either index is checked against the list (see
    // CIpcRouteDigest::SetVerify); VerifyFailures counts the differences found.
    void SetVerify(bool on) EXCLUDES(m_rwClientLock);
    uint64_t VerifyFailures() EXCLUDES(m_rwClientLock);

  private:
    friend class CIpcPrivateTestAccess;

    // An in-process client's handler runs under a shared hold and may publish, which takes
    // the send queue's mutex; nothing takes them the other way round.
    ovx::CReadWriteLockUtil m_rwClientLock ACQUIRED_BEFORE(CIpcSendQueue::m_mutexMsgList);
    ClientList m_listClients GUARDED_BY(m_rwClientLock);
    CIpcHandleIndex m_handleIndex GUARDED_BY(m_rwClientLock);
    // Changes its own state under its own leaf mutex; its const Select needs the list held
    // shared.
    CIpcRouteDigest m_routeDigest GUARDED_BY(m_rwClientLock);
};
