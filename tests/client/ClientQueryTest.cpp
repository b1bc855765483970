// CIpcClient::Query against the in-test hub: the QUERY frame's bytes, the REPLY taken while
// PACKETs that came first are kept for Receive in order, and the refusals (size, callback
// mode, timeout).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/client/FakeHub.h"
#include "tests/support/RawFrames.h"

namespace zelvo {
namespace {

using testing::CFakeHub;
using testing::stFrame;
using testsupport::Frame;

// Upper bound in milliseconds for steps that should succeed; they return as soon as their
// condition holds.
constexpr int kWait = 5000;

class ClientQuery : public ::testing::Test {
  protected:
    // Waiting for the HELLO makes it frame 0, so the first QUERY is frame 1 in each test.
    void SetUp() override {
        Result r = m_client.Connect(m_hub.Path(), "asker", kWait);
        ASSERT_TRUE(r) << r.error;
        ASSERT_TRUE(m_hub.WaitFrames(0, 1, kWait));
    }
    // Declared before the client so that the client is destroyed first, while the hub still
    // exists.
    CFakeHub m_hub{kEndpointName};
    CIpcClient m_client;
};

TEST_F(ClientQuery, TheReplyIsTakenAndPacketsBeforeItAreKeptForReceive) {
    // Query blocks until its reply, so it runs on its own thread while the test thread plays the
    // hub.
    auto asked = std::async(std::launch::async, [&] {
        std::string reply;
        Result r = m_client.Query("{\"query\":\"clients\"}", reply, kWait);
        // A failure comes back as text, so the comparison below prints the client's error.
        return r ? reply : "failed: " + r.error;
    });
    std::vector<stFrame> frames;
    ASSERT_TRUE(m_hub.WaitFrames(0, 2, kWait, &frames));
    EXPECT_EQ(frames[1].nKind, 0x05);
    EXPECT_EQ(frames[1].strReserved, std::string(3, '\0'));
    EXPECT_EQ(frames[1].strPayload, "{\"query\":\"clients\"}");
    ASSERT_TRUE(m_hub.SendPacket(0, "first"));
    ASSERT_TRUE(m_hub.SendPacket(0, "second"));
    // REPLY and PACKET go out in one write, so bytes read along with the reply must be kept too.
    ASSERT_TRUE(m_hub.SendRaw(0, Frame(0x83, "{\"clients\":[]}") + Frame(0x82, "third")));
    // get() also ends the other thread's use of the client before Receive starts.
    EXPECT_EQ(asked.get(), "{\"clients\":[]}");
    for (const char* want : {"first", "second", "third"}) {
        std::string packet;
        ASSERT_TRUE(m_client.Receive(packet, kWait)) << want;
        EXPECT_EQ(packet, want);
    }
}

TEST_F(ClientQuery, RefusalsLeaveTheConnectionUsable) {
    std::string reply;
    EXPECT_EQ(m_client.Query("", reply, kWait).code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(m_client.Query(std::string(kMaxQueryBytes + 1, ' '), reply, kWait).code,
              ErrorCode::kInvalidArgument);
    // This query is sent but never answered, so it still counts as a frame at the hub.
    Result r = m_client.Query("{}", reply, 100);
    EXPECT_EQ(r.code, ErrorCode::kTimeout) << r.error;
    EXPECT_EQ(r.error, "no reply before the timeout");
    EXPECT_TRUE(m_client.IsConnected());
    // At the limit the frame goes out.
    ASSERT_TRUE(m_hub.SendRaw(0, Frame(0x83, "{\"error\":\"permission denied\"}")));
    // The reply is already on its way, so no second thread is needed.
    r = m_client.Query(std::string(kMaxQueryBytes, ' '), reply, kWait);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(reply, "{\"error\":\"permission denied\"}") << "an error reply is an answer";
    // HELLO, the timed-out query and this one make three; the two refused queries sent nothing.
    EXPECT_TRUE(m_hub.WaitFrames(0, 3, kWait));

    ASSERT_TRUE(m_client.SetCallback([](const std::string&) {}));
    EXPECT_EQ(m_client.Query("{}", reply, kWait).code, ErrorCode::kWrongMode);
}

TEST_F(ClientQuery, AFrameOfAnotherKindIsAProtocolError) {
    auto asked = std::async(std::launch::async, [&] {
        std::string reply;
        return m_client.Query("{}", reply, kWait).code;
    });
    ASSERT_TRUE(m_hub.WaitFrames(0, 2, kWait));
    // 0x81 is the WELCOME kind, which is valid only while connecting.
    ASSERT_TRUE(m_hub.SendRaw(0, Frame(0x81, "{}")));
    EXPECT_EQ(asked.get(), ErrorCode::kProtocol);
    EXPECT_FALSE(m_client.IsConnected());
}

}  // namespace
}  // namespace zelvo
