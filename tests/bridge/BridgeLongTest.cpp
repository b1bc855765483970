// The bridge at the hub's designed rate (its worker takes about 200 packets a second):
// 10 000 packets from hub A reach hub B, all of them and in order; and a broker restart in
// the middle of a stream loses nothing that the bridges' statistics do not count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/BridgeTestUtil.h"

namespace {

using namespace bridgetest;

constexpr double kDesignedRate = 200;

class BridgeLong : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_hosts.Start(m_dir.Path()));
        m_pBridgeA = bridgetest::StartBridge(
            m_hosts.pHubA->Dir(), m_hosts.pBroker->Port(),
            {"--node", "a", "--out", "T_SEQ", "--stats-interval", "1", "--drain-timeout", "10"});
        m_pBridgeB = bridgetest::StartBridge(
            m_hosts.pHubB->Dir(), m_hosts.pBroker->Port(),
            {"--node", "b", "--in", "zelvo/a/#", "--stats-interval", "1", "--drain-timeout", "10"});
        ASSERT_TRUE(bridgetest::WaitBridgeReady(*m_pBridgeA, false)) << m_pBridgeA->Err();
        ASSERT_TRUE(bridgetest::WaitBridgeReady(*m_pBridgeB, true)) << m_pBridgeB->Err();
        m_pListener = std::make_unique<CListener>(m_hosts.pHubB->Socket(), "listener-b",
                                                  std::vector<std::string>{"T_SEQ"});
        ASSERT_TRUE(m_pListener->Ok());
        ASSERT_TRUE(m_sender.Connect(m_hosts.pHubA->Socket(), "sender-a"));
        usleep(200000);
    }

    // Stops both bridges (SIGTERM, drain) and returns their final statistics.
    void StopBridges(std::map<std::string, uint64_t>& a, std::map<std::string, uint64_t>& b) {
        m_pBridgeA->Signal(SIGTERM);
        m_pBridgeB->Signal(SIGTERM);
        EXPECT_EQ(m_pBridgeA->Wait(20000), 0) << m_pBridgeA->Err();
        EXPECT_EQ(m_pBridgeB->Wait(20000), 0) << m_pBridgeB->Err();
        a = bridgetest::LastStats(*m_pBridgeA);
        b = bridgetest::LastStats(*m_pBridgeB);
    }

    CTempDir m_dir;
    bridgetest::stTwoHosts m_hosts;
    std::unique_ptr<CChildProcess> m_pBridgeA, m_pBridgeB;
    std::unique_ptr<CListener> m_pListener;
    zelvo::CIpcClient m_sender;
};

TEST_F(BridgeLong, TenThousandPacketsArriveAllAndInOrder) {
    constexpr int kCount = 10000;
    ASSERT_TRUE(bridgetest::SendSequence(m_sender, "T_SEQ", 0, kCount, kDesignedRate));
    ASSERT_TRUE(m_pListener->WaitCount(kCount, 60000))
        << m_pListener->Packets().size() << " arrived\n"
        << m_pBridgeA->Err() << m_pBridgeB->Err();
    usleep(500000);
    const std::vector<std::string> got = m_pListener->Packets();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    int outOfOrder = 0;
    for (int i = 0; i < kCount; ++i) {
        if (bridgetest::SeqOf(got[i]) != i && outOfOrder++ < 5) {
            ADD_FAILURE() << "position " << i << " holds " << got[i];
        }
    }
    EXPECT_EQ(outOfOrder, 0);
    std::map<std::string, uint64_t> a, b;
    StopBridges(a, b);
    EXPECT_EQ(a.at("from_hub"), static_cast<uint64_t>(kCount));
    EXPECT_EQ(a.at("forwarded"), static_cast<uint64_t>(kCount));
    EXPECT_EQ(b.at("injected"), static_cast<uint64_t>(kCount));
    EXPECT_EQ(bridgetest::Dropped(a) + bridgetest::Dropped(b), 0u);
}

TEST_F(BridgeLong, BrokerRestartMidStreamLosesNothingUncounted) {
    constexpr int kCount = 3000;
    // 15 s of stream; the broker stops after 5 s and is back 3 s later.
    std::thread stream([this]() {
        EXPECT_TRUE(bridgetest::SendSequence(m_sender, "T_SEQ", 0, kCount, kDesignedRate));
    });
    usleep(5000000);
    m_hosts.pBroker->Stop();
    ASSERT_TRUE(m_pBridgeA->WaitErr("lost the broker", 10000)) << m_pBridgeA->Err();
    usleep(3000000);
    ASSERT_TRUE(m_hosts.pBroker->Start());
    stream.join();
    ASSERT_TRUE(m_pBridgeA->WaitErr("reconnecting to the broker", 1000));
    // Wait for the stream to settle: every packet arrived, or nothing new for 5 s.
    size_t seen = 0;
    for (int quiet = 0; quiet < 50 && m_pListener->Packets().size() < kCount;) {
        usleep(100000);
        const size_t now = m_pListener->Packets().size();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    std::map<std::string, uint64_t> a, b;
    StopBridges(a, b);

    std::set<int> unique;
    for (const std::string& packet : m_pListener->Packets())
        unique.insert(bridgetest::SeqOf(packet));
    const uint64_t missing = kCount - std::min<size_t>(unique.size(), kCount);
    const uint64_t dropped = bridgetest::Dropped(a) + bridgetest::Dropped(b);
    EXPECT_LE(missing, dropped) << "missing " << missing << ", counted " << dropped << "\n"
                                << m_pBridgeA->Out() << m_pBridgeB->Out();
    // Every packet bridge A accepted is accounted for: forwarded or counted as dropped.
    EXPECT_EQ(a.at("from_hub"), static_cast<uint64_t>(kCount));
    EXPECT_EQ(a.at("forwarded") + bridgetest::Dropped(a), a.at("from_hub"));
    EXPECT_GE(a.at("reconnects.broker"), 1u);
    EXPECT_GE(b.at("reconnects.broker"), 1u);
    // With the broker's persistence and both sessions kept, nothing is lost at all.
    EXPECT_EQ(a.at("sessions_lost"), 0u);
    EXPECT_EQ(b.at("sessions_lost"), 0u);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(dropped, 0u);
    std::printf("broker restart: %zu received (%zu distinct) of %d, %llu dropped\n",
                m_pListener->Packets().size(), unique.size(), kCount,
                static_cast<unsigned long long>(dropped));
}

}  // namespace
