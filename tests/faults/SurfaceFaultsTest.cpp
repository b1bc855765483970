// What one admitted client can do to zelvo-hub through its newer surfaces, registrations
// and queries: every other connection keeps being served, and the hub's memory stays
// bounded. Each test prints its figures ("[figure]").
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/ResourceFaultsFixture.h"
#include "tests/support/RawFrames.h"

namespace faults {
namespace {

constexpr long kSafetyCapKiB = 1024 * kMiB;  // a hub past this is killed, and fails

// count names "<prefix><i>" padded to width bytes.
std::vector<std::string> Names(const std::string& prefix, size_t count, size_t width) {
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        if (name.size() < width) name.append(width - name.size(), 'n');
        names.push_back(std::move(name));
    }
    return names;
}

// ---------------------------------------------------------------------------------------
// One client registers 66 000 white-list types in one packet, then sends 60 registration
// packets of nearly 2 MiB each: every one is refused whole and counted (ipc_reg_refused),
// the client keeps what it had registered before, and the hub's resident memory grows by
// at most 16 MiB.
TEST_F(HubResources, RegistrationsPastTheSubscriptionBoundsAreRefusedAndCounted) {
    StartHub();
    zelvo::CIpcClient greedy, pub;
    ASSERT_TRUE(greedy.Connect(m_strSocket, "greedy"));
    ASSERT_TRUE(pub.Connect(m_strSocket, "greedy-pub"));
    ASSERT_TRUE(greedy.RegisterTypes({"T_SERVED"}));
    ASSERT_TRUE(Served(pub, greedy, "before"));
    Report();  // the interval counts start here
    const long rssStart = RssKiB(HubPid());
    CRssWatch watch(HubPid(), kSafetyCapKiB);

    ASSERT_TRUE(greedy.RegisterTypes(Names("T_MANY_", 66000, 0)));
    // Names of 100 bytes: 19 000 of them make a packet just under the 2 MiB limit.
    const std::vector<std::string> big = Names("", 19000, 100);
    for (int i = 0; i < 60; ++i) {
        zelvo::RegRequest request;
        request.types = big;
        request.types[0] = "T_BIG_" + std::to_string(i);
        request.isBlack = i % 2 == 1;
        const std::string packet = zelvo::EncodeRegJson(request);
        ASSERT_LE(packet.size(), static_cast<size_t>(kMaxPacket));
        ASSERT_TRUE(greedy.Register(request)) << "packet " << i;
    }
    // A packet of greedy's own reaches pub only after every frame greedy sent before it
    // was handled (parsing 60 packets of 2 MiB takes a while under a sanitizer); then
    // greedy still holds its earlier lists and is served by them.
    ASSERT_TRUE(pub.RegisterTypes({"T_SERVED"}));
    ASSERT_TRUE(Served(greedy, pub, "handled", 90000));
    ASSERT_TRUE(Served(pub, greedy, "after"));
    const std::map<std::string, long> report = Report(15000);
    const long rssEnd = RssKiB(HubPid());
    watch.Stop();
    Figure("registration_refused", Key(report, "ipc_reg_refused"));
    Figure("registration_hub_rss_start_kib", rssStart);
    Figure("registration_hub_rss_peak_kib", watch.PeakKiB());
    Figure("registration_hub_rss_end_kib", rssEnd);
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    EXPECT_EQ(Key(report, "ipc_reg_refused"), 61);
    if (!kSanitized) {
        EXPECT_LE(rssEnd - rssStart, 16 * kMiB) << "registrations grew the hub's memory";
    }
    // One refusal line per packet, within the log's limit on such lines.
    const std::string log = FileText(m_strLog);
    size_t lines = 0;
    for (size_t at = log.find("ipc client:greedy registration refused: "); at != std::string::npos;
         at = log.find("ipc client:greedy registration refused: ", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 61u);
    // The listing of every client stays small enough to be answered.
    std::string reply;
    ASSERT_TRUE(pub.Query(R"({"query":"clients"})", reply, 5000));
    EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply.substr(0, 200);
}

// Delivery latency of packets to a set of receivers: each packet carries the time it was
// sent (steady clock of this process), each receiver records how long it took.
class CLatencyProbe {
  public:
    CLatencyProbe(const std::string& socket, int receivers) {
        for (int i = 0; i < receivers; ++i) {
            m_vecReceivers.push_back(std::make_unique<zelvo::CIpcClient>());
            zelvo::CIpcClient& r = *m_vecReceivers.back();
            EXPECT_TRUE(r.Connect(socket, "latency-recv" + std::to_string(i)));
            EXPECT_TRUE(r.RegisterTypes({"T_LATENCY"}));
            r.SetCallback([this](const std::string& packet) { Record(packet); });
        }
        EXPECT_TRUE(m_pub.Connect(socket, "latency-pub"));
    }
    ~CLatencyProbe() {
        for (auto& r : m_vecReceivers) r->Close();
    }
    // Publishes rate packets a second for ms; the latencies of the deliveries that arrive
    // within a grace period after the last one, in microseconds, sorted.
    std::vector<long> Measure(int ms, int rate) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecMicros.clear();
        }
        const auto start = Clock::now();
        for (int n = 0; MsSince(start) < ms; ++n) {
            const long now = NowMicros();
            m_pub.SendJson(R"({"type":"T_LATENCY","t":)" + std::to_string(now) + "}");
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * (n + 1) /
                                                                            rate));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<long> out = m_vecMicros;
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    static long NowMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }
    void Record(const std::string& packet) {
        const size_t at = packet.find("\"t\":");
        if (at == std::string::npos) return;
        const long sent = std::atol(packet.c_str() + at + 4);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecMicros.push_back(NowMicros() - sent);
    }
    zelvo::CIpcClient m_pub;
    std::vector<std::unique_ptr<zelvo::CIpcClient>> m_vecReceivers;
    std::mutex m_mutex;
    std::vector<long> m_vecMicros;
};

long Percentile(const std::vector<long>& sorted, double p) {
    if (sorted.empty()) return -1;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

// ---------------------------------------------------------------------------------------
// One admitted client floods the hub with `clients` queries, in bulk without reading the
// replies on four connections and in a loop reading them on two more, while the listing
// is as heavy as it gets (40 clients of 4000 types each). Six receivers' delivery p99
// stays within twice the p99 they had before the flood (measured the same way, the
// worker's 10 ms pass taken as the least baseline), every one of them keeps receiving,
// and an administrator's `stats` is answered promptly.
TEST_F(HubResources, AQueryFloodLeavesOtherConnectionsDeliveryAsItWas) {
    StartHub({"--max-conns-per-peer", "0"});
    std::vector<std::unique_ptr<zelvo::CIpcClient>> heavy;
    for (int i = 0; i < 40; ++i) {
        heavy.push_back(std::make_unique<zelvo::CIpcClient>());
        ASSERT_TRUE(heavy.back()->Connect(m_strSocket, "heavy" + std::to_string(i)));
        ASSERT_TRUE(heavy.back()->RegisterTypes(Names("T_HEAVY_" + std::to_string(i) + "_", 4000, 24)));
    }
    CLatencyProbe probe(m_strSocket, 6);
    constexpr int kRate = 50, kPhaseMs = 4000;
    const std::vector<long> baseline = probe.Measure(kPhaseMs, kRate);

    std::atomic<bool> stop{false};
    std::atomic<long> asked{0}, answered{0};
    std::vector<std::thread> flooders;
    const std::string query = testsupport::Frame(0x05, R"({"query":"clients"})");
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&, i] {
            const int fd = testsupport::RawHello(m_strSocket, "flood-bulk" + std::to_string(i));
            if (fd < 0) return;
            std::string batch;
            for (int k = 0; k < 64; ++k) batch += query;
            while (!stop && testsupport::SendAll(fd, batch)) asked += 64;
            close(fd);
        });
    }
    for (int i = 0; i < 2; ++i) {
        flooders.emplace_back([&, i] {
            zelvo::CIpcClient asker;
            if (!asker.Connect(m_strSocket, "flood-loop" + std::to_string(i))) return;
            std::string reply;
            while (!stop) {
                ++asked;
                if (asker.Query(R"({"query":"clients"})", reply, 10000)) ++answered;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<long> flooded = probe.Measure(kPhaseMs, kRate);
    // An administrator's question waits behind the flood's few outstanding ones at most.
    zelvo::CIpcClient admin;
    ASSERT_TRUE(admin.Connect(m_strSocket, "admin"));
    std::string stats;
    const auto asking = Clock::now();
    ASSERT_TRUE(admin.Query(R"({"query":"stats"})", stats, 10000));
    const long statsMs = MsSince(asking);
    stop = true;
    // The bulk flooders may sit in a write the hub no longer reads: shutting their sockets
    // down from here would need their descriptors, so the hub's end closes them instead.
    m_pHub->Signal(SIGTERM);
    for (std::thread& t : flooders) t.join();

    const long base99 = Percentile(baseline, 0.99), flood99 = Percentile(flooded, 0.99);
    Figure("query_flood_asked", asked);
    Figure("query_flood_answered_in_loop", answered);
    Figure("query_flood_baseline_deliveries", static_cast<long>(baseline.size()));
    Figure("query_flood_flooded_deliveries", static_cast<long>(flooded.size()));
    Figure("query_flood_baseline_p50_us", Percentile(baseline, 0.5));
    Figure("query_flood_baseline_p99_us", base99);
    Figure("query_flood_flooded_p50_us", Percentile(flooded, 0.5));
    Figure("query_flood_flooded_p99_us", flood99);
    Figure("query_flood_stats_reply_ms", statsMs);
    EXPECT_NE(stats.find("\"report\""), std::string::npos) << stats;
    EXPECT_GT(answered.load(), 0) << "the looping asker got no answer";
    // Every packet reached every receiver in both phases (6 receivers, kRate a second).
    const size_t expected = 6u * kRate * kPhaseMs / 1000;
    EXPECT_GE(baseline.size(), expected * 95 / 100);
    EXPECT_GE(flooded.size(), expected * 95 / 100) << "receivers starved during the flood";
    if (!kSanitized) {
        EXPECT_LE(flood99, 2 * std::max(base99, 10000L))
            << "baseline p99 " << base99 << " us, flooded p99 " << flood99 << " us";
    }
}

}  // namespace
}  // namespace faults
