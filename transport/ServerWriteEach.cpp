// One payload written to many connections, each accepting or refusing on its own
// (WriteSharedEach, on the caller's thread), and the preparation and append that the loops
// writing a post (ServerPost.cpp) share with it.
//
// Per connection only what its frame needs is done: the lookup, the bound and the budget
// checked under the connection's mutex before anything is copied, the append and the dirty
// mark. What WriteFrame does per call is done once per call or not at all: the frame
// header is encoded once; there is no burst clock and no write cache (every handle is
// another connection, so a one-entry cache would miss each time and cost two reference
// count changes); nothing is sent from the caller's thread (a list of one handle is a
// WriteShared, which may send at once); and the connections made dirty are handed to the
// I/O thread together when all are written, with at most one wakeup, instead of one
// dirty-list lock per connection while the I/O thread is taking from the same list.
//
// The connections of one call are cold (each was last written a message ago): all handles
// are looked up first, shard by shard under one hold of each shard's lock, each
// connection's counts and guarded fields are prefetched as it is found, and
// the next one again while one is written, so their misses overlap instead of following
// one another. Most receivers have sent everything by the next message, so the frame goes
// into a new small block from the pool, whose lines another core (the I/O thread's send)
// read last: they are fetched for writing before the connection's lock is taken, else the
// lock's release waits for the copy's stores to reach them one by one.
//
// Payloads under kShareMinBytes are framed once per call when it has kFramedMinConns
// connections or more: the header and the payload in one shared block, which every
// connection with nothing queued references instead of taking a copy (no pool block, no
// copy; its sendmsg still sends one piece). A connection with output queued gets a copy, as
// WriteShared gives it: a reference never takes the frames written behind it, so a
// receiver that falls behind would get a piece per frame in its sendmsg where copies
// coalesce into one block.
#include <errno.h>

#include <iterator>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"

using ipcserver::COutputChain;
using ipcserver::CSpinLock;
using ipcserver::enOut;
using ipcserver::stConn;
using ipcserver::stSharedBytes;

namespace {

// The connections of this thread's current WriteSharedEach (empty between calls; only the
// capacity stays, so a call allocates nothing once it has grown to the fan-out).
thread_local std::vector<std::shared_ptr<stConn>> t_vecEachConns;

// The ids of the handles of this thread's current WriteSharedEach (only the capacity stays).
thread_local std::vector<uint64_t> t_vecEachIds;

// Empties the list on every way out, so no connection stays referenced by the thread.
struct stClearOnExit {
    std::vector<std::shared_ptr<stConn>>& list;
    ~stClearOnExit() { list.clear(); }
};

// The lines of conn that its write reads and changes under its mutex.
inline void PrefetchConn(const stConn* conn) {
    if (conn == nullptr) return;
    __builtin_prefetch(&conn->mutex, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&conn->mutex) + 64, 1);
}

}  // namespace

bool CLinuxIpcServer::Impl::PrepareEach(std::shared_ptr<const std::string> payload, size_t count,
                                        stEachFrame* out) {
    stEachFrame& f = *out;
    f.length = payload->size();
    f.frame = ipcframe::kHeaderSize + f.length;
    if (f.frame > MaxFrameBytes()) {
        errno = EMSGSIZE;
        return false;
    }
    // The payload's own bytes, when it is referenced, are taken once for all connections; a
    // block that no connection took gives them back when it goes at the end of the call.
    f.share = f.length >= kShareMinBytes;
    // The frame goes into a new small block of the pool when the chain is empty.
    f.small = !f.share && f.frame + sizeof(ipcserver::stOutBlock) <= ipcserver::kSmallBlockBytes;
    if (f.share) {
        f.block = HeldSharedBlock(payload);
        if (!f.block && m_budget.TryTake(f.length)) f.block = MakeSharedBlock(payload);
    }
    ipcframe::EncodeFrameHeader(ipcframe::eKindPacket, static_cast<uint32_t>(f.length), f.header);
    // The whole frame once, for the connections with nothing queued; its bytes are taken
    // from the budget once and given back when the last reference goes (at the end of the
    // call when nobody took it). Without room in the budget every connection copies.
    if (!f.share && count >= kFramedMinConns && m_budget.TryTake(f.frame)) {
        auto bytes = std::make_shared<std::string>();
        bytes->reserve(f.frame);
        bytes->append(f.header, sizeof(f.header)).append(*payload);
        f.framed = std::make_shared<stSharedBytes>(std::move(bytes), &m_budget);
    }
    f.payload = std::move(payload);
    return true;
}

int CLinuxIpcServer::Impl::AppendEach(stConn& conn, const stEachFrame& f, bool* push) {
    *push = false;
    // A connection that references the framed copy takes no block.
    if (f.small && !f.framed) ipcserver::g_outBlockPool.PrefetchNextSmall(f.frame);
    CSpinLock lock(&conn.mutex);
    if (conn.bClosed) return ENOTCONN;
    if (!FitsOutput(conn, f.frame)) return ENOBUFS;
    // A connection with nothing queued references the framed copy.
    const bool ref = f.framed && conn.chain.Queued() == 0 && conn.nReserved == 0;
    // What the frame adds to the memory held, taken before anything is copied.
    const size_t plan =
        f.share || ref ? COutputChain::kSharedBlockBytes : conn.chain.PlanCopy(f.frame);
    if ((f.share && !f.block) || !m_budget.TryTake(plan)) {
        m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
        return ENOBUFS;
    }
    if (f.share) {
        conn.chain.AppendShared(f.header, sizeof(f.header), f.block, 0, &m_budget, plan);
    } else if (ref) {
        conn.chain.AppendShared(f.header, 0, f.framed, 0, &m_budget, plan);
    } else {
        iovec parts[2] = {{const_cast<char*>(f.header), sizeof(f.header)},
                          {const_cast<char*>(f.payload->data()), f.length}};
        conn.chain.AppendFrame(parts, 2, true, &m_budget, plan);
    }
    if (conn.eOut == enOut::eIdle) {
        conn.eOut = enOut::eDirty;
        *push = true;
    }
    return 0;
}

int CLinuxIpcServer::Impl::WriteSharedEach(const std::vector<void*>& handles,
                                           std::shared_ptr<const std::string> payload,
                                           std::vector<int>* errors) {
    if (payload == nullptr || payload->empty() || errors == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const size_t count = handles.size();
    errors->assign(count, 0);
    std::vector<int>& result = *errors;
    if (count == 0) return 0;
    if (count == 1) {
        // One connection: a sporadic write may still go out at once.
        if (WriteShared(handles[0], std::move(payload)) == 0) return 1;
        result[0] = errno;
        return 0;
    }
    stEachFrame frame;
    if (!PrepareEach(std::move(payload), count, &frame)) {
        for (size_t i = 0; i < count; ++i) result[i] = handles[i] == nullptr ? EINVAL : EMSGSIZE;
        return 0;
    }

    std::vector<std::shared_ptr<stConn>>& conns = t_vecEachConns;
    stClearOnExit clear{conns};
    conns.resize(count);
    std::vector<uint64_t>& ids = t_vecEachIds;
    ids.resize(count);
    for (size_t i = 0; i < count; ++i) {
        ids[i] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handles[i]));
    }
    FindConns(ids.data(), count, conns.data());
    for (size_t i = 0; i < count; ++i) {
        if (!conns[i]) result[i] = ids[i] == 0 ? EINVAL : ENOTCONN;
    }

    int written = 0;
    size_t dirty = 0;  // conns[0, dirty): the connections this call made dirty
    for (size_t i = 0; i < count; ++i) {
        stConn* conn = conns[i].get();
        if (i + 1 < count) PrefetchConn(conns[i + 1].get());
        if (conn == nullptr) continue;  // refused above
        bool push = false;
        result[i] = AppendEach(*conn, frame, &push);
        if (result[i] == 0) ++written;
        if (push) {
            if (dirty != i) conns[dirty] = std::move(conns[i]);
            ++dirty;
        }
    }
    if (dirty != 0) PushDirtyAndWake(conns.data(), dirty);
    return written;
}

void CLinuxIpcServer::Impl::FindConns(const uint64_t* ids, size_t count,
                                      std::shared_ptr<stConn>* conns) {
    m_table.FindEach(ids, count, conns, [](const stConn* conn) {
        __builtin_prefetch(conn, 1);  // the counts the copy changes
        PrefetchConn(conn);
    });
}

int CLinuxIpcServer::WriteSharedEach(const std::vector<void*>& handles,
                                     std::shared_ptr<const std::string> payload,
                                     std::vector<int>* errors) {
    return m_pImpl->WriteSharedEach(handles, std::move(payload), errors);
}
