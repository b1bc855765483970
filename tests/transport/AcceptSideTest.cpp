// The transport server's accept and inbound side against real Unix-domain sockets: where
// it may listen, which names a HELLO may claim, fair shares of connections, the budget of
// unfinished inbound frames, and log lines that a flood of events cannot multiply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawFrames.h"
#include "tests/support/ServerInit.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitUntil.h"
#include "transport/LinuxIpcServer.h"
#include "transport/ServerInitData.h"
#include "transport/ServerLog.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Frame;
using testsupport::FrameHeader;

constexpr uint8_t kHello = 0x01, kData = 0x02, kWelcome = 0x81;

// ---- What the server reports, recorded process-wide. ----

struct stLine {
    int nLevel;
    std::string strText;
};

std::mutex g_mutex;
std::vector<stLine> g_lines;  // guarded by g_mutex
std::atomic<int> g_nConnects{0}, g_nData{0};

void OnLog(int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({level, text});
}
void OnConnect(void*, bool connected, const char*, int) {
    if (connected) ++g_nConnects;
}
void OnData(void*, const char*, int) { ++g_nData; }
void OnOther(void*, const char*, int) {}

// Lines holding every piece (at the level, when level > 0).
size_t CountLines(const std::vector<std::string>& pieces, int level = 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const stLine& line : g_lines) {
        bool all = level == 0 || line.nLevel == level;
        for (const std::string& p : pieces) all = all && line.strText.find(p) != std::string::npos;
        n += all;
    }
    return n;
}
size_t LineCount() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines.size();
}
bool WaitLine(const std::vector<std::string>& pieces, int ms = 5000) {
    return testsupport::WaitUntil([&] { return CountLines(pieces) > 0; }, ms, 5);
}

// A connection that the server closed without sending anything (no WELCOME).
bool ClosedUnanswered(int fd, int ms = 5000) {
    std::string got;
    return testsupport::WaitPeerClosed(fd, ms, &got) && got.empty();
}

// Runs fn in a child process (only system calls there); its exit status, or -1.
int InChild(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// In a child: connect, send hello, and tell what came back: 0 WELCOME, 1 closed unanswered,
// 2 no connection, 3 something else.
int HelloOutcome(const std::string& path, const std::string& hello) {
    int fd = testsupport::RawConnect(path);
    if (fd < 0) return 2;
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    char buf[64];
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    if (n >= 5 && static_cast<uint8_t>(buf[4]) == kWelcome) return 0;
    return n <= 0 ? 1 : 3;
}

class AcceptSide : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(m_strDir.empty());
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.clear();
        }
        g_nConnects = 0;
        g_nData = 0;
        SetServerLogCallbackLeveled(&OnLog);
        m_settings = stIpcServerSettings();
    }
    void TearDown() override {
        for (int fd : m_vecFds) close(fd);
        m_server.reset();
        SetServerLogCallbackLeveled(nullptr);
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (size_t i = 0; i < g_lines.size() && i < 200; ++i)
                std::fprintf(stderr, "log %d: %s\n", g_lines[i].nLevel, g_lines[i].strText.c_str());
        }
    }

    std::unique_ptr<CLinuxIpcServer> MakeServer() {
        std::unique_ptr<CLinuxIpcServer> server;
        EXPECT_TRUE(testsupport::CTestServer::Make(
            m_settings, testsupport::TestInitRecord(&OnConnect, &OnData, &OnOther, &OnOther),
            &server));
        return server;
    }
    void Start() {
        ASSERT_TRUE(m_test.Make(
            m_settings, testsupport::TestInitRecord(&OnConnect, &OnData, &OnOther, &OnOther)));
        ASSERT_TRUE(m_test.Serve());
    }
    // A connection that said hello and got its WELCOME (kept until the test ends), or -1.
    int Hello(const std::string& name) {
        int fd = testsupport::RawHello(m_strPath, name);
        if (fd >= 0) m_vecFds.push_back(fd);
        return fd;
    }
    int Connect() {
        int fd = testsupport::RawConnect(m_strPath);
        if (fd >= 0) m_vecFds.push_back(fd);
        return fd;
    }
    void CloseFd(int fd) {
        for (auto it = m_vecFds.begin(); it != m_vecFds.end(); ++it) {
            if (*it == fd) {
                close(fd);
                m_vecFds.erase(it);
                return;
            }
        }
    }

    testsupport::CTestServer m_test{"zelvo-accept-"};
    const std::string m_strDir = m_test.Dir();
    const std::string m_strPath = m_test.Path();
    stIpcServerSettings m_settings;
    std::unique_ptr<CLinuxIpcServer>& m_server = m_test.server;
    std::vector<int> m_vecFds;
};

// ---- Where the server listens. ----

TEST_F(AcceptSide, ASocketDirectoryOthersCanChangeIsRefused) {
    struct {
        const char* szName;
        mode_t nMode;
        uid_t nOwner;  // (uid_t)-1: ours
        const char* szReason;
    } cases[] = {
        {"writable by everybody", 0777, (uid_t)-1, "is writable by others"},
        {"writable by the group", 0770, (uid_t)-1, "is writable by others"},
        {"sticky but writable by others", 01777, (uid_t)-1, "is writable by others"},
        {"owned by another user", 0755, 65534, "is owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        if (c.nOwner != (uid_t)-1 && geteuid() != 0) continue;  // needs root to give it away
        const std::string dir = m_strDir + "/place" + std::to_string(c.nMode);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.nMode), 0);
        if (c.nOwner != (uid_t)-1) {
            ASSERT_EQ(chown(dir.c_str(), c.nOwner, c.nOwner), 0);
        }
        auto server = MakeServer();
        const size_t before = LineCount();
        EXPECT_FALSE(server->Listen(dir + "/hub.sock"));
        EXPECT_FALSE(server->IsListen());
        const std::string why = server->LastListenError();
        EXPECT_NE(why.find("the socket directory " + dir), std::string::npos) << why;
        EXPECT_NE(why.find(c.szReason), std::string::npos) << why;
        EXPECT_EQ(LineCount(), before + 1) << "one log line";
        EXPECT_EQ(CountLines({"listen on " + dir + "/hub.sock refused", c.szReason},
                             ipcserver::eLogError),
                  1u);
        struct stat st;
        EXPECT_NE(lstat((dir + "/hub.sock").c_str(), &st), 0) << "nothing was made there";
        ASSERT_EQ(rmdir(dir.c_str()), 0);
    }
}

TEST_F(AcceptSide, ListenReasonsAndTheSocketsLifetime) {
    Start();
    EXPECT_EQ(m_server->LastListenError(), "");
    auto second = MakeServer();
    EXPECT_FALSE(second->Listen(m_strPath));
    EXPECT_EQ(second->LastListenError(), "another hub is listening on " + m_strPath);
    EXPECT_FALSE(m_server->Listen(m_strPath));
    EXPECT_EQ(m_server->LastListenError(), "already listening on " + m_strPath);

    // A socket of ours that nobody listens on is replaced; the reason is cleared.
    m_server->ShutDown();
    struct stat st;
    EXPECT_NE(lstat(m_strPath.c_str(), &st), 0) << "shutdown removes the socket";
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(testsupport::RawConnect(m_strPath), -1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_strPath.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(stale);
    EXPECT_TRUE(second->Listen(m_strPath)) << second->LastListenError();
    EXPECT_EQ(second->LastListenError(), "");
    EXPECT_EQ(CountLines({"removed stale socket file " + m_strPath}), 1u);
    second->ShutDown();
    EXPECT_NE(lstat(m_strPath.c_str(), &st), 0);
}

// ---- Names that can be owned. ----

TEST_F(AcceptSide, ARefusedNameGetsNoWelcomeAndNoConnectEvent) {
    std::mutex seenMutex;
    std::vector<std::pair<uid_t, pid_t>> seen;
    m_settings.fnAdmitName = [&](const std::string& name, uid_t uid, pid_t pid) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back({uid, pid});
        if (name == "throws") throw std::runtime_error("no answer");
        return name.compare(0, 8, "reserved") != 0;
    };
    Start();
    ASSERT_GE(Hello("free"), 0);
    EXPECT_EQ(g_nConnects.load(), 1);
    struct {
        std::string strName;
        std::string strShown;
    } refused[] = {
        {"reserved", "\"reserved\""},
        {"throws", "\"throws\""},
        {std::string("reserved\"\\\x01\xff", 12) + std::string(100, 'n'),
         "\"reserved\\x22\\x5c\\x01\\xff" + std::string(52, 'n') + "\"... (112 bytes)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.strShown);
        int fd = Connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::SendAll(fd, Frame(kHello, c.strName) + Frame(kData, "{}")));
        EXPECT_TRUE(ClosedUnanswered(fd));
        EXPECT_TRUE(WaitLine({"refused", "may not use the name " + c.strShown}));
        EXPECT_EQ(CountLines({"may not use the name " + c.strShown}, ipcserver::eLogWarn), 1u);
    }
    EXPECT_EQ(g_nConnects.load(), 1) << "no connect event for a refused name";
    EXPECT_EQ(g_nData.load(), 0) << "nothing after a refused HELLO is delivered";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return m_server->GetConnectionCount() == 1; }, 5000));
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.first, geteuid());
        EXPECT_EQ(s.second, getpid());
    }
}

// ---- Fair shares of connections. ----

TEST_F(AcceptSide, OneProcessAtItsShareLeavesRoomForAnother) {
    Start();  // the default share: 64 connections per process
    const size_t share = m_settings.nMaxConnsPerPeer;
    ASSERT_EQ(share, 64u);
    std::vector<int> held;
    for (size_t i = 0; i < share; ++i) {
        int fd = Hello("greedy" + std::to_string(i));
        ASSERT_GE(fd, 0) << "connection " << i << " within the share";
        held.push_back(fd);
    }
    // One past the share: accepted and closed at once, before anything is read.
    for (int i = 0; i < 3; ++i) {
        int fd = Connect();
        ASSERT_GE(fd, 0) << "the connect itself succeeds";
        testsupport::SendAll(fd, Frame(kHello, "one-too-many"));
        EXPECT_TRUE(ClosedUnanswered(fd));
        CloseFd(fd);
    }
    EXPECT_TRUE(WaitLine({"connection refused: peer pid " + std::to_string(getpid()),
                          "its share of connections per process"}));
    EXPECT_EQ(m_server->GetConnectionCount(), share);
    // Another process is served at once.
    const std::string path = m_strPath, hello = Frame(kHello, "modest");
    EXPECT_EQ(InChild([&] { return HelloOutcome(path, hello); }), 0);
    // A place given back is free at once: the counts follow the closes exactly.
    CloseFd(held.back());
    held.pop_back();
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return m_server->GetConnectionCount() == share - 1; }, 5000));
    EXPECT_GE(Hello("greedy-again"), 0);
    int over = Connect();
    EXPECT_TRUE(ClosedUnanswered(over));
}

TEST_F(AcceptSide, AUserOtherThanTheHubsHasItsShare) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const uid_t kNobody = 65534;
    ASSERT_EQ(chmod(m_strDir.c_str(), 0755), 0);
    m_settings.nSocketMode = 0666;
    m_settings.vecAllowedUids = {kNobody};
    m_settings.nMaxConnsPerUid = 3;
    m_settings.nMaxConnsPerPeer = 0;
    Start();
    const std::string path = m_strPath, hello = Frame(kHello, "nobody");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // A first process of the user takes the whole share and holds it.
    pid_t holder = fork();
    if (holder == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        int fds[3];
        for (int& fd : fds) fd = testsupport::RawHello(path, "nobody");
        char ok = (fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(11);
        char c;
        if (read(release[0], &c, 1) != 1) _exit(12);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    // Another process of that user is refused; the hub's own user is not capped by it.
    EXPECT_EQ(InChild([&] {
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
                  return HelloOutcome(path, hello);
              }),
              1);
    EXPECT_TRUE(WaitLine({"uid 65534 is at its share of connections per uid"}));
    for (int i = 0; i < 4; ++i) EXPECT_GE(Hello("own-user"), 0);
    // The holder ends: its places are free again.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    close(ready[0]);
    close(release[1]);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_server->GetConnectionCount() == 4; }, 5000));
    EXPECT_EQ(InChild([&] {
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
                  return HelloOutcome(path, hello);
              }),
              0);
}

// ---- The budget of unfinished inbound frames. ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorReplaced = true;
#else
constexpr bool kAllocatorReplaced = false;
#endif

// Large buffers are mapped on their own: those count too.
// CPU time of this process so far, in milliseconds.
long CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Sends from bytes on the non-blocking fd until the socket has taken nothing for quietMs.
size_t SendWhileTaken(int fd, const std::string& bytes, int quietMs) {
    size_t sent = 0;
    auto lastProgress = Clock::now();
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (Clock::now() - lastProgress > std::chrono::milliseconds(quietMs)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return sent;
}

TEST_F(AcceptSide, PartialFramesPastTheBudgetStallWhileOthersAreServed) {
    constexpr size_t kBudget = 3u << 20;  // above what one frame at the limit needs
    constexpr size_t kReadBuffer = 256 * 1024;
    constexpr int kStalled = 4;
    m_settings.nInboundBudgetBytes = kBudget;
    m_settings.nFrameTimeoutMs = 1500;
    Start();
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
        int fd = Hello("big" + std::to_string(i));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // Each announces a frame at the packet limit and sends most of it, never the end.
    const std::string partial =
        FrameHeader(2 * 1024 * 1024, kData) + std::string(2 * 1024 * 1024 - 4096, 'p');
    const size_t before = HeapInUse();
    std::vector<std::thread> senders;
    std::vector<size_t> sent(kStalled, 0);
    const auto start = Clock::now();
    for (int i = 0; i < kStalled; ++i) {
        senders.emplace_back([&, i] { sent[i] = SendWhileTaken(fds[i], partial, 300); });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_TRUE(WaitLine({"not read", "bytes of unfinished frames held (budget 3145728)"}));
    const size_t held = HeapInUse() - before;
    size_t total = 0;
    for (size_t s : sent) total += s;
    EXPECT_GT(total, kBudget + kReadBuffer) << "the clients offered more than the bound";
    if (!kAllocatorReplaced) {
        // The read that crossed the budget, the first small read of each other one, and a
        // little for the test's own lines.
        EXPECT_LE(held, kBudget + kReadBuffer + kStalled * 4200 + 32 * 1024) << total << " sent";
    }

    // A fresh client is served meanwhile.
    const int dataBefore = g_nData.load();
    int fresh = Hello("fresh");
    ASSERT_GE(fresh, 0) << "no WELCOME while the budget is spent";
    ASSERT_TRUE(testsupport::SendAll(fresh, Frame(kData, "{\"type\":\"T\"}")));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return g_nData.load() == dataBefore + 1; }, 3000));

    // One of them hangs up while it is not read: the server does not spin on it.
    CloseFd(fds.back());
    fds.pop_back();
    const long cpuBefore = CpuMs();
    const auto waitStart = Clock::now();
    // The stalled ones time out as configured, counted from when their frame began.
    for (int fd : fds) EXPECT_TRUE(testsupport::WaitPeerClosed(fd, 5000));
    const auto took = Clock::now() - start;
    const long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitStart).count();
    EXPECT_LT(CpuMs() - cpuBefore, waited / 2 + 50) << "busy while stalled";
    EXPECT_LT(took, std::chrono::milliseconds(1500 + 2500));
    // The one that hung up times out as well, or, when a budget that another's close freed
    // lets it be read before its own deadline, is found gone in the middle of its frame.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            const size_t timedOut =
                CountLines({"frame not completed within 1500 ms"}, ipcserver::eLogWarn);
            const size_t gone =
                CountLines({"name \"big" + std::to_string(kStalled - 1) +
                            "\": peer closed the connection in the middle of a frame"});
            return timedOut + gone == static_cast<size_t>(kStalled) &&
                   timedOut >= static_cast<size_t>(kStalled - 1);
        },
        3000))
        << CountLines({"frame not completed within 1500 ms"}, ipcserver::eLogWarn) << " timed out";
    // The budget is free again: a frame at the size limit arrives whole.
    const std::string whole(2 * 1024 * 1024, 'w');
    ASSERT_TRUE(testsupport::SendAll(fresh, Frame(kData, whole)));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return g_nData.load() == dataBefore + 2; }, 5000));
}

// ---- Logs that cannot flood. ----

TEST_F(AcceptSide, NamesInLinesAreEscapedAndCut) {
    struct {
        std::string strName;
        const char* szShown;
    } cases[] = {
        {"", "\"\""},
        {"app1", "\"app1\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {"tab\there\n", "\"tab\\x09here\\x0a\""},
        {"q\"b\\", "\"q\\x22b\\x5c\""},
        {"\x7f\x80\xff", "\"\\x7f\\x80\\xff\""},
        {std::string(64, 'x'), nullptr},  // at the limit: whole
        {std::string(65, 'x'), nullptr},  // one past it: cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.strName));
        const std::string shown = ipcserver::ShownName(c.strName.data(), c.strName.size());
        if (c.szShown != nullptr) {
            EXPECT_EQ(shown, c.szShown);
        } else if (c.strName.size() == 64) {
            EXPECT_EQ(shown, "\"" + c.strName + "\"");
        } else {
            EXPECT_EQ(shown, "\"" + std::string(64, 'x') + "\"... (65 bytes)");
        }
    }
    Start();
    EXPECT_EQ(CountLines({"listening on " + m_strPath}, ipcserver::eLogInfo), 1u);
    int fd = Hello(std::string("odd\x01name", 8));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitLine({"accepted", "HELLO with the name \"odd\\x01name\""}));
    EXPECT_EQ(CountLines({"accepted", "name \"odd\\x01name\""}, ipcserver::eLogDebug), 1u);
    ASSERT_TRUE(testsupport::SendAll(fd, FrameHeader(0, 0x09)));  // an unknown kind
    EXPECT_TRUE(testsupport::WaitPeerClosed(fd, 5000));
    EXPECT_TRUE(WaitLine({"closed", "name \"odd\\x01name\"", "unknown frame kind"}));
    EXPECT_EQ(CountLines({"closed", "unknown frame kind"}, ipcserver::eLogWarn), 1u);
}

TEST_F(AcceptSide, AFloodOfEventsGivesABoundedNumberOfLines) {
    m_settings.nMaxConnsPerPeer = 4;
    Start();
    const auto start = Clock::now();
    const size_t before = LineCount();
    // 200 000 empty DATA frames on one connection.
    int fd = Hello("flood");
    ASSERT_GE(fd, 0);
    std::string burst;
    for (int i = 0; i < 200000; ++i) burst += FrameHeader(0, kData);
    ASSERT_TRUE(testsupport::SendAll(fd, burst));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return g_nData.load() == 200000; }, 20000));
    EXPECT_LE(LineCount(), before + 2) << "the frames themselves write nothing";
    // Connections that break the protocol, and connections over the process's share.
    for (int i = 0; i < 300; ++i) {
        int bad = testsupport::RawHello(m_strPath, "bad");
        ASSERT_GE(bad, 0);
        testsupport::SendAll(bad, FrameHeader(0, 0x09));
        testsupport::WaitPeerClosed(bad, 5000);
        close(bad);
    }
    for (int i = 0; i < 3; ++i) ASSERT_GE(Hello("holder"), 0);
    for (int i = 0; i < 1000; ++i) {
        int over = testsupport::RawConnect(m_strPath);
        ASSERT_GE(over, 0);
        testsupport::WaitPeerClosed(over, 5000);
        close(over);
    }
    // The suppressed lines are summed up once their second is over, with no further event.
    EXPECT_TRUE(
        WaitLine({"similar lines suppressed (connections refused over their share)"}, 3000));
    EXPECT_TRUE(
        WaitLine({"similar lines suppressed (connections closed for a protocol violation)"}, 3000));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() + 1.0;
    // Per kind and second: ten lines and one summary; four kinds took part (accepted,
    // closed, violations, share refusals).
    const size_t bound = static_cast<size_t>(4 * 11 * (seconds + 1));
    EXPECT_LE(LineCount() - before, bound) << seconds << " s";
    EXPECT_GE(CountLines({"similar lines suppressed (connections refused over their share)"},
                         ipcserver::eLogWarn),
              1u);
    EXPECT_GE(
        CountLines({"similar lines suppressed (connections closed for a protocol violation)"}), 1u);
}

}  // namespace
