// One accepted connection (stConn) and the table that finds a connection by its handle for
// writers on any thread (CConnectionTable).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/FlatSet.h"
#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "transport/FillRecords.h"
#include "transport/IoLoop.h"
#include "transport/IpcFrameCodec.h"
#include "transport/OutputChain.h"
#include "transport/SpinLock.h"

namespace ipcserver {

enum class enDeadline : uint8_t { eNone, eHello, eFrame };

// Who sends a connection's queued output next.
enum class enOut : uint8_t {
    eHold,     // nobody: the connect callback has not returned yet
    eIdle,     // nothing is queued; a sporadic write may send at once
    eDirty,    // on its loop's dirty list: its I/O thread sends
    eBlocked,  // the socket is full: its I/O thread sends on EPOLLOUT
};

// Shared by its I/O thread's own table, the handle table and writers' caches; a writer that
// found it keeps it valid while its I/O thread closes it. "The I/O thread" below is the
// thread of pLoop, the one loop that serves the connection for its whole life.
struct stConn {
    stConn(uint64_t id, int fd, pid_t pid, uid_t uid, gid_t gid, stIoLoop* loop)
        : nId(id), nPid(pid), nUid(uid), nGid(gid), nFd(fd), pLoop(loop) {}
    stConn(const stConn&) = delete;
    stConn& operator=(const stConn&) = delete;

    const uint64_t nId;  // the handle's value; counts from 1
    const pid_t nPid;
    const uid_t nUid;
    const gid_t nGid;
    // -1 once closed; changed by the I/O thread only. Guarded by mutex (below); here, it
    // fills the hole after nGid.
    int nFd GUARDED_BY(mutex);
    stIoLoop* const pLoop;  // lives as long as the server object
    // Wall clock at construction (the accept), in ms since the epoch.
    const int64_t nAcceptedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();

    // I/O thread only. (Members are ordered so that the object has no padding holes: every
    // connection, idle or not, holds one.)
    ipcframe::CIpcFrameDecoder decoder;
    bool bConnectNotified = false;
    bool bAcceptLogged = false;
    // The WELCOME is queued and goes out once the frames of the current read are delivered.
    bool bWelcomePending = false;
    bool bWantOut = false;  // EPOLLOUT is registered
    enDeadline eDeadline = enDeadline::eNone;
    bool bStalled = false;    // not read until the inbound budget frees (no EPOLLIN)
    bool bOffEpoll = false;   // stalled and out of the epoll set (its peer hung up)
    bool bViolation = false;  // closed for breaking the protocol or a deadline
    int64_t nDeadline = 0;
    uint64_t nDeadlineFrame = 0;  // decoder.FrameCount() when the frame deadline was set
    std::string strShownName;     // the HELLO's name as log lines show it (ShownName)
    size_t nInboundHeld = 0;      // bytes of its unfinished frame counted in the inbound budget

    // Writers append whole frames under it, so packets never interleave.
    CSpinMutex mutex ACQUIRED_BEFORE(stIoLoop::mutexDoomed);
    enOut eOut GUARDED_BY(mutex) = enOut::eHold;
    bool bClosed GUARDED_BY(mutex) = false;  // the socket is closed, or the peer is gone
    // Frames whose room a writer took in the chain under mutex and is filling without it,
    // of writers that have no fill record (transport/FillRecords.h; one per writing thread
    // at most). Raised under mutex only, lowered (release) when the bytes are in; whoever
    // holds mutex and sees 0 (acquire) and no record naming the connection may read, send
    // or free all that is queued. Here it fills the hole before chain.
    std::atomic<uint16_t> nFilling{0};
    COutputChain chain GUARDED_BY(mutex);
    // Bytes that writes to several connections (WriteSharedAll) have reserved here and not
    // yet appended; they count for the bound as if queued.
    size_t nReserved GUARDED_BY(mutex) = 0;

    // Marks a fill of room just taken as under way: in the thread's fill record, or else
    // counted here; answers which, for EndFill.
    bool BeginFill() REQUIRES(mutex) {
        if (ipcserver::BeginFill(this)) return true;
        nFilling.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Ends a fill that BeginFill marked (marked: its answer); takes no lock.
    void EndFill(bool marked) {
        if (marked) {
            ipcserver::EndFill();
        } else {
            nFilling.fetch_sub(1, std::memory_order_release);
        }
    }
    // Whether no frame is being filled: what is queued may be read, sent or freed.
    bool Filled() const REQUIRES(mutex) {
        return nFilling.load(std::memory_order_acquire) == 0 && !AnyThreadFills(this);
    }
    // Waits until no frame is being filled (a fill is a copy, never a wait for mutex, so
    // this ends as soon as the writers that are copying get the processor).
    void WaitFilled() const REQUIRES(mutex) {
        for (int i = 0; !Filled(); ++i) {
            if (i < 1000) {
                CpuRelax();
            } else {
                sched_yield();
            }
        }
    }

    // nFd for the I/O thread, which reads it without the mutex.
    int IoFd() const NO_THREAD_SAFETY_ANALYSIS {  // the I/O thread is nFd's only writer
        return nFd;
    }

    void* Handle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(nId)); }
};
// make_shared puts the object and its counts in one block; 272 bytes with the allocator's
// header is the size class it is held to (the output chain's copy of its tail's state took
// the last 16).
static_assert(sizeof(stConn) <= 240, "a connection's block stays within 272 bytes");

// Connections by id, in one array of slots that hold the id beside the shared pointer (no
// node per connection), so a probe compares ids without touching the connections it passes.
// Not thread-safe: its owner guards it. Lookups answer a pointer into the set, valid until
// its next Insert or Erase; callers copy the shared pointer they keep.
class CConnSet {
  public:
    const std::shared_ptr<stConn>* Find(uint64_t id) const {
        const stSlot* slot = m_set.Find(id, stIdIs{id});
        return slot == nullptr ? nullptr : &slot->pConn;
    }
    bool Contains(uint64_t id) const { return Find(id) != nullptr; }
    // Keeps an earlier connection of the same id; false then.
    bool Insert(const std::shared_ptr<stConn>& conn) {
        return m_set.Insert(conn->nId, stSlot{conn->nId, conn}, stIdIs{conn->nId}).second;
    }
    // false when id was not there.
    bool Erase(uint64_t id) { return m_set.Erase(id, stIdIs{id}); }
    bool Empty() const { return m_set.Empty(); }
    // Calls f(const std::shared_ptr<stConn>&) for every connection; f must not change the set.
    template <class F>
    void ForEach(F f) const {
        m_set.ForEach([&f](const stSlot& slot) { f(slot.pConn); });
    }

  private:
    struct stSlot {
        uint64_t nId = 0;  // 0: free (ids count from 1)
        std::shared_ptr<stConn> pConn;
    };
    struct stById {
        static bool IsEmpty(const stSlot& slot) { return slot.nId == 0; }
        static size_t Hash(const stSlot& slot) { return slot.nId; }
    };
    struct stIdIs {
        uint64_t nId;
        bool operator()(const stSlot& slot) const { return slot.nId == nId; }
    };
    ovx::CFlatSet<stSlot, stById> m_set;
};

// The connections by handle, split into shards, each under its own read/write lock, so
// writers on many threads do not meet on one lock. The I/O loops find their connections
// here too (for epoll events, deadlines and doomed ids): a connection is in the table from
// its adoption by its loop until that loop closes it. Thread-safe; each method takes and
// releases its shard's lock itself and holds no other lock.
class CConnectionTable {
  public:
    // The connection of id, or null when there is none (never was, or closed).
    std::shared_ptr<stConn> Find(uint64_t id) {
        stShard& shard = ShardOf(id);
        ovx::CReadLockUtil lock(&shard.lock);
        const std::shared_ptr<stConn>* conn = shard.conns.Find(id);
        return conn == nullptr ? nullptr : *conn;
    }
    // Looks up ids[0, count) into conns[0, count): null where there is none; the entry of an
    // id 0 is left as it is. Takes each shard's lock once for all its ids rather than once per
    // id. Before any shared pointer is copied, prefetch(const stConn*) is called for every
    // connection found in the shard, so the misses on the connections (whose first line,
    // with make_shared, holds the counts the copies change) overlap instead of following one
    // another.
    template <class Prefetch>
    void FindEach(const uint64_t* ids, size_t count, std::shared_ptr<stConn>* conns,
                  Prefetch prefetch);
    bool Contains(uint64_t id) {
        stShard& shard = ShardOf(id);
        ovx::CReadLockUtil lock(&shard.lock);
        return shard.conns.Contains(id);
    }
    // The connections that loop serves, in no particular order.
    std::vector<std::shared_ptr<stConn>> OfLoop(const stIoLoop* loop);
    void Insert(const std::shared_ptr<stConn>& conn);
    // Removes id; false when it was not there.
    bool Erase(uint64_t id);
    // Entries of all shards.
    size_t Count() const { return m_nCount.load(std::memory_order_relaxed); }

  private:
    // Handles are consecutive, so their low bits spread evenly.
    static constexpr size_t kShards = 64;

    struct alignas(64) stShard {
        ovx::CReadWriteLockUtil lock;
        CConnSet conns GUARDED_BY(lock);
    };

    stShard& ShardOf(uint64_t id) { return m_shards[id % kShards]; }
    // Indices of ids[0, count) grouped by shard, into order; starts[s, s + 1) bounds shard
    // s's indices in it (starts has kShards + 1 entries). Ids 0 are left out.
    static void GroupByShard(const uint64_t* ids, size_t count, std::vector<uint32_t>& order,
                             size_t* starts);

    stShard m_shards[kShards];
    std::atomic<size_t> m_nCount{0};
};

template <class Prefetch>
void CConnectionTable::FindEach(const uint64_t* ids, size_t count, std::shared_ptr<stConn>* conns,
                                Prefetch prefetch) {
    // The indices and the slots found, kept per thread so a call allocates nothing once they
    // have grown to the largest call.
    thread_local std::vector<uint32_t> t_order;
    thread_local std::vector<const std::shared_ptr<stConn>*> t_found;
    size_t starts[kShards + 1];
    GroupByShard(ids, count, t_order, starts);
    for (size_t s = 0; s < kShards; ++s) {
        const size_t begin = starts[s], end = starts[s + 1];
        if (begin == end) continue;
        t_found.resize(end - begin);
        stShard& shard = m_shards[s];
        ovx::CReadLockUtil lock(&shard.lock);
        for (size_t k = begin; k < end; ++k) {
            const std::shared_ptr<stConn>* found = shard.conns.Find(ids[t_order[k]]);
            t_found[k - begin] = found;
            if (found != nullptr) prefetch(found->get());
        }
        for (size_t k = begin; k < end; ++k) {
            const std::shared_ptr<stConn>* found = t_found[k - begin];
            conns[t_order[k]] = found == nullptr ? nullptr : *found;
        }
    }
}

}  // namespace ipcserver
