// Resource faults against zelvo-hub with its default budgets: floods of large packets,
// large fan-out, stalled receivers, partial frames, one process opening thousands of
// connections, log floods, deeply nested JSON and packets that escape past the output
// bound. Each test prints its figures and fails past its bound; memory bounds are asserted
// in plain builds only (kSanitized).
//
// The budgets checked: raw inbound queue 64 MiB, send queue 64 MiB, all output held 256 MiB,
// inbound partial frames 64 MiB, 64 connections per client process.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/faults/ResourceFaultsFixture.h"

namespace faults {
namespace {

constexpr long kSafetyCapKiB = 3072 * kMiB;  // a hub past this is killed, and fails
constexpr long kOutputBudgetKiB = 256 * kMiB;
constexpr long kInboundBudgetKiB = 64 * kMiB;

// "RESULT sent=N" of every process; -1 for one that did not report within timeoutMs.
long SumResults(const std::vector<CProcess*>& procs, const std::string& key, int timeoutMs) {
    long sum = 0;
    for (CProcess* p : procs) {
        std::vector<std::string> seen;
        if (!p->WaitFor("RESULT", timeoutMs, &seen)) return -1;
        sum += ParseResult(seen.back())[key];
    }
    return sum;
}

// ---------------------------------------------------------------------------------------
// Senders of 2 MiB packets for ZELVO_FLOOD_SECONDS (10 by default), with or without
// subscribed receivers: the hub's peak resident memory stays within 512 MiB and the
// packets it could not hold are counted as drops.
struct stFloodCase {
    const char* pszName;
    int nSenders;
    int nReceivers;
};
void PrintTo(const stFloodCase& c, std::ostream* os) { *os << c.pszName; }

class HubFlood : public HubResources, public ::testing::WithParamInterface<stFloodCase> {};

TEST_P(HubFlood, PeakMemoryStaysWithinBudgetsAndDropsAreCounted) {
    const stFloodCase& c = GetParam();
    const int seconds = EnvInt("ZELVO_FLOOD_SECONDS", 10);
    StartHub();
    if (c.nReceivers > 0) {
        ASSERT_TRUE(StartPeers(1, "sink", "flood-recv", c.nReceivers, "T_BIG"));
    }
    const long rssStart = RssKiB(HubPid());
    CRssWatch watch(HubPid(), kSafetyCapKiB);
    std::vector<CProcess*> senders;
    for (int i = 0; i < c.nSenders; ++i) {
        senders.push_back(&Peer("blast", {"flood-send" + std::to_string(i), std::to_string(seconds),
                                          std::to_string(kMaxPacket)}));
    }
    const long sent = SumResults(senders, "sent", (seconds + 15) * 1000);
    watch.Stop();
    const bool alive = HubRunning();
    const long hwm = alive ? HwmKiB(HubPid()) : 0;
    const auto report = alive ? Report() : std::map<std::string, long>();
    const long drops = Key(report, "ipc_raw_msg_list_drop") + Key(report, "ipc_msg_list_drop");
    const long peak = std::max(hwm, watch.PeakKiB());

    Figure("flood_seconds", seconds);
    Figure("flood_senders", c.nSenders);
    Figure("flood_receivers", c.nReceivers);
    Figure("flood_packets_sent", sent);
    Figure("flood_hub_rss_start_kib", rssStart);
    Figure("flood_hub_peak_rss_kib", peak);
    Figure("flood_raw_queue_drops", Key(report, "ipc_raw_msg_list_drop"));
    Figure("flood_send_queue_drops", Key(report, "ipc_msg_list_drop"));
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    ASSERT_TRUE(alive) << "the hub ended during the flood";
    EXPECT_GT(sent, 0);
    if (!kSanitized) {
        EXPECT_LE(peak, 512 * kMiB) << "peak resident memory past 512 MiB";
    }
    // Each sender is held back at its share of the raw queue (slowed, not dropped); what
    // still overflows a queue is dropped and counted.
    Figure("flood_held_back", Key(report, "ipc_conn_held_back"));
    EXPECT_GT(drops + Key(report, "ipc_conn_held_back"), 0)
        << "the flood was neither held back nor shed, or its drops were not counted";
}

INSTANTIATE_TEST_SUITE_P(Senders, HubFlood,
                         ::testing::Values(stFloodCase{"OneSender", 1, 0},
                                           stFloodCase{"TenSenders", 10, 0},
                                           stFloodCase{"TenSendersFiveReceivers", 10, 5}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------------------
// 10 s after a flood has drained, the hub's resident memory is back within 64 MiB of where
// it started.
TEST_F(HubResources, MemoryReturnsAfterFloodDrains) {
    StartHub();
    ASSERT_TRUE(StartPeers(1, "sink", "drain-recv", 5, "T_BIG"));
    const long rssStart = RssKiB(HubPid());
    CRssWatch watch(HubPid(), kSafetyCapKiB);
    std::vector<CProcess*> senders;
    for (int i = 0; i < 10; ++i) {
        senders.push_back(
            &Peer("blast", {"drain-send" + std::to_string(i), "4", std::to_string(kMaxPacket)}));
    }
    SumResults(senders, "sent", 20000);
    const long rssFlood = RssKiB(HubPid());
    // Drained: two statistics lines in a row with both queues empty.
    const auto drainStart = Clock::now();
    int empty = 0;
    std::map<std::string, long> sums;
    while (empty < 2 && MsSince(drainStart) < 10000 && HubRunning() && !watch.Killed()) {
        empty = AddReport(Report(), sums) ? empty + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const long drainMs = MsSince(drainStart);
    Figure("drain_hub_rss_start_kib", rssStart);
    Figure("drain_hub_rss_end_of_flood_kib", rssFlood);
    Figure("drain_hub_peak_rss_kib", watch.PeakKiB());
    Figure("drain_ms", drainMs);
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    ASSERT_TRUE(HubRunning());
    ASSERT_EQ(empty, 2) << "the hub's queues did not drain within 10 s";
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long rssAfter = RssKiB(HubPid());
    watch.Stop();
    Figure("drain_hub_rss_10s_after_kib", rssAfter);
    Figure("drain_hub_rss_growth_kib", rssAfter - rssStart);
    if (!kSanitized) {
        EXPECT_LE(rssAfter - rssStart, 64 * kMiB) << "memory not given back";
    }
}

// ---------------------------------------------------------------------------------------
// One 2 MiB packet to 600 receivers (10 processes of 60 connections): the hub holds it
// once, not once per receiver; its resident memory grows by at most 16 MiB.
TEST_F(HubResources, FanOutOfOneLargePacketSharesIt) {
    StartHub();
    std::vector<CProcess*> sinks;
    ASSERT_TRUE(StartPeers(10, "sink", "fan-recv", 60, "T_FAN", &sinks));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the REGs are handled
    const pid_t hub = HubPid();
    const long rssBefore = RssKiB(hub);
    const long hwmBefore = HwmKiB(hub);
    CRssWatch watch(hub, kSafetyCapKiB, 1);
    const int pub = RawHello(m_strSocket, "fan-pub");
    ASSERT_GE(pub, 0);
    const std::string head = R"({"type":"T_FAN","p":")";
    ASSERT_TRUE(SendAll(pub, Frame(wire::eKindData,
                                   head + std::string(kMaxPacket - head.size() - 2, 'f') + "\"}")));
    const auto start = Clock::now();
    int reached = 0;
    for (CProcess* s : sinks) reached += s->WaitFor("all 1", 20000) ? 1 : 0;
    const long fanMs = MsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    watch.Stop();
    close(pub);
    const long hwmAfter = HwmKiB(hub);
    const long peak = hwmAfter > hwmBefore ? hwmAfter : watch.PeakKiB();
    Figure("fanout_receivers", 600);
    Figure("fanout_processes_all_received", reached);
    Figure("fanout_ms", fanMs);
    Figure("fanout_hub_rss_before_kib", rssBefore);
    Figure("fanout_hub_peak_rss_kib", peak);
    Figure("fanout_hub_rss_growth_kib", peak - rssBefore);
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    EXPECT_EQ(reached, 10) << "not every receiver got the packet";
    if (!kSanitized) {
        EXPECT_LE(peak - rssBefore, 16 * kMiB) << "the packet was copied per receiver";
    }
}

// ---------------------------------------------------------------------------------------
// 700 receivers that never read (14 processes of 50) and a publisher of 1 MiB packets: all
// output the hub holds stays within the global output budget (256 MiB), measured as growth
// of resident memory with a margin of 64 MiB for everything else.
TEST_F(HubResources, StalledReceiversStayWithinTheOutputBudget) {
    StartHub();
    ASSERT_TRUE(StartPeers(14, "stall", "stall-recv", 50, "T_STALL"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssStart = RssKiB(HubPid());
    CRssWatch watch(HubPid(), kSafetyCapKiB);
    const int pub = RawHello(m_strSocket, "stall-pub");
    ASSERT_GE(pub, 0);
    const std::string head = R"({"type":"T_STALL","p":")";
    const std::string frame =
        Frame(wire::eKindData, head + std::string((1 << 20) - head.size() - 2, 's') + "\"}");
    int sent = 0;
    for (; sent < 30 && !watch.Killed() && SendAll(pub, frame); ++sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the worker fans out what is queued
    watch.Stop();
    close(pub);
    const long growth = watch.PeakKiB() - rssStart;
    Figure("stalled_receivers", 700);
    Figure("stalled_packets_sent", sent);
    Figure("stalled_hub_rss_start_kib", rssStart);
    Figure("stalled_hub_peak_rss_kib", watch.PeakKiB());
    Figure("stalled_hub_rss_growth_kib", growth);
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    ASSERT_TRUE(HubRunning());
    if (!kSanitized) {
        EXPECT_LE(growth, kOutputBudgetKiB + 64 * kMiB) << "output held past the global budget";
    }
}

// ---------------------------------------------------------------------------------------
// 1200 connections (20 processes of 60) each hold a partial frame: a DATA header announcing
// 2 MiB - 1 bytes and all of them but the last. The hub's resident memory stays within the
// inbound budget plus 64 MiB, and a new client connects and is served meanwhile. Measured
// within 8 s, before the hub's frame timeout (10 s) closes the connections.
TEST_F(HubResources, PartialFramesStayWithinTheInboundBudget) {
    StartHub();
    const long rssStart = RssKiB(HubPid());
    CRssWatch watch(HubPid(), kSafetyCapKiB);
    std::vector<CProcess*> peers;
    for (int p = 0; p < 20; ++p) {
        peers.push_back(&Peer(
            "partial", {"partial" + std::to_string(p), "60", std::to_string(kMaxPacket - 1)}));
    }
    const auto start = Clock::now();
    int ready = 0;
    for (CProcess* p : peers) ready += p->WaitFor("ready", 20000) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const bool served = NewClientServed("partial-other", 4000);
    while (MsSince(start) < 8000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch.Stop();
    int written = 0;
    for (CProcess* p : peers) written += p->WaitFor("written", 0) ? 1 : 0;
    const bool alive = HubRunning();
    const long peak = std::max(watch.PeakKiB(), alive ? HwmKiB(HubPid()) : 0L);
    Figure("partial_connections", 1200);
    Figure("partial_processes_ready", ready);
    Figure("partial_processes_all_written", written);
    Figure("partial_hub_rss_start_kib", rssStart);
    Figure("partial_hub_peak_rss_kib", peak);
    Figure("partial_other_client_served", served ? 1 : 0);
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    ASSERT_TRUE(alive);
    EXPECT_EQ(ready, 20) << "not every holder process got its connections welcomed";
    EXPECT_TRUE(served) << "a new client was not served while partial frames were held";
    if (!kSanitized) {
        EXPECT_LE(peak, kInboundBudgetKiB + 64 * kMiB) << "partial frames held past the budget";
    }
}

// ---------------------------------------------------------------------------------------
// One process opens 5000 connections: it gets its share (64 welcomed), the rest are closed,
// another process's client connects at once, and the refusals are counted.
TEST_F(HubResources, OneProcessGetsItsConnectionShare) {
    StartHub();
    CProcess& many = Peer("many", {"greedy", "5000", "10000"}, kHubNoFile);
    ASSERT_TRUE(many.WaitFor("opening", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zelvo::CIpcClient other;
    auto t0 = Clock::now();
    const zelvo::Result during = other.Connect(m_strSocket, "greedy-other", 5000);
    const long duringMs = MsSince(t0);
    std::vector<std::string> seen;
    ASSERT_TRUE(many.WaitFor("RESULT", 25000, &seen)) << "the greedy process did not finish";
    auto r = ParseResult(seen.back());
    zelvo::CIpcClient late;
    t0 = Clock::now();
    const zelvo::Result after = late.Connect(m_strSocket, "greedy-late", 5000);
    const long afterMs = MsSince(t0);
    const auto report = Report();
    Figure("share_attempts", 5000);
    Figure("share_welcomed", r["welcomed"]);
    Figure("share_closed_by_hub", r["closed"]);
    Figure("share_connect_failed", r["connect_failed"]);
    Figure("share_unanswered", r["pending"]);
    Figure("share_other_connected_during", during ? 1 : 0);
    Figure("share_other_connected_after", after ? 1 : 0);
    Figure("share_other_connect_ms_during", duringMs);
    Figure("share_other_connect_ms_after", afterMs);
    Figure("share_ipc_conn_refused", Key(report, "ipc_conn_refused"));
    EXPECT_EQ(r["welcomed"], 64) << "the process did not get exactly its share";
    EXPECT_EQ(r["pending"], 0) << "connections neither welcomed nor closed";
    EXPECT_TRUE(during) << during.error;
    EXPECT_TRUE(after) << after.error;
    EXPECT_LE(duringMs, 1000) << "another process waited to connect";
    EXPECT_LE(afterMs, 1000) << "another process waited to connect";
    // A refused connection is closed by the hub; when that happens before the peer's
    // connect returns, the peer sees its connect fail instead.
    EXPECT_EQ(Key(report, "ipc_conn_refused"), r["closed"] + r["connect_failed"])
        << "refusals not counted";
    EXPECT_TRUE(HubRunning());
}

// ---------------------------------------------------------------------------------------
// 200 000 DATA frames the hub drops (empty ones on a named connection; non-empty ones on a
// connection with an empty name): its log grows by at most 64 KiB per second of flood
// (counted as at least one second).
struct stLogFloodCase {
    const char* pszName;
    const char* pszHello;
    const char* pszPayload;
};
void PrintTo(const stLogFloodCase& c, std::ostream* os) { *os << c.pszName; }

class HubLogFlood : public HubResources, public ::testing::WithParamInterface<stLogFloodCase> {};

TEST_P(HubLogFlood, LogGrowthIsBounded) {
    const stLogFloodCase& c = GetParam();
    constexpr int kFrames = 200000;
    StartHub();
    const int fd = RawHello(m_strSocket, c.pszHello);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long logBefore = FileSize(m_strLog);
    std::string flood;
    const std::string one = Frame(wire::eKindData, c.pszPayload);
    flood.reserve(one.size() * kFrames);
    for (int i = 0; i < kFrames; ++i) flood += one;
    const auto start = Clock::now();
    ASSERT_TRUE(SendAll(fd, flood));
    close(fd);
    // Every frame before the close is handled before the close is: the flood is over when
    // the log names the close (or, should it not, when the log stops growing).
    long last = -1;
    auto lastChange = Clock::now();
    while (MsSince(start) < 20000) {
        if (FileText(m_strLog, logBefore).find("peer closed the connection") != std::string::npos) {
            break;
        }
        const long size = FileSize(m_strLog);
        if (size != last) {
            last = size;
            lastChange = Clock::now();
        } else if (MsSince(lastChange) > 2000) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long floodMs = MsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long growth = FileSize(m_strLog) - logBefore;
    const double seconds = std::max(1.0, floodMs / 1000.0);
    Figure("logflood_frames", kFrames);
    Figure("logflood_ms", floodMs);
    Figure("logflood_log_growth_bytes", growth);
    Figure("logflood_log_bytes_per_second", static_cast<long long>(growth / seconds));
    EXPECT_LE(growth, static_cast<long>(64 * 1024 * seconds)) << "the log grew with the flood";
    EXPECT_TRUE(HubRunning());
    EXPECT_TRUE(NewClientServed("logflood-next"));
}

INSTANTIATE_TEST_SUITE_P(Frames, HubLogFlood,
                         ::testing::Values(stLogFloodCase{"EmptyData", "logflood", ""},
                                           stLogFloodCase{"DataWithoutName", "",
                                                          R"({"type":"T_FLOOD"})"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------------------
// JSON nested 1 000 000 levels deep, in a plain packet and in a registration packet: the
// hub stays up and serves the next client.
struct stDeepCase {
    const char* pszName;
    uint8_t nKind;
    const char* pszBefore;  // the text before the nested member's value
};
void PrintTo(const stDeepCase& c, std::ostream* os) { *os << c.pszName; }

class HubDeepJson : public HubResources, public ::testing::WithParamInterface<stDeepCase> {};

TEST_P(HubDeepJson, HubSurvivesAndServesTheNextClient) {
    const stDeepCase& c = GetParam();
    constexpr size_t kDepth = 1000000;
    StartHub();
    zelvo::CIpcClient sub;
    ASSERT_TRUE(sub.Connect(m_strSocket, "deep-sub"));
    ASSERT_TRUE(sub.RegisterTypes({"T"}));
    const std::string text =
        std::string(c.pszBefore) + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
    ASSERT_LE(text.size(), static_cast<size_t>(kMaxPacket));
    const int fd = RawHello(m_strSocket, "deep");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Frame(c.nKind, text)));
    std::string packet;
    const bool delivered = sub.Receive(packet, 3000).ok && packet.size() == text.size();
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool alive = HubRunning();
    Figure("deep_depth", kDepth);
    Figure("deep_packet_delivered", delivered ? 1 : 0);
    Figure("deep_hub_exit_status", alive ? -1 : m_pHub->Wait(0));
    ASSERT_TRUE(alive) << "the hub ended on deeply nested JSON";
    EXPECT_TRUE(NewClientServed("deep-next"));
}

INSTANTIATE_TEST_SUITE_P(
    Packets, HubDeepJson,
    ::testing::Values(stDeepCase{"PlainPacket", wire::eKindData, R"({"type":"T","d":)"},
                      stDeepCase{
                          "Registration", wire::eKindReg,
                          R"({"type_list":[],"client_list":[],"is_reg":1,"is_black":0,"x":)"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------------------
// A 2 MiB extended packet of control bytes only: its JSON envelope escapes to about 6 times
// the size, past the per-connection output bound (4 MiB). An idle receiver that white-lists
// its type still gets it, whole.

// The bytes of a JSON string body written with the envelope's escapes; false on any other.
bool Unescape(const std::string& in, size_t from, size_t to, std::string& out) {
    out.clear();
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i >= to) return false;
        switch (in[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u':
                if (i + 4 >= to) return false;
                out += static_cast<char>(std::strtol(in.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            default:
                return false;
        }
    }
    return true;
}

TEST_F(HubResources, ControlBytePacketPastTheOutputBoundArrivesWhole) {
    StartHub();
    const int sub = RawHello(m_strSocket, "ctrl-sub");
    ASSERT_GE(sub, 0);
    zelvo::RegRequest reg;
    reg.types = {"T_CTRL"};
    ASSERT_TRUE(SendAll(sub, Frame(wire::eKindReg, zelvo::EncodeRegJson(reg))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t room = kMaxPacket - zelvo::EncodeDataEx("T_CTRL", "", {}).size();
    std::string payload(room, '\0');
    for (size_t i = 0; i < room; ++i) payload[i] = static_cast<char>(1 + i % 31);
    zelvo::CIpcClient pub;
    ASSERT_TRUE(pub.Connect(m_strSocket, "ctrl-pub"));
    ASSERT_TRUE(pub.SendEx("T_CTRL", payload));
    uint8_t kind = 0;
    std::string frame, pending, data;
    const bool got = ReadFrame(sub, kind, frame, 10000, pending);
    const std::string head = R"({"type":"T_CTRL","data":")";
    const bool shaped = got && frame.compare(0, head.size(), head) == 0 && frame.size() > 2 &&
                        frame.compare(frame.size() - 2, 2, "\"}") == 0;
    const bool whole =
        shaped && Unescape(frame, head.size(), frame.size() - 2, data) && data == payload;
    close(sub);
    Figure("ctrl_payload_bytes", static_cast<long long>(payload.size()));
    Figure("ctrl_envelope_bytes", got ? static_cast<long long>(frame.size()) : -1);
    Figure("ctrl_unescaped_bytes", static_cast<long long>(data.size()));
    ASSERT_TRUE(got) << "the receiver got nothing within 10 s";
    EXPECT_EQ(kind, wire::eKindPacket);
    EXPECT_TRUE(shaped) << "not a JSON envelope of type T_CTRL";
    EXPECT_TRUE(whole) << "the payload did not arrive whole";
}

}  // namespace
}  // namespace faults
