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
        stSlot* slot = Slot(handle);
        if (slot == nullptr) {
            m_set.Insert(HashOf(handle), stSlot{handle, {}}, stHandleIs{handle});
        } else {
            slot->drops = stIpcClientDrops();
        }
    }
    void Erase(void* handle) { m_set.Erase(HashOf(handle), stHandleIs{handle}); }
    void Clear() { m_set.Clear(); }
    size_t Size() const { return m_set.Size(); }
    // The counts of handle, or null when it has none; valid until the next Start or Erase.
    stIpcClientDrops* Find(void* handle) {
        stSlot* slot = Slot(handle);
        return slot == nullptr ? nullptr : &slot->drops;
    }

  private:
    struct stSlot {
        void* pHandle = nullptr;  // null: a free slot
        stIpcClientDrops drops;
    };
    struct stByHandle {
        static bool IsEmpty(const stSlot& slot) { return slot.pHandle == nullptr; }
        static size_t Hash(const stSlot& slot) { return HashOf(slot.pHandle); }
    };
    struct stHandleIs {
        void* pHandle;
        bool operator()(const stSlot& slot) const { return slot.pHandle == pHandle; }
    };
    static size_t HashOf(void* handle) { return reinterpret_cast<uintptr_t>(handle); }
    stSlot* Slot(void* handle) {
        return handle == nullptr ? nullptr : m_set.Find(HashOf(handle), stHandleIs{handle});
    }

    ovx::CFlatSet<stSlot, stByHandle> m_set;
};

// The query handler the broker gives its transport server: CIpcPrivate::AnswerQuery of the
// process's broker, or {"error":"not supported"} when there is none. The handle is the
// asker's; the answer is the same for every permitted asker.
std::string AnswerIpcQuery(void* handle, const std::string& request);
