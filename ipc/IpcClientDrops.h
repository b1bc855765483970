// The drop counts the broker keeps per connected client process, shown in the client list
// of the inspection documents (IpcSnapshot.h).
#pragma once

#include <cstdint>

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
