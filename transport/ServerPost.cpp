// Posts (PostSharedEach): one payload handed to the I/O threads of its connections, each of
// which writes it to its own connections and reports what they made of it.
//
// A writer on another thread that gives a message to many connections (WriteSharedEach)
// takes each one's mutex and changes its chain: lines that the connection's I/O thread
// changed when it sent the message before, so each connection costs that writer their
// misses and a release that waits for its stores to reach them. A post costs the poster
// the handles' ids grouped by loop (no connection is looked up or touched) and one push on
// each loop's list, with at most one wakeup per loop; the loop that owns the connections'
// lines appends the frame and sends it in the same turn.
//
// Order: each loop takes its list in the order posts were pushed and a connection has
// one loop, so a connection takes posts in the order they were made. The post's memory
// (the ids and the payload it keeps alive) is taken from the output budget until the last
// loop has written it, so posts that loops have not reached are bounded with the output.
#include <errno.h>

#include <cstdint>

#include "transport/ServerImpl.h"

using ipcserver::CSpinLock;
using ipcserver::stConn;
using ipcserver::stIoLoop;
using ipcserver::stPostBatch;

namespace ipcserver {

// One post: the payload, and the ids of its handles grouped by loop (loop k's are
// vecIds[vecStart[k], vecStart[k + 1]), in the order they were given). Read-only once
// pushed; the budget's part is given back when the last loop drops it.
struct stPostBatch {
    stPostBatch(COutputBudget* budget, size_t charge) : pBudget(budget), nCharge(charge) {}
    ~stPostBatch() { pBudget->Give(nCharge); }
    stPostBatch(const stPostBatch&) = delete;
    stPostBatch& operator=(const stPostBatch&) = delete;

    std::shared_ptr<const std::string> payload;
    std::vector<uint64_t> vecIds;
    std::vector<size_t> vecStart;
    COutputBudget* const pBudget;
    const size_t nCharge;
};

}  // namespace ipcserver

int CLinuxIpcServer::Impl::PostSharedEach(const std::vector<void*>& handles,
                                          std::shared_ptr<const std::string> payload) {
    if (!ArgumentsValid(handles, payload)) return -1;
    if (handles.empty()) return 0;
    if (ipcframe::kHeaderSize + payload->size() > MaxFrameBytes()) {
        errno = EMSGSIZE;
        return -1;
    }
    const size_t loops = m_vecLoops.size();
    const size_t charge = sizeof(stPostBatch) + handles.size() * sizeof(uint64_t) +
                          (loops + 1) * sizeof(size_t) + payload->size();
    if (!m_budget.TryTake(charge)) {
        m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
        errno = ENOBUFS;
        return -1;
    }
    auto batch = std::make_shared<stPostBatch>(&m_budget, charge);
    batch->payload = std::move(payload);
    // A counting sort by loop: the starts, then each id at its loop's next place.
    std::vector<size_t>& start = batch->vecStart;
    start.assign(loops + 1, 0);
    for (void* handle : handles) {
        ++start[LoopIndexOfId(reinterpret_cast<uintptr_t>(handle)) + 1];
    }
    for (size_t k = 0; k < loops; ++k) start[k + 1] += start[k];
    batch->vecIds.resize(handles.size());
    thread_local std::vector<size_t> t_vecNext;
    std::vector<size_t>& next = t_vecNext;
    next.assign(start.begin(), start.end() - 1);
    for (void* handle : handles) {
        const uint64_t id = reinterpret_cast<uintptr_t>(handle);
        batch->vecIds[next[LoopIndexOfId(id)]++] = id;
    }
    std::shared_ptr<const stPostBatch> post = std::move(batch);
    for (size_t k = 0; k < loops; ++k) {
        if (start[k] == start[k + 1]) continue;
        stIoLoop& loop = *m_vecLoops[k];
        bool wake = false;
        {
            CSpinLock lock(&loop.mutexDirty);
            loop.vecPosts.push_back(post);
            wake = loop.Pushed();
        }
        if (wake) loop.Wake();
    }
    return 0;
}

void CLinuxIpcServer::Impl::WritePosts(stIoLoop& loop) {
    std::vector<std::shared_ptr<stConn>>& conns = loop.vecPostConns;
    std::vector<void*>& refused = loop.vecRefused;
    std::vector<int>& errors = loop.vecRefusedErrors;
    for (const std::shared_ptr<const stPostBatch>& post : loop.vecPostBatch) {
        const size_t first = post->vecStart[loop.nIndex];
        const size_t count = post->vecStart[loop.nIndex + 1] - first;
        const uint64_t* ids = post->vecIds.data() + first;
        refused.clear();
        errors.clear();
        stEachFrame frame;
        // The size was checked when the post was made, and the bound does not change.
        if (count == 0 || !PrepareEach(post->payload, count, &frame)) continue;
        conns.resize(count);
        FindConns(ids, count, conns.data());
        size_t accepted = 0;
        for (size_t i = 0; i < count; ++i) {
            int error = ENOTCONN;
            bool push = false;
            if (conns[i]) error = AppendEach(*conns[i], frame, &push);
            if (error == 0) {
                ++accepted;
            } else {
                refused.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(ids[i])));
                errors.push_back(error);
            }
            // This loop's own connection: it is sent in this turn, with no list or wakeup.
            if (push) loop.vecBatch.push_back(std::move(conns[i]));
        }
        conns.clear();
        const CLinuxIpcServer::WriteReport report =
            m_pfnWriteReport.load(std::memory_order_acquire);
        if (report != nullptr) report(accepted, refused.data(), errors.data(), refused.size());
    }
    loop.vecPostBatch.clear();
}

void CLinuxIpcServer::Impl::DropPosts(stIoLoop& loop) {
    std::vector<std::shared_ptr<const stPostBatch>> left;
    {
        CSpinLock lock(&loop.mutexDirty);
        left.swap(loop.vecPosts);
    }
    size_t packets = 0;
    for (const std::shared_ptr<const stPostBatch>& post : left) {
        packets += post->vecStart[loop.nIndex + 1] - post->vecStart[loop.nIndex];
    }
    if (packets != 0) CountDiscarded(packets);
}

int CLinuxIpcServer::PostSharedEach(const std::vector<void*>& handles,
                                    std::shared_ptr<const std::string> payload) {
    return m_pImpl->PostSharedEach(handles, std::move(payload));
}

void CLinuxIpcServer::SetWriteReport(WriteReport report) {
    m_pImpl->m_pfnWriteReport.store(report, std::memory_order_release);
}
