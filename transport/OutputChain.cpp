/*
 * Queues a connection's outgoing frames in linked blocks, counts their memory against a budget and
 * hands the bytes out for sending. Place and AppendShared get blocks and Link them at the tail;
 * Gather points at the unsent bytes, and Consume, told how many were sent, gives finished blocks
 * back through Release. The pool recycles small and full-size blocks under its own spin lock,
 * while a chain relies on its owner's lock. The sizes that PlanNewBlocks foresees, Place takes and
 * Release refunds must agree, or the budget drifts.
 */
#include "transport/OutputChain.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "wire/WireFormat.h"

namespace ipcserver {

// Constant-initialised and never destroyed: connections held by thread-local write caches
// may give their blocks back while the process ends.
COutBlockPool g_outBlockPool;

namespace {

// A plain tally that orders no other memory, so relaxed operations are enough. MapBlock and
// UnmapBlock change it by the same page-rounded size.
std::atomic<size_t> g_nMappedInUse{0};

size_t PageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Rounds up to a multiple of the page size: with 4096-byte pages, 131041 becomes 131072. A
// multiple stays as it is, so rounding in NextBlockBytes and again in New changes nothing.
size_t RoundToPages(size_t bytes) {
    const size_t page = PageBytes();
    return (bytes + page - 1) / page * page;
}

// The allocation of a block, header included.
size_t AllocBytes(const stOutBlock* b) {
    // Release refunds this figure, so it must equal what was taken from the budget for the block.
    // A large block's size is rebuilt from nCap, which was set from its page-rounded total.
    switch (b->eKind) {
        case enBlock::eSmall:
            return kSmallBlockBytes;
        case enBlock::eFull:
            return kBlockBytes;
        case enBlock::eLarge:
            return b->nCap + sizeof(stOutBlock);
        case enBlock::eShared:
            break;
    }
    return sizeof(stSharedRef);
}

// The header is built at the start of the allocation and the data follows it, so nCap is the total
// less the header.
stOutBlock* HeapBlock(size_t totalBytes, enBlock kind) {
    void* mem = ::operator new(totalBytes);
    stOutBlock* b = new (mem) stOutBlock;
    b->eKind = kind;
    b->nCap = static_cast<uint32_t>(totalBytes - sizeof(stOutBlock));
    return b;
}

void FreeHeapBlock(stOutBlock* b) {
    b->~stOutBlock();
    ::operator delete(b);
}

// totalBytes must be a multiple of the page size already: UnmapBlock derives munmap's length from
// nCap alone.
stOutBlock* MapBlock(size_t totalBytes, enBlock kind) {
    void* mem =
        mmap(nullptr, totalBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    g_nMappedInUse.fetch_add(totalBytes, std::memory_order_relaxed);
    stOutBlock* b = new (mem) stOutBlock;
    b->eKind = kind;
    b->nCap = static_cast<uint32_t>(totalBytes - sizeof(stOutBlock));
    return b;
}

void UnmapBlock(stOutBlock* b) {
    // Worked out first, because the header that holds nCap lies inside the mapping and is gone
    // after munmap.
    const size_t bytes = AllocBytes(b);
    b->~stOutBlock();
    munmap(b, bytes);
    g_nMappedInUse.fetch_sub(bytes, std::memory_order_relaxed);
}

// Resets a pooled block for reuse.
stOutBlock* Reuse(stOutBlock* b) {
    // nCap and eKind stay, as each free list holds blocks of one size and kind. The offsets must
    // be reset: Link copies nEnd and nFrameAt into the chain's tail state, so left-over values
    // would make the block look part filled or already framed.
    b->pNext = nullptr;
    b->nBegin = b->nEnd = 0;
    b->nFrameAt = kNoFrame;
    b->bCounted = false;
    return b;
}

// The byte at offset i of a block's queued bytes (sent ones included).
char ByteAt(const stOutBlock* b, size_t i) {
    if (b->eKind != enBlock::eShared) return const_cast<stOutBlock*>(b)->Data()[i];
    // Offsets in a shared block run through the prefix and on into the payload: with an 8-byte
    // prefix, offset 10 is payload byte 2.
    const auto* r = static_cast<const stSharedRef*>(b);
    return i < r->nPrefix ? r->prefix[i] : r->Payload()[i - r->nPrefix];
}

}  // namespace

size_t MappedOutputBytesInUse() { return g_nMappedInUse.load(std::memory_order_relaxed); }

stOutBlock* COutBlockPool::New(size_t totalBytes) {
    if (totalBytes == kSmallBlockBytes) {
        {
            CSpinLock lock(&m_mutex);
            if (stOutBlock* b = m_pFree.load(std::memory_order_relaxed)) {
                m_pFree.store(b->pNext, std::memory_order_relaxed);
                --m_nFree;
                return Reuse(b);
            }
        }
        // The lock is released before the allocator is called, so other threads spin only for a
        // few pointer changes. Delete frees surplus blocks outside the lock for the same reason.
        return HeapBlock(totalBytes, enBlock::eSmall);
    }
    if (totalBytes == kBlockBytes) {
        {
            CSpinLock lock(&m_mutex);
            if (stOutBlock* b = m_pFreeFull) {
                m_pFreeFull = b->pNext;
                --m_nFreeFull;
                return Reuse(b);
            }
        }
        return HeapBlock(totalBytes, enBlock::eFull);
    }
    return MapBlock(RoundToPages(totalBytes), enBlock::eLarge);
}

void COutBlockPool::Delete(stOutBlock* b) {
    switch (b->eKind) {
        case enBlock::eSmall: {
            {
                CSpinLock lock(&m_mutex);
                if (m_nFree < kPoolBlocks) {
                    b->pNext = m_pFree.load(std::memory_order_relaxed);
                    m_pFree.store(b, std::memory_order_relaxed);
                    ++m_nFree;
                    return;
                }
            }
            FreeHeapBlock(b);
            return;
        }
        case enBlock::eFull: {
            {
                CSpinLock lock(&m_mutex);
                if (m_nFreeFull < kPoolFullBlocks) {
                    b->pNext = m_pFreeFull;
                    m_pFreeFull = b;
                    ++m_nFreeFull;
                    return;
                }
            }
            FreeHeapBlock(b);
            return;
        }
        case enBlock::eLarge:
            UnmapBlock(b);
            return;
        case enBlock::eShared:
            // The cast matters: stOutBlock has no virtual destructor, and only stSharedRef's drops
            // the reference to the payload. The last reference to go returns the payload's bytes
            // to the budget.
            delete static_cast<stSharedRef*>(b);
            return;
    }
}

void COutBlockPool::PrefetchNextSmall(size_t bytes) const {
    // The block may be taken or freed meanwhile: the fetch is only a hint, never a read.
    const char* b = reinterpret_cast<const char*>(m_pFree.load(std::memory_order_relaxed));
    if (b == nullptr) return;
    const size_t end = std::min(bytes + sizeof(stOutBlock), kSmallBlockBytes);
    // One fetch per 64 bytes, header included: for 100 bytes and a 32-byte header, end is 132 and
    // the fetches are at 0, 64 and 128.
    for (size_t at = 0; at < end; at += 64) __builtin_prefetch(b + at, 1);
}

size_t COutBlockPool::Size() {
    CSpinLock lock(&m_mutex);
    return m_nFree;
}

size_t COutBlockPool::FullSize() {
    CSpinLock lock(&m_mutex);
    return m_nFreeFull;
}

// Reaches free blocks only. A block still in a chain comes back through Delete later, so the pool
// must outlive the chains that use it.
void COutBlockPool::FreeAll() {
    CSpinLock lock(&m_mutex);
    while (stOutBlock* b = m_pFree.load(std::memory_order_relaxed)) {
        m_pFree.store(b->pNext, std::memory_order_relaxed);
        FreeHeapBlock(b);
    }
    m_nFree = 0;
    while (stOutBlock* b = m_pFreeFull) {
        m_pFreeFull = b->pNext;
        FreeHeapBlock(b);
    }
    m_nFreeFull = 0;
}

size_t COutputChain::NextBlockBytes(size_t rest, bool fresh) {
    // With a 32-byte header, a small block holds up to 4064 bytes. Behind an own block even a
    // short rest gets a full-size one, whose free end then serves later frames.
    if (fresh && rest + sizeof(stOutBlock) <= kSmallBlockBytes) return kSmallBlockBytes;
    // Above 131008 bytes, the data two full-size blocks hold, a single block takes the whole rest.
    // This keeps a reserved frame within kMaxRoomParts.
    if (rest > kLargeFrameBytes) return RoundToPages(rest + sizeof(stOutBlock));
    return kBlockBytes;
}

// Simulates Place without allocating, so the figure holds only until the chain changes. An empty
// chain asked for 70000 bytes plans two full-size blocks (65504 bytes, then 4496), 131072 in all;
// asked for 100 bytes it plans one small block, which counts as 0.
size_t COutputChain::PlanNewBlocks(size_t length) const {
    const size_t room = TailHasRoom() ? m_nTailCap - m_nTailEnd : 0;
    if (length <= room) return 0;
    size_t rest = length - room, bytes = 0;
    bool fresh = m_pTail == nullptr || m_pTail->eKind == enBlock::eShared;
    // The same choices as AppendFrame's, block by block.
    bool empty = m_pTail == nullptr;
    while (rest > 0) {
        const size_t block = NextBlockBytes(rest, fresh);
        if (!Uncounted(block, empty)) bytes += block;
        empty = false;
        rest -= std::min(rest, block - sizeof(stOutBlock));
        fresh = false;
    }
    return bytes;
}

void COutputChain::Link(stOutBlock* b) {
    if (m_pTail == nullptr) {
        m_pHead = b;
    } else {
        // The old tail's end lived in the chain until now; from here on EndOf reads it from the
        // block, so it must be written back before m_pTail moves on.
        m_pTail->nEnd = m_nTailEnd;
        m_pTail->pNext = b;
    }
    m_pTail = b;
    m_nTailEnd = b->nEnd;
    m_nTailCap = b->nCap;
    m_bTailFramed = b->nFrameAt != kNoFrame;
}

// Fills the tail's free end first and allocates only when that is used up. New blocks are sized by
// frameRest, not length: an 8-byte header ahead of a 200000-byte payload already gets the large
// block that holds both.
size_t COutputChain::Place(const char* data, size_t length, size_t frameRest, bool starts,
                           bool counted, stRoom* room) {
    size_t taken = 0;
    bool first = true;
    while (length > 0) {
        if (!TailHasRoom()) {
            const bool fresh = m_pTail == nullptr || m_pTail->eKind == enBlock::eShared;
            const size_t bytes = NextBlockBytes(frameRest, fresh);
            // Must be decided before Link, which makes the chain non-empty.
            const bool uncounted = Uncounted(bytes, m_pTail == nullptr);
            stOutBlock* b = m_pPool->New(bytes);
            b->bCounted = counted && !uncounted;
            if (b->bCounted) taken += AllocBytes(b);
            Link(b);
        }
        // Checked after a new block may have been linked, so the mark lands in the block that
        // really holds the frame's first byte. Later frames in the same block leave the mark
        // alone; UnsentFrames finds them by their lengths.
        if (first && starts && !m_bTailFramed) {
            m_pTail->nFrameAt = m_nTailEnd;
            m_bTailFramed = true;
        }
        first = false;
        const size_t n = std::min<size_t>(length, m_nTailCap - m_nTailEnd);
        if (room != nullptr) {
            // A frame's rest beyond the tail takes at most two blocks (NextBlockBytes).
            room->part[room->count++] = {m_pTail->Data() + m_nTailEnd, n};
        } else {
            std::memcpy(m_pTail->Data() + m_nTailEnd, data, n);
            data += n;
        }
        m_nTailEnd += static_cast<uint32_t>(n);
        m_nQueued += n;
        length -= n;
        frameRest -= n;
    }
    return taken;
}

// Only the first part can mark the frame's start, so it needs at least one byte. Release refunds
// to the one budget stored here, so a chain must be given the same budget throughout.
void COutputChain::AppendFrame(const iovec* parts, int count, bool starts, COutputBudget* budget,
                               size_t prepaid) {
    size_t rest = 0;
    for (int i = 0; i < count; ++i) rest += parts[i].iov_len;
    if (budget != nullptr) m_pBudget = budget;
    size_t taken = 0;  // bytes of blocks allocated here
    for (int i = 0; i < count; ++i) {
        const size_t n = parts[i].iov_len;
        taken += Place(static_cast<const char*>(parts[i].iov_base), n, rest, starts && i == 0,
                       budget != nullptr);
        rest -= n;
    }
    Settle(budget, taken, prepaid);
}

void COutputChain::Settle(COutputBudget* budget, size_t taken, size_t prepaid) {
    if (budget == nullptr) return;
    // PlanCopy's figure was prepaid: normally exact; any difference is settled here.
    if (taken > prepaid) budget->Take(taken - prepaid);
    if (taken < prepaid) budget->Give(prepaid - taken);
}

void COutputChain::ReserveFrame(size_t length, stRoom* room, COutputBudget* budget,
                                size_t prepaid) {
    room->count = 0;
    if (budget != nullptr) m_pBudget = budget;
    // Place moves the tail's end past the room at once, so the next frame is placed behind it even
    // while this one is still being filled.
    Settle(budget, Place(nullptr, length, length, true, budget != nullptr, room), prepaid);
}

// Walks parts and room side by side, as their boundaries need not match: parts of 8 and 100 bytes
// into room of 50 and 58 copy 8, 42 and 58. It touches no chain state, which lets it run without
// the owner's lock.
void COutputChain::Fill(const stRoom& room, const iovec* parts, int count) {
    int at = 0;
    size_t used = 0;  // bytes of room.part[at] filled
    for (int i = 0; i < count; ++i) {
        const char* src = static_cast<const char*>(parts[i].iov_base);
        size_t left = parts[i].iov_len;
        while (left > 0) {
            const size_t n = std::min(left, room.part[at].iov_len - used);
            std::memcpy(static_cast<char*>(room.part[at].iov_base) + used, src, n);
            src += n;
            left -= n;
            used += n;
            if (used == room.part[at].iov_len) {
                ++at;
                used = 0;
            }
        }
    }
}

void COutputChain::AppendShared(const char* prefix, size_t prefixLength,
                                std::shared_ptr<stSharedBytes> shared, size_t skip,
                                COutputBudget* budget, size_t prepaid) {
    auto* r = new stSharedRef;
    r->eKind = enBlock::eShared;
    r->nPrefix = static_cast<uint32_t>(prefixLength);
    std::memcpy(r->prefix, prefix, prefixLength);
    r->nCap = r->nEnd = static_cast<uint32_t>(prefixLength + shared->nBytes);
    r->nBegin = static_cast<uint32_t>(skip);
    // With skip above 0 the frame's start is already sent, so no frame begins here, and
    // UnsentFrames counts the block as the rest of a started one.
    r->nFrameAt = skip == 0 ? 0 : kNoFrame;
    r->pShared = std::move(shared);
    r->bCounted = budget != nullptr;
    if (budget != nullptr) {
        m_pBudget = budget;
        if (prepaid < kSharedBlockBytes) budget->Take(kSharedBlockBytes - prepaid);
        if (prepaid > kSharedBlockBytes) budget->Give(prepaid - kSharedBlockBytes);
    }
    // Comes after the fields are set, since Link copies nEnd, nCap and nFrameAt. End equals
    // capacity, so later appends never write into a shared block.
    Link(r);
    m_nQueued += r->nEnd - r->nBegin;
}

void COutputChain::Append(const char* data, size_t length, size_t frameLeft) {
    // frameLeft is read only when no frame is in progress. For a 20-byte frame sent in as 8 and 12
    // bytes, m_nAppendLeft goes 20, 12, 0, and the next call starts a new frame.
    const bool starts = m_nAppendLeft == 0;
    if (starts) m_nAppendLeft = static_cast<uint32_t>(frameLeft);
    Place(data, length, m_nAppendLeft, starts, false);
    m_nAppendLeft -= static_cast<uint32_t>(std::min<size_t>(m_nAppendLeft, length));
}

int COutputChain::Gather(iovec* iov, int maxIov, size_t* total) const {
    int count = 0;
    for (stOutBlock* b = m_pHead; b != nullptr && count < maxIov; b = b->pNext) {
        if (b->eKind != enBlock::eShared) {
            iov[count].iov_base = b->Data() + b->nBegin;
            iov[count].iov_len = EndOf(b) - b->nBegin;
            *total += iov[count].iov_len;
            ++count;
            continue;
        }
        auto* r = static_cast<stSharedRef*>(b);
        const char* payload = r->Payload();
        if (r->nBegin < r->nPrefix) {
            // Stops rather than giving the prefix without its payload; the block waits for the
            // next call. A maxIov of 1 would thus get nothing from such a head block.
            if (count + 2 > maxIov) break;
            iov[count].iov_base = r->prefix + r->nBegin;
            iov[count].iov_len = r->nPrefix - r->nBegin;
            *total += iov[count].iov_len;
            ++count;
            iov[count].iov_base = const_cast<char*>(payload);
            iov[count].iov_len = r->nEnd - r->nPrefix;
        } else {
            iov[count].iov_base = const_cast<char*>(payload + (r->nBegin - r->nPrefix));
            iov[count].iov_len = r->nEnd - r->nBegin;
        }
        *total += iov[count].iov_len;
        ++count;
    }
    return count;
}

void COutputChain::Release(stOutBlock* b) {
    // Refunded before Delete, which may free the header AllocBytes reads.
    if (b->bCounted && m_pBudget != nullptr) m_pBudget->Give(AllocBytes(b));
    m_pPool->Delete(b);
}

void COutputChain::Consume(size_t n) {
    m_nQueued -= n;
    while (n > 0) {
        stOutBlock* b = m_pHead;
        size_t take = std::min<size_t>(n, EndOf(b) - b->nBegin);
        b->nBegin += static_cast<uint32_t>(take);
        n -= take;
        // A drained block goes even if it is the tail with free space, so an empty chain holds no
        // block.
        if (b->nBegin == EndOf(b)) {
            m_pHead = b->pNext;
            // Without this the tail would point at a released block, and TailHasRoom could send
            // the next append into it.
            if (m_pHead == nullptr) {
                m_pTail = nullptr;
                m_nTailEnd = m_nTailCap = 0;
            }
            Release(b);
        }
    }
}

size_t COutputChain::UnsentFrames(uint8_t kind) const {
    if (m_pHead == nullptr) return 0;
    // Offsets count the chain's bytes from the head block's first one, sent ones included:
    // the head block keeps them until it is done, so every frame that begins in it can be
    // read through, and the unsent bytes begin at its nBegin.
    const size_t unsent = m_pHead->nBegin;
    // Finds the first frame start in the chain; SIZE_MAX means none yet. From there each header's
    // length leads to the next frame.
    size_t total = 0, at = SIZE_MAX;
    for (const stOutBlock* b = m_pHead; b != nullptr; b = b->pNext) {
        if (at == SIZE_MAX && b->nFrameAt != kNoFrame) at = total + b->nFrameAt;
        total += EndOf(b);
    }
    if (at == SIZE_MAX) at = total;
    // Bytes before the first frame that begins in the chain finish one whose head was sent.
    size_t count = at > unsent ? 1 : 0;
    const stOutBlock* cur = m_pHead;
    size_t base = 0;  // offset of cur's first byte
    char header[wire::kHeaderSize];
    // The header is gathered byte by byte because it may straddle two blocks. Both cur and base
    // only move forward, so the chain is walked once.
    while (at < total) {
        for (size_t i = 0; i < sizeof(header); ++i) {
            while (at + i >= base + EndOf(cur)) {
                base += EndOf(cur);
                cur = cur->pNext;
            }
            header[i] = ByteAt(cur, at + i - base);
        }
        // A frame counts while its end lies past the unsent offset. With 20-byte frames at 0 and
        // 20 and 25 bytes sent, the first ends at 20 and is skipped, the second ends at 40 and
        // counts if its kind matches.
        const size_t end = at + sizeof(header) + wire::GetU32LE(header);
        if (end > unsent && static_cast<uint8_t>(header[4]) == kind) ++count;
        at = end;
    }
    return count;
}

size_t COutputChain::Clear(uint8_t kind) {
    // Counted before anything is released, since the walk reads headers out of the blocks.
    const size_t frames = kind != 0 ? UnsentFrames(kind) : 0;
    while (m_pHead != nullptr) {
        stOutBlock* next = m_pHead->pNext;
        Release(m_pHead);
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_nTailEnd = m_nTailCap = 0;
    m_nQueued = 0;
    // Forgets a half-appended frame, so that the next Append starts a new one.
    m_nAppendLeft = 0;
    return frames;
}

}  // namespace ipcserver
