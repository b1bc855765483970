// Accounting soak: zelvo-hub serving 200 client connections in 20 processes for
// ZELVO_SOAK_SECONDS (default 60). 100 publisher connections send packets with unique ids
// and reconnect now and then; 100 stable receiver connections, half subscribed to T_SOAK_A
// and half to T_SOAK_B, count what they receive. Every packet must be delivered to each of
// the 50 receivers of its type, or be counted by the hub as a drop; the hub's memory stays
// flat and it keeps no descriptor or thread of the clients. Beside them, 10 churning
// receivers of T_SOAK_A close and reconnect every second or so: every packet the hub
// accepted for any receiver was received or counted as discarded, and the writes that found
// a churner's connection closed are failed writes, not sent ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/FaultsReport.h"
#include "tests/faults/FaultsUtil.h"
#include "tests/support/HubProcess.h"

namespace faults {
namespace {

const std::string kHub = ZELVO_HUB_PATH;
const std::string kPeer = FAULTS_PEER_PATH;

constexpr int kProcsPerRole = 10;  // 10 publisher and 10 receiver processes
constexpr int kConnsPerProc = 10;
constexpr int kReceiversPerType = kProcsPerRole / 2 * kConnsPerProc;  // 50
constexpr int kRatePerConn = 3;                                       // packets a second
constexpr int kReconnectEvery = 50;
constexpr int kQpsLimited = 60;  // rate limit of the first receiver process of each type
constexpr int kChurners = 2;     // processes of 5 churning connections
constexpr int kChurnLifeMs = 1200;

int SoakSeconds() {
    const char* text = std::getenv("ZELVO_SOAK_SECONDS");
    int s = text != nullptr ? std::atoi(text) : 0;
    return s > 0 ? s : 60;
}

class SoakAccounting : public ::testing::Test {
  protected:
    // Reads the hub's statistics lines that are there; sums the per-interval figures and
    // keeps the last state figures.
    void ReadStats(int timeoutMs) {
        std::string line;
        while (m_pHub->ReadLine(line, timeoutMs)) {
            timeoutMs = 0;
            if (line.find("\"report\"") == std::string::npos) continue;
            ++m_nStatsLines;
            m_mapLast = ParseStats(line);
            for (const auto& kv : m_mapLast) {
                if (kv.first != "ipc_msg_buff_count" && kv.first != "ipc_raw_msg_buff_count" &&
                    kv.first != "ipc_raw_msg_buff_size") {
                    m_mapSums[kv.first] += kv.second;
                }
            }
        }
    }
    long Sum(const std::string& key) {
        auto it = m_mapSums.find(key);
        return it == m_mapSums.end() ? 0 : it->second;
    }
    bool QueuesEmpty() {
        return m_mapLast.count("ipc_msg_buff_count") == 0 &&
               m_mapLast.count("ipc_raw_msg_buff_count") == 0;
    }

    CTempDir m_dir;
    std::unique_ptr<testsupport::CHubProcess> m_pHub;
    std::map<std::string, long> m_mapSums;
    std::map<std::string, long> m_mapLast;
    int m_nStatsLines = 0;
};

TEST_F(SoakAccounting, EveryMessageIsDeliveredOrCounted) {
    const int seconds = SoakSeconds();
    const std::string socketPath = m_dir.Path() + "/" + kEndpoint;
    // Queue bounds 600 raw packets and 1000 messages: publishers send 300 packets a second,
    // the worker re-publishes 200, so the raw queue fills within seconds and sheds the rest.
    m_pHub = std::make_unique<testsupport::CHubProcess>(
        kHub, m_dir.Path(),
        std::vector<std::string>{"--stats-interval", "1", "--queue-ratio", "0.2", "--log-file",
                                 m_dir.Path() + "/hub.log", "--log-level", "3"});
    ASSERT_TRUE(m_pHub->WaitListening(10000));
    const pid_t hub = m_pHub->Pid();
    const int fdStart = FdCount(hub);
    const int threadsStart = ThreadCount(hub);
    const long rssStart = RssKiB(hub);

    std::vector<std::unique_ptr<CProcess>> receivers;
    for (int p = 0; p < kProcsPerRole; ++p) {
        const bool typeA = p < kProcsPerRole / 2;
        const bool limited = p == 0 || p == kProcsPerRole / 2;
        receivers.push_back(std::make_unique<CProcess>(
            std::vector<std::string>{kPeer, "receiver", socketPath, "recv" + std::to_string(p),
                                     std::to_string(kConnsPerProc), typeA ? "T_SOAK_A" : "T_SOAK_B",
                                     std::to_string(limited ? kQpsLimited : 0)}));
    }
    for (auto& r : receivers) ASSERT_TRUE(r->WaitFor("ready", 20000)) << "a receiver failed";
    std::vector<std::unique_ptr<CProcess>> churners;
    for (int p = 0; p < kChurners; ++p) {
        churners.push_back(std::make_unique<CProcess>(std::vector<std::string>{
            kPeer, "churner", socketPath, "churn" + std::to_string(p), "5", "T_SOAK_A",
            std::to_string(kChurnLifeMs)}));
    }
    for (auto& c : churners) ASSERT_TRUE(c->WaitFor("ready", 20000)) << "a churner failed";
    // Their registration packets are read by the hub before any publisher connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<std::unique_ptr<CProcess>> publishers;
    for (int p = 0; p < kProcsPerRole; ++p) {
        publishers.push_back(std::make_unique<CProcess>(std::vector<std::string>{
            kPeer, "publisher", socketPath, "pub" + std::to_string(p),
            std::to_string(kConnsPerProc), std::to_string(seconds), std::to_string(kRatePerConn),
            std::to_string(kReconnectEvery)}));
    }
    const auto start = Clock::now();
    const int warmupSeconds = std::min(15, std::max(1, seconds / 4));
    long rssWarm = -1, rssPeak = 0;
    while (MsSince(start) < seconds * 1000L) {
        ReadStats(200);
        const long rss = RssKiB(hub);
        rssPeak = std::max(rssPeak, rss);
        if (rssWarm < 0 && MsSince(start) >= warmupSeconds * 1000L) rssWarm = rss;
    }
    const long rssEnd = RssKiB(hub);
    long sent = 0, connects = 0, pubFailures = 0;
    for (auto& p : publishers) {
        std::vector<std::string> seen;
        ASSERT_TRUE(p->WaitFor("RESULT", 30000, &seen)) << "a publisher did not finish";
        auto r = ParseResult(seen.back());
        sent += r["sent_a"] + r["sent_b"];
        connects += r["connects"];
        pubFailures += r["failures"];
        EXPECT_EQ(p->Wait(5000), 0);
    }
    // Everything still queued drains: two statistics lines in a row without queue figures.
    const auto drainStart = Clock::now();
    int emptyLines = 0;
    while (emptyLines < 2 && MsSince(drainStart) < 60000) {
        const int before = m_nStatsLines;
        ReadStats(1500);
        if (m_nStatsLines > before) emptyLines = QueuesEmpty() ? emptyLines + 1 : 0;
    }
    EXPECT_EQ(emptyLines, 2) << "the hub's queues did not drain";
    const long drainMs = MsSince(drainStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // output buffers flush

    // The failed writes to the stable receivers, each of which stays connected throughout:
    // the rest of ipc_send_fail went to churners' closed connections.
    long stableFails = 0;
    {
        zelvo::CIpcClient admin;
        ASSERT_TRUE(admin.Connect(socketPath, "soak-admin"));
        std::string listing;
        ASSERT_TRUE(admin.Query(R"({"query":"clients"})", listing, 10000));
        ASSERT_EQ(listing.find("\"truncated\""), std::string::npos);
        for (size_t at = listing.find("\"name\":\"recv"); at != std::string::npos;
             at = listing.find("\"name\":\"recv", at + 1)) {
            const size_t failures = listing.find("\"write_failures\":", at);
            ASSERT_NE(failures, std::string::npos);
            stableFails += std::atol(listing.c_str() + failures + 17);
        }
    }
    long churnReceived = 0, churnLives = 0;
    for (auto& c : churners) {
        c->Signal(SIGTERM);
        std::vector<std::string> seen;
        ASSERT_TRUE(c->WaitFor("RESULT", 20000, &seen)) << "a churner did not finish";
        auto f = ParseResult(seen.back());
        churnReceived += f["received"];
        churnLives += f["lives"];
        EXPECT_EQ(f["failed"], 0) << "a churner could not connect";
        EXPECT_EQ(c->Wait(10000), 0);
    }
    long received = 0, duplicates = 0, wrong = 0, other = 0, lost = 0;
    for (auto& r : receivers) {
        r->Signal(SIGTERM);
        std::vector<std::string> seen;
        ASSERT_TRUE(r->WaitFor("RESULT", 20000, &seen)) << "a receiver did not finish";
        auto f = ParseResult(seen.back());
        received += f["received"];
        duplicates += f["duplicates"];
        wrong += f["wrong"];
        other += f["other"];
        lost += f["lost"];
        EXPECT_EQ(r->Wait(10000), 0);
    }
    // The last interval's figures.
    m_pHub->Signal(SIGUSR1);
    const int linesBefore = m_nStatsLines;
    const auto finalStart = Clock::now();
    while (m_nStatsLines == linesBefore && MsSince(finalStart) < 5000) ReadStats(500);
    ReadStats(1200);

    // The hub lets go of every client's descriptor and keeps no thread for them.
    EXPECT_TRUE(WaitUntil([&] { return FdCount(hub) == fdStart; }, 10000, 50))
        << "hub descriptors " << FdCount(hub) << ", at start " << fdStart;
    EXPECT_EQ(ThreadCount(hub), threadsStart);
    const long rssFinal = RssKiB(hub);

    const long rawDrops = Sum("ipc_raw_msg_list_drop");
    const long listDrops = Sum("ipc_msg_list_drop");
    const long qpsDrops = Sum("ipc_msg_drop_by_qps");
    const long sendFails = Sum("ipc_send_fail");
    const long sendCount = Sum("ipc_send_count");
    const long noName = Sum("recv_data_without_ipc_name");
    const long parseFails = Sum("parse_dataex_fail");
    const long discards = Sum("ipc_output_discard");
    // Each publisher connection leaves once; its disconnection notice is queued like a
    // message (offered to nobody here) and may be the message the full send queue refuses.
    const long notices = connects + churnLives;

    Figure("soak_seconds", seconds);
    Figure("soak_client_processes", 2 * kProcsPerRole);
    Figure("soak_client_connections", 2 * kProcsPerRole * kConnsPerProc);
    Figure("soak_publisher_connects", connects);
    Figure("soak_sent_packets", sent);
    Figure("soak_expected_deliveries", sent * kReceiversPerType);
    Figure("soak_delivered", received);
    Figure("soak_drop_raw_queue_packets", rawDrops);
    Figure("soak_drop_send_queue_messages", listDrops);
    Figure("soak_drop_qps_deliveries", qpsDrops);
    Figure("soak_send_fail_deliveries", sendFails);
    Figure("soak_send_count", sendCount);
    Figure("soak_without_name", noName);
    Figure("soak_parse_fail", parseFails);
    Figure("soak_churner_connections", churnLives);
    Figure("soak_churner_delivered", churnReceived);
    Figure("soak_output_discard", discards);
    Figure("soak_send_fail_stable_receivers", stableFails);
    Figure("soak_duplicates", duplicates);
    Figure("soak_wrong_type", wrong);
    Figure("soak_drain_ms", drainMs);
    Figure("soak_hub_rss_start_kib", rssStart);
    Figure("soak_hub_rss_warm_kib", rssWarm);
    Figure("soak_hub_rss_peak_kib", rssPeak);
    Figure("soak_hub_rss_end_kib", rssEnd);
    Figure("soak_hub_rss_final_kib", rssFinal);
    Figure("soak_hub_fds_start", fdStart);
    Figure("soak_hub_threads_start", threadsStart);

    EXPECT_EQ(pubFailures, 0) << "publishers saw failed sends or reconnects";
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(wrong, 0) << "a receiver got a type it did not subscribe to";
    EXPECT_EQ(other, 0) << "a receiver got a packet without an id";
    EXPECT_EQ(lost, 0) << "a receiver's connection broke";
    EXPECT_EQ(parseFails, 0);
    EXPECT_GT(rawDrops, 0) << "the soak never filled the raw queue";
    EXPECT_GT(qpsDrops, 0) << "the rate-limited receivers never hit their limit";
    // Every packet accepted for a receiver reached it, or was discarded with its closing
    // connection (a churner's).
    EXPECT_GT(churnLives, 2L * kChurners * 5) << "the churners did not reconnect";
    EXPECT_EQ(sendCount, received + churnReceived + discards);
    EXPECT_GE(sendFails, stableFails);
    // Per delivery to a stable receiver: delivered, refused by a rate limit, or a failed
    // write; the rest are whole messages lost before fan-out, 50 deliveries each.
    const long missing = sent * kReceiversPerType - received - qpsDrops - stableFails;
    ASSERT_GE(missing, 0) << "more deliveries than packets sent";
    EXPECT_EQ(missing % kReceiversPerType, 0)
        << missing << " deliveries missing: not a whole number of messages";
    const long lostMessages = missing / kReceiversPerType;
    const long countedMax = rawDrops + noName + listDrops;
    const long countedMin = countedMax - std::min(listDrops, notices);
    Figure("soak_lost_messages", lostMessages);
    EXPECT_LE(lostMessages, countedMax) << "messages lost without a count";
    EXPECT_GE(lostMessages, countedMin) << "drops counted for messages that were delivered";
    if (!kSanitized && rssWarm > 0) {
        EXPECT_LT(std::labs(rssEnd - rssWarm), 4 * 1024)
            << "the hub's memory grew from " << rssWarm << " KiB after warm-up";
    }

    m_pHub->Signal(SIGTERM);
    EXPECT_EQ(m_pHub->Wait(10000), 0);
}

}  // namespace
}  // namespace faults
