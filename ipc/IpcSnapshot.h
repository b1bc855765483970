// A look inside the hub: the documents with which it answers a QUERY (docs/protocol.md,
// "Queries") and which the host gets through CIpc::GetClientsSnapshotJson and
// CIpc::GetStatisticsJson. The builders are members of CIpcPrivate (IpcSnapshot.cpp); this
// header holds what they share with the rest of the broker.
#pragma once

#include <cstdint>
#include <string>

#include "host/FlatSet.h"

// What was dropped for one client process since its connection: deliveries its rate limit
// refused, and writes to it that the transport refused (a full output buffer, a closed
// connection). Guarded by CIpcPrivate::m_mutexDrops.
struct stIpcClientDrops {
    uint64_t nRateLimited = 0;
    uint64_t nWriteFailed = 0;
};

// The drop counts of the connected client processes by handle, in one array (every client
// process has an entry). Not thread-safe: CIpcPrivate::m_mutexDrops guards it.
class CIpcClientDropTable {
  public:
    // handle (not null) starts from zero counts, whether it had counts or not.
    void Start(void* handle) {
        if (stIpcClientDrops* drops = m_map.Find(handle)) {
            *drops = stIpcClientDrops();
        } else {
            m_map.Insert(handle, stIpcClientDrops());
        }
    }
    void Erase(void* handle) { m_map.Erase(handle); }
    void Clear() { m_map.Clear(); }
    size_t Size() const { return m_map.Size(); }
    // The counts of handle, or null when it has none; valid until the next Start or Erase.
    stIpcClientDrops* Find(void* handle) { return m_map.Find(handle); }

  private:
    ovx::CFlatPtrMap<stIpcClientDrops> m_map;
};

// The query handler the broker gives its transport server: CIpcPrivate::AnswerQuery of the
// process's broker, or {"error":"not supported"} when there is none. The handle is the
// asker's; the answer is the same for every permitted asker.
std::string AnswerIpcQuery(void* handle, const std::string& request);
