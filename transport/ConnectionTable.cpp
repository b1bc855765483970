/*
 * Changes one shard under its write lock, adjusts the shared atomic total, and gathers a loop's
 * connections across the shards.
 */
#include "transport/ConnectionTable.h"

namespace ipcserver {

void CConnectionTable::Insert(const std::shared_ptr<stConn>& conn) {
    {
        stShard& shard = ShardOf(conn->nId);
        ovx::CWriteLockUtil lock(&shard.lock);
        shard.conns.Insert(conn);
    }
    m_nCount.fetch_add(1, std::memory_order_relaxed);
}

// Read-locks one shard at a time, so the result is no single-moment snapshot; the copied pointers
// keep connections alive afterwards.
std::vector<std::shared_ptr<stConn>> CConnectionTable::OfLoop(const stIoLoop* loop) {
    std::vector<std::shared_ptr<stConn>> conns;
    for (stShard& shard : m_shards) {
        ovx::CReadLockUtil lock(&shard.lock);
        shard.conns.ForEach([&](const std::shared_ptr<stConn>& conn) {
            if (conn->pLoop == loop) conns.push_back(conn);
        });
    }
    return conns;
}

bool CConnectionTable::Erase(uint64_t id) {
    stShard& shard = ShardOf(id);
    ovx::CWriteLockUtil lock(&shard.lock);
    // Repeating an Erase stops here, so the total drops once per removed entry.
    if (!shard.conns.Erase(id)) return false;
    m_nCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

}  // namespace ipcserver
