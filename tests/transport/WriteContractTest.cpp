// The results of the writes as transport/LinuxIpcServer.h documents them, for whichever
// implementation this binary links (see WriteContract.h): the suite is named after it
// (ZELVO_WRITE_CONTRACT_SUITE), so both runs show in one ctest listing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/transport/WriteContract.h"
#include "wire/WireFormat.h"

namespace {

using Payload = std::shared_ptr<const std::string>;

// The bytes come in by value and are moved into the shared string, so a call such as Shared(big)
// copies big first and leaves it intact for the later comparisons.
Payload Shared(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// A write's answer, -1 or a count, with the errno it left.
struct stResult {
    // -1 for a refused write. Otherwise it is what the call returned: 0 from the writes that
    // succeed as a whole, or the number of handles served from WriteSharedEach.
    int nResult;
    int nErrno;
};
// Takes the write as a callable so that errno is cleared directly before it and read directly
// after it. An error left by an earlier call can therefore not pass for this one's, and a result
// of 0 or more always comes with nErrno 0.
template <class Write>
stResult Call(Write write) {
    errno = 0;
    const int result = write();
    return {result, result < 0 ? errno : 0};
}

// gtest builds a new fixture for each test, so each one starts with its own backend and a server
// already running with the default output bound. Tests that need a smaller bound replace both.
class ZELVO_WRITE_CONTRACT_SUITE : public ::testing::Test {
  protected:
    // By default SIGPIPE ends the process when something writes to a socket whose peer has gone,
    // which these tests bring about on purpose. Ignored, such a write fails with an errno instead.
    // This runs after the constructor has started the server, but before a test opens a
    // connection.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    CLinuxIpcServer& Start(size_t maxOutputBytes = stIpcServerSettings().nMaxOutputBytes) {
        stIpcServerSettings settings;
        settings.nMaxOutputBytes = maxOutputBytes;
        settings.nMaxConnsPerPeer = 0;  // every peer of a test is this process
        return m_backend->Start(settings);
    }
    int WriteData(void* handle, const std::string& bytes) {
        return m_server->WriteData(handle, bytes.data(), static_cast<int>(bytes.size()));
    }

    std::unique_ptr<contract::CWriteBackend> m_backend = contract::MakeWriteBackend();
    // Must stay declared after m_backend, because its initializer calls Start(), which uses the
    // backend. The server lives only as long as that backend, so a test that resets m_backend has
    // to assign this pointer again before the next write.
    CLinuxIpcServer* m_server = &Start();
};

using Packets = std::vector<std::string>;

TEST_F(ZELVO_WRITE_CONTRACT_SUITE, OpenConnectionsTakeEveryWriteInOrder) {
    void* a = m_backend->Open("a");
    void* b = m_backend->Open("b");
    const std::string big(64 * 1024, 'x');  // referenced, not copied, by the shared writes
    EXPECT_EQ(WriteData(a, "one"), 0);
    EXPECT_EQ(m_server->WriteShared(a, Shared("two")), 0);
    EXPECT_EQ(m_server->WriteShared(a, Shared(big)), 0);
    EXPECT_EQ(m_server->WriteSharedAll({a, b}, Shared("three")), 0);
    EXPECT_EQ(m_server->WriteSharedAll({a, b}, Shared(big)), 0);
    std::vector<int> errors;
    // The result counts the handles that took the packet, and errors holds one entry per handle in
    // list order, 0 meaning accepted.
    EXPECT_EQ(m_server->WriteSharedEach({a, b}, Shared("four"), &errors), 2);
    EXPECT_EQ(errors, (std::vector<int>{0, 0}));
    EXPECT_EQ(m_backend->Received(a), (Packets{"one", "two", big, "three", big, "four"}));
    EXPECT_EQ(m_backend->Received(b), (Packets{"three", big, "four"}));
}

TEST_F(ZELVO_WRITE_CONTRACT_SUITE, BadArgumentsAreEinvalAndWriteNothing) {
    void* a = m_backend->Open("a");
    const Payload p = Shared("p");
    const Payload empty = Shared("");
    std::vector<int> errors;
    // The callables capture by reference and run only in the loop below, so a, the payloads and
    // errors must outlive the table.
    const struct {
        const char* name;
        std::function<int()> write;
    } cases[] = {
        {"WriteData null handle", [&] { return m_server->WriteData(nullptr, "x", 1); }},
        {"WriteData null data", [&] { return m_server->WriteData(a, nullptr, 1); }},
        {"WriteData length 0", [&] { return m_server->WriteData(a, "x", 0); }},
        {"WriteData length -1", [&] { return m_server->WriteData(a, "x", -1); }},
        {"WriteShared null handle", [&] { return m_server->WriteShared(nullptr, p); }},
        {"WriteShared null payload", [&] { return m_server->WriteShared(a, nullptr); }},
        {"WriteShared empty payload", [&] { return m_server->WriteShared(a, empty); }},
        {"WriteSharedAll null payload", [&] { return m_server->WriteSharedAll({a}, nullptr); }},
        {"WriteSharedAll empty payload", [&] { return m_server->WriteSharedAll({a}, empty); }},
        {"WriteSharedAll null handle",
         [&] {
             // One null handle refuses the whole list, so a gets nothing either.
             return m_server->WriteSharedAll({a, nullptr}, p);
         }},
        {"WriteSharedEach null errors", [&] { return m_server->WriteSharedEach({a}, p, nullptr); }},
        {"WriteSharedEach null payload",
         [&] { return m_server->WriteSharedEach({a}, nullptr, &errors); }},
        {"PostSharedEach null handle",
         [&] {
             return m_server->PostSharedEach({a, nullptr}, p);
         }},
        {"PostSharedEach empty payload", [&] { return m_server->PostSharedEach({a}, empty); }},
    };
    for (const auto& c : cases) {
        const stResult r = Call(c.write);
        EXPECT_EQ(r.nResult, -1) << c.name;
        EXPECT_EQ(r.nErrno, EINVAL) << c.name;
    }
    // In a list for each handle on its own, a null handle is refused alone.
    EXPECT_EQ(m_server->WriteSharedEach({nullptr, a}, Shared("each"), &errors), 1);
    EXPECT_EQ(errors, (std::vector<int>{EINVAL, 0}));
    // Only "each" arrives, which shows that the refused calls naming a queued nothing for it.
    EXPECT_EQ(m_backend->Received(a), (Packets{"each"}));
}

TEST_F(ZELVO_WRITE_CONTRACT_SUITE, UnknownAndClosedHandlesAreEnotconn) {
    void* open = m_backend->Open("open");
    void* closed = m_backend->Open("closed");
    m_backend->Close(closed);
    void* unknown = m_backend->Unknown();
    for (void* gone : {closed, unknown}) {
        SCOPED_TRACE(gone == closed ? "closed" : "unknown");
        const stResult data = Call([&] { return WriteData(gone, "d"); });
        EXPECT_EQ(data.nResult, -1);
        EXPECT_EQ(data.nErrno, ENOTCONN);
        const stResult shared = Call([&] { return m_server->WriteShared(gone, Shared("s")); });
        EXPECT_EQ(shared.nResult, -1);
        EXPECT_EQ(shared.nErrno, ENOTCONN);
        const stResult alone = Call([&] { return m_server->WriteSharedAll({gone}, Shared("s")); });
        EXPECT_EQ(alone.nResult, -1);
        EXPECT_EQ(alone.nErrno, ENOTCONN);
        // Beside an open connection it is skipped, and named as skipped.
        EXPECT_EQ(m_server->WriteSharedAll({gone, open}, Shared("all")), 0);
        // Filled beforehand with a handle that is not skipped, so the check below also shows that
        // the call replaces the list instead of adding to it.
        std::vector<void*> skipped{open};
        EXPECT_EQ(m_server->WriteSharedAll({open, gone}, Shared("named"), &skipped), 0);
        EXPECT_EQ(skipped, (std::vector<void*>{gone}));
        // skipped still holds gone from the call before, so finding it empty afterwards proves
        // that a refused write clears it.
        EXPECT_EQ(Call([&] { return m_server->WriteSharedAll({gone}, Shared("s"), &skipped); })
                      .nErrno,
                  ENOTCONN);
        EXPECT_TRUE(skipped.empty()) << "a refused write names no skipped handle";
        std::vector<int> errors;
        EXPECT_EQ(m_server->WriteSharedEach({gone, open}, Shared("each"), &errors), 1);
        EXPECT_EQ(errors, (std::vector<int>{ENOTCONN, 0}));
        // Received returns only what came since the last call, so both passes of the loop expect
        // the same three packets.
        EXPECT_EQ(m_backend->Received(open), (Packets{"all", "named", "each"}));
    }
    // No handle at all: nobody to write to, which the all-or-none write calls ENOTCONN.
    const stResult none = Call([&] { return m_server->WriteSharedAll({}, Shared("s")); });
    EXPECT_EQ(none.nResult, -1);
    EXPECT_EQ(none.nErrno, ENOTCONN);
    // Two stale entries, to show that an empty handle list leaves an empty error list.
    std::vector<int> errors{1, 2};
    EXPECT_EQ(m_server->WriteSharedEach({}, Shared("s"), &errors), 0);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(m_server->PostSharedEach({}, Shared("s")), 0);
}

TEST_F(ZELVO_WRITE_CONTRACT_SUITE, AFullOutputIsEnobufsAndTheAllOrNoneWriteWritesNobody) {
    // Reset first: assigning the new backend directly would construct it while the old one still
    // existed.
    m_backend.reset();  // one server at a time
    m_backend = contract::MakeWriteBackend();
    m_server = &Start(64 * 1024);
    void* slow = m_backend->Open("slow");
    void* other = m_backend->Open("other");
    m_backend->StopReading(slow);
    // Filled with large packets and then with the smallest, so that no packet fits after;
    // again after a pause while the server still moves queued bytes into the socket, until
    // a round takes nothing more.
    const std::string packet(4096, 'f');
    // taken starts at 1 only to let the first round run. The 50 rounds cap the wait at about a
    // second of pauses.
    for (int round = 0, taken = 1; round < 50 && taken > 0; ++round) {
        taken = 0;
        // The order matters: once a 4096-byte packet is refused, some room may remain, and the
        // one-byte packets use it up.
        for (const std::string& filler : {packet, std::string("f")}) {
            stResult refused{0, 0};
            // The cap keeps an output without a bound from looping forever; refused then stays at
            // 0 and the check below fails.
            for (int i = 0; i < 100000 && refused.nResult == 0; ++i) {
                refused = Call([&] { return WriteData(slow, filler); });
                if (refused.nResult == 0) ++taken;
            }
            EXPECT_EQ(refused.nResult, -1) << "the output of a peer that does not read is bounded";
            EXPECT_EQ(refused.nErrno, ENOBUFS);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const stResult shared = Call([&] { return m_server->WriteShared(slow, Shared(packet)); });
    EXPECT_EQ(shared.nResult, -1);
    EXPECT_EQ(shared.nErrno, ENOBUFS);
    EXPECT_EQ(WriteData(other, "before"), 0) << "another connection is not affected";
    // other has room, yet slow's full output refuses the write for both. That other got no "all"
    // shows in the last check of this test.
    const stResult all = Call([&] {
        return m_server->WriteSharedAll({other, slow}, Shared("all"));
    });
    EXPECT_EQ(all.nResult, -1);
    EXPECT_EQ(all.nErrno, ENOBUFS);
    // A closed connection among them changes nothing: still none is written.
    void* closed = m_backend->Open("closed");
    m_backend->Close(closed);
    std::vector<void*> skipped;
    // The closed handle alone would merely be skipped, but the full one decides the result, and
    // skipped stays empty because nothing was written.
    const stResult withClosed = Call([&] {
        return m_server->WriteSharedAll({other, closed, slow}, Shared("all"), &skipped);
    });
    EXPECT_EQ(withClosed.nResult, -1);
    EXPECT_EQ(withClosed.nErrno, ENOBUFS);
    EXPECT_TRUE(skipped.empty());
    std::vector<int> errors;
    // Here each handle stands alone: slow's refusal does not keep the packet from other.
    EXPECT_EQ(m_server->WriteSharedEach({other, slow}, Shared("each"), &errors), 1);
    EXPECT_EQ(errors, (std::vector<int>{0, ENOBUFS}));
    EXPECT_EQ(m_backend->Received(other), (Packets{"before", "each"}));
}

TEST_F(ZELVO_WRITE_CONTRACT_SUITE, APacketLargerThanAnyOutputTakesIsEmsgsize) {
    m_backend.reset();
    m_backend = contract::MakeWriteBackend();
    m_server = &Start(64 * 1024);  // below a maximal deliverable packet, which sets the limit
    void* a = m_backend->Open("a");
    void* b = m_backend->Open("b");
    // One payload exactly at the limit and one a single byte past it, so the pair pins down the
    // boundary.
    const Payload atLimit = Shared(std::string(wire::kMaxDeliverablePayload, 'm'));
    const Payload past = Shared(std::string(wire::kMaxDeliverablePayload + 1, 'm'));
    const int pastLength = static_cast<int>(past->size());
    const struct {
        const char* name;
        std::function<int()> write;
    } cases[] = {
        {"WriteData", [&] { return m_server->WriteData(a, past->data(), pastLength); }},
        {"WriteShared", [&] { return m_server->WriteShared(a, past); }},
        {"WriteSharedAll",
         [&] {
             return m_server->WriteSharedAll({a, b}, past);
         }},
        {"PostSharedEach",
         [&] {
             return m_server->PostSharedEach({a, b}, past);
         }},
    };
    for (const auto& c : cases) {
        const stResult r = Call(c.write);
        EXPECT_EQ(r.nResult, -1) << c.name;
        EXPECT_EQ(r.nErrno, EMSGSIZE) << c.name;
    }
    std::vector<int> errors;
    // Kept out of the table because it does not return -1: it counts 0 handles served and gives
    // the reason per handle.
    EXPECT_EQ(m_server->WriteSharedEach({a, b}, past, &errors), 0);
    EXPECT_EQ(errors, (std::vector<int>{EMSGSIZE, EMSGSIZE}));
    // At the limit, an empty output takes it.
    EXPECT_EQ(m_server->WriteShared(a, atLimit), 0);
    const Packets got = m_backend->Received(a);
    // Stops the test here on a wrong count, since got[0] is read next. Exactly one packet also
    // means that the oversized writes left nothing for a.
    ASSERT_EQ(got.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two huge payloads.
    EXPECT_TRUE(got[0] == *atLimit) << "a packet of " << got[0].size() << " bytes";
}

}  // namespace
