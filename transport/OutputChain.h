// A connection's queued output: a chain of blocks, the pool the blocks come from, the
// server-wide budget they are counted against, and the shared payloads that several
// connections' chains may reference at once.
//
// Blocks are freed as soon as they are sent, so the memory of a stalled connection stays
// within its byte bound plus two blocks (the sent head of the first block and the unfilled
// end of the last). The chain is not thread-safe: its owner's lock guards it (stConn::mutex).
//
// Memory: small and full-size blocks come from the allocator and a capped pool of each size
// (kPoolBlocks, kPoolFullBlocks: 8 MiB at most stay in the pools); the single block of a
// large frame is mapped pages, given back to the system (munmap) as soon as it is sent, so
// the copies of large packets never stay in the process after a burst.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "host/ThreadAnnotations.h"
#include "transport/SpinLock.h"

namespace ipcserver {

// Output blocks, allocation included: a small one for the first frame of an empty chain
// when it fits (most connections send little and go idle), full-size ones otherwise, and
// one block of its own, sized to whole pages, for the rest of a frame that would take
// more than two full-size blocks (kLargeFrameBytes, about 128 KiB).
constexpr size_t kSmallBlockBytes = 4096;
constexpr size_t kBlockBytes = 64 * 1024;
// Free small blocks a pool keeps at most (4 MiB); more are returned to the allocator.
constexpr size_t kPoolBlocks = 1024;
// Free full-size blocks a pool keeps at most (4 MiB); more are returned to the allocator.
constexpr size_t kPoolFullBlocks = 64;

// Bytes of output held by all connections of one server, against its limit
// (stIpcServerSettings::nOutputBudgetBytes). What is counted is memory really held: every
// block of a chain with its whole allocation (but the small first block of an empty chain,
// at most kSmallBlockBytes per connection), and a shared payload once however many chains
// reference it. Thread-safe (one atomic; no lock).
class alignas(64) COutputBudget {  // a cache line of its own: writers and the I/O thread update it
  public:
    explicit COutputBudget(size_t limit) : m_nLimit(limit) {}
    COutputBudget(const COutputBudget&) = delete;
    COutputBudget& operator=(const COutputBudget&) = delete;

    // Takes n bytes when the bytes held stay within the limit; false, taking nothing, else.
    bool TryTake(size_t n) {
        if (n == 0) return true;
        size_t held = m_nHeld.load(std::memory_order_relaxed);
        do {
            if (n > m_nLimit || held > m_nLimit - n) return false;
        } while (!m_nHeld.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    // Takes n bytes whatever the limit (memory that is held already).
    void Take(size_t n) { m_nHeld.fetch_add(n, std::memory_order_relaxed); }
    void Give(size_t n) { m_nHeld.fetch_sub(n, std::memory_order_relaxed); }
    size_t Held() const { return m_nHeld.load(std::memory_order_relaxed); }
    size_t Limit() const { return m_nLimit; }

  private:
    const size_t m_nLimit;
    std::atomic<size_t> m_nHeld{0};
};

// One payload referenced by the chains of several connections instead of being copied into
// each. Its bytes were taken from the budget by whoever made it, once, and are given back
// when the last reference goes. Immutable; shared through std::shared_ptr.
struct stSharedBytes {
    stSharedBytes(std::shared_ptr<const std::string> payload, COutputBudget* budget)
        : pPayload(std::move(payload)), pBudget(budget), nBytes(pPayload->size()) {}
    ~stSharedBytes() {
        if (pBudget != nullptr) pBudget->Give(nBytes);
    }
    stSharedBytes(const stSharedBytes&) = delete;
    stSharedBytes& operator=(const stSharedBytes&) = delete;

    const std::shared_ptr<const std::string> pPayload;
    COutputBudget* const pBudget;  // null: not counted
    const size_t nBytes;
};

enum class enBlock : uint8_t {
    eSmall,   // kSmallBlockBytes from the allocator; pooled
    eFull,    // kBlockBytes from the allocator
    eLarge,   // mapped pages sized to one large frame; unmapped when done
    eShared,  // stSharedRef: a few bytes of its own, then a shared payload
};

constexpr uint32_t kNoFrame = UINT32_MAX;

// The header of one block. For own blocks the data follows it in the same allocation; a
// shared block (stSharedRef) holds a prefix of its own and references its payload.
struct stOutBlock {
    stOutBlock* pNext = nullptr;
    uint32_t nCap = 0;    // bytes of the block (a shared block: prefix + payload)
    uint32_t nBegin = 0;  // first unsent byte
    // End of the queued bytes; a chain's tail keeps its own in the chain instead
    // (COutputChain::EndOf), so that appends do not write the header the sender reads.
    uint32_t nEnd = 0;
    uint32_t nFrameAt = kNoFrame;  // where the first frame that begins in the block begins
    enBlock eKind = enBlock::eSmall;
    bool bCounted = false;  // its allocation is counted in the chain's budget
    char* Data() { return reinterpret_cast<char*>(this + 1); }
};

// Prefix bytes a shared block holds (a frame header).
constexpr size_t kSharedPrefixBytes = 8;

// More bytes than two full-size blocks hold: such a frame (or its rest) gets a large block.
constexpr size_t kLargeFrameBytes = 2 * (kBlockBytes - sizeof(stOutBlock));

struct stSharedRef : stOutBlock {
    uint32_t nPrefix = 0;
    char prefix[kSharedPrefixBytes];
    std::shared_ptr<stSharedBytes> pShared;
    const char* Payload() const { return pShared->pPayload->data(); }
};

// Free small and full-size blocks. Small blocks come and go with every sporadic packet,
// full-size ones with every burst, allocated on the writer's thread and freed on the I/O
// thread; without the pool each one is a trip through the allocator's cross-thread paths,
// and as the writer's heap grows and shrinks, the I/O thread gives its pages back to the
// system (madvise) that the writer then faults in again. Thread-safe. The process-wide pool
// (g_outBlockPool) lives until the process ends and is never emptied; another pool is emptied by
// FreeAll before it goes.
class COutBlockPool {
  public:
    constexpr COutBlockPool() = default;
    COutBlockPool(const COutBlockPool&) = delete;
    COutBlockPool& operator=(const COutBlockPool&) = delete;

    // A block of totalBytes, header included, with nothing queued: kSmallBlockBytes and
    // kBlockBytes give those kinds (from the pool when it has one), anything
    // else a large block of at least totalBytes (rounded up to whole pages). Never null
    // (throws std::bad_alloc).
    stOutBlock* New(size_t totalBytes) EXCLUDES(m_mutex);
    // Takes back a block of New (or a shared block): a small one is kept while the pool
    // holds fewer than kPoolBlocks of them, a full-size one while it holds fewer than
    // kPoolFullBlocks; anything else is freed or unmapped.
    void Delete(stOutBlock* b) EXCLUDES(m_mutex);

    // A hint for a writer about to copy a frame into an empty chain: the processor fetches,
    // for writing, the first bytes of the block that New(kSmallBlockBytes) gives next (at
    // most one small block's). Takes no lock and changes nothing.
    void PrefetchNextSmall(size_t bytes) const;

    // Free small blocks held now.
    size_t Size() EXCLUDES(m_mutex);
    // Free full-size blocks held now.
    size_t FullSize() EXCLUDES(m_mutex);
    // Returns every free block to the allocator.
    void FreeAll() EXCLUDES(m_mutex);

  private:
    // Innermost: taken only inside these methods, which take no other lock.
    CSpinMutex m_mutex;
    // Linked through pNext; changed under m_mutex only (atomic for PrefetchNextSmall).
    std::atomic<stOutBlock*> m_pFree{nullptr};
    size_t m_nFree GUARDED_BY(m_mutex) = 0;
    stOutBlock* m_pFreeFull GUARDED_BY(m_mutex) = nullptr;  // linked through pNext
    size_t m_nFreeFull GUARDED_BY(m_mutex) = 0;
};

// Shared by every connection of the process.
extern COutBlockPool g_outBlockPool;

// Bytes of mapped (large) output blocks in the process now (for tests of the memory output
// holds; the allocator's figures do not see them).
size_t MappedOutputBytesInUse();

// Bytes queued for one peer, oldest first: whole frames (8-byte header with the payload
// length, little-endian, at offset 0 and the kind at offset 4, then the payload), except
// that the first may have been sent in part. Frames are appended whole by the owner; only
// one thread at a time consumes from the head.
class COutputChain {
  public:
    explicit COutputChain(COutBlockPool* pool = &g_outBlockPool) : m_pPool(pool) {}
    ~COutputChain() { Clear(); }
    COutputChain(const COutputChain&) = delete;
    COutputChain& operator=(const COutputChain&) = delete;

    // Unsent bytes in the chain.
    size_t Queued() const { return m_nQueued; }
    // Whether bytes more keep the chain within bound bytes.
    bool Fits(size_t bytes, size_t bound) const { return m_nQueued + bytes <= bound; }

    // Bytes of blocks that AppendFrame of length bytes would allocate now.
    size_t PlanCopy(size_t length) const {
        if (TailHasRoom() && length <= m_nTailCap - m_nTailEnd) return 0;
        return PlanNewBlocks(length);
    }
    // Bytes AppendShared allocates.
    static constexpr size_t kSharedBlockBytes = sizeof(stSharedRef);

    // Appends the bytes of parts (count entries) as one frame, or the rest of one when
    // starts is false (only into an empty chain: the frame's head was sent). Blocks are
    // filled to the end, so a frame may span blocks. The blocks allocated are counted in
    // budget (when not null); prepaid bytes of them were taken from it by the caller
    // (PlanCopy's figure), the rest is taken here whatever the limit.
    void AppendFrame(const iovec* parts, int count, bool starts, COutputBudget* budget,
                     size_t prepaid);
    // Where one frame's bytes go, in order: the tail's free end, then at most two new
    // blocks (full-size ones, or one large block for a frame's rest beyond two of them).
    static constexpr int kMaxRoomParts = 3;
    struct stRoom {
        iovec part[kMaxRoomParts];
        int count = 0;
    };
    // Takes room for a whole frame of length bytes behind the tail, as AppendFrame would
    // place it (blocks, budget and prepaid alike), and answers where its bytes go; the caller
    // fills it after releasing the owner's lock. The room counts as queued at once, but must
    // be filled before anyone gathers, consumes or clears past its start: the owner counts
    // the frames being filled (stConn::nFilling) and those wait until none is.
    void ReserveFrame(size_t length, stRoom* room, COutputBudget* budget, size_t prepaid);
    // Copies the bytes of parts (count entries, length bytes in all) into room.
    static void Fill(const stRoom& room, const iovec* parts, int count);
    // Appends a frame of prefix (at most kSharedPrefixBytes) and shared's payload, of which
    // the first skip bytes were sent (skip > 0 only into an empty chain). Its block is
    // counted in budget (when not null) as AppendFrame's; prepaid: kSharedBlockBytes or 0.
    void AppendShared(const char* prefix, size_t prefixLength,
                      std::shared_ptr<stSharedBytes> shared, size_t skip, COutputBudget* budget,
                      size_t prepaid);
    // Appends bytes of one frame, not counted in any budget; frameLeft: the bytes of the
    // frame still to come, these included (starts a frame when it is the whole frame's
    // size and nothing of the frame was appended before: the caller appends a frame's
    // pieces in order, the first with frameLeft its whole size).
    void Append(const char* data, size_t length, size_t frameLeft);

    // Points iov at the unsent bytes from the head, at most maxIov entries (a shared block
    // takes two); returns the entries filled and adds their bytes to *total. The pointers
    // stay valid while nothing is consumed: appending only adds behind them.
    int Gather(iovec* iov, int maxIov, size_t* total) const;

    // Marks n bytes from the head as sent (n <= Queued()) and frees the blocks that are done.
    void Consume(size_t n);

    // Frames of kind with bytes still unsent, whole or in part (a first frame whose header
    // was sent counts as one of kind).
    size_t UnsentFrames(uint8_t kind) const;

    // Drops everything queued; answers UnsentFrames(kind) of what was dropped (0 for kind 0,
    // which counts nothing).
    size_t Clear(uint8_t kind = 0);

  private:
    size_t PlanNewBlocks(size_t length) const;
    // Size of the next block to allocate for rest bytes still to place; fresh: the chain
    // has no own block at its tail to continue.
    static size_t NextBlockBytes(size_t rest, bool fresh);
    bool TailHasRoom() const { return m_nTailEnd < m_nTailCap; }
    // The end of b's queued bytes: the tail's is kept in the chain (m_nTailEnd).
    uint32_t EndOf(const stOutBlock* b) const { return b == m_pTail ? m_nTailEnd : b->nEnd; }
    // The small first block of an empty chain is never counted in the budget: most writes
    // that find a chain empty take one, and the budget's atomic would be on their path; such
    // blocks hold at most kSmallBlockBytes per connection.
    static bool Uncounted(size_t blockBytes, bool empty) {
        return empty && blockBytes == kSmallBlockBytes;
    }
    void Link(stOutBlock* b);
    // Copies length bytes of a frame behind the tail; frameRest: the frame's bytes still to
    // place, these included (sizes new blocks); starts: they begin the frame. Answers the
    // bytes of the blocks allocated (counted: marked as counted in the budget).
    // With room, nothing is copied: the places the bytes would go are added to it.
    size_t Place(const char* data, size_t length, size_t frameRest, bool starts, bool counted,
                 stRoom* room = nullptr);
    void Release(stOutBlock* b);
    // Brings budget (when not null) from the prepaid bytes to the taken ones.
    static void Settle(COutputBudget* budget, size_t taken, size_t prepaid);

    COutBlockPool* m_pPool;
    COutputBudget* m_pBudget = nullptr;  // of the counted blocks; set by the first counted append
    stOutBlock* m_pHead = nullptr;
    stOutBlock* m_pTail = nullptr;
    size_t m_nQueued = 0;
    // The tail block's end of queued bytes and its capacity (both 0 with no tail; a shared
    // tail's end is its capacity), and whether a frame begins in it, kept here rather than
    // in the block: appends by writers on several threads then touch this line and the
    // bytes only, not the block's header as well, which the sending thread reads and writes
    // (nBegin). The tail's nEnd is stale until another block follows it (Link).
    uint32_t m_nTailEnd = 0;
    uint32_t m_nTailCap = 0;
    bool m_bTailFramed = false;
    // Append: bytes of the frame in progress still to come (a frame is a header and a
    // payload of a 32-bit length at most, and only the welcome is appended this way).
    uint32_t m_nAppendLeft = 0;
};

}  // namespace ipcserver
