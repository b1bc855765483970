// One I/O thread of the transport server and what it owns (stIoLoop): its epoll set and
// wake eventfd, the deadlines of the connections it serves, the list of its connections
// with queued output (the dirty list) and of the posts to write to them, the connections
// writers found gone (the doomed list) and the new connections the listener handed to it
// (the adoption list).
//
// A connection belongs to one loop for its whole life (stConn::pLoop). The loop's thread
// alone reads and closes it, sends its queued output and runs its callbacks; any thread
// may push it to the loop's dirty or doomed list and wake the loop. The server makes its
// loops in its constructor and frees them with itself, so a writer that still holds a
// connection after ShutDown reaches a loop (and a wake descriptor) that still exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "transport/SpinLock.h"

namespace ipcserver {

struct stConn;
struct stPostBatch;

// The number of I/O threads for the setting nIoThreads (0: the default, three when the calling
// thread may run on eight cores or more, two on four to seven, else one). Always at least 1.
unsigned IoThreadCount(unsigned setting);

struct stIoLoop {
    explicit stIoLoop(unsigned index) : nIndex(index) {}
    ~stIoLoop();  // closes the wake descriptor
    stIoLoop(const stIoLoop&) = delete;
    stIoLoop& operator=(const stIoLoop&) = delete;

    // Makes the wake descriptor once (it stays until the loop goes: a writer racing with
    // ShutDown may still write to it). false with errno when it cannot be made.
    bool MakeWakeFd();
    // Wakes the loop's thread; any thread, no lock needed.
    void Wake();

    const unsigned nIndex;  // 0 is the loop that also accepts

    // Set up by the lifecycle thread while the loop's thread does not run, used by that
    // thread from its start to its join.
    int nEpollFd = -1;
    int nWakeFd = -1;

    // Connections with output for the loop to send, and posts (PostSharedEach) for it to
    // write to its connections, in the order they were made. bWakePending: the loop has
    // been woken or is draining, so writers need not wake it; it clears the flag only under
    // mutexDirty with both lists empty, just before it sleeps. Taken after Impl::m_mutexLife
    // (declared there); never held with a connection's mutex.
    CSpinMutex mutexDirty;
    std::vector<std::shared_ptr<stConn>> vecDirty GUARDED_BY(mutexDirty);
    std::vector<std::shared_ptr<const stPostBatch>> vecPosts GUARDED_BY(mutexDirty);
    bool bWakePending GUARDED_BY(mutexDirty) = false;
    std::atomic<bool> bDirtyAny{false};  // vecDirty or vecPosts is not empty (a hint)
    // After a push on vecDirty or vecPosts: sets the hint and the wake flag; true when the
    // pusher must Wake() the loop (once it has released mutexDirty), false when it is awake.
    bool Pushed() REQUIRES(mutexDirty) {
        bDirtyAny.store(true, std::memory_order_relaxed);
        const bool wake = !bWakePending;
        bWakePending = true;
        return wake;
    }

    // Connections whose peer a writer found gone; the loop closes them. Taken after the
    // connection's mutex (declared at stConn::mutex).
    ovx::CMutexUtil mutexDoomed;
    std::vector<uint64_t> vecDoomed GUARDED_BY(mutexDoomed);

    // Accepted connections handed over by the accepting loop; this loop registers them in
    // its epoll set and reads them. Whoever makes the list non-empty wakes the loop. Never
    // held with another lock.
    ovx::CMutexUtil mutexAdopt;
    std::vector<std::shared_ptr<stConn>> vecAdopt GUARDED_BY(mutexAdopt);

    // Connections held back by the read gate that their broker lets go again
    // (ResumeReading); the loop asks the gate once more and reads them. Whoever makes the
    // list non-empty wakes the loop. Never held with another lock.
    ovx::CMutexUtil mutexResume;
    std::vector<uint64_t> vecResume GUARDED_BY(mutexResume);

    // Connections given to this loop and not yet closed (picks the least loaded loop).
    std::atomic<size_t> nConns{0};
    // Some connection of this loop waits for the inbound budget (vecStalled is not empty):
    // a loop that frees the budget wakes this one.
    std::atomic<bool> bStalledAny{false};

    // Draining (Impl::BeginDrain): this loop's connections that still have bytes to read
    // or are held back, as the loop last counted them; BeginDrain sets it to 1 until the
    // loop has counted.
    std::atomic<size_t> nDrainReading{0};

    // The loop's thread only.
    std::set<std::pair<int64_t, uint64_t>> setDeadlines;  // (due ms, id)
    // Draining: the drain has begun on this loop (its connections' limits are set), and the
    // bytes each connection may still be read, by id.
    bool bDrainStarted = false;
    std::unordered_map<uint64_t, size_t> mapDrainLeft;
    std::vector<std::shared_ptr<stConn>> vecBatch;  // dirty connections being sent
    // The posts being written, one post's connections, and its refusals (handles, errnos).
    std::vector<std::shared_ptr<const stPostBatch>> vecPostBatch;
    std::vector<std::shared_ptr<stConn>> vecPostConns;
    std::vector<void*> vecRefused;
    std::vector<int> vecRefusedErrors;
    std::vector<std::shared_ptr<stConn>> vecStalled;  // not read until the budget frees
    // The connections held back by the read gate (not read, no EPOLLIN, until
    // ResumeReading), by id, with the bytes each had read past the packet that held it: fed
    // to its decoder before it is read again. At most one read's worth each.
    std::unordered_map<uint64_t, std::string> mapHeld;
    bool IsHeld(uint64_t id) const { return !mapHeld.empty() && mapHeld.count(id) != 0; }
    char* pReadBuf = nullptr;
    int64_t nLogFlushedAt = 0;  // the last Flush of the throttled logs (NowMs)
};

}  // namespace ipcserver
