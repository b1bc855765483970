// Back-pressure with real processes: zelvo-hub, zelvo-ipc and client connections of this
// process. A sender faster than the hub's pace is slowed, not dropped: what it sent arrives,
// in order, and nothing is counted as lost; a slow sender beside a greedy one loses nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/FaultsReport.h"
#include "tests/faults/FaultsUtil.h"
#include "tests/support/HubProcess.h"

namespace faults {
namespace {

const std::string kHub = ZELVO_HUB_PATH;
const std::string kCli = ZELVO_IPC_PATH;

class HubFlow : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(m_dir.Path().empty()); }

    void StartHub(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--stats-interval", "1"});
        m_pHub = std::make_unique<testsupport::CHubProcess>(kHub, m_dir.Path(), extra);
        ASSERT_TRUE(m_pHub->WaitListening()) << m_pHub->Out();
    }
    // zelvo-ipc with the hub's socket and args, its output read in the background.
    std::unique_ptr<testsupport::CChildProcess> Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCli, "--socket", m_pHub->SocketPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::stChildOptions options;
        options.bCaptureErr = true;
        options.bReadInBackground = true;
        return std::make_unique<testsupport::CChildProcess>(argv, options);
    }
    // A listener of every message, once its subscriptions are in.
    std::unique_ptr<testsupport::CChildProcess> Listener(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"listen", "--no-notices"};
        if (extra.empty() || extra[0] != "--type") args.push_back("--all");
        args.insert(args.end(), extra.begin(), extra.end());
        auto listener = Cli(args);
        EXPECT_TRUE(listener->WaitErr("listening on", 10000)) << listener->Err();
        return listener;
    }
    // Sums of the statistics lines' interval figures so far (state figures: the last).
    std::map<std::string, long> Stats() {
        std::string line;
        while (m_pHub->ReadLine(line, 50)) {
            if (line.find("\"report\"") == std::string::npos) continue;
            for (const auto& kv : ParseStats(line)) {
                const bool state = kv.first.find("_buff_") != std::string::npos;
                m_mapStats[kv.first] = state ? kv.second : m_mapStats[kv.first] + kv.second;
            }
        }
        return m_mapStats;
    }
    std::string WriteLines(int count, const std::string& source) {
        const std::string path = m_dir.Path() + "/lines.txt";
        std::ofstream out(path);
        for (int i = 0; i < count; ++i) {
            out << "{\"type\":\"T_FLOW\",\"src\":\"" << source << "\",\"n\":" << i << "}\n";
        }
        return path;
    }
    // The "n" of every line of out from source, in order.
    static std::vector<int> Numbers(const std::vector<std::string>& lines,
                                    const std::string& source) {
        std::vector<int> numbers;
        const std::string mark = "\"src\":\"" + source + "\",\"n\":";
        for (const std::string& line : lines) {
            const size_t at = line.find(mark);
            if (at != std::string::npos)
                numbers.push_back(std::atoi(line.c_str() + at + mark.size()));
        }
        return numbers;
    }
    static std::vector<int> Range(int count) {
        std::vector<int> all(count);
        for (int i = 0; i < count; ++i) all[i] = i;
        return all;
    }

    CTempDir m_dir;
    std::unique_ptr<testsupport::CHubProcess> m_pHub;
    std::map<std::string, long> m_mapStats;
};

TEST_F(HubFlow, SendLinesOfFourThousandArriveAllInOrderAtTheHubsPace) {
    StartHub();
    auto listener = Listener({"--count", "4000", "--timeout-ms", "60000"});
    const std::string path = WriteLines(4000, "lines");
    const auto start = Clock::now();
    auto sender = Cli({"send", "-l", "-f", path});
    ASSERT_EQ(sender->Wait(60000), 0) << sender->Err();
    const int64_t sendMs = MsSince(start);
    ASSERT_EQ(listener->Wait(60000), 0) << listener->Err();
    const int64_t deliverMs = MsSince(start);
    Figure("send_lines_exit_ms", sendMs);
    Figure("send_lines_delivered_ms", deliverMs);
    EXPECT_EQ(Numbers(listener->OutLines(), "lines"), Range(4000));
    // The sender was slowed to the hub's pace (about 200 a second) instead of being let go
    // at once with its packets dropped behind it.
    EXPECT_GT(sendMs, 10000);
    EXPECT_TRUE(WaitUntil([&] { return Stats().count("ipc_conn_held_back") != 0; }, 3000))
        << m_pHub->Out();
    const auto stats = Stats();
    EXPECT_EQ(stats.count("ipc_raw_msg_list_drop"), 0u);
    EXPECT_EQ(stats.count("ipc_msg_list_drop"), 0u);
}

TEST_F(HubFlow, SlowSenderBesideAGreedyOneLosesNothing) {
    StartHub();
    auto listener = Listener({});
    std::atomic<bool> stop{false};
    std::atomic<long> greedySent{0};
    std::thread greedy([&] {
        zelvo::CIpcClient client;
        ASSERT_TRUE(client.Connect(m_pHub->SocketPath(), "flow-greedy"));
        client.SetSendTimeout(30000);
        const std::string pad(200, 'g');
        for (long i = 0; !stop.load(); ++i) {
            const std::string text =
                "{\"type\":\"T_FLOW\",\"src\":\"greedy\",\"n\":" + std::to_string(i) +
                ",\"pad\":\"" + pad + "\"}";
            if (!client.SendJson(text)) break;
            greedySent.store(i + 1);
        }
    });
    constexpr int kSlow = 100;
    zelvo::CIpcClient slow;
    ASSERT_TRUE(slow.Connect(m_pHub->SocketPath(), "flow-slow"));
    long hubPeakKiB = 0;
    for (int i = 0; i < kSlow; ++i) {
        ASSERT_TRUE(slow.SendJson(
            "{\"type\":\"T_FLOW\",\"src\":\"slow\",\"n\":" + std::to_string(i) + "}"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hubPeakKiB = std::max(hubPeakKiB, RssKiB(m_pHub->Pid()));
    }
    stop.store(true);
    greedy.join();
    EXPECT_TRUE(WaitUntil(
        [&] { return Numbers(listener->OutLines(), "slow").size() == static_cast<size_t>(kSlow); },
        20000));
    EXPECT_EQ(Numbers(listener->OutLines(), "slow"), Range(kSlow));
    Figure("greedy_sent", greedySent.load());
    Figure("hub_peak_rss_kib", hubPeakKiB);
    // Held back at its share (64 packets), the greedy sender costs the hub no queue growth:
    // far below the queues' 64 MiB budgets (asserted in plain builds, kSanitized).
    if (!kSanitized) {
        EXPECT_LT(hubPeakKiB, 64 * 1024);
    }
    const auto stats = Stats();
    EXPECT_EQ(stats.count("ipc_raw_msg_list_drop"), 0u);
    EXPECT_EQ(stats.count("ipc_msg_list_drop"), 0u);
}

TEST_F(HubFlow, SendTimeoutNamesWhatWasNotSent) {
    // A share of one packet holds the sender back after every packet; 1 ms is less than the
    // worker takes to let it go, so a line past what the sockets hold times out.
    StartHub({"--conn-raw-packets", "1"});
    auto listener = Listener({});
    constexpr int kLines = 300;
    const std::string path = m_dir.Path() + "/big.txt";
    {
        std::ofstream out(path);
        for (int i = 0; i < kLines; ++i) {
            out << "{\"type\":\"T_FLOW\",\"src\":\"big\",\"n\":" << i << ",\"pad\":\""
                << std::string(64 * 1024, 'p') << "\"}\n";
        }
    }
    auto sender = Cli({"send", "-l", "-f", path, "--timeout-ms", "1"});
    ASSERT_EQ(sender->Wait(30000), 1) << sender->Err();
    // "line N: ...; K lines from line N on not sent"
    const std::string err = sender->Err();
    const size_t at = err.find("line ");
    ASSERT_NE(at, std::string::npos) << err;
    const int failed = std::atoi(err.c_str() + at + 5);
    const std::string unsent = std::to_string(kLines - failed + 1) + " lines from line " +
                               std::to_string(failed) + " on not sent";
    EXPECT_NE(err.find(unsent), std::string::npos) << err;
    Figure("send_timeout_failed_line", failed);
    // The lines before it arrive, in order.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Numbers(listener->OutLines(), "big").size() >= static_cast<size_t>(failed - 1);
        },
        30000));
    EXPECT_EQ(Numbers(listener->OutLines(), "big"), Range(failed - 1));
}

// The report of the last statistics line on the hub's standard output into *last; false
// when there is none.
bool LastStats(testsupport::CHubProcess& hub, std::map<std::string, long>* last) {
    bool found = false;
    for (const std::string& line : hub.OutLines()) {
        if (line.find("\"report\"") == std::string::npos) continue;
        *last = ParseStats(line);
        found = true;
    }
    return found;
}

TEST_F(HubFlow, FiveSendsThenSigtermAtOnceAreAllDelivered) {
    StartHub({"--stats-interval", "0"});
    auto listener = Listener({"--type", "T_FLOW"});
    std::vector<std::unique_ptr<testsupport::CChildProcess>> senders;
    for (int i = 0; i < 5; ++i) {
        senders.push_back(Cli(
            {"send", "{\"type\":\"T_FLOW\",\"src\":\"five\",\"n\":" + std::to_string(i) + "}"}));
    }
    for (auto& sender : senders) ASSERT_EQ(sender->Wait(10000), 0) << sender->Err();
    const auto stopStart = Clock::now();
    EXPECT_EQ(m_pHub->Stop(SIGTERM, 10000), 0);
    Figure("five_sends_stop_ms", MsSince(stopStart));
    listener->Wait(10000);  // it ends with the hub
    std::vector<int> got = Numbers(listener->OutLines(), "five");
    std::sort(got.begin(), got.end());  // five senders: any order between them
    EXPECT_EQ(got, Range(5)) << listener->Err();
    std::map<std::string, long> last;
    EXPECT_TRUE(LastStats(*m_pHub, &last)) << "no last statistics line: " << m_pHub->Out();
    EXPECT_EQ(last.count("ipc_drain_discard"), 0u);
}

TEST_F(HubFlow, ReceiverStalledDuringTheDrainEndsItAtTheTimeoutCounted) {
    StartHub({"--stats-interval", "0", "--drain-timeout", "1"});
    // A receiver that never reads: its socket and then its output fill.
    zelvo::CIpcClient stalled;
    ASSERT_TRUE(stalled.Connect(m_pHub->SocketPath(), "flow-stalled"));
    ASSERT_TRUE(stalled.RegisterTypes({"T_FLOW_BIG"}));
    zelvo::CIpcClient sender;
    ASSERT_TRUE(sender.Connect(m_pHub->SocketPath(), "flow-big-sender"));
    const std::string big =
        "{\"type\":\"T_FLOW_BIG\",\"pad\":\"" + std::string(64 * 1024, 'b') + "\"}";
    constexpr int kBig = 40;  // 2.5 MiB: past any socket buffer, within the output bound
    for (int i = 0; i < kBig; ++i) ASSERT_TRUE(sender.SendJson(big));
    // At the worker's pace the packets are in the stalled receiver's output by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stopStart = Clock::now();
    EXPECT_EQ(m_pHub->Stop(SIGTERM, 10000), 0);
    const int64_t stopMs = MsSince(stopStart);
    Figure("stalled_drain_stop_ms", stopMs);
    EXPECT_GE(stopMs, 900) << "the drain ended before the stalled output was sent";
    EXPECT_LT(stopMs, 5000) << "the drain did not end at its timeout";
    std::map<std::string, long> last;
    ASSERT_TRUE(LastStats(*m_pHub, &last)) << "no last statistics line: " << m_pHub->Out();
    const long counted = (last.count("ipc_output_discard") ? last.at("ipc_output_discard") : 0) +
                         (last.count("ipc_drain_discard") ? last.at("ipc_drain_discard") : 0) +
                         (last.count("ipc_send_fail") ? last.at("ipc_send_fail") : 0);
    Figure("stalled_drain_counted", counted);
    EXPECT_GT(counted, 0) << "what the stalled receiver did not get was not counted: "
                          << m_pHub->Out();
    EXPECT_TRUE(m_pHub->WaitOut("drain ended at its timeout", 0)) << m_pHub->Out();
}

TEST_F(HubFlow, SenderStreamingThroughTheStopIsDeliveredOrCounted) {
    StartHub({"--stats-interval", "0", "--drain-timeout", "1"});
    auto listener = Listener({});
    const std::string path = WriteLines(4000, "acct");
    auto sender = Cli({"send", "-l", "-f", path});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto stopStart = Clock::now();
    EXPECT_EQ(m_pHub->Stop(SIGTERM, 10000), 0);
    const int64_t stopMs = MsSince(stopStart);
    const int status = sender->Wait(30000);
    listener->Wait(10000);
    // What the sender wrote: every line, or those before the one it names.
    int written = 4000;
    if (status != 0) {
        const std::string err = sender->Err();
        const size_t at = err.find("line ");
        ASSERT_NE(at, std::string::npos) << err;
        written = std::atoi(err.c_str() + at + 5) - 1;
    }
    std::map<std::string, long> last;
    ASSERT_TRUE(LastStats(*m_pHub, &last)) << m_pHub->Out();
    const auto key = [&last](const char* name) { return last.count(name) ? last.at(name) : 0; };
    const long delivered = static_cast<long>(Numbers(listener->OutLines(), "acct").size());
    const long counted = key("ipc_drain_discard") + key("ipc_output_discard") +
                         key("ipc_send_fail") + key("ipc_raw_msg_list_drop") +
                         key("ipc_msg_list_drop");
    Figure("stop_stream_stop_ms", stopMs);
    Figure("stop_stream_written", written);
    Figure("stop_stream_delivered", delivered);
    Figure("stop_stream_counted", counted);
    EXPECT_LT(stopMs, 5000) << "the drain did not end at its timeout";
    EXPECT_GT(key("ipc_drain_discard"), 0) << m_pHub->Out();
    // One receiver: each line written is delivered to it or counted once.
    EXPECT_EQ(delivered + counted, written) << m_pHub->Out() << "\nSENDER: " << sender->Err();
}

}  // namespace
}  // namespace faults
