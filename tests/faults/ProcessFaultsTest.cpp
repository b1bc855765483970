// Faults against zelvo-hub as a child process: running out of descriptors, and many
// connect/disconnect cycles without drift of memory, descriptors or threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/FaultsUtil.h"
#include "tests/support/HubProcess.h"

namespace faults {
namespace {

const std::string kHub = ZELVO_HUB_PATH;

class FaultsHubProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strSocket = m_dir.Path() + "/" + kEndpoint;
        m_strLog = m_dir.Path() + "/hub.log";
    }
    std::unique_ptr<testsupport::CHubProcess> StartHub(std::vector<std::string> extra,
                                                       long nofile = 0) {
        std::vector<std::string> args = {"--log-file", m_strLog, "--stats-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto hub = std::make_unique<testsupport::CHubProcess>(kHub, m_dir.Path(), args, nofile);
        EXPECT_TRUE(hub->WaitListening(10000)) << "zelvo-hub did not start";
        return hub;
    }
    std::string LogText() {
        std::ifstream in(m_strLog);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void Figure(const std::string& key, long long value) {
        std::cout << "[figure] " << key << " = " << value << std::endl;
        ::testing::Test::RecordProperty(key, std::to_string(value));
    }
    // pub sends one T_EX packet with this marker; true when sub receives it in time.
    static bool Exchange(zelvo::CIpcClient& pub, zelvo::CIpcClient& sub, const std::string& marker,
                         int timeoutMs = 5000) {
        if (!pub.SendJson(R"({"type":"T_EX","m":")" + marker + "\"}")) return false;
        const auto start = Clock::now();
        std::string packet;
        while (MsSince(start) < timeoutMs) {
            if (sub.Receive(packet, 100).ok && packet.find(marker) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    CTempDir m_dir;
    std::string m_strSocket;
    std::string m_strLog;
};

// ---------------------------------------------------------------------------------------
// RLIMIT_NOFILE 256 in the hub and 1000 connection attempts: no crash, no busy loop, the
// refusals logged, existing clients served, and new clients accepted once descriptors free.
TEST_F(FaultsHubProcess, DescriptorExhaustionIsSurvived) {
    // The connections stand for many client processes: no cap per process.
    auto hub = StartHub({"--max-conns-per-peer", "0"}, 256);
    const pid_t pid = hub->Pid();

    zelvo::CIpcClient pub, sub;
    ASSERT_TRUE(pub.Connect(m_strSocket, "pub", 5000));
    ASSERT_TRUE(sub.Connect(m_strSocket, "sub", 5000));
    ASSERT_TRUE(sub.RegisterTypes({"T_EX"}));
    bool before = false;
    for (int i = 0; i < 20 && !before; ++i) before = Exchange(pub, sub, "before", 250);
    ASSERT_TRUE(before) << "the clients were not served before the episode";

    const long cpuBefore = CpuMs(pid);
    const auto episode = Clock::now();
    std::vector<int> fds;
    int refusedAtConnect = 0;
    for (int i = 0; i < 1000; ++i) {
        int fd = RawConnect(m_strSocket, true);
        if (fd >= 0) {
            fds.push_back(fd);
        } else {
            ++refusedAtConnect;
        }
    }
    // Hold them for two seconds; the clients already connected are served meanwhile.
    bool during = Exchange(pub, sub, "during", 5000);
    while (MsSince(episode) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long cpuEpisode = CpuMs(pid) - cpuBefore;
    const int hubFdsFull = FdCount(pid);
    EXPECT_TRUE(during) << "an existing client was not served while descriptors ran out";
    EXPECT_LT(cpuEpisode, 1000) << "the hub spun while out of descriptors";
    EXPECT_EQ(hub->Wait(0), -1) << "the hub ended";
    // Connections the hub took off its queue and closed for want of a descriptor.
    int refusedByHub = 0;
    for (int fd : fds) {
        pollfd pfd = {fd, POLLIN, 0};
        char byte;
        if (poll(&pfd, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++refusedByHub;
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("out of file descriptors"), std::string::npos) << "no refusal was logged";

    // Descriptors free up: a new client is accepted and served.
    for (int fd : fds) close(fd);
    zelvo::CIpcClient late;
    const auto recovery = Clock::now();
    zelvo::Result r;
    while (!(r = late.Connect(m_strSocket, "late", 2000)) && MsSince(recovery) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(r) << r.error;
    const long recoveryMs = MsSince(recovery);
    ASSERT_TRUE(late.RegisterTypes({"T_EX"}));
    bool after = false;
    for (int i = 0; i < 20 && !after; ++i) after = Exchange(pub, late, "after", 250);
    EXPECT_TRUE(after) << "the new client was not served";
    EXPECT_TRUE(Exchange(pub, sub, "after-sub")) << "the old client was not served";

    Figure("nofile_attempts", 1000);
    Figure("nofile_connected_at_socket", static_cast<long long>(fds.size()));
    Figure("nofile_refused_at_connect", refusedAtConnect);
    Figure("nofile_refused_by_hub", refusedByHub);
    Figure("nofile_hub_fds_while_full", hubFdsFull);
    Figure("nofile_hub_cpu_ms_over_episode", cpuEpisode);
    Figure("nofile_recovery_ms", recoveryMs);

    hub->Signal(SIGTERM);
    EXPECT_EQ(hub->Wait(10000), 0);
}

// ---------------------------------------------------------------------------------------
// 10 000 connect/disconnect cycles after a warm-up of 1000: resident memory, descriptors
// and threads of the hub come back to where they were.
TEST_F(FaultsHubProcess, ConnectDisconnectCyclesDoNotDrift) {
    // Small queues, so the disconnection notices waiting in the send queue (the worker
    // drains 200 a second) cannot account for a drift.
    // No per-process share: a close the hub has not seen yet still counts against it, and
    // a slow hub (a sanitizer build) would refuse a cycle that way.
    auto hub = StartHub({"--queue-ratio", "0.02", "--log-level", "3", "--max-conns-per-peer", "0"});
    const pid_t pid = hub->Pid();
    const int fdBase = FdCount(pid);
    const int threadsBase = ThreadCount(pid);

    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            int fd = RawHello(m_strSocket, "cycler");
            if (fd < 0) return i;
            close(fd);
        }
        return n;
    };
    ASSERT_EQ(cycles(1000), 1000);
    ASSERT_TRUE(WaitUntil([&] { return FdCount(pid) == fdBase; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queue drains
    const long rssWarm = RssKiB(pid);
    const auto start = Clock::now();
    ASSERT_EQ(cycles(10000), 10000);
    const long elapsed = MsSince(start);
    EXPECT_TRUE(WaitUntil([&] { return FdCount(pid) == fdBase; }, 5000))
        << "hub descriptors " << FdCount(pid) << ", before " << fdBase;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssEnd = RssKiB(pid);
    EXPECT_EQ(ThreadCount(pid), threadsBase);
    Figure("cycles_count", 10000);
    Figure("cycles_elapsed_ms", elapsed);
    Figure("cycles_hub_rss_warm_kib", rssWarm);
    Figure("cycles_hub_rss_end_kib", rssEnd);
    Figure("cycles_hub_rss_drift_kib", rssEnd - rssWarm);
    Figure("cycles_hub_fd_delta", FdCount(pid) - fdBase);
    if (!kSanitized) {
        EXPECT_LT(rssEnd - rssWarm, 1024) << "resident memory drifted";
    }
    hub->Signal(SIGTERM);
    EXPECT_EQ(hub->Wait(10000), 0);
}

}  // namespace
}  // namespace faults
