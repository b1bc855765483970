#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/OutputChain.h"
#include "wire/WireFormat.h"

namespace {

using ipcserver::COutBlockPool;
using ipcserver::COutputChain;
using ipcserver::kBlockBytes;
using ipcserver::kLargeFrameBytes;
using ipcserver::kPoolBlocks;
using ipcserver::kPoolFullBlocks;
using ipcserver::kSmallBlockBytes;
using ipcserver::stOutBlock;

// The largest frame that still starts in a small block.
constexpr size_t kSmallFrameMax = kSmallBlockBytes - sizeof(stOutBlock);

std::string Pattern(size_t length, char seed = 0) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

// A chain on a pool of its own, so that the process-wide pool's state does not matter.
class OutputChainTest : public ::testing::Test {
  protected:
    ~OutputChainTest() override { m_pool.FreeAll(); }

    // Appends one frame in pieces of at most piece bytes, as writers do (header, payload).
    void AppendFrame(COutputChain& chain, const std::string& frame, size_t piece) {
        for (size_t at = 0; at < frame.size(); at += piece) {
            size_t n = std::min(piece, frame.size() - at);
            chain.Append(frame.data() + at, n, frame.size() - at);
        }
    }
    // What the chain would send, in order, block by block.
    std::string Unsent(const COutputChain& chain, int* blocks = nullptr) {
        std::vector<iovec> iov(1024);
        size_t total = 0;
        int count = chain.Gather(iov.data(), static_cast<int>(iov.size()), &total);
        std::string out;
        for (int i = 0; i < count; ++i)
            out.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
        EXPECT_EQ(total, out.size());
        if (blocks != nullptr) *blocks = count;
        return out;
    }

    COutBlockPool m_pool;
};

TEST_F(OutputChainTest, AppendKeepsTheBytesInOrderAcrossBlocks) {
    struct stCase {
        size_t nFrame;
        size_t nPiece;
        int nBlocks;
    } cases[] = {
        {1, 1, 1},
        {kSmallFrameMax, 16, 1},                      // fills the small block exactly
        {kSmallFrameMax + 1, 16, 1},                  // one full-size block instead
        {kBlockBytes - sizeof(stOutBlock), 4096, 1},  // fills a full-size block
        {kBlockBytes - sizeof(stOutBlock) + 1, 4096, 2},
        {kLargeFrameBytes, 4096, 2},      // two full-size blocks, filled
        {kLargeFrameBytes + 1, 4096, 1},  // one large block of its own
        {3 * kBlockBytes, 100000, 1},
    };
    for (const stCase& c : cases) {
        COutputChain chain(&m_pool);
        const std::string frame = Pattern(c.nFrame);
        AppendFrame(chain, frame, c.nPiece);
        int blocks = 0;
        EXPECT_EQ(chain.Queued(), c.nFrame) << "frame " << c.nFrame;
        EXPECT_EQ(Unsent(chain, &blocks), frame) << "frame " << c.nFrame;
        EXPECT_EQ(blocks, c.nBlocks) << "frame " << c.nFrame;
    }
}

TEST_F(OutputChainTest, FramesAfterTheFirstShareAndFillBlocks) {
    COutputChain chain(&m_pool);
    std::string all;
    for (int i = 0; i < 40; ++i) {
        std::string frame = Pattern(3000, static_cast<char>(i));
        AppendFrame(chain, frame, 3000);
        all += frame;
    }
    int blocks = 0;
    EXPECT_EQ(Unsent(chain, &blocks), all);
    // The first (small) block, then full-size ones filled to the end.
    size_t rest = all.size() - kSmallFrameMax;
    EXPECT_EQ(blocks, 1 + static_cast<int>((rest + kBlockBytes - sizeof(stOutBlock) - 1) /
                                           (kBlockBytes - sizeof(stOutBlock))));
}

// Room taken for a frame and filled afterwards gives the chain the bytes, blocks and budget
// that copying the frame in would: after a first frame of each size (so the room starts at
// every kind of tail), for frames that fit the tail, span it and one or two full-size blocks,
// or go on into a large block.
TEST_F(OutputChainTest, RoomFilledLaterMatchesACopiedFrame) {
    constexpr size_t kFullData = kBlockBytes - sizeof(stOutBlock);
    const size_t firsts[] = {0, 10, kSmallFrameMax, kSmallFrameMax + 1, kFullData - 5};
    const size_t frames[] = {
        1, 1032, kFullData, kFullData + 6, kLargeFrameBytes, kLargeFrameBytes + 1, 3 * kBlockBytes};
    for (size_t first : firsts) {
        for (size_t length : frames) {
            const std::string head = Pattern(length < 8 ? length : 8, 'h');
            const std::string body = Pattern(length - head.size(), 'b');
            const iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                                    {const_cast<char*>(body.data()), body.size()}};
            ipcserver::COutputBudget copiedBudget(SIZE_MAX), filledBudget(SIZE_MAX);
            COutputChain copied(&m_pool), filled(&m_pool);
            if (first > 0) {
                const std::string f = Pattern(first, 'f');
                const iovec one[1] = {{const_cast<char*>(f.data()), f.size()}};
                copied.AppendFrame(one, 1, true, &copiedBudget, 0);
                filled.AppendFrame(one, 1, true, &filledBudget, 0);
            }
            const size_t plan = filled.PlanCopy(length), before = filledBudget.Held();
            copied.AppendFrame(parts, 2, true, &copiedBudget, 0);
            COutputChain::stRoom room;
            filled.ReserveFrame(length, &room, &filledBudget, 0);
            const std::string where =
                "first " + std::to_string(first) + ", frame " + std::to_string(length);
            ASSERT_LE(room.count, COutputChain::kMaxRoomParts) << where;
            EXPECT_EQ(filled.Queued(), copied.Queued()) << where << ": room counts at once";
            EXPECT_EQ(filledBudget.Held(), before + plan) << where << ": as PlanCopy said";
            COutputChain::Fill(room, parts, 2);
            int copiedBlocks = 0, filledBlocks = 0;
            EXPECT_EQ(Unsent(filled, &filledBlocks), Unsent(copied, &copiedBlocks)) << where;
            EXPECT_EQ(filledBlocks, copiedBlocks) << where;
            EXPECT_EQ(filledBudget.Held(), copiedBudget.Held()) << where;
            filled.Clear();
            copied.Clear();
            EXPECT_EQ(filledBudget.Held(), 0u) << where;
        }
    }
}

// Two writers: the second takes room and copies its frame while the first still fills its
// own; the chain holds them in the order their room was taken.
TEST_F(OutputChainTest, FramesKeepTheOrderOfTheirRoom) {
    COutputChain chain(&m_pool);
    const std::string a = Pattern(5000, 'a'), b = Pattern(70000, 'b'), c = Pattern(3, 'c');
    const iovec pa[1] = {{const_cast<char*>(a.data()), a.size()}};
    const iovec pb[1] = {{const_cast<char*>(b.data()), b.size()}};
    const iovec pc[1] = {{const_cast<char*>(c.data()), c.size()}};
    COutputChain::stRoom roomA, roomB;
    chain.ReserveFrame(a.size(), &roomA, nullptr, 0);
    chain.ReserveFrame(b.size(), &roomB, nullptr, 0);
    chain.AppendFrame(pc, 1, true, nullptr, 0);
    COutputChain::Fill(roomB, pb, 1);
    COutputChain::Fill(roomA, pa, 1);
    EXPECT_EQ(Unsent(chain), a + b + c);
}

// Frames of one kind still unsent, whole or in part, after the chain sent some bytes: frames
// copied, filled into room taken earlier and shared; within a block, spanning blocks, and
// begun in a block already sent and freed (which counts as one of the kind: its header is
// gone).
TEST_F(OutputChainTest, UnsentFramesCountsEveryFrameOfTheKindNotWhollySent) {
    constexpr uint8_t P = wire::eKindPacket, W = wire::eKindWelcome;
    constexpr size_t kFullData = kBlockBytes - sizeof(stOutBlock);
    struct stFrame {
        uint8_t nKind;
        size_t nPayload;
        bool bShared;
    };
    struct stCase {
        std::vector<stFrame> vecFrames;
        std::vector<std::pair<size_t, size_t>> vecConsumedAndPackets;  // cumulative
    } cases[] = {
        // Four small frames in the small first block (108 bytes each).
        {{{P, 100, false}, {P, 100, false}, {W, 100, false}, {P, 100, false}},
         {{0, 3}, {108, 2}, {110, 2}, {217, 1}, {324, 1}, {432, 0}}},
        // 40008-byte frames: the second spans the first two full-size blocks.
        {{{P, 40000, false}, {P, 40000, false}, {P, 40000, false}},
         {{0, 3}, {40008, 2}, {kFullData, 2}, {70000, 2}, {80016, 1}, {120023, 1}, {120024, 0}}},
        // A welcome, then a packet whose head went with the freed first block.
        {{{W, 40000, false}, {P, 40000, false}}, {{30000, 1}, {kFullData, 1}, {80016, 0}}},
        // A shared payload between copied frames, and a copied frame after a shared tail.
        {{{P, 100, false}, {P, 20000, true}, {W, 100, true}, {P, 100, false}},
         {{0, 3}, {113, 2}, {20116, 1}, {20224, 1}, {20331, 1}, {20332, 0}}},
    };
    for (const stCase& c : cases) {
        COutputChain chain(&m_pool);
        size_t total = 0, index = 0;
        for (const stFrame& f : c.vecFrames) {
            char header[wire::kHeaderSize];
            wire::EncodeFrameHeader(f.nKind, static_cast<uint32_t>(f.nPayload), header);
            const std::string payload = Pattern(f.nPayload, static_cast<char>(index));
            if (f.bShared) {
                auto shared = std::make_shared<ipcserver::stSharedBytes>(
                    std::make_shared<const std::string>(payload), nullptr);
                chain.AppendShared(header, sizeof(header), std::move(shared), 0, nullptr, 0);
            } else {
                const iovec parts[2] = {{header, sizeof(header)},
                                        {const_cast<char*>(payload.data()), payload.size()}};
                if (index % 2 == 0) {
                    chain.AppendFrame(parts, 2, true, nullptr, 0);
                } else {
                    COutputChain::stRoom room;
                    chain.ReserveFrame(sizeof(header) + payload.size(), &room, nullptr, 0);
                    COutputChain::Fill(room, parts, 2);
                }
            }
            total += sizeof(header) + f.nPayload;
            ++index;
        }
        ASSERT_EQ(chain.Queued(), total);
        size_t consumed = 0;
        for (const auto& [at, packets] : c.vecConsumedAndPackets) {
            chain.Consume(at - consumed);
            consumed = at;
            EXPECT_EQ(chain.UnsentFrames(P), packets)
                << c.vecFrames.size() << " frames of " << total << " bytes, " << at << " sent";
            EXPECT_EQ(chain.Queued(), total - at);
        }
        EXPECT_EQ(chain.Clear(P), c.vecConsumedAndPackets.back().second);
    }
}

TEST_F(OutputChainTest, ConsumeDropsSentBytesAndFreesFinishedBlocks) {
    const std::string frame = Pattern(2 * kBlockBytes);
    struct stCase {
        std::vector<size_t> vecSteps;
    } cases[] = {
        {{1}},
        {{100, 5000}},
        {{kBlockBytes - sizeof(stOutBlock)}},      // exactly the first block
        {{kBlockBytes - sizeof(stOutBlock) + 1}},  // one byte into the second
        {{2 * kBlockBytes - 1}},
        {{2 * kBlockBytes}},  // everything
        {{kBlockBytes, kBlockBytes}},
    };
    for (const stCase& c : cases) {
        COutputChain chain(&m_pool);
        AppendFrame(chain, frame, frame.size());
        size_t sent = 0;
        for (size_t step : c.vecSteps) {
            chain.Consume(step);
            sent += step;
        }
        EXPECT_EQ(chain.Queued(), frame.size() - sent) << "consumed " << sent;
        EXPECT_EQ(Unsent(chain), frame.substr(sent)) << "consumed " << sent;
        // The chain still takes more after a partial or whole consume.
        chain.Append("xy", 2, 2);
        EXPECT_EQ(Unsent(chain), frame.substr(sent) + "xy") << "consumed " << sent;
    }
}

TEST_F(OutputChainTest, ConsumedSmallBlockGoesBackToThePool) {
    COutputChain chain(&m_pool);
    chain.Append("hello", 5, 5);
    chain.Consume(2);
    EXPECT_EQ(m_pool.Size(), 0u);
    chain.Consume(3);
    EXPECT_EQ(m_pool.Size(), 1u);
    EXPECT_EQ(chain.Queued(), 0u);
    EXPECT_EQ(Unsent(chain), "");
}

TEST_F(OutputChainTest, FitsUpToTheBoundAndNotOnePast) {
    struct stCase {
        size_t nQueued;
        size_t nMore;
        size_t nBound;
        bool bFits;
    } cases[] = {
        {0, 100, 100, true},  {0, 101, 100, false}, {10, 90, 100, true},
        {10, 91, 100, false}, {100, 0, 100, true},  {0, 0, 0, true},
    };
    for (const stCase& c : cases) {
        COutputChain chain(&m_pool);
        const std::string queued = Pattern(c.nQueued);
        if (c.nQueued > 0) AppendFrame(chain, queued, queued.size());
        EXPECT_EQ(chain.Fits(c.nMore, c.nBound), c.bFits)
            << c.nQueued << " queued + " << c.nMore << " within " << c.nBound;
    }
}

TEST_F(OutputChainTest, ClearReturnsBlocksToThePoolOfTheirSize) {
    struct stCase {
        size_t nFrame;
        size_t nSmall, nFull;
    } cases[] = {
        {kSmallFrameMax, 1, 0},        // at the limit: a small block
        {kSmallFrameMax + 1, 0, 1},    // one past: a full-size block
        {kLargeFrameBytes + 1, 0, 0},  // a large frame's own mapped block is unmapped
    };
    for (const stCase& c : cases) {
        m_pool.FreeAll();
        COutputChain chain(&m_pool);
        AppendFrame(chain, Pattern(c.nFrame), c.nFrame);
        chain.Clear();
        EXPECT_EQ(chain.Queued(), 0u) << "frame " << c.nFrame;
        EXPECT_EQ(m_pool.Size(), c.nSmall) << "frame " << c.nFrame;
        EXPECT_EQ(m_pool.FullSize(), c.nFull) << "frame " << c.nFrame;
    }
}

// Each size has a pool of its own, and a block comes back from it empty.
TEST_F(OutputChainTest, PoolReusesBlocksEmpty) {
    struct stCase {
        size_t nBytes;
        size_t (COutBlockPool::*held)();
        size_t (COutBlockPool::*other)();
    } cases[] = {
        {kSmallBlockBytes, &COutBlockPool::Size, &COutBlockPool::FullSize},
        {kBlockBytes, &COutBlockPool::FullSize, &COutBlockPool::Size},
    };
    for (const stCase& c : cases) {
        m_pool.FreeAll();
        stOutBlock* first = m_pool.New(c.nBytes);
        first->nBegin = 3;
        first->nEnd = 9;
        m_pool.Delete(first);
        EXPECT_EQ((m_pool.*c.held)(), 1u) << "blocks of " << c.nBytes;
        EXPECT_EQ((m_pool.*c.other)(), 0u) << "blocks of " << c.nBytes;
        stOutBlock* again = m_pool.New(c.nBytes);
        EXPECT_EQ(again, first) << "blocks of " << c.nBytes;
        EXPECT_EQ(again->nBegin, 0u);
        EXPECT_EQ(again->nEnd, 0u);
        EXPECT_EQ(again->pNext, nullptr);
        EXPECT_EQ(again->nCap, c.nBytes - sizeof(stOutBlock));
        EXPECT_EQ((m_pool.*c.held)(), 0u) << "blocks of " << c.nBytes;
        m_pool.Delete(again);
    }
}

TEST_F(OutputChainTest, PoolKeepsAtMostItsCapOfEachSize) {
    struct stCase {
        size_t nBytes, nCap;
        size_t (COutBlockPool::*held)();
    } cases[] = {
        {kSmallBlockBytes, kPoolBlocks, &COutBlockPool::Size},
        {kBlockBytes, kPoolFullBlocks, &COutBlockPool::FullSize},
    };
    for (const stCase& c : cases) {
        std::vector<stOutBlock*> blocks;
        for (size_t i = 0; i < c.nCap + 1; ++i) blocks.push_back(m_pool.New(c.nBytes));
        for (size_t i = 0; i < c.nCap; ++i) m_pool.Delete(blocks[i]);
        EXPECT_EQ((m_pool.*c.held)(), c.nCap) << "at the cap, blocks of " << c.nBytes;
        m_pool.Delete(blocks[c.nCap]);
        EXPECT_EQ((m_pool.*c.held)(), c.nCap)
            << "one past the cap is freed, blocks of " << c.nBytes;
        m_pool.FreeAll();
        EXPECT_EQ((m_pool.*c.held)(), 0u);
    }
}

}  // namespace
