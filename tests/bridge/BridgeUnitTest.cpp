// The bridge's pieces without processes: option checks, the credentials file, the byte
// bound of the buffer, the type of a hub delivery and the statistics line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeBuffer.h"
#include "bridge/BridgeCredentials.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeRoutes.h"
#include "bridge/BridgeStats.h"
#include "tests/bridge/BridgeTestUtil.h"

namespace {

using bridge::enParseResult;

// Drives the bridge's option parser, routing, buffer, credential loader and statistics line
// through direct calls, with no broker or hub running. Command lines go through Parse, which fills
// an options struct, and the routing tests build CBridgeRoutes from such a struct, either parsed
// or filled by hand. The table-driven tests put the failing input in the assertion message,
// because one loop covers many cases. The buffer tests depend on the order of their calls, since
// each step checks the byte count the previous one left. The credentials tests change the process
// environment, so their fixture clears it after each test.
enParseResult Parse(std::vector<std::string> args, bridge::stBridgeOptions& opts,
                    std::string& error) {
    // The parser expects a program name in argv[0], so one is put in front. The vector was passed
    // by value, so the caller's list keeps its contents.
    args.insert(args.begin(), "zelvo-bridge");
    // These pointers refer to the strings inside args, so args must not grow or change from here
    // until the parser returns.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return bridge::ParseBridgeOptions(static_cast<int>(argv.size()), argv.data(), opts, error);
}

// Each case is a command line with one fault and a fragment of the message it must produce.
// Matching a fragment rather than the whole text leaves the wording free to change around it.
TEST(BridgeOptions, RefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // a piece of the expected message
    };
    // An --out without a topic gets one built from the node: with node n1, T becomes zelvo/n1/T.
    // The filter zelvo/+/T matches that topic, so the bridge would take in what it publishes
    // itself, and the pair is refused. T=x/y with x/# is the same clash on a topic given by hand.
    // In the port, qos and buffer cases the value lies just outside the range or has an unknown
    // suffix.
    const std::vector<Case> cases = {
        {{"--dir", "/d"}, "nothing to bridge"},
        {{"--dir", "/d", "--out", "T", "--in", "zelvo/+/T"}, "own --out topic zelvo/n1/T"},
        {{"--dir", "/d", "--out", "T=x/y", "--in", "x/#"}, "own --out topic x/y"},
        {{"--dir", "/d", "--out", "T=a/+/b"}, "not a topic one can publish to"},
        {{"--dir", "/d", "--in", "a/#/b"}, "not a topic filter"},
        {{"--dir", "/d", "--out", "=topic"}, "has no type"},
        {{"--dir", "/d", "--out", "T", "--out", "T=other"}, "given twice"},
        {{"--dir", "/d", "--out", "T", "--node", "a/b"}, "may not contain"},
        {{"--dir", "/d", "--out", "T", "--qos", "3"}, "--qos needs an integer from 0 to 2"},
        {{"--dir", "/d", "--out", "T", "--port", "0"}, "--port needs an integer"},
        {{"--dir", "/d", "--out", "T", "--protocol", "3.1"}, "--protocol is 3.1.1 or 5"},
        {{"--dir", "/d", "--out", "T", "--buffer", "1023"}, "at least 1024 bytes"},
        {{"--dir", "/d", "--out", "T", "--buffer", "2X"}, "--buffer needs an integer"},
        {{"--dir", "/d", "--out", "T", "--drain-timeout", "-1"}, "--drain-timeout needs"},
        {{"--dir", "/d", "--out", "T", "--cert", "c.pem", "--key", "k.pem"}, "need --cafile"},
        {{"--dir", "/d", "--out", "T", "--cafile", "ca", "--cert", "c.pem"}, "go together"},
        {{"--dir", "/d", "--socket", "/s", "--out", "T"}, "either --socket or --dir"},
        {{"--dir", "/d", "--out", "T", "--password", "hunter2"}, "never go on the command line"},
        {{"--dir", "/d", "--out", "T", "--password=hunter2"}, "never go on the command line"},
        {{"--dir", "/d", "--out", "T", "--username", "u"}, "never go on the command line"},
        {{"--dir", "/d", "--out", "T", "--bogus"}, "unknown option --bogus (try --help)"},
        {{"--dir", "/d", "--out", "T", "--cafle", "ca"}, "--cafle; did you mean --cafile?"},
        {{"--dir", "/d", "--otu", "T"}, "unknown option --otu; did you mean --out?"},
        {{"--dir", "/d", "--out", "T", "--stats-intervl=1"}, "did you mean --stats-interval?"},
        {{"--dir", "/d", "--out"}, "--out needs a value"},
        {{"--dir", "/d", "--out", "T", "stray"}, "unexpected argument"},
    };
    for (const Case& c : cases) {
        bridge::stBridgeOptions opts;
        opts.strNode = "n1";
        std::vector<std::string> args = c.args;
        // Cases that don't name a node get n1, which the expected topic zelvo/n1/T relies on. The
        // a/b case brings its own --node and must not get a second one.
        if (std::find(args.begin(), args.end(), "--node") == args.end()) {
            args.insert(args.begin(), {"--node", "n1"});
        }
        std::string error;
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(Parse(args, opts, error), enParseResult::eUsageError) << line;
        EXPECT_NE(error.find(c.error), std::string::npos) << line << "-> " << error;
        // Checked for every case, though only the two --password forms contain hunter2: the error
        // may name the option but not repeat its value.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << "a password echoed: " << error;
    }
}

TEST(BridgeOptions, FillsDefaultsFromTheNode) {
    bridge::stBridgeOptions opts;
    std::string error;
    // Both spellings of an option are covered. In --out=T_B=custom/b the first equals sign ends
    // the option name and the second separates the type from the topic. T_A has no topic of its
    // own and gets the default one.
    ASSERT_EQ(Parse({"--dir", "/inst", "--node", "h1", "--out", "T_A", "--out=T_B=custom/b", "--in",
                     "zelvo/h2/#", "--in", "cmd/h1/+=T_CMD", "--buffer", "2M"},
                    opts, error),
              enParseResult::eRun)
        << error;
    EXPECT_EQ(opts.strClientId, "zelvo-bridge-h1");
    EXPECT_EQ(opts.strSocket, zelvo::SocketPathInDir("/inst"));
    ASSERT_EQ(opts.vecOut.size(), 2u);
    EXPECT_EQ(opts.vecOut[0].strTopic, "zelvo/h1/T_A");
    EXPECT_EQ(opts.vecOut[1].strTopic, "custom/b");
    ASSERT_EQ(opts.vecIn.size(), 2u);
    EXPECT_EQ(opts.vecIn[1].strFilter, "cmd/h1/+");
    EXPECT_EQ(opts.vecIn[1].strType, "T_CMD");
    // The M suffix multiplies by 1024 * 1024, so 2M is 2097152 bytes.
    EXPECT_EQ(opts.nBufferBytes, 2u << 20);
    // No port was given, so Port() picks one when it is called: 1883 for plain MQTT, and 8883 once
    // a CA file is set, even when that happens after parsing.
    EXPECT_EQ(opts.Port(), 1883);
    opts.strCaFile = "ca.pem";
    EXPECT_EQ(opts.Port(), 8883);

    bridge::CBridgeRoutes routes(opts);
    ASSERT_NE(routes.OutTopic("T_B"), nullptr);
    EXPECT_EQ(*routes.OutTopic("T_B"), "custom/b");
    // A type without an --out route yields a null pointer, so callers must test the result before
    // dereferencing it.
    EXPECT_EQ(routes.OutTopic("T_C"), nullptr);
    EXPECT_EQ(routes.InRouteType("cmd/h1/reboot"), "T_CMD");
    // The topic matches zelvo/h2/#, a route without a type. InRouteType alone therefore can't tell
    // an untyped route from no route; InRouted answers that.
    EXPECT_EQ(routes.InRouteType("zelvo/h2/T_X"), "");
    EXPECT_TRUE(routes.InRouted("cmd/h1/reboot"));
    // A # covers any number of further levels, while + in cmd/h1/+ stands for exactly one, so the
    // deeper reboot topic below is not routed.
    EXPECT_TRUE(routes.InRouted("zelvo/h2/T_X/deeper"));
    EXPECT_FALSE(routes.InRouted("cmd/h1/reboot/deeper"));
    EXPECT_FALSE(routes.InRouted("zelvo/h1/T_A"));
}

// JsonPacketType must accept a packet only if the whole text is one valid JSON object whose own
// first "type" member is a non-empty string. Finding the type early is not enough, since the rest
// of the text can still make it invalid.
TEST(BridgeRoutes, TypeOfADelivery) {
    struct Case {
        std::string packet;
        bool typed;
        std::string type;
    };
    const std::vector<Case> cases = {
        {R"({"type":"T_A","v":1})", true, "T_A"},
        {R"({"type":"T_A","data":"payload"})", true, "T_A"},  // an extended packet's envelope
        {R"(  {"v":1,"type":"T\u0041"})", true, "TA"},
        {R"({"type":"T_A","type":"T_B"})", true, "T_A"},  // the first occurrence counts
        {R"({"type":5,"type":"T_B"})", false, ""},        // ... whatever its value
        {R"({"a":{"type":"T_X"}})", false, ""},           // the root's own member only
        {R"({"a":[{"type":"T_X"}],"type":"T_A"})", true, "T_A"},
        {R"({"type":"T_A"} x)", false, ""},  // more than one value
        {R"({"type":"T_A",})", false, ""},   // strict: no trailing comma
        {R"({"type":""})", false, ""},
        {R"({"type":5})", false, ""},
        {R"(["type","T_A"])", false, ""},
        {R"({"type":"T_A")", false, ""},
        {"app1", false, ""},  // a disconnection notice: the client's bare name
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string type;
        EXPECT_EQ(bridge::JsonPacketType(c.packet, type), c.typed) << c.packet;
        // The output string is compared only on success; after a false result the test makes no
        // demand on its content.
        if (c.typed) {
            EXPECT_EQ(type, c.type) << c.packet;
        }
    }
    // Any depth is read without recursion: 900000 levels (1.8 MB) on a test thread's stack.
    const size_t depth = 900000;
    // The type comes before the nested arrays, so the reader must still go through all of them to
    // validate the text after it has the answer.
    const std::string deep =
        R"({"type":"T_DEEP","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    std::string type;
    EXPECT_TRUE(bridge::JsonPacketType(deep, type));
    EXPECT_EQ(type, "T_DEEP");
    // Cutting the last two characters removes one ] and the closing brace, and the brace is put
    // back. That leaves 899999 closing brackets for 900000 opening ones, which must be refused.
    EXPECT_FALSE(bridge::JsonPacketType(deep.substr(0, deep.size() - 2) + "}", type));
    EXPECT_EQ(bridge::LastTopicLevel("a/b/c"), "c");
    EXPECT_EQ(bridge::LastTopicLevel("single"), "single");
}

// A typed route is a limit on what enters the hub through it; an untyped one lets the
// publisher choose the type.
TEST(BridgeRoutes, TypedRouteDecidesEveryMessage) {
    bridge::stBridgeOptions opts;
    // The order of the routes matters: cmd/a/typed/y matches both the second and the third, and
    // the untyped one comes first.
    opts.vecIn = {{"ctl/a/#", "T_CONTROL"}, {"cmd/a/#", ""}, {"cmd/a/typed/+", "T_LATE"}};
    const bridge::CBridgeRoutes routes(opts);
    using bridge::enInAction;
    struct Case {
        std::string topic, payload;
        enInAction action;
        std::string type;  // extended type, or the claimed one for eWrongType
    };
    const std::vector<Case> cases = {
        {"ctl/a/x", R"({"type":"T_CONTROL","v":1})", enInAction::ePlain, ""},
        {"ctl/a/x", R"({"type":"T_MSG_IPC_NETWORK_NOTIFY"})", enInAction::eWrongType,
         "T_MSG_IPC_NETWORK_NOTIFY"},
        {"ctl/a/x", R"({"type":"T_CONTROLX"})", enInAction::eWrongType, "T_CONTROLX"},
        {"ctl/a/x", R"({"type":"T_CONTROL\u0000"})", enInAction::eWrongType,
         std::string("T_CONTROL\0", 10)},
        {"ctl/a/x", "go", enInAction::eExtended, "T_CONTROL"},
        {"ctl/a/x", R"({"v":1})", enInAction::eExtended, "T_CONTROL"},  // no type of its own
        {"ctl/a/", "", enInAction::eExtended, "T_CONTROL"},
        {"cmd/a/T_X", R"({"type":"T_ANY"})", enInAction::ePlain, ""},  // untyped: any type
        {"cmd/a/T_X", "go", enInAction::eExtended, "T_X"},
        {"cmd/a/", "go", enInAction::eNoType, ""},
        // The first route with a type decides, also after an untyped one that matches.
        {"cmd/a/typed/y", R"({"type":"T_ANY"})", enInAction::eWrongType, "T_ANY"},
        {"cmd/a/typed/y", "go", enInAction::eExtended, "T_LATE"},
    };
    for (const Case& c : cases) {
        const bridge::stInDecision d = routes.DecideIn(c.topic, c.payload);
        // The scoped enum is cast to int so that a failure prints plain numbers.
        EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.action))
            << c.topic << " " << c.payload;
        if (c.action == enInAction::eExtended || c.action == enInAction::eWrongType) {
            EXPECT_EQ(d.strType, c.type) << c.topic << " " << c.payload;
        }
    }
}

// The one-byte topic counts towards the size as well, so a message made here takes payloadBytes +
// 1 bytes in the buffer.
bridge::stBridgeMessage Message(size_t payloadBytes) {
    bridge::stBridgeMessage m;
    m.strTopic = "t";
    m.strPayload.assign(payloadBytes, 'p');
    return m;
}

// Follows one message through Push, Pop, Unpop and Release. Bytes leave the count only at Release,
// so a message being sent still holds its share of the bound.
TEST(BridgeBuffer, BoundCoversQueuedAndInFlightBytes) {
    bridge::CBridgeBuffer buffer(100);
    // Exactly at the bound fits; one byte more does not, and is left to the caller.
    bridge::stBridgeMessage full = Message(99);
    ASSERT_TRUE(buffer.Push(full));
    // Even with no payload this message needs one byte for its topic, which is one more than the
    // full buffer has left.
    bridge::stBridgeMessage one = Message(0);
    EXPECT_FALSE(buffer.Push(one));
    EXPECT_EQ(one.strTopic, "t");
    EXPECT_EQ(buffer.Bytes(), 100u);

    // Popped but not released still counts.
    bridge::stBridgeMessage taken;
    ASSERT_TRUE(buffer.Pop(taken));
    // The queue is empty here while all 100 bytes are still counted, so Queued() says nothing
    // about the free room.
    EXPECT_EQ(buffer.Queued(), 0u);
    EXPECT_FALSE(buffer.Push(one));
    // Put back for a failed send: first again, still counted once.
    buffer.Unpop(taken);
    EXPECT_EQ(buffer.Bytes(), 100u);
    ASSERT_TRUE(buffer.Pop(taken));
    EXPECT_EQ(taken.strPayload.size(), 99u);
    // Release takes a number of bytes, not a message, so the caller has to pass the same size that
    // was counted at Push: 99 + 1 = 100.
    buffer.Release(taken.Bytes());
    EXPECT_EQ(buffer.Bytes(), 0u);
    EXPECT_TRUE(buffer.Push(one));

    // A message larger than the bound never fits, even an empty buffer.
    bridge::CBridgeBuffer small(10);
    // Ten bytes of payload and one of topic make 11, one over the bound of 10.
    bridge::stBridgeMessage big = Message(10);
    EXPECT_FALSE(small.Push(big));
}

TEST(BridgeBuffer, KeepsOrderAndWakesAWaiter) {
    bridge::CBridgeBuffer buffer(1 << 20);
    for (int i = 0; i < 5; ++i) {
        bridge::stBridgeMessage m = Message(1);
        m.strType = std::to_string(i);
        ASSERT_TRUE(buffer.Push(m));
    }
    for (int i = 0; i < 5; ++i) {
        bridge::stBridgeMessage m;
        // The messages are already queued, so a wait of zero is enough to get each one.
        ASSERT_TRUE(buffer.WaitPop(m, 0));
        EXPECT_EQ(m.strType, std::to_string(i));
    }
    bridge::stBridgeMessage m;
    EXPECT_FALSE(buffer.WaitPop(m, 10));
    // The 50 ms delay gives the main thread time to be waiting inside WaitPop before the message
    // arrives, so that the push has to wake it.
    std::thread pusher([&buffer]() {
        usleep(50000);
        bridge::stBridgeMessage late = Message(3);
        buffer.Push(late);
    });
    EXPECT_TRUE(buffer.WaitPop(m, 5000));
    EXPECT_EQ(m.strPayload, "ppp");
    // The thread uses buffer by reference and must finish before the test returns; destroying a
    // std::thread that was not joined would also end the process.
    pusher.join();
}

class BridgeCredentials : public ::testing::Test {
  protected:
    // Environment variables belong to the whole process, so a leftover user name or password would
    // reach later tests. TearDown also runs when an assertion has ended the test early.
    void TearDown() override {
        unsetenv(bridge::kUserNameEnv);
        unsetenv(bridge::kPasswordEnv);
    }
    bridgetest::CTempDir m_dir;
};

TEST_F(BridgeCredentials, PasswordFileModeIsChecked) {
    struct Case {
        int mode;
        bool accepted;
    };
    // Only the owner may have access: a single group or other bit is enough for a refusal, whether
    // read (0640, 0604) or write (0620). An owner's read-only 0400 is fine.
    const std::vector<Case> cases = {{0600, true},  {0400, true},  {0640, false},
                                     {0604, false}, {0660, false}, {0620, false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(m_dir.Write("pw", "user1\nsecret-pw\n", c.mode));
        bridge::stCredentials creds;
        std::string error;
        EXPECT_EQ(bridge::LoadCredentials(m_dir.File("pw"), creds, error), c.accepted)
            << std::oct << c.mode << ": " << error;
        // The message must not reveal the file's content, whichever way the load went.
        EXPECT_EQ(error.find("secret-pw"), std::string::npos) << error;
        if (c.accepted) {
            EXPECT_EQ(creds.strUser, "user1");
            EXPECT_EQ(creds.strPassword, "secret-pw");
        } else {
            EXPECT_NE(error.find("refusing"), std::string::npos) << error;
        }
    }
    // A symbolic link is not followed; a missing file is an error.
    ASSERT_EQ(symlink(m_dir.File("pw").c_str(), m_dir.File("link").c_str()), 0);
    bridge::stCredentials creds;
    std::string error;
    EXPECT_FALSE(bridge::LoadCredentials(m_dir.File("link"), creds, error));
    EXPECT_FALSE(bridge::LoadCredentials(m_dir.File("missing"), creds, error));
    // The user name alone (no second line) is a user without a password.
    ASSERT_TRUE(m_dir.Write("user-only", "user2\r\n", 0600));
    ASSERT_TRUE(bridge::LoadCredentials(m_dir.File("user-only"), creds, error)) << error;
    // The file ends its line with \r\n, and neither character may become part of the name.
    EXPECT_EQ(creds.strUser, "user2");
    EXPECT_FALSE(creds.bHavePassword);
}

TEST_F(BridgeCredentials, EnvironmentPasswordIsTakenOutOfTheEnvironment) {
    setenv(bridge::kUserNameEnv, "u", 1);
    setenv(bridge::kPasswordEnv, "p", 1);
    bridge::stCredentials creds;
    std::string error;
    ASSERT_TRUE(bridge::LoadCredentials("", creds, error)) << error;
    EXPECT_EQ(creds.strUser, "u");
    EXPECT_EQ(creds.strPassword, "p");
    // Once loaded, the password must be gone from the environment, where child processes would
    // inherit it.
    EXPECT_EQ(getenv(bridge::kPasswordEnv), nullptr);
    // A password without a user name is refused.
    unsetenv(bridge::kUserNameEnv);
    // The first load removed the password, so it has to be set again to test a password that has
    // no user name.
    setenv(bridge::kPasswordEnv, "p", 1);
    EXPECT_FALSE(bridge::LoadCredentials("", creds, error));
}

// The counters get different values, so a figure written under another counter's name would show
// up.
TEST(BridgeStats, LineIsJsonWithNumbers) {
    bridge::stBridgeStats stats;
    stats.nForwarded = 7;
    stats.nDropBufferFull = 2;
    stats.nBrokerReconnects = 1;
    stats.nSessionsLost = 3;
    stats.bHubConnected = true;
    bridge::stBufferGauges gauges;
    gauges.nOutBytes = 1234;
    const auto figures = bridgetest::ParseStats(bridge::FormatStatsLine(stats, gauges));
    // Stops the test if the line could not be read, because at() throws on a missing key.
    ASSERT_FALSE(figures.empty());
    EXPECT_EQ(figures.at("forwarded"), 7u);
    EXPECT_EQ(figures.at("dropped.buffer_full"), 2u);
    EXPECT_EQ(figures.at("reconnects.broker"), 1u);
    EXPECT_EQ(figures.at("sessions_lost"), 3u);
    EXPECT_EQ(figures.at("connected.hub"), 1u);
    // The broker flag was left at its default, which shows that booleans are reported as 0 and 1.
    EXPECT_EQ(figures.at("connected.broker"), 0u);
    EXPECT_EQ(figures.at("buffered_bytes"), 1234u);
    EXPECT_EQ(bridgetest::Dropped(figures), 2u);
}

}  // namespace
