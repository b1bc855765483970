// The transport's output bounds against real Unix-domain sockets: the per-connection bound
// and the global budget, shared payloads held once, all-or-none writes to several
// connections and writes to each of several on its own, the largest deliverable packet, and
// the count of output dropped at close.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/RawFrames.h"
#include "tests/support/ServerInit.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitUntil.h"
#include "transport/IpcFrameCodec.h"
#include "transport/LinuxIpcServer.h"
#include "transport/OutputChain.h"
#include "transport/ServerInitData.h"

namespace {

constexpr uint8_t kPacket = 0x82;
constexpr size_t kRef = ipcserver::COutputChain::kSharedBlockBytes;
constexpr size_t kShared = 32 * 1024;  // a payload size that is referenced, not copied

std::mutex g_mutex;
std::vector<void*> g_handles;  // connect events, in order; guarded by g_mutex

// Runs inside the connect callback (on the server's thread) when set; set and cleared
// while no connection is being made.
std::function<void(void*)> g_onConnect;

void OnConnect(void* handle, bool connected, const char*, int) {
    if (connected && g_onConnect) g_onConnect(handle);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (connected) g_handles.push_back(handle);
}
void OnData(void*, const char*, int) {}

// What the posts' reports gave: accepted packets, and every refusal in report order.
struct stReports {
    size_t nAccepted = 0;
    size_t nCalls = 0;
    std::vector<std::pair<void*, int>> vecRefused;
};
stReports g_reports;  // guarded by g_mutex

void OnWriteReport(size_t accepted, void* const* refused, const int* errors, size_t count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.nAccepted += accepted;
    ++g_reports.nCalls;
    for (size_t i = 0; i < count; ++i) g_reports.vecRefused.emplace_back(refused[i], errors[i]);
}

// The reports once they account for n handles (accepted and refused), or what came by then.
stReports WaitReported(size_t n, int ms = 5000) {
    testsupport::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_reports.nAccepted + g_reports.vecRefused.size() >= n;
        },
        ms);
    std::lock_guard<std::mutex> lock(g_mutex);
    stReports got = g_reports;
    g_reports = stReports();
    return got;
}

std::shared_ptr<const std::string> Payload(size_t length, char fill) {
    return std::make_shared<const std::string>(length, fill);
}

// Long texts as their length and first byte, for failure messages.
std::string Brief(const std::string& s) {
    return s.size() <= 16 ? s : std::to_string(s.size()) + " x '" + s.substr(0, 1) + "'";
}

// A client of the server: its socket and its handle on the server's side.
struct stClient {
    int nFd = -1;
    void* pHandle = nullptr;
    std::string strPending;
    ~stClient() {
        if (nFd >= 0) close(nFd);
    }
};

class OutputBudget : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(m_test.Dir().empty());
        std::lock_guard<std::mutex> lock(g_mutex);
        g_handles.clear();
        g_reports = stReports();
    }
    void TearDown() override {
        g_onConnect = nullptr;
        m_clients.clear();
        m_server.reset();
    }

    void Start(const stIpcServerSettings& settings) {
        ASSERT_TRUE(m_test.Start(settings, testsupport::TestInitRecord(&OnConnect, &OnData)));
    }

    // A connected client that has its WELCOME; it reads only when told to.
    stClient& Connect() {
        m_clients.push_back(std::make_unique<stClient>());
        stClient& c = *m_clients.back();
        size_t before;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            before = g_handles.size();
        }
        c.nFd = testsupport::RawHello(m_test.Path(), "c" + std::to_string(before));
        EXPECT_GE(c.nFd, 0);
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return g_handles.size() > before;
            },
            5000));
        std::lock_guard<std::mutex> lock(g_mutex);
        c.pHandle = g_handles.back();
        return c;
    }

    // The next PACKET's payload, or "(none)" when nothing whole comes within ms.
    static std::string Next(stClient& c, int ms = 5000) {
        uint8_t kind = 0;
        std::string payload;
        if (!testsupport::ReadFrame(c.nFd, kind, payload, ms, c.strPending)) return "(none)";
        EXPECT_EQ(kind, kPacket);
        return payload;
    }

    // Fills c's output buffer until it has no room for even a 1-byte packet, once the
    // socket too is full (the I/O thread keeps moving bytes into it for a while); answers
    // how many packets it took.
    size_t Fill(stClient& c) {
        const std::string packet(1000, 'f');
        size_t accepted = 0;
        for (int round = 0; round < 1000; ++round) {
            size_t now = 0;
            for (const std::string& p : {packet, std::string("f")}) {
                while (m_server->WriteData(c.pHandle, p.data(), static_cast<int>(p.size())) == 0)
                    ++now;
                EXPECT_EQ(errno, ENOBUFS);
            }
            accepted += now;
            if (now == 0 && round > 0) break;
            usleep(20000);
        }
        return accepted;
    }

    // Reads n packets from c (its filler), true when all came.
    static bool Drain(stClient& c, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (Next(c) == "(none)") return false;
        }
        return true;
    }

    bool WaitHeld(size_t bytes) {
        return testsupport::WaitUntil([&] { return m_server->GetOutputBytesHeld() == bytes; },
                                      5000);
    }

    // Four connections for a write to each on its own, in place of any before: first and
    // last will take it and have "m1" queued, gone has closed, stuck's buffer is full
    // (filler packets).
    struct stEachSet {
        stClient* first = nullptr;
        stClient* gone = nullptr;
        stClient* stuck = nullptr;
        stClient* last = nullptr;
        size_t filler = 0;
    };
    void ConnectEachSet(stEachSet* set) {
        m_clients.clear();
        set->first = &Connect();
        set->gone = &Connect();
        set->stuck = &Connect();
        set->last = &Connect();
        close(set->gone->nFd);
        set->gone->nFd = -1;
        void* const gone = set->gone->pHandle;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return m_server->WriteData(gone, "z", 1) != 0 && errno == ENOTCONN; }, 5000));
        set->filler = Fill(*set->stuck);
        for (stClient* c : {set->first, set->last}) {
            ASSERT_EQ(m_server->WriteData(c->pHandle, "m1", 2), 0);
        }
    }
    // After the write of payload, named twice for first: first and last got it between "m1"
    // and an "m2" written now, first twice; stuck got nothing; every byte held comes back.
    void ExpectEachSetGot(stEachSet& set, const std::string& payload) {
        stClient& first = *set.first;
        stClient& last = *set.last;
        stClient& stuck = *set.stuck;
        for (stClient* c : {&first, &last}) ASSERT_EQ(m_server->WriteData(c->pHandle, "m2", 2), 0);
        EXPECT_EQ(Next(first), "m1");
        EXPECT_EQ(Brief(Next(first)), Brief(payload));
        EXPECT_EQ(Brief(Next(first)), Brief(payload)) << "named twice, written twice";
        EXPECT_EQ(Next(first), "m2");
        EXPECT_EQ(Next(last), "m1");
        EXPECT_EQ(Brief(Next(last)), Brief(payload));
        EXPECT_EQ(Next(last), "m2");
        ASSERT_TRUE(Drain(stuck, set.filler));
        ASSERT_EQ(m_server->WriteData(stuck.pHandle, "m2", 2), 0);
        EXPECT_EQ(Next(stuck), "m2") << "the refused write left nothing behind";
        EXPECT_TRUE(WaitHeld(0)) << "everything sent gives its bytes back";
    }

    testsupport::CTestServer m_test{"zelvo-output-"};
    std::unique_ptr<CLinuxIpcServer>& m_server = m_test.server;
    std::vector<std::unique_ptr<stClient>> m_clients;
};

// Writes from the connect callback wait behind the WELCOME (the server sends nothing until
// the callback returns), so what is queued and held is known exactly.
TEST_F(OutputBudget, PerConnectionBoundAtTheLimitAndOnePast) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 64 * 1024;
    Start(settings);
    const size_t welcome = 8 + std::strlen("{\"version\":1}");
    const size_t fits = settings.nMaxOutputBytes - welcome - 8;  // payload at the bound
    struct {
        const char* szCase;
        bool bShared;
        size_t nFirst;
        int nWantFirst;
        int nWantOneMore;  // a 1-byte packet after the first
    } cases[] = {
        {"copied, at the bound", false, fits, 0, ENOBUFS},
        {"copied, one past", false, fits + 1, ENOBUFS, 0},
        {"shared, at the bound", true, fits, 0, ENOBUFS},
        {"shared, one past", true, fits + 1, ENOBUFS, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.szCase);
        const std::string first(k.nFirst, 'h');
        int gotFirst = -1, gotOneMore = -1;
        g_onConnect = [&](void* handle) {
            const int rc =
                k.bShared
                    ? m_server->WriteShared(handle, std::make_shared<const std::string>(first))
                    : m_server->WriteData(handle, first.data(), static_cast<int>(first.size()));
            gotFirst = rc != 0 ? errno : 0;
            gotOneMore = m_server->WriteData(handle, "1", 1) != 0 ? errno : 0;
        };
        stClient& c = Connect();
        g_onConnect = nullptr;
        EXPECT_EQ(gotFirst, k.nWantFirst);
        EXPECT_EQ(gotOneMore, k.nWantOneMore);
        if (gotFirst == 0) {
            EXPECT_TRUE(Next(c) == first);
        }
        if (gotOneMore == 0) {
            EXPECT_EQ(Next(c), "1");
        }
    }
}

TEST_F(OutputBudget, GlobalBudgetAtTheLimitAndOnePast) {
    // One shared payload written twice to a held connection: the payload once, a
    // reference block each time.
    const size_t need = kShared + 2 * kRef;
    struct {
        const char* szCase;
        size_t nBudget;
        int nWantSecond;
    } cases[] = {
        {"at the budget", need, 0},
        {"one past the budget", need - 1, ENOBUFS},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.szCase);
        m_clients.clear();
        m_server.reset();
        stIpcServerSettings settings;
        settings.nOutputBudgetBytes = k.nBudget;
        Start(settings);
        auto payload = Payload(kShared, 's');
        int gotFirst = -1, gotSecond = -1, gotThird = -1;
        size_t heldFirst = 0, heldSecond = 0;
        g_onConnect = [&](void* handle) {
            gotFirst = m_server->WriteShared(handle, payload) != 0 ? errno : 0;
            heldFirst = m_server->GetOutputBytesHeld();
            gotSecond = m_server->WriteShared(handle, payload) != 0 ? errno : 0;
            heldSecond = m_server->GetOutputBytesHeld();
            gotThird = m_server->WriteShared(handle, payload) != 0 ? errno : 0;
        };
        stClient& c = Connect();
        g_onConnect = nullptr;
        EXPECT_EQ(gotFirst, 0);
        EXPECT_EQ(heldFirst, kShared + kRef);
        EXPECT_EQ(gotSecond, k.nWantSecond);
        EXPECT_EQ(heldSecond, gotSecond == 0 ? need : kShared + kRef);
        EXPECT_EQ(gotThird, ENOBUFS);
        EXPECT_EQ(m_server->GetCounters().nOutputBudgetRefused, gotSecond == 0 ? 1u : 2u);
        EXPECT_EQ(Next(c), *payload);
        if (gotSecond == 0) {
            EXPECT_EQ(Next(c), *payload);
        }
        EXPECT_TRUE(WaitHeld(0)) << "everything sent gives its bytes back";
        EXPECT_EQ(Next(c, 100), "(none)");
    }
}

TEST_F(OutputBudget, OnePayloadToManyConnectionsIsHeldOnce) {
    stIpcServerSettings settings;
    Start(settings);
    constexpr int kConns = 8;
    std::vector<void*> handles;
    for (int i = 0; i < kConns; ++i) handles.push_back(Connect().pHandle);
    // Larger than a socket buffer takes: none of the receivers, which do not read yet, can
    // have all of it.
    const size_t size = 2u << 20;
    struct {
        const char* szCase;
        std::function<int(const std::shared_ptr<const std::string>&)> fnWrite;
    } writes[] = {
        {"WriteSharedAll",
         [&](const std::shared_ptr<const std::string>& p) {
             return m_server->WriteSharedAll(handles, p);
         }},
        {"WriteShared to each",
         [&](const std::shared_ptr<const std::string>& p) {
             for (void* h : handles) {
                 if (m_server->WriteShared(h, p) != 0) return -1;
             }
             return 0;
         }},
        {"WriteSharedEach",
         [&](const std::shared_ptr<const std::string>& p) {
             std::vector<int> results;
             return m_server->WriteSharedEach(handles, p, &results) == kConns ? 0 : -1;
         }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.szCase);
        auto payload = Payload(size, 'm');
        ASSERT_EQ(w.fnWrite(payload), 0) << std::strerror(errno);
        EXPECT_EQ(m_server->GetOutputBytesHeld(), size + kConns * kRef);
        payload.reset();  // the server keeps its own reference
        for (auto& c : m_clients) EXPECT_EQ(Next(*c), std::string(size, 'm'));
        EXPECT_TRUE(WaitHeld(0));
    }
}

TEST_F(OutputBudget, LargeCopiesAreGivenBackToTheSystemOnceSent) {
    stIpcServerSettings settings;
    Start(settings);
    constexpr int kConns = 8;
    for (int i = 0; i < kConns; ++i) Connect();
    const size_t before = ipcserver::MappedOutputBytesInUse();
    const std::string big(2u << 20, 'c');
    for (auto& c : m_clients)
        ASSERT_EQ(m_server->WriteData(c->pHandle, big.data(), static_cast<int>(big.size())), 0);
    // Each copy, but what its socket took at once, is held in mapped blocks.
    EXPECT_GE(ipcserver::MappedOutputBytesInUse(), before + kConns * (big.size() / 2));
    EXPECT_GE(m_server->GetOutputBytesHeld(), kConns * (big.size() / 2));
    for (auto& c : m_clients) EXPECT_TRUE(Next(*c) == big);
    EXPECT_TRUE(WaitHeld(0));
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return ipcserver::MappedOutputBytesInUse() <= before; }, 5000))
        << ipcserver::MappedOutputBytesInUse() << " mapped bytes in use, " << before << " before";
}

TEST_F(OutputBudget, WriteSharedAllIsAllOrNoneAndARetryReachesEachOnce) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 256 * 1024;
    Start(settings);
    for (size_t size : {size_t(100), kShared}) {  // copied, and referenced
        SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
        m_clients.clear();
        stClient& prompt = Connect();
        stClient& stuck = Connect();
        const size_t filler = Fill(stuck);
        auto payload = Payload(size, 'a');
        const std::vector<void*> both = {prompt.pHandle, stuck.pHandle};
        EXPECT_EQ(m_server->WriteSharedAll(both, payload), -1);
        EXPECT_EQ(errno, ENOBUFS);
        // Nothing reached the prompt receiver: the next thing it gets is a marker.
        ASSERT_EQ(m_server->WriteData(prompt.pHandle, "m1", 2), 0);
        EXPECT_EQ(Next(prompt), "m1");
        ASSERT_TRUE(Drain(stuck, filler));
        EXPECT_EQ(m_server->WriteSharedAll(both, payload), 0) << std::strerror(errno);
        for (stClient* c : {&prompt, &stuck}) {
            SCOPED_TRACE(c == &prompt ? "prompt" : "stuck");
            ASSERT_EQ(m_server->WriteData(c->pHandle, "m2", 2), 0);
            EXPECT_EQ(Brief(Next(*c)), Brief(*payload));
            EXPECT_EQ(Brief(Next(*c)), "m2") << "the payload came exactly once";
        }
    }
}

TEST_F(OutputBudget, WriteSharedAllSkipsClosedHandles) {
    Start(stIpcServerSettings());
    stClient& open = Connect();
    void* unknown = reinterpret_cast<void*>(uintptr_t{999999});
    auto payload = Payload(kShared, 'k');
    EXPECT_EQ(m_server->WriteSharedAll({unknown, open.pHandle}, payload), 0);
    EXPECT_EQ(Next(open), *payload);
    EXPECT_EQ(m_server->WriteSharedAll({unknown, unknown}, payload), -1);
    EXPECT_EQ(errno, ENOTCONN) << "every handle was unknown";
    EXPECT_EQ(m_server->WriteSharedAll({open.pHandle, nullptr}, payload), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_server->WriteSharedAll({open.pHandle}, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Reads whole frames until the server closes the connection; answers how many came.
size_t ReadToEnd(stClient& c) {
    size_t frames = 0;
    uint8_t kind = 0;
    std::string payload;
    while (testsupport::ReadFrame(c.nFd, kind, payload, 5000, c.strPending)) ++frames;
    return frames;
}

TEST_F(OutputBudget, PacketsDroppedAtCloseAreCounted) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 256 * 1024;
    Start(settings);
    struct {
        const char* szCase;
        bool bShutDown;  // else the client breaks the protocol
    } cases[] = {{"protocol error", false}, {"server shutdown", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.szCase);
        if (m_server == nullptr) Start(settings);
        stClient& c = Connect();
        const size_t accepted = Fill(c);
        const uint64_t before = m_server->GetCounters().nOutputDiscarded;
        if (k.bShutDown) {
            m_server->ShutDown();
        } else {
            ASSERT_TRUE(
                testsupport::SendAll(c.nFd, std::string("\x01\x00\x00\x00\x02\x01\x00\x00x", 9)));
        }
        // What the server sent before it closed still arrives; the rest was dropped.
        const size_t got = ReadToEnd(c);
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return m_server->GetCounters().nOutputDiscarded - before == accepted - got; },
            5000))
            << m_server->GetCounters().nOutputDiscarded - before << " counted, " << accepted
            << " accepted, " << got << " received";
        if (k.bShutDown) m_server.reset();
    }
}

TEST_F(OutputBudget, PacketsLostToAPeerThatLeftAreCounted) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 256 * 1024;
    Start(settings);
    stClient& c = Connect();
    const size_t accepted = Fill(c);
    close(c.nFd);
    c.nFd = -1;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return m_server->GetCounters().nOutputDiscarded > 0; }, 5000));
    EXPECT_LE(m_server->GetCounters().nOutputDiscarded, accepted);
}

TEST_F(OutputBudget, AnEmptyBufferTakesTheLargestDeliverablePacketAndOnlyThat) {
    stIpcServerSettings settings;  // the default 4 MiB bound, below the largest packet
    Start(settings);
    ASSERT_GT(wire::kMaxDeliverablePayload + 8, settings.nMaxOutputBytes);
    stClient& a = Connect();
    stClient& b = Connect();
    const std::string big(wire::kMaxDeliverablePayload, 'B');
    struct {
        const char* szCase;
        std::function<int()> fnWrite;
    } writes[] = {
        {"WriteData",
         [&] { return m_server->WriteData(a.pHandle, big.data(), static_cast<int>(big.size())); }},
        {"WriteShared", [&] { return m_server->WriteShared(a.pHandle, Payload(big.size(), 'B')); }},
        {"WriteSharedAll",
         [&] {
             return m_server->WriteSharedAll({a.pHandle, b.pHandle}, Payload(big.size(), 'B'));
         }},
        {"WriteSharedEach",
         [&] {
             std::vector<int> results;
             return m_server->WriteSharedEach({a.pHandle, b.pHandle}, Payload(big.size(), 'B'),
                                              &results) == 2
                        ? 0
                        : -1;
         }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.szCase);
        ASSERT_EQ(w.fnWrite(), 0) << std::strerror(errno);
        // The rest of it is queued: the bound refuses the next packet, even a small one.
        EXPECT_EQ(m_server->WriteData(a.pHandle, "x", 1), -1);
        EXPECT_EQ(errno, ENOBUFS);
        EXPECT_EQ(Next(a), big);
        if (std::strcmp(w.szCase, "WriteSharedAll") == 0 ||
            std::strcmp(w.szCase, "WriteSharedEach") == 0) {
            EXPECT_EQ(Next(b), big);
        }
        ASSERT_TRUE(WaitHeld(0));
    }
    const std::string tooBig(wire::kMaxDeliverablePayload + 1, 'T');
    EXPECT_EQ(m_server->WriteData(a.pHandle, tooBig.data(), static_cast<int>(tooBig.size())), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(m_server->WriteShared(a.pHandle, Payload(tooBig.size(), 'T')), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(m_server->WriteSharedAll({a.pHandle, b.pHandle}, Payload(tooBig.size(), 'T')), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    std::vector<int> results;
    EXPECT_EQ(
        m_server->WriteSharedEach({a.pHandle, b.pHandle}, Payload(tooBig.size(), 'T'), &results),
        0);
    EXPECT_EQ(results, (std::vector<int>{EMSGSIZE, EMSGSIZE}));
}

// WriteSharedEach: every handle gets its own result, the refused ones get nothing, and the
// ones that took it get it once per mention, in order with what else they are written.
TEST_F(OutputBudget, WriteSharedEachAnswersEachHandleOnItsOwn) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 256 * 1024;
    Start(settings);
    void* const unknown = reinterpret_cast<void*>(uintptr_t{999999});
    for (size_t size : {size_t(100), kShared}) {  // copied, and referenced
        SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
        stEachSet set;
        ASSERT_NO_FATAL_FAILURE(ConnectEachSet(&set));
        stClient& first = *set.first;
        stClient& gone = *set.gone;
        stClient& stuck = *set.stuck;
        stClient& last = *set.last;
        const uint64_t budgetRefused = m_server->GetCounters().nOutputBudgetRefused;
        auto payload = Payload(size, 'e');
        std::vector<int> results;
        const std::vector<void*> handles = {first.pHandle, unknown,      gone.pHandle, nullptr,
                                            stuck.pHandle, last.pHandle, first.pHandle};
        EXPECT_EQ(m_server->WriteSharedEach(handles, payload, &results), 3);
        EXPECT_EQ(results, (std::vector<int>{0, ENOTCONN, ENOTCONN, EINVAL, ENOBUFS, 0, 0}));
        EXPECT_EQ(m_server->GetCounters().nOutputBudgetRefused, budgetRefused)
            << "the connection's bound refused, not the budget";
        ExpectEachSetGot(set, *payload);
    }
}

// A small payload to many connections (more than the handle table has shards, so several
// share one): the idle ones share one framed copy, one with output queued (a large packet
// its peer has not read) gets a copy of its own behind that output, and one at its bound
// is refused; everyone else gets every frame in order, and all the memory comes back once
// sent.
TEST_F(OutputBudget, WriteSharedEachToManyConnectionsKeepsEachOnesOrder) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 4 * 1024 * 1024;
    settings.nMaxConnsPerPeer = 0;  // every connection is this process's
    Start(settings);
    constexpr size_t kConns = 150;
    std::vector<stClient*> clients;
    for (size_t i = 0; i < kConns; ++i) clients.push_back(&Connect());
    stClient& behind = *clients[3];
    stClient& stuck = *clients[7];
    const size_t filler = Fill(stuck);
    const std::string large(2 * 1024 * 1024, 'L');
    ASSERT_EQ(m_server->WriteData(behind.pHandle, large.data(), static_cast<int>(large.size())), 0);
    std::vector<void*> handles;
    for (stClient* c : clients) handles.push_back(c->pHandle);
    std::vector<std::shared_ptr<const std::string>> payloads;
    for (char fill : {'a', 'b', 'c'}) {
        payloads.push_back(Payload(100 + static_cast<size_t>(fill), fill));
        std::vector<int> results;
        EXPECT_EQ(m_server->WriteSharedEach(handles, payloads.back(), &results),
                  static_cast<int>(kConns - 1));
        for (size_t i = 0; i < kConns; ++i) {
            EXPECT_EQ(results[i], clients[i] == &stuck ? ENOBUFS : 0) << "connection " << i;
        }
    }
    for (stClient* c : clients) {
        if (c == &stuck) continue;
        ASSERT_EQ(m_server->WriteData(c->pHandle, "end", 3), 0);
    }
    for (size_t i = 0; i < kConns; ++i) {
        stClient& c = *clients[i];
        if (&c == &stuck) continue;
        SCOPED_TRACE("connection " + std::to_string(i));
        if (&c == &behind) {
            EXPECT_EQ(Next(c).size(), large.size());
        }
        for (const auto& p : payloads) {
            EXPECT_EQ(Brief(Next(c)), Brief(*p));
        }
        EXPECT_EQ(Next(c), "end");
    }
    ASSERT_TRUE(Drain(stuck, filler));
    EXPECT_EQ(Next(stuck, 100), "(none)") << "the refused writes left nothing behind";
    EXPECT_TRUE(WaitHeld(0)) << "everything sent gives its bytes back";
}

// The output budget refuses the connection whose frame needs a new block and not the one
// with room at hand (the small first block of an empty buffer is not counted); a referenced
// payload needs budget for its bytes (more than the less than one full block that the
// filler left), so every connection is refused it.
TEST_F(OutputBudget, WriteSharedEachWithTheBudgetExhausted) {
    struct {
        const char* szCase;
        size_t nSize;
        int nWantPrompt;
    } cases[] = {
        {"copied", 100, 0},
        {"referenced", ipcserver::kBlockBytes + kShared, ENOBUFS},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.szCase);
        m_clients.clear();
        m_server.reset();
        stIpcServerSettings settings;
        settings.nOutputBudgetBytes = 512 * 1024;  // below the connection's bound
        Start(settings);
        stClient& prompt = Connect();
        stClient& stuck = Connect();
        const size_t filler = Fill(stuck);
        const uint64_t budgetRefused = m_server->GetCounters().nOutputBudgetRefused;
        ASSERT_GT(budgetRefused, 0u) << "the budget, not the bound, stopped the filler";
        auto payload = Payload(k.nSize, 'b');
        std::vector<int> results;
        EXPECT_EQ(m_server->WriteSharedEach({prompt.pHandle, stuck.pHandle}, payload, &results),
                  k.nWantPrompt == 0 ? 1 : 0);
        EXPECT_EQ(results, (std::vector<int>{k.nWantPrompt, ENOBUFS}));
        EXPECT_EQ(m_server->GetCounters().nOutputBudgetRefused,
                  budgetRefused + (k.nWantPrompt == 0 ? 1u : 2u));
        ASSERT_EQ(m_server->WriteData(prompt.pHandle, "m", 1), 0);
        if (k.nWantPrompt == 0) {
            EXPECT_EQ(Brief(Next(prompt)), Brief(*payload));
        }
        EXPECT_EQ(Next(prompt), "m");
        ASSERT_TRUE(Drain(stuck, filler));
        EXPECT_EQ(Next(stuck, 100), "(none)");
        EXPECT_TRUE(WaitHeld(0));
    }
}

TEST_F(OutputBudget, WriteSharedEachArguments) {
    Start(stIpcServerSettings());
    stClient& c = Connect();
    auto payload = Payload(10, 'a');
    const std::vector<int> untouched = {7};
    std::vector<int> results = untouched;
    for (const auto& p : {std::shared_ptr<const std::string>(), Payload(0, 'x')}) {
        errno = 0;
        EXPECT_EQ(m_server->WriteSharedEach({c.pHandle}, p, &results), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(results, untouched);
    }
    errno = 0;
    EXPECT_EQ(m_server->WriteSharedEach({c.pHandle}, payload, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_server->WriteSharedEach({}, payload, &results), 0);
    EXPECT_TRUE(results.empty());
    // One handle is a WriteShared; a null one among several is refused alone.
    EXPECT_EQ(m_server->WriteSharedEach({nullptr}, payload, &results), 0);
    EXPECT_EQ(results, std::vector<int>{EINVAL});
    EXPECT_EQ(m_server->WriteSharedEach({c.pHandle}, payload, &results), 1);
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(m_server->WriteSharedEach({nullptr, c.pHandle}, payload, &results), 1);
    EXPECT_EQ(results, (std::vector<int>{EINVAL, 0}));
    EXPECT_EQ(Next(c), *payload);
    EXPECT_EQ(Next(c), *payload);
}

// A post is written by the connections' own I/O threads (two here, so both take part)
// as WriteSharedEach writes: each refusal is reported with its handle and errno, the ones
// that took it get it once per mention, in order with what was written before and after.
TEST_F(OutputBudget, PostSharedEachReportsEachHandle) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 256 * 1024;
    settings.nIoThreads = 2;
    Start(settings);
    m_server->SetWriteReport(&OnWriteReport);
    void* const unknown = reinterpret_cast<void*>(uintptr_t{999999});
    for (size_t size : {size_t(100), kShared}) {  // copied, and referenced
        SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
        stEachSet set;
        ASSERT_NO_FATAL_FAILURE(ConnectEachSet(&set));
        stClient& first = *set.first;
        stClient& gone = *set.gone;
        stClient& stuck = *set.stuck;
        stClient& last = *set.last;
        auto payload = Payload(size, 'p');
        const std::vector<void*> handles = {first.pHandle, unknown,      gone.pHandle,
                                            stuck.pHandle, last.pHandle, first.pHandle};
        ASSERT_EQ(m_server->PostSharedEach(handles, payload), 0);
        const stReports got = WaitReported(handles.size());
        EXPECT_EQ(got.nAccepted, 3u);
        std::vector<std::pair<void*, int>> refused = got.vecRefused;
        std::sort(refused.begin(), refused.end());
        std::vector<std::pair<void*, int>> want = {
            {unknown, ENOTCONN}, {gone.pHandle, ENOTCONN}, {stuck.pHandle, ENOBUFS}};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(refused, want);
        ExpectEachSetGot(set, *payload);
    }
}

// Posts made one after another reach every connection of both loops in the order they
// were made, each connection's reported once per post.
TEST_F(OutputBudget, PostSharedEachKeepsEachConnectionsOrder) {
    stIpcServerSettings settings;
    settings.nMaxConnsPerPeer = 0;  // every connection is this process's
    settings.nIoThreads = 2;
    Start(settings);
    m_server->SetWriteReport(&OnWriteReport);
    constexpr size_t kConns = 150;
    std::vector<void*> handles;
    for (size_t i = 0; i < kConns; ++i) handles.push_back(Connect().pHandle);
    constexpr int kPosts = 50;
    for (int n = 0; n < kPosts; ++n) {
        ASSERT_EQ(m_server->PostSharedEach(handles, Payload(10 + n, static_cast<char>('A' + n))),
                  0);
    }
    const stReports got = WaitReported(kConns * kPosts);
    EXPECT_EQ(got.nAccepted, kConns * kPosts);
    EXPECT_TRUE(got.vecRefused.empty());
    for (size_t i = 0; i < kConns; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        for (int n = 0; n < kPosts; ++n) {
            ASSERT_EQ(Next(*m_clients[i]), std::string(10 + n, static_cast<char>('A' + n)));
        }
    }
    EXPECT_TRUE(WaitHeld(0));
}

// Refused at once, with nothing written or reported: bad arguments, a payload no
// connection may be given, a post the output budget cannot hold.
TEST_F(OutputBudget, PostSharedEachRefusals) {
    stIpcServerSettings settings;
    settings.nOutputBudgetBytes = 512 * 1024;
    Start(settings);
    m_server->SetWriteReport(&OnWriteReport);
    stClient& c = Connect();
    const uint64_t budgetRefused = m_server->GetCounters().nOutputBudgetRefused;
    struct {
        const char* szCase;
        std::vector<void*> vecHandles;
        std::shared_ptr<const std::string> pPayload;
        int nWantErrno;  // 0: accepted (an empty list)
    } cases[] = {
        {"null payload", {c.pHandle}, nullptr, EINVAL},
        {"empty payload", {c.pHandle}, Payload(0, 'x'), EINVAL},
        {"a null handle among others", {c.pHandle, nullptr}, Payload(10, 'x'), EINVAL},
        {"larger than any connection takes", {c.pHandle}, Payload(64u << 20, 't'), EMSGSIZE},
        {"more than the budget holds", {c.pHandle}, Payload(600 * 1024, 'x'), ENOBUFS},
        {"no handles", {}, Payload(10, 'x'), 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.szCase);
        errno = 0;
        EXPECT_EQ(m_server->PostSharedEach(k.vecHandles, k.pPayload), k.nWantErrno == 0 ? 0 : -1);
        if (k.nWantErrno != 0) {
            EXPECT_EQ(errno, k.nWantErrno);
        }
    }
    EXPECT_EQ(m_server->GetCounters().nOutputBudgetRefused, budgetRefused + 1);
    ASSERT_EQ(m_server->WriteData(c.pHandle, "m", 1), 0);
    EXPECT_EQ(Next(c), "m") << "nothing was written before it";
    const stReports got = WaitReported(1, 200);
    EXPECT_EQ(got.nCalls, 0u) << "nothing was reported";
}

}  // namespace
