// A connection's queued output: a chain of blocks, and the pool of small blocks they come
// from.
//
// Blocks are freed as soon as they are sent, so the memory of a stalled connection stays
// within its byte bound plus two blocks (the sent head of the first block and the unfilled
// end of the last). The chain is not thread-safe: its owner's lock guards it (stConn::mutex).
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "host/ThreadAnnotations.h"
#include "transport/SpinLock.h"

namespace ipcserver {

// Output blocks, allocation included: a small one for the first frame of an empty chain
// when it fits (most connections send little and go idle), full-size ones otherwise.
constexpr size_t kSmallBlockBytes = 4096;
constexpr size_t kBlockBytes = 64 * 1024;
// Free small blocks a pool keeps at most (4 MiB); more are returned to the allocator.
constexpr size_t kPoolBlocks = 1024;

// The header of one block; its data follows it in the same allocation.
struct stOutBlock {
    stOutBlock* pNext = nullptr;
    uint32_t nCap = 0;    // bytes of Data()
    uint32_t nBegin = 0;  // first unsent byte
    uint32_t nEnd = 0;    // end of the queued bytes
    char* Data() { return reinterpret_cast<char*>(this + 1); }
};

// Free small blocks. Small blocks come and go with every sporadic packet, allocated on the
// writer's thread and freed on the I/O thread; without the pool each one is a trip through
// the allocator's cross-thread paths (and, as its heap grows and shrinks, system calls on
// the writer's thread). Thread-safe. The process-wide pool (g_outBlockPool) lives until the
// process ends and is never emptied; another pool is emptied by FreeAll before it goes.
class COutBlockPool {
  public:
    constexpr COutBlockPool() = default;
    COutBlockPool(const COutBlockPool&) = delete;
    COutBlockPool& operator=(const COutBlockPool&) = delete;

    // A block of totalBytes, header included, with nothing queued; a small one comes from
    // the pool when it has one. Never null (throws std::bad_alloc).
    stOutBlock* New(size_t totalBytes) EXCLUDES(m_mutex) {
        if (totalBytes == kSmallBlockBytes) {
            CSpinLock lock(&m_mutex);
            if (stOutBlock* b = m_pFree) {
                m_pFree = b->pNext;
                --m_nFree;
                b->pNext = nullptr;
                b->nBegin = b->nEnd = 0;
                return b;
            }
        }
        void* mem = ::operator new(totalBytes);
        stOutBlock* b = new (mem) stOutBlock;
        b->nCap = static_cast<uint32_t>(totalBytes - sizeof(stOutBlock));
        return b;
    }

    // Takes back a block of New: a small one is kept while the pool holds fewer than
    // kPoolBlocks, anything else is freed.
    void Delete(stOutBlock* b) EXCLUDES(m_mutex) {
        if (b->nCap + sizeof(stOutBlock) == kSmallBlockBytes) {
            CSpinLock lock(&m_mutex);
            if (m_nFree < kPoolBlocks) {
                b->pNext = m_pFree;
                m_pFree = b;
                ++m_nFree;
                return;
            }
        }
        b->~stOutBlock();
        ::operator delete(b);
    }

    // Free blocks held now.
    size_t Size() EXCLUDES(m_mutex);
    // Returns every free block to the allocator.
    void FreeAll() EXCLUDES(m_mutex);

  private:
    CSpinMutex m_mutex;
    stOutBlock* m_pFree GUARDED_BY(m_mutex) = nullptr;  // linked through pNext
    size_t m_nFree GUARDED_BY(m_mutex) = 0;
};

// Shared by every connection of the process.
extern COutBlockPool g_outBlockPool;

// Bytes queued for one peer, oldest first. Frames are appended whole by the owner; only one
// thread at a time consumes from the head.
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

    // Appends bytes; blocks are filled to the end, so a frame may span blocks. frameLeft:
    // the bytes of the frame still to come, these included (sizes a first block).
    void Append(const char* data, size_t length, size_t frameLeft) {
        while (length > 0) {
            if (m_pTail == nullptr || m_pTail->nEnd == m_pTail->nCap) {
                size_t bytes =
                    m_pTail == nullptr && frameLeft + sizeof(stOutBlock) <= kSmallBlockBytes
                        ? kSmallBlockBytes
                        : kBlockBytes;
                stOutBlock* b = m_pPool->New(bytes);
                if (m_pTail == nullptr) {
                    m_pHead = b;
                } else {
                    m_pTail->pNext = b;
                }
                m_pTail = b;
            }
            size_t n = std::min<size_t>(length, m_pTail->nCap - m_pTail->nEnd);
            std::memcpy(m_pTail->Data() + m_pTail->nEnd, data, n);
            m_pTail->nEnd += static_cast<uint32_t>(n);
            m_nQueued += n;
            data += n;
            length -= n;
        }
    }

    // Points iov at the unsent bytes from the head, one entry per block, at most maxIov;
    // returns the entries filled and adds their bytes to *total. The pointers stay valid
    // while nothing is consumed: appending only adds behind them.
    int Gather(iovec* iov, int maxIov, size_t* total) const {
        int count = 0;
        for (stOutBlock* b = m_pHead; b != nullptr && count < maxIov; b = b->pNext) {
            iov[count].iov_base = b->Data() + b->nBegin;
            iov[count].iov_len = b->nEnd - b->nBegin;
            *total += iov[count].iov_len;
            ++count;
        }
        return count;
    }

    // Marks n bytes from the head as sent (n <= Queued()) and frees the blocks that are done.
    void Consume(size_t n) {
        m_nQueued -= n;
        while (n > 0) {
            stOutBlock* b = m_pHead;
            size_t take = std::min<size_t>(n, b->nEnd - b->nBegin);
            b->nBegin += static_cast<uint32_t>(take);
            n -= take;
            if (b->nBegin == b->nEnd) {
                m_pHead = b->pNext;
                if (m_pHead == nullptr) m_pTail = nullptr;
                m_pPool->Delete(b);
            }
        }
    }

    // Drops everything queued.
    void Clear();

  private:
    COutBlockPool* m_pPool;
    stOutBlock* m_pHead = nullptr;
    stOutBlock* m_pTail = nullptr;
    size_t m_nQueued = 0;
};

}  // namespace ipcserver
