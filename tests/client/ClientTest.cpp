// The client library against an in-test hub: frame bytes, registration and extended packets,
// limits, receiving with a timeout or a callback, losing and re-making the connection, and
// concurrent senders.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "client/ZelvoIpcClient.h"
#include "host/SimpleSerialization.h"
#include "tests/client/FakeHub.h"
#include "tests/support/RawFrames.h"

namespace zelvo {
namespace {

using testing::CFakeHub;
using testing::stFrame;
using testsupport::Frame;

// Timeout, in milliseconds, for steps that are expected to succeed. A passing run returns as soon
// as the step is done, so only a failure costs the full time; tests that provoke a timeout pass a
// shorter value of their own.
constexpr int kWait = 5000;

using testsupport::I32At;

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own hub
// and its own unconnected client, and the hub's connection numbers start again at 0.
class ClientTest : public ::testing::Test {
  protected:
    // Connects m_client as name and checks that the hub saw the connection's HELLO.
    void ConnectAs(const std::string& name = "tester", size_t conn = 0) {
        // ASSERT_ macros need a void function and return only from this helper. The calling test
        // goes on after a failure here, although the failure is recorded.
        Result r = m_client.Connect(m_hub.Path(), name, kWait);
        ASSERT_TRUE(r) << r.error;
        // HELLO takes index 0 of the connection. The first frame a test sends after ConnectAs is
        // therefore index 1, which is why later loops ask for frame i + 1.
        ASSERT_TRUE(m_hub.WaitFrames(conn, 1, kWait));
    }
    // The (index)th frame of connection conn after waiting for it.
    stFrame FrameAt(size_t index, size_t conn = 0) {
        std::vector<stFrame> frames;
        // WaitFrames takes a count while the caller gives an index, hence the + 1: index 4 waits
        // for five frames. EXPECT is used because a function that returns a value can't use
        // ASSERT.
        EXPECT_TRUE(m_hub.WaitFrames(conn, index + 1, kWait, &frames)) << "frame " << index;
        // After a timed-out wait the vector may be too short. An empty frame is returned then, so
        // the caller's own checks fail instead of reading past the end.
        return frames.size() > index ? frames[index] : stFrame{};
    }
    // Reads from connection 0 only. Parse with a pointer and a length copies strings into the
    // document's allocator, so the returned document stays valid after the local frame is gone.
    rapidjson::Document RegFrame(size_t index) {
        stFrame f = FrameAt(index);
        EXPECT_EQ(f.nKind, 0x04);
        rapidjson::Document doc;
        doc.Parse(f.strPayload.data(), f.strPayload.size());
        EXPECT_FALSE(doc.HasParseError()) << f.strPayload;
        return doc;
    }

    // Members are destroyed in reverse order of declaration, so the client goes first while the
    // hub still exists. Keep the hub declared above the client.
    CFakeHub m_hub{kEndpointName};
    CIpcClient m_client;
};

// The environment variable belongs to the whole process, so the test clears it before the first
// lookup and again at the end; otherwise a value left behind could reach other tests that resolve
// the default path.
TEST(SocketPath, InstallationDirectoryAndEnvironment) {
    const std::string file = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>";
    EXPECT_EQ(SocketPathInDir("/opt/x"), "/opt/x/" + file);
    // A directory given with a trailing slash has to produce the same path as one without, not a
    // doubled slash.
    EXPECT_EQ(SocketPathInDir("/opt/x/"), "/opt/x/" + file);
    ::unsetenv(kSocketEnv);
    EXPECT_EQ(DefaultSocketPath("/opt/x"), "/opt/x/" + file);
    ::setenv(kSocketEnv, "", 1);
    EXPECT_EQ(DefaultSocketPath("/opt/x"), "/opt/x/" + file) << "an empty variable is unset";
    ::setenv(kSocketEnv, "/run/hub.sock", 1);
    EXPECT_EQ(DefaultSocketPath("/opt/x"), "/run/hub.sock");
    ::unsetenv(kSocketEnv);
}

TEST_F(ClientTest, HelloAndDataFramesAreExactBytes) {
    std::string version;
    ASSERT_TRUE(m_client.Connect(m_hub.Path(), "sensor-1", kWait, &version));
    EXPECT_EQ(version, "{\"version\":1}");
    EXPECT_EQ(m_client.Version(), version);
    EXPECT_TRUE(m_client.IsConnected());

    const std::string json = "{\"type\":\"T_DEMO\",\"value\":42}";
    ASSERT_TRUE(m_client.SendJson(json));
    // The hub reads independently of the sender, so a successful SendJson doesn't mean the bytes
    // have been recorded yet. Wait for HELLO and DATA before comparing.
    ASSERT_TRUE(m_hub.WaitFrames(0, 2, kWait));
    // Each header is a four-byte little-endian payload length, one kind byte and three zero bytes.
    // "sensor-1" has 8 bytes (0x08, kind 1) and the JSON text has 28 (0x1c, kind 2). The explicit
    // length 8 is needed because the literals contain NUL bytes, at which a plain conversion to
    // std::string would stop.
    const std::string expected = std::string("\x08\0\0\0\x01\0\0\0", 8) + "sensor-1" +
                                 std::string("\x1c\0\0\0\x02\0\0\0", 8) + json;
    EXPECT_EQ(m_hub.Bytes(0), expected);
}

TEST_F(ClientTest, RegistrationPacketMembers) {
    ConnectAs();
    struct Case {
        RegRequest req;
        const char* expectJson;
    };
    // Fields are given by position: types, senders, is_reg, is_black, qps. The quote in the sender
    // name exercises JSON escaping. An absent qps must leave the member out, while the 0 in the
    // next request must be written as "qps":0.
    RegRequest white{{"T_A", "T_B"}, {"s\"1"}, true, false, std::nullopt};
    RegRequest blackUnreg{{}, {"x"}, false, true, 0};
    RegRequest qpsOnly{{}, {}, true, false, 10};
    const std::vector<Case> cases = {
        {white, R"({"type_list":["T_A","T_B"],"client_list":["s\"1"],"is_reg":1,"is_black":0})"},
        {blackUnreg, R"({"type_list":[],"client_list":["x"],"is_reg":0,"is_black":1,"qps":0})"},
        {qpsOnly, R"({"type_list":[],"client_list":[],"is_reg":1,"is_black":0,"qps":10})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].expectJson);
        ASSERT_TRUE(m_client.Register(cases[i].req));
        rapidjson::Document doc = RegFrame(i + 1);
        ASSERT_TRUE(doc.IsObject());
        rapidjson::Document want;
        want.Parse(cases[i].expectJson);
        // RapidJSON compares objects without regard to member order but requires equal member
        // counts, so an unwanted qps fails here. It also treats 1 and 1.0 as equal, so this
        // comparison alone wouldn't notice a flag written as a floating-point number.
        EXPECT_TRUE(doc == want) << m_hub.Frames(0)[i + 1].strPayload;
        // Members the hub requires are integers and arrays of strings.
        EXPECT_TRUE(doc["is_reg"].IsInt());
        EXPECT_TRUE(doc["is_black"].IsInt());
        EXPECT_TRUE(doc["type_list"].IsArray());
        EXPECT_TRUE(doc["client_list"].IsArray());
    }
    ASSERT_TRUE(m_client.RegisterTypes({"T_C"}, false, true));
    // The three cases used frames 1 to 3, so this packet is frame 4 and the RegisterSenders one
    // below is frame 5. Adding a case shifts both numbers.
    rapidjson::Document doc = RegFrame(4);
    EXPECT_STREQ(doc["type_list"][0].GetString(), "T_C");
    EXPECT_EQ(doc["is_reg"].GetInt(), 0);
    EXPECT_EQ(doc["is_black"].GetInt(), 1);
    ASSERT_TRUE(m_client.RegisterSenders({"peer"}));
    doc = RegFrame(5);
    EXPECT_STREQ(doc["client_list"][0].GetString(), "peer");
    EXPECT_EQ(doc["type_list"].Size(), 0u);

    // Zero is a valid qps, as the second case shows; a negative one is refused before a packet is
    // made.
    Result bad = m_client.Register(RegRequest{{"T"}, {}, true, false, -1});
    EXPECT_EQ(bad.code, ErrorCode::kInvalidArgument) << bad.error;
}

TEST_F(ClientTest, ExtendedPacketParsesBack) {
    ConnectAs();
    struct Case {
        const char* label;
        std::string type, payload;
        ExOptions options;
    };
    const std::vector<Case> cases = {
        {"no options", "T_MSG_IPC_NETWORK_NOTIFY", "abc", {}},
        {"all options", "T_X", std::string("p\0q\n", 4), {true, 5, std::string("obj-7")}},
        {"ipc_msg false, negative prio", "T_Y", "z", {false, -3, std::nullopt}},
        {"empty payload", "T_Z", "", {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(m_client.SendEx(c.type, c.payload, c.options));
        stFrame f = FrameAt(i + 1);
        EXPECT_EQ(f.nKind, 0x03);
        EXPECT_EQ(f.strReserved, std::string(3, '\0'));
        const std::string& p = f.strPayload;
        ASSERT_GE(p.size(), 16u);
        EXPECT_EQ(I32At(p, 0), 1) << "version";
        // The packet starts with four 32-bit fields: version, block length, data length, reserved.
        // The option block follows at offset 16 and the payload comes directly after it.
        const int32_t blockLen = I32At(p, 4);
        const int32_t dataLen = I32At(p, 8);
        EXPECT_EQ(I32At(p, 12), 0) << "reserved";
        ASSERT_GT(blockLen, 0);
        // Must hold before the block is read or substr is called below, since both use blockLen as
        // an offset or size, and substr throws when its start lies past the end.
        ASSERT_LE(16u + blockLen, p.size());
        // An empty payload is announced with length 1 although no byte follows the block, so the
        // length field stays above zero. For "abc" the field is simply 3.
        EXPECT_EQ(dataLen, c.payload.empty() ? 1 : static_cast<int32_t>(c.payload.size()));
        EXPECT_GT(dataLen, 0);
        EXPECT_LT(static_cast<size_t>(dataLen), p.size());
        EXPECT_EQ(p.substr(16 + blockLen), c.payload);

        CSimpleSerialization block;
        ASSERT_TRUE(block.Deserialization(p.data() + 16, blockLen));
        std::string type;
        ASSERT_TRUE(block.GetString("type", type));
        EXPECT_EQ(type, c.type);
        // 99 is not a value that any case expects, so a getter that reports success without
        // storing anything fails the check below. The return value itself must match whether the
        // option was set: an unset option has to be absent from the block, not written with a
        // default.
        int8_t ipcMsg = 99;
        EXPECT_EQ(block.GetMemberForInteger("ipc_msg", 1, &ipcMsg), c.options.ipcMsg.has_value());
        if (c.options.ipcMsg) {
            EXPECT_EQ(ipcMsg, *c.options.ipcMsg ? 1 : 0);
        }
        int32_t prio = 99;
        EXPECT_EQ(block.GetMemberForInteger("prio", 4, &prio), c.options.prio.has_value());
        if (c.options.prio) {
            EXPECT_EQ(prio, *c.options.prio);
        }
        std::string objId;
        EXPECT_EQ(block.GetString("obj_id", objId), c.options.objId.has_value());
        if (c.options.objId) {
            EXPECT_EQ(objId, *c.options.objId);
        }
    }
    // Unlike the payload, the type may not be empty.
    Result r = m_client.SendEx("", "x");
    EXPECT_EQ(r.code, ErrorCode::kInvalidArgument) << r.error;
}

// The byte-level example of the protocol page.
TEST(DataExEncoding, MatchesTheDocumentedExample) {
    // Each block entry is a tag byte (1 for the strings, 2 for the integers), a two-byte name
    // length, the name, a four-byte value length and the value. The entries take 35, 15, 15 and 15
    // bytes, which gives the block length 80 (0x50). With the 16-byte header and 3 payload bytes
    // the packet has 99.
    const std::string want = std::string("\x01\0\0\0\x50\0\0\0\x03\0\0\0\0\0\0\0", 16) +
                             std::string("\x01\x04\0type\x18\0\0\0", 11) +
                             "T_MSG_IPC_NETWORK_NOTIFY" +
                             std::string("\x02\x07\0ipc_msg\x01\0\0\0\x01", 15) +
                             std::string("\x02\x04\0prio\x04\0\0\0\x05\0\0\0", 15) +
                             std::string("\x01\x06\0obj_id\x02\0\0\0o1", 15) + "abc";
    ASSERT_EQ(want.size(), 99u);
    EXPECT_EQ(EncodeDataEx("T_MSG_IPC_NETWORK_NOTIFY", "abc", {true, 5, std::string("o1")}), want);
    // The frame header counts the whole packet, so its length is 99 (0x63), not the payload's 3.
    EXPECT_EQ(EncodeFrame(FrameKind::kDataEx, want).substr(0, 8),
              std::string("\x63\0\0\0\x03\0\0\0", 8));
}

TEST_F(ClientTest, PacketSizeLimits) {
    ConnectAs();
    // DATA: the limit is accepted, one byte more and the empty packet are refused unsent.
    ASSERT_TRUE(m_client.SendJson(std::string(kMaxPacketBytes, 'a')));
    Result over = m_client.SendJson(std::string(kMaxPacketBytes + 1, 'a'));
    EXPECT_EQ(over.code, ErrorCode::kInvalidArgument) << over.error;
    // The message has to name the limit in bytes: 2 * 1024 * 1024 = 2097152.
    EXPECT_NE(over.error.find("2097152"), std::string::npos) << over.error;
    EXPECT_EQ(m_client.SendJson("").code, ErrorCode::kInvalidArgument);

    // DATA_EX: the whole packet (header, block, payload) counts.
    const size_t overhead = EncodeDataEx("T", "", {}).size();
    // With type "T" and no options the overhead is 28 bytes: 16 for the header and 12 for the
    // single block entry (1 + 2 + 4 + 4 + 1). The payload fills the rest, so the packet lands
    // exactly on the limit.
    ASSERT_TRUE(m_client.SendEx("T", std::string(kMaxPacketBytes - overhead, 'b')));
    EXPECT_EQ(m_client.SendEx("T", std::string(kMaxPacketBytes - overhead + 1, 'b')).code,
              ErrorCode::kInvalidArgument);

    ASSERT_TRUE(m_client.SendJson("{}")) << "refusals left the connection usable";
    std::vector<stFrame> frames;
    // HELLO, the two packets of maximum size and the final "{}" make four. As "{}" was sent last,
    // anything that had leaked from a refused send would sit in front of it and break the count
    // and the indexes below.
    ASSERT_TRUE(m_hub.WaitFrames(0, 4, 10000, &frames));
    ASSERT_EQ(frames.size(), 4u) << "nothing of the refused packets reached the hub";
    EXPECT_EQ(frames[1].strPayload.size(), kMaxPacketBytes);
    EXPECT_EQ(frames[2].strPayload.size(), kMaxPacketBytes);
    EXPECT_EQ(frames[3].strPayload, "{}");
}

TEST_F(ClientTest, NameLimits) {
    struct Case {
        size_t length;
        bool ok;
    };
    // One client object runs through all lengths, so an accepted connection must be closed before
    // the next Connect, and a refused name must leave the object able to connect again.
    for (const Case& c : {Case{kMaxNameBytes, true}, Case{kMaxNameBytes + 1, false}, Case{0, false},
                          Case{1, true}}) {
        SCOPED_TRACE("name of " + std::to_string(c.length) + " bytes");
        Result r = m_client.Connect(m_hub.Path(), std::string(c.length, 'n'), kWait);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (!c.ok) {
            EXPECT_EQ(r.code, ErrorCode::kInvalidArgument);
        }
        m_client.Close();
    }
    // Refused names never open a connection, so the two accepted ones are numbers 0 and 1 even
    // though they are the first and the last case.
    ASSERT_TRUE(m_hub.WaitConnections(2, kWait));
    EXPECT_EQ(FrameAt(0, 0).strPayload.size(), kMaxNameBytes);
    EXPECT_EQ(FrameAt(0, 1).strPayload, "n");
}

TEST_F(ClientTest, ReceiveWaitsForTheTimeoutAndKeepsPartialFrames) {
    ConnectAs();
    std::string packet;
    const auto start = std::chrono::steady_clock::now();
    Result r = m_client.Receive(packet, 100);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, ErrorCode::kTimeout) << r.error;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // A timeout of 0 polls: with nothing waiting it reports kTimeout and leaves the connection
    // open.
    EXPECT_EQ(m_client.Receive(packet, 0).code, ErrorCode::kTimeout);
    EXPECT_TRUE(m_client.IsConnected());

    // A frame that arrives in two parts: the first Receive times out, nothing is lost.
    const std::string frame = Frame(0x82, std::string("line1\nline2\0end", 15));
    // Eleven bytes are the 8-byte header and "lin", so the client knows the length of 15 but has
    // only 3 payload bytes when the timeout strikes.
    ASSERT_TRUE(m_hub.SendRaw(0, frame.substr(0, 11)));
    EXPECT_EQ(m_client.Receive(packet, 100).code, ErrorCode::kTimeout);
    // The remaining 12 bytes travel together with a complete empty frame. One read may return
    // both, and the client then has to keep the second frame for the next Receive.
    ASSERT_TRUE(m_hub.SendRaw(0, frame.substr(11) + Frame(0x82, "")));
    ASSERT_TRUE(m_client.Receive(packet, kWait));
    EXPECT_EQ(packet, std::string("line1\nline2\0end", 15));
    ASSERT_TRUE(m_client.Receive(packet, kWait)) << "an empty packet is a packet";
    EXPECT_EQ(packet, "");
}

TEST_F(ClientTest, MalformedFramesFromTheHubCloseTheConnection) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    // Offset 6 is one of the three reserved header bytes, and offset 3 is the highest byte of the
    // little-endian length. Setting the latter to 0x7f announces 2130706432 bytes, so the client
    // has to refuse on the header alone instead of waiting for the payload.
    std::string reserved = Frame(0x82, "x");
    reserved[6] = 1;
    std::string huge = Frame(0x82, "");
    huge[3] = '\x7f';
    const std::vector<Case> cases = {
        {"non-zero reserved byte", reserved},
        {"length over the client's bound", huge},
        {"unknown kind", Frame(0x99, "x")},
        {"second welcome", Frame(0x81, "{}")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // Every case ends its connection, so case i talks over hub connection i. It also shows
        // that the same client object can connect again after a protocol error.
        ConnectAs("tester", i);
        ASSERT_TRUE(m_hub.SendRaw(i, cases[i].bytes));
        std::string packet;
        Result r = m_client.Receive(packet, kWait);
        EXPECT_EQ(r.code, ErrorCode::kProtocol) << r.error;
        EXPECT_NE(r.error.find("protocol error"), std::string::npos) << r.error;
        EXPECT_FALSE(m_client.IsConnected());
        EXPECT_TRUE(m_hub.WaitClosed(i, kWait)) << "the client let go of the connection";
    }
}

TEST_F(ClientTest, LostConnectionThenReconnect) {
    ConnectAs("worker");
    m_hub.CloseConnection(0);
    std::string packet;
    Result r = m_client.Receive(packet, kWait);
    EXPECT_EQ(r.code, ErrorCode::kClosed) << r.error;
    EXPECT_FALSE(m_client.IsConnected());
    // Writing to the closed connection reports it and raises no SIGPIPE (the test process
    // would die of it).
    Result sent = m_client.SendJson("{}");
    // Receive has already noticed the loss, so the send reports kNotConnected rather than kClosed,
    // but its text still tells that the connection was closed.
    EXPECT_EQ(sent.code, ErrorCode::kNotConnected) << sent.error;
    EXPECT_NE(sent.error.find("closed"), std::string::npos) << sent.error;

    // Reconnect takes only a timeout; path and name come from the earlier Connect. The hub counts
    // the new connection as number 1.
    ASSERT_TRUE(m_client.Reconnect(kWait));
    EXPECT_EQ(FrameAt(0, 1).strPayload, "worker") << "the same name";
    ASSERT_TRUE(m_client.SendJson("{\"again\":1}"));
    EXPECT_EQ(FrameAt(1, 1).strPayload, "{\"again\":1}");
    ASSERT_TRUE(m_hub.SendPacket(1, "back"));
    ASSERT_TRUE(m_client.Receive(packet, kWait));
    EXPECT_EQ(packet, "back");
}

TEST_F(ClientTest, CloseWakesAReceiveWithoutTimeout) {
    ConnectAs();
    std::atomic<bool> done{false};
    Result got;
    std::thread reader([&] {
        std::string packet;
        got = m_client.Receive(packet, -1);
        done = true;
    });
    // The pause gives the reader time to block inside Receive. That done is still false afterwards
    // shows that a timeout of -1 doesn't end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    m_client.Close();
    // The result is a plain object written by the reader thread, so it may be read only after
    // join.
    reader.join();
    EXPECT_EQ(got.code, ErrorCode::kNotConnected) << got.error;
    EXPECT_TRUE(m_hub.WaitClosed(0, kWait));
}

TEST_F(ClientTest, WriteToAHubThatWentAwayFailsWithoutSignal) {
    ConnectAs();
    m_hub.CloseConnection(0);
    ASSERT_TRUE(m_hub.WaitClosed(0, kWait));
    Result r;
    // No Receive runs here, so the write itself has to discover the loss. The loop allows for
    // early sends that still succeed and stops at the first failure. It relies on a
    // default-constructed Result being ok; otherwise nothing would be sent.
    for (int i = 0; i < 100 && r.ok; ++i) r = m_client.SendJson("{}");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(m_client.IsConnected());
}

TEST_F(ClientTest, ConnectFailuresAreReadable) {
    CIpcClient client;
    const std::string missing = m_hub.Dir() + "/no-such-socket";
    Result r = client.Connect(missing, "x", 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(missing), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.SendJson("{}").code, ErrorCode::kNotConnected);
    std::string packet;
    EXPECT_EQ(client.Receive(packet, 0).code, ErrorCode::kNotConnected);

    // A Unix socket address holds only about a hundred path bytes, so this path of 205 characters
    // can't be used and is reported as a bad argument rather than a failed connection.
    r = client.Connect("/tmp/" + std::string(200, 'p'), "x", 1000);
    EXPECT_EQ(r.code, ErrorCode::kInvalidArgument) << r.error;
    EXPECT_EQ(CIpcClient().Reconnect(100).code, ErrorCode::kNotConnected);

    struct Case {
        CFakeHub::Welcome mode;
        ErrorCode code;
        const char* inError;
    };
    const Case cases[] = {
        {CFakeHub::Welcome::kWithhold, ErrorCode::kTimeout, "WELCOME"},
        {CFakeHub::Welcome::kPacketFirst, ErrorCode::kProtocol, "before WELCOME"},
        {CFakeHub::Welcome::kCloseInstead, ErrorCode::kClosed, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inError);
        // The mode must be set before Connect, because it decides how the hub answers the HELLO.
        // The withheld WELCOME uses up the whole 200 ms; the other two modes fail as soon as the
        // hub acts.
        m_hub.SetWelcome(c.mode);
        r = client.Connect(m_hub.Path(), "x", 200);
        EXPECT_EQ(r.code, c.code) << r.error;
        EXPECT_NE(r.error.find(c.inError), std::string::npos) << r.error;
        EXPECT_FALSE(client.IsConnected());
    }
}

// A hub that refuses the user says why in a REFUSED frame and closes, often before the
// client's HELLO is written: the client reports the reason either way, in words.
TEST_F(ClientTest, ARefusalSaysWhy) {
    struct Case {
        std::string payload;
        std::string error;
    };
    // The reason is quoted only when it is a plain word: "two words\n" is dropped from the
    // message, so hub text can't put spaces or line breaks into it. The long hint needs both the
    // uid reason and the number; without the number the general form is used.
    const std::vector<Case> cases = {
        {R"({"refused":"uid","uid":65534})",
         "the hub does not admit uid 65534: ask for --allow-uid or --socket-group"},
        {R"({"refused":"too_many"})", "the hub refused the connection (too_many)"},
        {R"({"refused":"two words\n"})", "the hub refused the connection"},
        {R"({"refused":"uid"})", "the hub refused the connection (uid)"},
        {"not json", "the hub refused the connection"},
    };
    for (const Case& c : cases) {
        CFakeHub hub;
        hub.RefuseAtAccept(c.payload);
        // Several tries: the HELLO is written before or after the hub's close.
        for (int i = 0; i < 20; ++i) {
            CIpcClient client;
            const Result r = client.Connect(hub.Path(), "x", 2000);
            EXPECT_EQ(r.code, ErrorCode::kClosed) << c.payload << ": " << r.error;
            EXPECT_EQ(r.error, c.error) << c.payload;
            EXPECT_FALSE(client.IsConnected());
        }
    }
}

TEST_F(ClientTest, CallbackThreadDeliversInOrderAndReportsTheEnd) {
    ConnectAs();
    // Both callbacks run on the client's receive thread, so this mutex guards the two variables
    // they fill. SetCallback({}) near the end detaches the lambdas before these locals go out of
    // scope.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> got;
    std::optional<Result> closed;
    ASSERT_TRUE(m_client.SetCallback(
        [&](const std::string& p) {
            std::lock_guard<std::mutex> lock(mutex);
            got.push_back(p);
            cond.notify_all();
        },
        [&](const Result& why) {
            std::lock_guard<std::mutex> lock(mutex);
            closed = why;
            cond.notify_all();
        }));
    std::string packet;
    // While a callback is set, Receive is refused, so the two ways of reading never compete for
    // the same packet.
    EXPECT_EQ(m_client.Receive(packet, 0).code, ErrorCode::kWrongMode);
    for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(m_hub.SendPacket(0, p));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting, so packets delivered before this thread takes
        // the lock are not missed.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() == 3; }));
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    }
    // Sends work from the callback's side of things meanwhile.
    ASSERT_TRUE(m_client.SendJson("{}"));
    m_hub.CloseConnection(0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(
            cond.wait_for(lock, std::chrono::seconds(5), [&] { return closed.has_value(); }));
        EXPECT_EQ(closed->code, ErrorCode::kClosed) << closed->error;
    }
    // Reconnect restarts the receive thread on the new connection.
    ASSERT_TRUE(m_client.Reconnect(kWait));
    ASSERT_TRUE(m_hub.SendPacket(1, "four"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The vector still holds the three packets from the first connection, so the new one is
        // the fourth.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() == 4; }));
        EXPECT_EQ(got.back(), "four");
    }
    // Back to Receive.
    ASSERT_TRUE(m_client.SetCallback({}));
    ASSERT_TRUE(m_hub.SendPacket(1, "five"));
    ASSERT_TRUE(m_client.Receive(packet, kWait));
    EXPECT_EQ(packet, "five");
}

TEST_F(ClientTest, CallbackMayCloseButNotReconnect) {
    ConnectAs();
    std::atomic<int> calls{0};
    std::atomic<bool> closedCalled{false};
    Result reconnect;
    ASSERT_TRUE(m_client.SetCallback(
        [&](const std::string&) {
            // Reconnect restarts the receive thread, which can't be done from that thread itself,
            // so it must fail with kWrongMode; Close is allowed there.
            reconnect = m_client.Reconnect(100);
            m_client.Close();
            calls++;
        },
        [&](const Result&) { closedCalled = true; }));
    ASSERT_TRUE(m_hub.SendPacket(0, "bye"));
    ASSERT_TRUE(m_hub.WaitClosed(0, kWait));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The hub may see the close while the callback is still running, so WaitClosed isn't enough.
    // Seeing the atomic counter rise also makes the earlier write to the plain reconnect result
    // visible here.
    while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(calls.load(), 1);
    EXPECT_EQ(reconnect.code, ErrorCode::kWrongMode) << reconnect.error;
    EXPECT_FALSE(m_client.IsConnected());
    EXPECT_FALSE(closedCalled.load()) << "a Close() is not reported as a lost connection";
    // The object stays usable from outside.
    ASSERT_TRUE(m_client.Connect(m_hub.Path(), "again", kWait));
}

TEST_F(ClientTest, ConcurrentSendersNeverInterleaveFrames) {
    ConnectAs();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 150;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Sizes from a few bytes to beyond a socket buffer, so writes come in parts.
                const size_t fill = (i % 10 == 0) ? 300000 : static_cast<size_t>(i * 37 % 2000);
                // The body names its thread and sequence number and is then filled with a letter
                // of that thread, so a foreign byte stands out: thread 3, i = 7 gives "3:7:" and
                // 259 times 'd'.
                const std::string body = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                         std::string(fill, static_cast<char>('a' + t));
                // Even numbers go out as DATA and odd ones as DATA_EX. The 300000-byte bodies fall
                // on multiples of ten, so all of them are DATA.
                const bool ok =
                    (i % 2 == 0) ? m_client.SendJson(body).ok : m_client.SendEx("T", body).ok;
                if (!ok) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<stFrame> frames;
    ASSERT_TRUE(m_hub.WaitFrames(0, 1 + kThreads * kPerThread, 20000, &frames));
    // HELLO plus 8 * 150 packets makes 1201 frames.
    ASSERT_EQ(frames.size(), 1u + kThreads * kPerThread);
    // Holds the number expected next from each thread; operator[] starts a new thread at 0.
    // Threads may mix in any order, but the frames of one thread must keep theirs.
    std::map<int, int> next;
    for (size_t k = 1; k < frames.size(); ++k) {
        const stFrame& f = frames[k];
        ASSERT_EQ(f.strReserved, std::string(3, '\0')) << "frame " << k;
        std::string body = f.strPayload;
        if (f.nKind == 0x03) {
            ASSERT_GE(body.size(), 16u);
            // Skips the 16-byte header and the option block, whose length is at offset 4, so both
            // kinds of packet leave the same "thread:number:fill" text.
            body = body.substr(16 + I32At(body, 4));
        } else {
            ASSERT_EQ(f.nKind, 0x02) << "frame " << k;
        }
        const size_t c1 = body.find(':');
        const size_t c2 = body.find(':', c1 + 1);
        ASSERT_NE(c2, std::string::npos) << "frame " << k;
        const int t = std::stoi(body.substr(0, c1));
        const int i = std::stoi(body.substr(c1 + 1, c2 - c1 - 1));
        EXPECT_EQ(i, next[t]) << "thread " << t << " frames out of order";
        // Continues from the number actually seen, so one missing frame gives one failure instead
        // of one for every later frame.
        next[t] = i + 1;
        EXPECT_EQ(f.nKind, i % 2 == 0 ? 0x02 : 0x03) << "thread " << t << " frame " << i;
        const std::string fill = body.substr(c2 + 1);
        EXPECT_EQ(fill.find_first_not_of(static_cast<char>('a' + t)), std::string::npos)
            << "thread " << t << " frame " << i << " holds foreign bytes";
    }
    // The order check can't notice frames missing at the end of a thread's sequence; this one
    // does, as each thread must have reached 150.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

}  // namespace
}  // namespace zelvo
