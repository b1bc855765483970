// The transport server with its connections spread over several I/O threads, against real
// Unix-domain sockets: writes from host threads arrive whole and in order on every
// connection, each connection's callbacks come from one thread and its disconnect once,
// connects and closes storm while writers write, and shutdown finds connections on every
// thread. Each case runs with one I/O thread (the behaviour of a single loop) and with
// three.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawFrames.h"
#include "tests/support/ServerInit.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitUntil.h"
#include "transport/IoLoop.h"
#include "transport/LinuxIpcServer.h"
#include "transport/ServerInitData.h"

namespace {

constexpr uint8_t kData = 0x02, kPacket = 0x82;

// ---- What the server reports, recorded process-wide. ----

struct stHandleLog {
    std::string strName;
    int nConnects = 0;
    int nDisconnects = 0;
    int nData = 0;
    bool bDataAfterDisconnect = false;
    std::set<std::thread::id> setThreads;  // every callback's thread
};

std::mutex g_mutex;
std::map<void*, stHandleLog> g_handles;  // guarded by g_mutex
std::set<void*> g_open;                  // connected, not yet disconnected; guarded by g_mutex
std::atomic<int> g_nInCallback{0}, g_nMostInCallback{0};

// Notes that a callback runs, to learn whether callbacks of different loops overlap.
struct stInCallback {
    stInCallback() {
        const int now = ++g_nInCallback;
        int most = g_nMostInCallback.load();
        while (now > most && !g_nMostInCallback.compare_exchange_weak(most, now)) {
        }
    }
    ~stInCallback() { --g_nInCallback; }
};

void OnConnect(void* handle, bool connected, const char* data, int length) {
    stInCallback in;
    std::lock_guard<std::mutex> lock(g_mutex);
    stHandleLog& log = g_handles[handle];
    log.setThreads.insert(std::this_thread::get_id());
    if (connected) {
        ++log.nConnects;
        log.strName.assign(data, static_cast<size_t>(length));
        g_open.insert(handle);
    } else {
        ++log.nDisconnects;
        g_open.erase(handle);
    }
}

void OnData(void* handle, const char*, int) {
    stInCallback in;
    // A little work, so that callbacks of different threads get the chance to overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(g_mutex);
    stHandleLog& log = g_handles[handle];
    log.setThreads.insert(std::this_thread::get_id());
    if (log.nDisconnects != 0) log.bDataAfterDisconnect = true;
    ++log.nData;
}

int DataOf(void* handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_handles[handle].nData;
}

std::vector<void*> OpenHandles() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<void*>(g_open.begin(), g_open.end());
}

void* HandleOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [handle, log] : g_handles) {
        if (log.strName == name && log.nDisconnects == 0) return handle;
    }
    return nullptr;
}

// A packet's payload: its writer, its number, then filler up to size bytes.
std::string Payload(int writer, int seq, size_t size) {
    char head[32];
    const int n = std::snprintf(head, sizeof(head), "w%d s%d ", writer, seq);
    std::string out(head, static_cast<size_t>(n));
    if (out.size() < size) out.append(size - out.size(), static_cast<char>('a' + seq % 26));
    return out;
}

// Repeats a write refused for a full buffer until it is taken (the readers keep reading);
// the write's result otherwise.
template <typename Write>
int Retrying(Write write) {
    for (int i = 0; i < 20000; ++i) {
        const int rc = write();
        if (rc == 0 || errno != ENOBUFS) return rc;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

class TransportIoThreads : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(m_test.Dir().empty());
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_handles.clear();
            g_open.clear();
        }
        g_nMostInCallback = 0;
        m_settings = stIpcServerSettings();
        m_settings.nIoThreads = GetParam();
        m_settings.nMaxConnsPerPeer = 0;  // every client of a test lives in this process
        m_settings.nMaxConnsPerUid = 0;
    }
    void TearDown() override { m_server.reset(); }

    void Start() {
        ASSERT_TRUE(m_test.Start(m_settings, testsupport::TestInitRecord(&OnConnect, &OnData)));
    }

    // Connects count clients named prefix0, prefix1, ...: their sockets and handles.
    void Connect(int count, const std::string& prefix, std::vector<int>* fds,
                 std::vector<void*>* handles) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            const int fd = testsupport::RawHello(m_strPath, name);
            ASSERT_GE(fd, 0) << name;
            fds->push_back(fd);
            void* handle = nullptr;
            ASSERT_TRUE(
                testsupport::WaitUntil([&] { return (handle = HandleOf(name)) != nullptr; }, 5000));
            handles->push_back(handle);
        }
    }

    // Every handle seen was connected once and, when wantClosed, disconnected once, with
    // no packet after its disconnect, and all its callbacks ran on one thread; the threads
    // that ran callbacks, as a set.
    std::set<std::thread::id> CheckEveryHandle(bool wantClosed) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::set<std::thread::id> threads;
        for (const auto& [handle, log] : g_handles) {
            SCOPED_TRACE("client " + log.strName);
            EXPECT_EQ(log.nConnects, 1);
            EXPECT_EQ(log.nDisconnects, wantClosed ? 1 : 0);
            EXPECT_FALSE(log.bDataAfterDisconnect);
            EXPECT_EQ(log.setThreads.size(), 1u) << "callbacks of one connection on one thread";
            threads.insert(log.setThreads.begin(), log.setThreads.end());
        }
        return threads;
    }

    bool WaitAllClosed(int ms = 10000) {
        return testsupport::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return g_open.empty() && m_server->GetConnectionCount() == 0;
            },
            ms);
    }

    testsupport::CTestServer m_test{"zelvo-iothreads-"};
    const std::string m_strPath = m_test.Path();
    stIpcServerSettings m_settings;
    std::unique_ptr<CLinuxIpcServer>& m_server = m_test.server;
};

TEST_P(TransportIoThreads, ManyConnectionsGetEveryWriteInOrderAndOneDisconnect) {
    constexpr int kClients = 12, kWriters = 3, kPackets = 150;
    Start();
    std::vector<int> fds;
    std::vector<void*> handles;
    Connect(kClients, "c", &fds, &handles);
    // Each client sends packets too, so that every loop runs callbacks while writers write.
    for (int fd : fds) {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(testsupport::SendAll(fd, testsupport::Frame(kData, "x")));
    }
    // Each client reads everything on a thread of its own and checks every writer's order.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> readers;
    for (int c = 0; c < kClients; ++c) {
        readers.emplace_back([&, c] {
            std::vector<int> next(kWriters, 0);
            std::string pending, payload;
            for (int got = 0; got < kWriters * kPackets; ++got) {
                uint8_t kind = 0;
                if (!testsupport::ReadFrame(fds[c], kind, payload, 10000, pending)) {
                    failures[c] = "stream ended after " + std::to_string(got) + " packets";
                    return;
                }
                int writer = -1, seq = -1;
                if (kind != kPacket ||
                    std::sscanf(payload.c_str(), "w%d s%d", &writer, &seq) != 2 || writer < 0 ||
                    writer >= kWriters || seq != next[writer] ||
                    payload != Payload(writer, seq, payload.size())) {
                    failures[c] = "packet " + std::to_string(got) +
                                  " out of order or damaged: " + payload.substr(0, 20);
                    return;
                }
                ++next[writer];
            }
        });
    }
    // Writers: single writes of small and shared payloads, and writes to all at once.
    std::vector<std::thread> writers;
    std::atomic<int> writeFailures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int seq = 0; seq < kPackets; ++seq) {
                const size_t size = seq % 7 == 3 ? 20 * 1024 : 64 + seq % 300;
                auto payload = std::make_shared<const std::string>(Payload(w, seq, size));
                if (seq % 5 == 4) {
                    if (Retrying([&] { return m_server->WriteSharedAll(handles, payload); }) != 0)
                        ++writeFailures;
                    continue;
                }
                for (void* h : handles) {
                    const int rc =
                        seq % 2 == 0 ? Retrying([&] {
                            return m_server->WriteData(h, payload->data(),
                                                       static_cast<int>(payload->size()));
                        })
                                     : Retrying([&] { return m_server->WriteShared(h, payload); });
                    if (rc != 0) ++writeFailures;
                }
            }
        });
    }
    for (std::thread& t : writers) t.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(writeFailures.load(), 0);
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client c" << c;
    for (int fd : fds) close(fd);
    ASSERT_TRUE(WaitAllClosed());
    const std::set<std::thread::id> threads = CheckEveryHandle(true);
    // The least loaded loop takes each new connection, so all loops serve some.
    EXPECT_EQ(threads.size(), GetParam());
    if (GetParam() == 1) {
        EXPECT_EQ(g_nMostInCallback.load(), 1) << "one thread runs one callback at a time";
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return m_server->GetOutputBytesHeld() == 0; }, 5000))
        << m_server->GetOutputBytesHeld() << " bytes of output still held";
}

TEST_P(TransportIoThreads, ConnectCloseStormWhileWritersWrite) {
    constexpr int kStormers = 4, kRounds = 60, kWriters = 2;
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            auto shared = std::make_shared<const std::string>(Payload(w, 0, 20 * 1024));
            auto copied = std::make_shared<const std::string>(Payload(w, 0, 900));
            for (int seq = 0; !stop.load(); ++seq) {
                const std::vector<void*> open = OpenHandles();
                if (open.empty()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                const std::string small = Payload(w, seq, 100);
                for (void* h : open)
                    m_server->WriteData(h, small.data(), static_cast<int>(small.size()));
                if (seq % 4 == 0) m_server->WriteSharedAll(open, shared);
                if (seq % 4 == 1) m_server->WriteSharedAll(open, copied);
                if (seq % 4 == 2) m_server->WriteShared(open.front(), shared);
            }
        });
    }
    // Clients come and go: some leave at once, some after a packet, some after reading.
    std::vector<std::thread> stormers;
    std::atomic<int> refused{0};
    for (int s = 0; s < kStormers; ++s) {
        stormers.emplace_back([&, s] {
            for (int r = 0; r < kRounds; ++r) {
                const int fd = testsupport::RawHello(
                    m_strPath, "s" + std::to_string(s) + "-" + std::to_string(r));
                if (fd < 0) {
                    ++refused;
                    continue;
                }
                if (r % 3 == 1) testsupport::SendAll(fd, testsupport::Frame(kData, "x"));
                if (r % 3 == 2) {
                    char buf[4096];
                    recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                }
                close(fd);
            }
        });
    }
    for (std::thread& t : stormers) t.join();
    stop = true;
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(WaitAllClosed());
    CheckEveryHandle(true);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_handles.size(), static_cast<size_t>(kStormers * kRounds));
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return m_server->GetOutputBytesHeld() == 0; }, 5000))
        << m_server->GetOutputBytesHeld() << " bytes of output still held";
    // Still serving: a new client gets a write.
    std::vector<int> fds;
    std::vector<void*> handles;
    Connect(1, "after", &fds, &handles);
    ASSERT_EQ(m_server->WriteData(handles[0], "hi", 2), 0);
    uint8_t kind = 0;
    std::string payload, pending;
    EXPECT_TRUE(testsupport::ReadFrame(fds[0], kind, payload, 5000, pending));
    EXPECT_EQ(payload, "hi");
    close(fds[0]);
}

TEST_P(TransportIoThreads, ShutDownClosesConnectionsOnEveryThreadAndStartsAgain) {
    const int clients = 4 * static_cast<int>(GetParam());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run == 0) {
            Start();
        } else {
            ASSERT_TRUE(m_server->Listen(m_strPath));
            ASSERT_TRUE(m_server->StartWork());
        }
        std::vector<int> fds;
        std::vector<void*> handles;
        Connect(clients, "r" + std::to_string(run) + "-", &fds, &handles);
        // Writers keep writing while the server shuts down; their writes are then refused.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const std::string bytes(512, 'z');
            while (!stop.load()) {
                for (void* h : handles) m_server->WriteData(h, bytes.data(), 512);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_server->ShutDown();
        {
            // Every disconnect callback was delivered before ShutDown returned.
            std::lock_guard<std::mutex> lock(g_mutex);
            EXPECT_TRUE(g_open.empty()) << g_open.size() << " connections left open";
        }
        EXPECT_EQ(m_server->GetConnectionCount(), 0u);
        for (void* h : handles) EXPECT_EQ(m_server->WriteData(h, "x", 1), -1);
        stop = true;
        writer.join();
        for (int fd : fds) {
            EXPECT_TRUE(testsupport::WaitPeerClosed(fd, 5000));
            close(fd);
        }
        const std::set<std::thread::id> threads = CheckEveryHandle(true);
        EXPECT_EQ(threads.size(), GetParam());
        std::lock_guard<std::mutex> lock(g_mutex);
        g_handles.clear();
    }
}

TEST_P(TransportIoThreads, AConnectionStalledByTheInboundBudgetIsReadWhenAnotherFrees) {
    // Raised to what one frame at the size limit needs (2 MiB and a read buffer); two
    // unfinished frames at the limit spend it.
    m_settings.nInboundBudgetBytes = 1;
    m_settings.nFrameTimeoutMs = 2000;
    Start();
    std::vector<int> fds;
    std::vector<void*> handles;
    // With several threads each of the three is served by another one.
    Connect(3, "b", &fds, &handles);
    const std::string big = testsupport::Frame(kData, std::string(2 * 1024 * 1024, 'b'));
    // b0 and b2 send all but the end of a frame at the limit: the budget is spent and b2,
    // no longer read, keeps its sender waiting until its frame deadline closes it.
    ASSERT_TRUE(testsupport::SendAll(fds[0], big.substr(0, big.size() - 16)));
    std::thread b2([&] { testsupport::SendAll(fds[2], big.substr(0, big.size() - 16)); });
    // A second later b1 sends a whole small frame; past the budget it is read only in
    // small pieces until it holds part of a frame, then not at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto sentAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        testsupport::SendAll(fds[1], testsupport::Frame(kData, std::string(64 * 1024, 's'))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(DataOf(handles[1]), 0) << "read past the inbound budget";
    // b0's and b2's deadlines close them about a second before b1's: the budget frees and
    // b1 is read again at once, whichever thread serves it, well before its own deadline.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return DataOf(handles[1]) == 1; }, 4000))
        << "the stalled connection was not resumed when the budget freed";
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt, std::chrono::milliseconds(1900));
    // b0's thread may still be delivering its disconnect when another thread, on the budget
    // its close freed, has read b1 already.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_handles[handles[0]].nDisconnects == 1;
        },
        2000))
        << "b0 was not closed by its frame deadline";
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_handles[handles[1]].nDisconnects, 0);
    }
    b2.join();
    for (int fd : fds) close(fd);
    ASSERT_TRUE(WaitAllClosed());
    CheckEveryHandle(true);
}

TEST_P(TransportIoThreads, ConnectionCapsCountConnectionsOfEveryThread) {
    struct {
        const char* szCap;
        size_t nPerPeer, nMax;
    } cases[] = {{"per peer process", 5, 4096}, {"server limit", 0, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCap);
        m_settings.nMaxConnsPerPeer = c.nPerPeer;
        m_settings.nMaxConnections = c.nMax;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_handles.clear();  // a new server object counts its handles from 1 again
        }
        Start();
        std::vector<int> fds;
        std::vector<void*> handles;
        Connect(5, std::string(c.szCap) + "-", &fds, &handles);
        // One more is refused (no WELCOME), whichever thread it would have gone to.
        EXPECT_LT(testsupport::RawHello(m_strPath, "one-too-many", 2000), 0);
        // A place freed on any thread is free for the next connection.
        close(fds[2]);
        EXPECT_TRUE(
            testsupport::WaitUntil([&] { return m_server->GetConnectionCount() == 4; }, 5000));
        const int again = testsupport::RawHello(m_strPath, "again");
        EXPECT_GE(again, 0);
        if (again >= 0) close(again);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (i != 2) close(fds[i]);
        }
        EXPECT_TRUE(WaitAllClosed());
        m_server.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TransportIoThreads, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "IoThreads";
                         });

// A setting is kept; the default is three I/O threads where the caller may run on eight cores
// or more, two on four to seven, else one, counting only the cores of its affinity (a service
// confined to a few).
TEST(TransportIoThreadCount, TheDefaultFollowsTheCoresTheCallerMayUse) {
    EXPECT_EQ(ipcserver::IoThreadCount(3), 3u);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const int usable = CPU_COUNT(&all);
    unsigned want = 1;
    if (usable >= 4) want = 2;
    if (usable >= 8) want = 3;
    EXPECT_EQ(ipcserver::IoThreadCount(0), want) << usable << " usable cores";
    struct stCase {
        int nCores;
        unsigned nWant;
    } cases[] = {{1, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}};
    for (const stCase& c : cases) {
        if (c.nCores > usable) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < c.nCores; ++cpu) {
            if (!CPU_ISSET(cpu, &all)) continue;
            CPU_SET(cpu, &some);
            ++taken;
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);  // this thread only
        EXPECT_EQ(ipcserver::IoThreadCount(0), c.nWant) << "confined to " << c.nCores << " cores";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

}  // namespace
