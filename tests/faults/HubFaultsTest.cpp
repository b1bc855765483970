// Faults against the broker with the real Unix-socket transport in this process: lying
// frame lengths, half-sent frames and missing hellos, clients gone at every byte offset,
// disconnects racing writes, a flooding client, a subscriber that stops reading, and a
// restart of the server with clients reconnecting.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/HubFaultsFixture.h"

namespace faults {
namespace {

const std::string kPeer = FAULTS_PEER_PATH;

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Close times (ms after start) of every socket, -1 for one still open after timeoutMs.
std::vector<int64_t> WaitAllClosed(const std::vector<int>& fds, Clock::time_point start,
                                   int timeoutMs) {
    std::vector<int64_t> closedAt(fds.size(), -1);
    size_t open = fds.size();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> pfds(fds.size());
    char buf[4096];
    while (open > 0 && Clock::now() < deadline) {
        for (size_t i = 0; i < fds.size(); ++i) {
            pfds[i] = {closedAt[i] < 0 ? fds[i] : -1, POLLIN, 0};
        }
        if (poll(pfds.data(), pfds.size(), 20) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closedAt[i] >= 0 || pfds[i].revents == 0) continue;
            ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closedAt[i] = MsSince(start);
                --open;
            }
        }
    }
    return closedAt;
}

// ---------------------------------------------------------------------------------------
// Frame lengths that lie: over the limit, with the top bit set, or the largest u32.
TEST_F(FaultsHub, LyingLengthsAreRefusedBeforeAllocation) {
    stIpcServerSettings settings;
    settings.nMaxConnsPerPeer = 0;  // the test's connections stand for many client processes
    StartHub(settings);
    struct stCase {
        const char* what;
        bool bHelloFirst;
        uint8_t nKind;
        uint32_t nLength;
    };
    const stCase cases[] = {
        {"HELLO one past 4096", false, 0x01, 4097},
        {"HELLO 0x80000000", false, 0x01, 0x80000000u},
        {"HELLO 0xFFFFFFFF", false, 0x01, 0xFFFFFFFFu},
        {"DATA one past 2 MiB", true, 0x02, 2097153},
        {"DATA 0x80000000", true, 0x02, 0x80000000u},
        {"DATA 0xFFFFFFF8 (wraps with the header)", true, 0x02, 0xFFFFFFF8u},
        {"DATA_EX 0xFFFFFFFF", true, 0x03, 0xFFFFFFFFu},
        {"DATA_EX 0x7FFFFFFF", true, 0x03, 0x7FFFFFFFu},
        {"REG 0x80000001", true, 0x04, 0x80000001u},
        {"REG 0xFFFFFFFF", true, 0x04, 0xFFFFFFFFu},
    };
    const long rssBefore = RssKiB();
    std::vector<int> fds;
    std::vector<const stCase*> used;
    for (int i = 0; i < 100; ++i) {
        const stCase& c = cases[i % (sizeof cases / sizeof cases[0])];
        SCOPED_TRACE(std::string(c.what) + ", connection " + std::to_string(i));
        int fd = c.bHelloFirst ? RawHello(m_strSocket, "liar" + std::to_string(i))
                               : RawConnect(m_strSocket);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The header and a little of the announced payload, as a real sender would begin.
        SendAll(fd, FrameHeader(c.nLength, c.nKind) + std::string(256, 'x'));
        fds.push_back(fd);
        used.push_back(&c);
    }
    const auto start = Clock::now();
    long rssPeak = RssKiB();
    std::vector<int64_t> closedAt = WaitAllClosed(fds, start, 5000);
    rssPeak = std::max(rssPeak, RssKiB());
    int64_t slowest = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_GE(closedAt[i], 0) << used[i]->what << " (connection " << i
                                  << ") was not closed within 5 s";
        slowest = std::max(slowest, closedAt[i]);
        close(fds[i]);
    }
    EXPECT_TRUE(WaitForCounts(0, 0, 5000))
        << "clients " << ClientCount() << ", connections " << ConnCount();
    const long rssAfter = RssKiB();
    Figure("lying_lengths_connections", static_cast<long long>(fds.size()));
    Figure("lying_lengths_slowest_close_ms", slowest);
    Figure("lying_lengths_rss_growth_kib", std::max(rssPeak, rssAfter) - rssBefore);
    if (!kSanitized) {
        EXPECT_LT(std::max(rssPeak, rssAfter) - rssBefore, 16 * 1024)
            << "resident memory grew from " << rssBefore << " KiB";
    }

    // The hub still serves a well-behaved client.
    zelvo::CIpcClient good;
    ASSERT_TRUE(good.Connect(m_strSocket, "good", 5000)) << "the hub stopped serving";
}

// ---------------------------------------------------------------------------------------
// Connections that never finish their hello or a frame are closed by their timeouts, while
// a well-behaved client is served.
TEST_F(FaultsHub, HalfFramesAndMissingHellosAreClosedByTheirTimeouts) {
    stIpcServerSettings settings;
    settings.nHelloTimeoutMs = 1000;
    settings.nFrameTimeoutMs = 1000;
    settings.nMaxConnsPerPeer = 0;  // the test's connections stand for many client processes
    StartHub(settings);
    CCountingClient& sink = AddCounting("sink", {"T_GOOD_UP"});

    enum { kNothing, kHalfHeader, kHalfHello, kHalfData, kKinds };
    const char* names[kKinds] = {"no hello", "half a HELLO header", "half a HELLO name",
                                 "half a DATA frame after the hello"};
    std::vector<int> fds;
    std::vector<int> kinds;
    std::vector<Clock::time_point> lastByte;
    for (int i = 0; i < 256; ++i) {
        const int kind = i % kKinds;
        SCOPED_TRACE(std::string(names[kind]) + ", connection " + std::to_string(i));
        int fd = kind == kHalfData ? RawHello(m_strSocket, "half" + std::to_string(i))
                                   : RawConnect(m_strSocket);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (kind == kHalfHeader) SendAll(fd, FrameHeader(10, 0x01).substr(0, 3));
        if (kind == kHalfHello) SendAll(fd, FrameHeader(10, 0x01) + "hal");
        if (kind == kHalfData) SendAll(fd, FrameHeader(100, 0x02) + std::string(50, '{'));
        fds.push_back(fd);
        kinds.push_back(kind);
        lastByte.push_back(Clock::now());
    }
    const auto start = Clock::now();

    // Meanwhile a well-behaved client connects, sends and receives.
    zelvo::CIpcClient good;
    ASSERT_TRUE(good.Connect(m_strSocket, "good", 5000));
    ASSERT_TRUE(good.RegisterTypes({"T_GOOD_DOWN"}));
    ASSERT_TRUE(good.SendJson(R"({"type":"T_GOOD_UP"})"));
    EXPECT_TRUE(WaitUntil([&] { return sink.Count("T_GOOD_UP") == 1; }, 3000));
    std::string packet;
    bool served = false;
    for (int attempt = 0; attempt < 30 && !served; ++attempt) {
        // The registration may still be on its way; the host publishes until it lands.
        m_pIpc->SendIpcMsg("host", "T_GOOD_DOWN", "down");
        served = good.Receive(packet, 100).ok;
    }
    EXPECT_TRUE(served) << "the well-behaved client was not served";
    const int64_t servedAfter = MsSince(start);
    const size_t openWhileServed = ConnCount();
    Figure("half_frames_good_client_served_ms", servedAfter);
    Figure("half_frames_connections_open_while_served", static_cast<long long>(openWhileServed));

    std::vector<int64_t> closedAt = WaitAllClosed(fds, start, 6000);
    int64_t earliest = INT64_MAX, latest = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(std::string(names[kinds[i]]) + ", connection " + std::to_string(i));
        ASSERT_GE(closedAt[i], 0) << "not closed within 6 s";
        // Measured from the connection's last byte: the timeout may not fire much before.
        const int64_t age =
            closedAt[i] +
            std::chrono::duration_cast<std::chrono::milliseconds>(start - lastByte[i]).count();
        EXPECT_GE(age, 800) << "closed before its timeout";
        earliest = std::min(earliest, age);
        latest = std::max(latest, age);
        close(fds[i]);
    }
    Figure("half_frames_connections", static_cast<long long>(fds.size()));
    Figure("half_frames_earliest_close_ms", earliest);
    Figure("half_frames_latest_close_ms", latest);
    EXPECT_TRUE(WaitForCounts(2, 1, 5000))  // "sink" and "good"
        << "clients " << ClientCount() << ", connections " << ConnCount();
    EXPECT_TRUE(good.IsConnected());
}

// ---------------------------------------------------------------------------------------
// A client gone at every byte offset of each frame kind, by close or by SIGKILL, and one
// killed during a large write to it: descriptors, connections and records return.
TEST_F(FaultsHub, ClientGoneAtEveryByteOffsetLeavesNothingBehind) {
    StartHub();
    const std::string hello = Frame(0x01, "victim");
    zelvo::RegRequest reg;
    reg.types = {"T_KILL"};
    reg.qps = 5;
    zelvo::ExOptions ex;
    ex.prio = 3;
    ex.objId = "obj";
    struct stKind {
        const char* what;
        std::string frame;
    };
    const stKind kinds[] = {
        {"HELLO", hello},
        {"DATA", Frame(0x02, R"({"type":"T_KILL","n":1})")},
        {"DATA_EX", Frame(0x03, zelvo::EncodeDataEx("T_KILL", "payload", ex))},
        {"REG", Frame(0x04, zelvo::EncodeRegJson(reg))},
    };
    const int fdBase = FdCount();
    const int threadsBase = ThreadCount();

    int cases = 0;
    for (const stKind& k : kinds) {
        const bool isHello = k.frame == hello;
        for (size_t offset = 0; offset < k.frame.size(); ++offset) {
            SCOPED_TRACE(std::string(k.what) + " cut at byte " + std::to_string(offset));
            int fd = isHello ? RawConnect(m_strSocket) : RawHello(m_strSocket, "victim");
            ASSERT_GE(fd, 0);
            if (offset > 0) {
                ASSERT_TRUE(SendAll(fd, k.frame.substr(0, offset)));
            }
            close(fd);
            ++cases;
        }
    }
    EXPECT_TRUE(WaitForCounts(0, 0, 5000))
        << "clients " << ClientCount() << ", connections " << ConnCount();

    // The same cuts made by killing a client process, at a sample of offsets.
    int killed = 0;
    for (const stKind& k : kinds) {
        const bool isHello = k.frame == hello;
        const size_t n = k.frame.size();
        for (size_t offset : {size_t(0), size_t(3), size_t(8), size_t(9), n / 2, n - 1}) {
            SCOPED_TRACE(std::string(k.what) + " killed at byte " + std::to_string(offset));
            const std::string bytes = (isHello ? "" : hello) + k.frame.substr(0, offset);
            CProcess peer({kPeer, "prefix", m_strSocket, Hex(bytes)});
            ASSERT_TRUE(peer.WaitFor("ready", 10000));
            peer.Signal(SIGKILL);
            EXPECT_EQ(peer.Wait(5000), 128 + SIGKILL);
            ++killed;
        }
    }
    EXPECT_TRUE(WaitForCounts(0, 0, 5000))
        << "clients " << ClientCount() << ", connections " << ConnCount();

    // Killed during a large write: the host writes 1 MiB packets to a client that reads
    // slowly, directly and through the send queue, and the client is killed meanwhile.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("large write, round " + std::to_string(round));
        CProcess sink({kPeer, "slowsink", m_strSocket, "sink"});
        ASSERT_TRUE(sink.WaitFor("ready", 10000));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const std::string big(1u << 20, 'B');
            while (!stop.load()) {
                m_pIpc->WriteToClient("host", "sink", big);
                m_pIpc->SendIpcMsg("protocol_ipc_client", big);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * round));
        sink.Signal(SIGKILL);
        EXPECT_EQ(sink.Wait(5000), 128 + SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        writer.join();
        EXPECT_TRUE(WaitForCounts(0, 0, 5000))
            << "clients " << ClientCount() << ", connections " << ConnCount();
    }
    // Queued 1 MiB packets for nobody leave the queue without a client to go to.
    EXPECT_TRUE(WaitUntil([] { return SendQueueLength() == 0; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return FdCount() == fdBase; }, 5000))
        << "descriptors " << FdCount() << ", before " << fdBase;
    EXPECT_EQ(ThreadCount(), threadsBase);
    Figure("gone_at_offset_cases_closed", cases);
    Figure("gone_at_offset_cases_killed", killed);
    Figure("gone_at_offset_fd_delta", FdCount() - fdBase);
}

// ---------------------------------------------------------------------------------------
// A disconnect racing a direct write and a dispatch to the same client, 1000 times.
TEST_F(FaultsHub, DisconnectRacingDirectWriteAndDispatch) {
    StartHub();
    const int fdBase = FdCount();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> directOk{0}, directFalse{0};
    std::thread direct([&] {
        const std::string packet(512, 'd');
        while (!stop.load()) {
            if (m_pIpc->WriteToClient("host", "racer", packet)) {
                ++directOk;
            } else {
                ++directFalse;
            }
        }
    });
    std::thread publisher([&] {
        // Offered to the racer through its default white sender.
        const std::string packet(512, 'p');
        while (!stop.load()) {
            m_pIpc->SendIpcMsg("protocol_ipc_client", packet);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    int connected = 0;
    for (int i = 0; i < 1000; ++i) {
        int fd = RawHello(m_strSocket, "racer");
        ASSERT_GE(fd, 0) << "iteration " << i;
        ++connected;
        // Close at varying points after the hello so writes land before, during and after.
        if (i % 3 == 1) std::this_thread::yield();
        if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        close(fd);
    }
    stop = true;
    direct.join();
    publisher.join();
    EXPECT_TRUE(WaitForCounts(0, 0, 5000))
        << "clients " << ClientCount() << ", connections " << ConnCount();
    EXPECT_TRUE(WaitUntil([&] { return FdCount() == fdBase; }, 5000))
        << "descriptors " << FdCount() << ", before " << fdBase;
    const auto report = CMtIntf::TakeReport();
    Figure("race_connections", connected);
    Figure("race_direct_writes_true", static_cast<long long>(directOk.load()));
    Figure("race_direct_writes_false", static_cast<long long>(directFalse.load()));
    Figure("race_send_count", static_cast<long long>(Num(report, "ipc_send_count")));
    Figure("race_send_fail", static_cast<long long>(Num(report, "ipc_send_fail")));
    EXPECT_GT(directOk.load(), 0u) << "no direct write ever met a connected client";
}

// The largest figure length() gave (the raw inbound queue's length), sampled every 0.5 ms
// until Stop.
class CRawQueueSampler {
  public:
    explicit CRawQueueSampler(size_t (*length)())
        : m_thread([this, length] {
              while (!m_bStop.load()) {
                  const size_t n = length();
                  if (n > m_nMax.load()) m_nMax = n;
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
          }) {}
    ~CRawQueueSampler() { Stop(); }
    size_t Stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_nMax.load();
    }

  private:
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nMax{0};
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------
// Clients that flood together faster than the worker drains, each within its share of the
// raw queue but all together past the queue's bound: the bound holds, every packet is
// delivered or counted, and another client is served meanwhile.
TEST_F(FaultsHub, FloodingClientsAreBoundedAndCounted) {
    const double ratio = 0.1;
    StartHub(stIpcServerSettings{}, ratio);
    const size_t rawBound = static_cast<size_t>(3000 * ratio);
    CCountingClient& sink = AddCounting("sink", {"T_FLOOD"});

    CRawQueueSampler sampler(&RawQueueLength);

    // Eight connections of 250 packets each, written at once: 8 shares of 64 are more than
    // the queue's bound of 300, so the bound refuses some as before back-pressure.
    constexpr int kFlooders = 8;
    constexpr int kPerFlooder = 250;
    std::vector<int> flooders;
    for (int f = 0; f < kFlooders; ++f) {
        flooders.push_back(RawHello(m_strSocket, "flooder" + std::to_string(f)));
        ASSERT_GE(flooders.back(), 0);
    }
    std::string burst;
    for (int i = 0; i < kPerFlooder; ++i) burst += Frame(0x02, R"({"type":"T_FLOOD","n":1})");
    const uint64_t sent = kFlooders * kPerFlooder;

    // The bystander connects once the flood runs and must be served within its deadline.
    zelvo::CIpcClient bystander;
    std::atomic<bool> bystanderServed{false};
    std::atomic<int64_t> bystanderMs{-1};
    std::thread side([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        if (!bystander.Connect(m_strSocket, "bystander", 5000)) return;
        if (!bystander.RegisterTypes({"T_BYSTANDER"})) return;
        std::string packet;
        while (MsSince(t0) < 8000) {
            m_pIpc->SendIpcMsg("host", "T_BYSTANDER", "hello");
            if (bystander.Receive(packet, 200).ok) {
                bystanderServed = true;
                bystanderMs = MsSince(t0);
                return;
            }
        }
    });
    for (int fd : flooders) ASSERT_TRUE(SendAll(fd, burst)) << "the hub closed a flooding client";
    side.join();
    // Everything still queued drains; then each packet is delivered or counted as dropped.
    const bool drained = WaitUntil(
        [&] {
            return sink.Count("T_FLOOD") + EventCount("ipc_raw_msg_list_drop") + MsgListDrops() >=
                   sent;
        },
        30000, 20);
    const size_t maxRaw = sampler.Stop();
    const uint64_t delivered = sink.Count("T_FLOOD");
    const uint64_t rawDrops = EventCount("ipc_raw_msg_list_drop");
    const auto report = CMtIntf::TakeReport();
    const uint64_t listDrops = Num(report, "ipc_msg_list_drop");
    Figure("flood_sent", static_cast<long long>(sent));
    Figure("flood_delivered", static_cast<long long>(delivered));
    Figure("flood_raw_drops", static_cast<long long>(rawDrops));
    Figure("flood_list_drops", static_cast<long long>(listDrops));
    Figure("flood_raw_queue_max", static_cast<long long>(maxRaw));
    Figure("flood_held_back", static_cast<long long>(Num(report, "ipc_conn_held_back")));
    Figure("flood_bystander_served_ms", bystanderMs.load());
    EXPECT_TRUE(drained);
    EXPECT_LE(maxRaw, rawBound) << "the raw inbound queue outgrew its bound";
    EXPECT_GT(rawDrops, 0u) << "the flood never filled the raw queue";
    EXPECT_EQ(delivered + rawDrops + listDrops, sent) << "packets lost without a count";
    EXPECT_TRUE(bystanderServed.load()) << "the other client was not served during the flood";
    for (int fd : flooders) close(fd);
}

// One client streaming as fast as it can: it is held back at its share of the raw queue
// instead of filling the queue, nothing it sent is dropped, and another client is served.
TEST_F(FaultsHub, FloodingClientIsHeldBackNotDropped) {
    StartHub();
    CCountingClient& sink = AddCounting("sink", {"T_FLOOD"});
    CRawQueueSampler sampler(&RawQueueLength);
    int flooder = RawHello(m_strSocket, "flooder");
    ASSERT_GE(flooder, 0);
    std::string chunk;
    for (int i = 0; i < 500; ++i) chunk += Frame(0x02, R"({"type":"T_FLOOD","n":1})");
    uint64_t sent = 0;
    const auto floodStart = Clock::now();
    zelvo::CIpcClient bystander;
    ASSERT_TRUE(bystander.Connect(m_strSocket, "bystander", 5000));
    ASSERT_TRUE(bystander.RegisterTypes({"T_BYSTANDER"}));
    // Blocking writes: the hub not reading the flooder makes them wait.
    while (MsSince(floodStart) < 3000) {
        ASSERT_TRUE(SendAll(flooder, chunk)) << "the hub closed the flooding client";
        sent += 500;
    }
    std::string packet;
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
        m_pIpc->SendIpcMsg("host", "T_BYSTANDER", "hello");
        served = bystander.Receive(packet, 200).ok;
    }
    const size_t maxRaw = sampler.Stop();
    const auto report = CMtIntf::TakeReport();
    Figure("flood1_sent", static_cast<long long>(sent));
    Figure("flood1_delivered", static_cast<long long>(sink.Count("T_FLOOD")));
    Figure("flood1_raw_queue_max", static_cast<long long>(maxRaw));
    Figure("flood1_held_back", static_cast<long long>(Num(report, "ipc_conn_held_back")));
    EXPECT_EQ(EventCount("ipc_raw_msg_list_drop"), 0u) << "a single sender is slowed, not dropped";
    EXPECT_EQ(Num(report, "ipc_msg_list_drop"), 0u);
    EXPECT_LE(maxRaw, COnlineClientConf::GetConnRawSharePackets());
    EXPECT_GT(Num(report, "ipc_conn_held_back"), 0u);
    EXPECT_TRUE(served) << "the other client was not served during the flood";
    close(flooder);
}

// ---------------------------------------------------------------------------------------
// One of 101 subscribers stops reading: its output bound holds, its losses are counted as
// write failures, and the other 100 lose nothing.
TEST_F(FaultsHub, StalledSubscriberIsBoundedAndTheOthersLoseNothing) {
    stIpcServerSettings settings;
    // Far below what the 600 packets need, so the stalled client's bound is reached; and
    // far above what a reader holds while it is descheduled for a moment (at the worker's
    // two messages per 10 ms, 512 KiB are 320 ms of 8 KiB packets): a reader on a loaded
    // machine falling behind by 64 KiB is not the fault this test looks for.
    settings.nMaxOutputBytes = 512 * 1024;
    settings.nMaxConnsPerPeer = 0;  // the test's connections stand for many client processes
    StartHub(settings);
    constexpr int kReaders = 100;
    constexpr int kMessages = 600;
    std::vector<std::unique_ptr<zelvo::CIpcClient>> readers;
    std::vector<std::unique_ptr<std::atomic<int>>> counts;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<zelvo::CIpcClient>());
        counts.push_back(std::make_unique<std::atomic<int>>(0));
        std::atomic<int>* count = counts.back().get();
        ASSERT_TRUE(readers.back()->Connect(m_strSocket, "reader" + std::to_string(i), 5000));
        ASSERT_TRUE(readers.back()->SetCallback([count](const std::string&) { ++*count; }));
    }
    int stalled = RawHello(m_strSocket, "stalled");
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(WaitForCounts(kReaders + 1, kReaders + 1, 5000));

    // 8 KiB packets offered to every client through the default white sender.
    for (int i = 0; i < kMessages; ++i) {
        std::string packet = "seq " + std::to_string(i) + " ";
        packet.resize(8192, 'x');
        m_pIpc->SendIpcMsg("protocol_ipc_client", packet);
    }
    const bool allRead = WaitUntil(
        [&] {
            for (auto& c : counts)
                if (c->load() < kMessages) return false;
            return true;
        },
        20000, 20);
    int fewest = kMessages;
    for (auto& c : counts) fewest = std::min(fewest, c->load());
    EXPECT_TRUE(allRead) << "a reading subscriber lost messages; fewest " << fewest;

    // What reached the stalled client is what it can read now.
    std::string bytes;
    (void)WaitPeerClosed(stalled, 1000, &bytes);
    int stalledGot = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i)
            len |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        if (at + 8 + len > bytes.size()) break;
        ++stalledGot;
        at += 8 + len;
    }
    const auto report = CMtIntf::TakeReport();
    const uint64_t fails = Num(report, "ipc_send_fail");
    const uint64_t sendCount = Num(report, "ipc_send_count");
    Figure("stalled_messages", kMessages);
    Figure("stalled_delivered_to_stalled", stalledGot);
    Figure("stalled_send_fail", static_cast<long long>(fails));
    Figure("stalled_send_count", static_cast<long long>(sendCount));
    Figure("stalled_fewest_at_readers", fewest);
    EXPECT_GT(fails, 0u) << "the stalled client's output was never bounded";
    EXPECT_EQ(static_cast<uint64_t>(stalledGot) + fails, static_cast<uint64_t>(kMessages))
        << "the stalled client's losses are not all counted";
    EXPECT_EQ(sendCount, static_cast<uint64_t>(kReaders) * kMessages + stalledGot);
    close(stalled);
}

// ---------------------------------------------------------------------------------------
// The server stopped and started again, three times, with clients reconnecting.
TEST_F(FaultsHub, RestartWithClientsReconnecting) {
    StartHub();
    constexpr int kClients = 10;
    std::vector<std::unique_ptr<zelvo::CIpcClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<zelvo::CIpcClient>());
        ASSERT_TRUE(clients.back()->Connect(m_strSocket, "restart" + std::to_string(i), 5000));
    }
    const int fdBase = FdCount();
    int64_t slowestReconnect = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto& c : clients) ASSERT_TRUE(c->RegisterTypes({"T_ROUND"}));
        const std::string data = "round-" + std::to_string(round);
        std::vector<bool> got(kClients, false);
        int have = 0;
        const auto t0 = Clock::now();
        while (have < kClients && MsSince(t0) < 5000) {
            m_pIpc->SendIpcMsg("host", "T_ROUND", data);
            for (int i = 0; i < kClients; ++i) {
                std::string packet;
                while (!got[i] && clients[i]->Receive(packet, 0).ok) {
                    if (packet.find(data) != std::string::npos) {
                        got[i] = true;
                        ++have;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(have, kClients) << "not every client was served";

        ASSERT_TRUE(m_pIpc->StopIPCServer());
        EXPECT_TRUE(m_pIpc->IsClientEmpty());
        for (auto& c : clients) {
            std::string packet;
            zelvo::Result r;
            do {
                r = c->Receive(packet, 3000);
            } while (r.ok);
            EXPECT_EQ(r.code, zelvo::ErrorCode::kClosed) << r.error;
        }
        ASSERT_TRUE(m_pIpc->StartIPCServer());
        const auto t1 = Clock::now();
        for (auto& c : clients) {
            zelvo::Result r;
            while (!(r = c->Reconnect(2000)) && MsSince(t1) < 5000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(r) << r.error;
        }
        slowestReconnect = std::max<int64_t>(slowestReconnect, MsSince(t1));
        EXPECT_TRUE(WaitForCounts(kClients, kClients, 5000));
    }
    EXPECT_EQ(FdCount(), fdBase) << "descriptors leaked over the restarts";
    Figure("restart_rounds", 3);
    Figure("restart_all_reconnected_ms", slowestReconnect);
}

}  // namespace
}  // namespace faults
