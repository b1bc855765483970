#include "transport/FillRecords.h"

#include <atomic>

namespace ipcserver {
namespace {

struct alignas(64) stFillRecord {  // a cache line each: every write stores to its own
    std::atomic<const void*> pConn{nullptr};
    std::atomic<bool> bTaken{false};
};

stFillRecord g_records[kFillRecords];
// Records that were ever taken are [0, g_nUsed); AnyThreadFills reads no further.
std::atomic<int> g_nUsed{0};

struct stOwner {
    stFillRecord* pRecord = nullptr;
    bool bTried = false;  // a thread that found no free record keeps counting
    ~stOwner() {
        if (pRecord == nullptr) return;
        pRecord->pConn.store(nullptr, std::memory_order_release);
        pRecord->bTaken.store(false, std::memory_order_release);
    }
};
thread_local stOwner t_owner;

stFillRecord* Claim() {
    for (int i = 0; i < kFillRecords; ++i) {
        if (g_records[i].bTaken.load(std::memory_order_relaxed) ||
            g_records[i].bTaken.exchange(true, std::memory_order_acquire)) {
            continue;
        }
        int used = g_nUsed.load(std::memory_order_relaxed);
        while (used < i + 1 &&
               !g_nUsed.compare_exchange_weak(used, i + 1, std::memory_order_relaxed)) {
        }
        return &g_records[i];
    }
    return nullptr;
}

}  // namespace

bool BeginFill(const void* conn) {
    stOwner& owner = t_owner;
    if (owner.pRecord == nullptr) {
        if (owner.bTried) return false;
        owner.bTried = true;
        owner.pRecord = Claim();
        if (owner.pRecord == nullptr) return false;
    }
    // The caller's release of the connection's mutex publishes it. Release as well: a
    // reader that finds this store, not the clearing store before it, also sees the bytes
    // of the thread's previous fill.
    owner.pRecord->pConn.store(conn, std::memory_order_release);
    return true;
}

void EndFill() { t_owner.pRecord->pConn.store(nullptr, std::memory_order_release); }

bool AnyThreadFills(const void* conn) {
    const int used = g_nUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        if (g_records[i].pConn.load(std::memory_order_acquire) == conn) return true;
    }
    return false;
}

}  // namespace ipcserver
