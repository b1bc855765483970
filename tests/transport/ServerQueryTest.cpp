// QUERY and REPLY on the real transport server: the handler's answer goes to the asker
// only, behind what was queued for it; no handler and a peer of another user get their
// error replies; GetPeerInfo gives the peer's credentials, accept time and queued bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/RawFrames.h"
#include "tests/support/ServerInit.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitUntil.h"
#include "transport/LinuxIpcServer.h"
#include "transport/ServerInitData.h"

namespace {

// Runs a real CLinuxIpcServer on a Unix socket in a fresh temporary directory and checks its
// QUERY/REPLY exchange and its peer facts. A test calls Start first, then Hello for each client,
// which opens a raw connection and finds the server's handle for it, then Ask, which sends a
// question and reads up to the REPLY. The connect callback passes handles to the test through one
// process-wide list guarded by a mutex. Hello takes the newest entry of that list, so clients have
// to be opened one at a time.
constexpr uint8_t kQuery = 0x05, kPacket = 0x82, kReply = 0x83;

std::mutex g_mutex;
std::vector<void*> g_connected;  // guarded by g_mutex

// A disconnect leaves its handle in the list, so the size only grows during a test and Hello can
// tell a new connection by it.
void OnConnect(void* handle, bool connected, const char*, int) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (connected) g_connected.push_back(handle);
}
void OnPacket(void*, const char*, int) {}

class ServerQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_strDir.empty());
        std::lock_guard<std::mutex> lock(g_mutex);
        g_connected.clear();
    }
    void TearDown() override {
        if (m_server) m_server->ShutDown();
        m_server.reset();
    }
    void Start(const stIpcServerSettings& settings = stIpcServerSettings()) {
        ASSERT_TRUE(m_test.Start(settings, testsupport::TestInitRecord(&OnConnect, &OnPacket)));
    }
    // A client past its WELCOME, and the handle the server gave it.
    int Hello(const std::string& name, void** handle) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            before = g_connected.size();
        }
        const int fd = testsupport::RawHello(m_strPath, name);
        EXPECT_GE(fd, 0);
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_connected.size(), before + 1);
        *handle = g_connected.empty() ? nullptr : g_connected.back();
        return fd;
    }
    // Sends a QUERY and reads frames until the REPLY; the PACKETs before it in *packets.
    std::string Ask(int fd, const std::string& request, std::vector<std::string>* packets) {
        EXPECT_TRUE(testsupport::SendAll(fd, testsupport::Frame(kQuery, request)));
        std::string pending;
        for (;;) {
            uint8_t kind = 0;
            std::string payload;
            if (!testsupport::ReadFrame(fd, kind, payload, 5000, pending)) return "(no reply)";
            if (kind == kReply) return payload;
            if (kind == kPacket && packets != nullptr) packets->push_back(payload);
        }
    }

    testsupport::CTestServer m_test{"zelvo-query-"};
    const std::string m_strDir = m_test.Dir(), m_strPath = m_test.Path();
    std::unique_ptr<CLinuxIpcServer>& m_server = m_test.server;
};

TEST_F(ServerQuery, TheAnswerGoesToTheAskerOnlyBehindItsQueuedOutput) {
    Start();
    void* asker = nullptr;
    void* other = nullptr;
    const int a = Hello("asker", &asker);
    const int b = Hello("other", &other);
    std::vector<std::string> packets;
    EXPECT_EQ(Ask(a, "{\"query\":\"clients\"}", &packets), "{\"error\":\"not supported\"}");

    // The handler refers to these locals; it is replaced further down, before they go out of
    // scope.
    std::atomic<void*> seenHandle{nullptr};
    std::string seenRequest;
    m_server->SetQueryHandler([&](void* handle, const std::string& request) {
        seenHandle = handle;
        seenRequest = request;
        // Written before the answer: it arrives first.
        m_server->WriteData(handle, "before", 6);
        return std::string("{\"answer\":1}");
    });
    EXPECT_EQ(Ask(a, "{\"query\":\"x\"}", &packets), "{\"answer\":1}");
    EXPECT_EQ(seenHandle.load(), asker);
    EXPECT_EQ(seenRequest, "{\"query\":\"x\"}");
    // The same vector went to the first Ask, so this also shows that the error reply came without
    // a PACKET.
    EXPECT_EQ(packets, std::vector<std::string>{"before"});
    // The other connection got nothing.
    uint8_t kind;
    std::string payload, pending;
    // Passing means 200 ms of silence. The unary plus prints the kind as a number, since uint8_t
    // would print as a character.
    EXPECT_FALSE(testsupport::ReadFrame(b, kind, payload, 200, pending)) << "got kind " << +kind;
    // The connection goes on: a second question, an empty answer taken for no handler.
    m_server->SetQueryHandler([](void*, const std::string&) { return std::string(); });
    EXPECT_EQ(Ask(a, "{}", nullptr), "{\"error\":\"not supported\"}");
    m_server->SetQueryHandler({});
    EXPECT_EQ(Ask(a, "{}", nullptr), "{\"error\":\"not supported\"}");
    close(a);
    close(b);
}

TEST_F(ServerQuery, AnAnswerPastTheOutputBoundIsReplacedByAnError) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 4096;
    Start(settings);
    void* handle = nullptr;
    const int fd = Hello("asker", &handle);
    m_server->SetQueryHandler(
        [](void*, const std::string& request) { return std::string(std::stoul(request), 'x'); });
    // A frame of exactly the bound fits; one byte more does not.
    EXPECT_EQ(Ask(fd, "4088", nullptr), std::string(4088, 'x'));
    EXPECT_EQ(Ask(fd, "4089", nullptr), "{\"error\":\"reply too large\"}");
    close(fd);
}

TEST_F(ServerQuery, PeerInfoGivesCredentialsAcceptTimeAndQueuedBytes) {
    stIpcServerSettings settings;
    settings.nMaxOutputBytes = 1u << 20;
    Start(settings);
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    void* handle = nullptr;
    const int fd = Hello("stalled", &handle);
    stIpcPeerInfo info;
    ASSERT_TRUE(m_server->GetPeerInfo(handle, &info));
    // The client lives in this process, so the peer's pid and uid are the test's own.
    EXPECT_EQ(info.nPid, getpid());
    EXPECT_EQ(info.nUid, geteuid());
    EXPECT_GE(info.nAcceptedMs, before);
    EXPECT_LE(info.nAcceptedMs, before + 5000);
    // Hello has read the WELCOME, so no output is left waiting.
    EXPECT_EQ(info.nPendingBytes, 0u);
    EXPECT_FALSE(m_server->GetPeerInfo(handle, nullptr));
    EXPECT_FALSE(m_server->GetPeerInfo(reinterpret_cast<void*>(uintptr_t{999999}), &info));

    // The client never reads: writes pile up until the bound refuses them.
    const std::string packet(60000, 'p');
    // Each frame takes 60008 bytes, so 1000 of them are about 60 MB, far beyond the 1 MiB bound;
    // stopping earlier shows that a write was refused.
    int accepted = 0;
    while (accepted < 1000 && m_server->WriteData(handle, packet.data(), 60000) == 0) ++accepted;
    ASSERT_LT(accepted, 1000);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return m_server->GetPeerInfo(handle, &info) && info.nPendingBytes > 0; }, 5000));
    EXPECT_LE(info.nPendingBytes, settings.nMaxOutputBytes);
    // Two frames of slack: the queue must hold more than 1048576 - 120016 = 928560 bytes, as the
    // refused frame did not fit and the kernel may have taken some bytes since.
    EXPECT_GT(info.nPendingBytes + 60008, settings.nMaxOutputBytes - 60008)
        << "the bound was reached";
    close(fd);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !m_server->GetPeerInfo(handle, &info); }, 5000))
        << "a closed connection has no peer facts";
}

TEST_F(ServerQuery, APeerOfAnotherUserIsDeniedWithoutAskingTheHandler) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    constexpr uid_t kOther = 65534;
    // mkdtemp makes the directory 0700, which would keep the other user from reaching the socket
    // at all.
    ASSERT_EQ(chmod(m_strDir.c_str(), 0755), 0);
    stIpcServerSettings settings;
    settings.nSocketMode = 0666;
    // The uid is admitted to connect, so the HELLO succeeds and the refusal concerns the QUERY
    // alone.
    settings.vecAllowedUids = {kOther};
    Start(settings);
    std::atomic<int> calls{0};
    m_server->SetQueryHandler([&](void*, const std::string&) {
        ++calls;
        return std::string("{\"clients\":[]}");
    });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the uid is dropped, the process may no longer change its
        // group.
        if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(10);
        // RawHello and not Hello: the server's callback runs in the parent, so the child's copy of
        // g_connected does not grow.
        const int fd = testsupport::RawHello(m_strPath, "other-user");
        if (fd < 0) _exit(11);
        const std::string reply = Ask(fd, "{\"query\":\"clients\"}", nullptr);
        _exit(reply == "{\"error\":\"permission denied\"}" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: hello, 12: another reply";
    EXPECT_EQ(calls.load(), 0);
    // The server's own user is answered.
    void* handle = nullptr;
    const int fd = Hello("own-user", &handle);
    EXPECT_EQ(Ask(fd, "{\"query\":\"clients\"}", nullptr), "{\"clients\":[]}");
    EXPECT_EQ(calls.load(), 1);
    close(fd);
}

// The handler runs off the I/O threads: while it is held, the asker's later packets and
// every other connection are still read and written. A connection has at most four
// queries outstanding; the fifth is refused at once with "too many queries", and once the
// held ones are answered it may ask again.
TEST_F(ServerQuery, TheHandlerRunsOffTheIoThreadsAndOutstandingQueriesAreBounded) {
    stIpcServerSettings settings;
    settings.nIoThreads = 1;  // every connection on the one loop
    Start(settings);
    void* asker = nullptr;
    void* other = nullptr;
    const int a = Hello("asker", &asker);
    const int b = Hello("other", &other);
    std::mutex hold;
    std::unique_lock<std::mutex> held(hold);
    std::atomic<int> calls{0};
    m_server->SetQueryHandler([&](void*, const std::string& request) {
        ++calls;
        std::lock_guard<std::mutex> wait(hold);
        return "{\"answer\":\"" + request + "\"}";
    });
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(testsupport::SendAll(a, testsupport::Frame(kQuery, std::to_string(i))));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return calls.load() == 1; }, 5000));
    // The loop is free: a write to the other connection is sent, and the fifth question is
    // refused at once.
    ASSERT_EQ(m_server->WriteData(other, "still served", 12), 0);
    uint8_t kind = 0;
    std::string payload, pendingA, pendingB;
    ASSERT_TRUE(testsupport::ReadFrame(b, kind, payload, 5000, pendingB));
    EXPECT_EQ(payload, "still served");
    EXPECT_EQ(Ask(a, "4", nullptr), "{\"error\":\"too many queries\"}");
    held.unlock();
    std::vector<std::string> replies;
    while (replies.size() < 4 && testsupport::ReadFrame(a, kind, payload, 5000, pendingA)) {
        if (kind == kReply) replies.push_back(payload);
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"{\"answer\":\"0\"}", "{\"answer\":\"1\"}",
                                                 "{\"answer\":\"2\"}", "{\"answer\":\"3\"}"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return calls.load() == 4; }, 5000));
    EXPECT_EQ(Ask(a, "5", nullptr), "{\"answer\":\"5\"}");
    close(a);
    close(b);
}

}  // namespace
