/*
 * Changes and scans the sharded connection table, and groups ids so that a batch lookup can visit
 * each shard once. Locks are taken one shard at a time, so OfLoop() is no single snapshot of the
 * whole table.
 */
#include "transport/ConnectionTable.h"

#include <algorithm>

namespace ipcserver {

void CConnectionTable::Insert(const std::shared_ptr<stConn>& conn) {
    {
        stShard& shard = ShardOf(conn->nId);
        ovx::CWriteLockUtil lock(&shard.lock);
        shard.conns.Insert(conn);
    }
    m_nCount.fetch_add(1, std::memory_order_relaxed);
}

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

// A counting sort that keeps input order within a shard. Ids {65, 2, 0, 1} fall in shards 1, 2,
// none and 1, so starts[1] = 0, starts[2] = 2, starts[3] = 3 and order = {0, 3, 1}.
void CConnectionTable::GroupByShard(const uint64_t* ids, size_t count, std::vector<uint32_t>& order,
                                    size_t* starts) {
    size_t counts[kShards] = {};
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] != 0) ++counts[ids[i] % kShards];
    }
    starts[0] = 0;
    for (size_t s = 0; s < kShards; ++s) starts[s + 1] = starts[s] + counts[s];
    order.resize(starts[kShards]);
    size_t next[kShards];
    std::copy(starts, starts + kShards, next);
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] != 0) order[next[ids[i] % kShards]++] = static_cast<uint32_t>(i);
    }
}

bool CConnectionTable::Erase(uint64_t id) {
    stShard& shard = ShardOf(id);
    ovx::CWriteLockUtil lock(&shard.lock);
    // Returning here keeps a repeated Erase from lowering the count twice.
    if (!shard.conns.Erase(id)) return false;
    m_nCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

}  // namespace ipcserver
