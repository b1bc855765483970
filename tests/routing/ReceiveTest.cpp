// Receive path: checks on inbound packets, the bounded raw inbound queue with its byte
// count, and the re-publishing of plain and extended packets.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "host/SimpleSerialization.h"
#include "ipc/IpcFormats.h"
#include "tests/routing/RoutingFixture.h"

namespace routingtest {
namespace {

// Packs the 16-byte header of an extended packet as four 32-bit integers in the host's byte order,
// the last one zero. The values are not checked, so a test can pass a version or block length that
// contradicts the bytes it appends.
std::string Header(int32_t version, int32_t blockLength, int32_t dataLength) {
    int32_t fields[4] = {version, blockLength, dataLength, 0};
    std::string out(16, '\0');
    std::memcpy(&out[0], fields, sizeof(fields));
    return out;
}

// Builds header, serialized field block and payload in that order. The header's block length is
// taken from the serialized bytes, so it marks where the payload starts.
std::string ExtendedPacket(const std::string& type, const std::string& payload) {
    CSimpleSerialization block;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't be
    // used in a function that returns a string.
    EXPECT_TRUE(block.AddString("type", type));
    EXPECT_TRUE(block.AddInteger("prio", 5, 4));
    EXPECT_TRUE(block.AddString("obj_id", "obj-7"));
    const std::string bytes = block.Serialization();
    // The data length field is 1 whatever the payload's size. The test of re-published fields
    // passes the 7-byte payload {"k":1} and expects all of it back.
    return Header(1, static_cast<int32_t>(bytes.size()), 1) + bytes + payload;
}

using ReceiveTest = RoutingTest;

TEST_F(ReceiveTest, RefusedPacketsAreLoggedAndCounted) {
    Connect(H(1), "Alpha");
    Connect(H(2), "Nameless");
    ClientOf(H(2))->m_strName.clear();
    RecordsEdited();
    const std::string big(static_cast<size_t>(kMaxIpcPacketSize) + 1, 'x');
    struct Case {
        const char* what;
        void* handle;
        const char* data;
        int length;
        std::string line;
        bool noName;
    };
    const Case cases[] = {
        {"null data", H(1), nullptr, 5,
         Fmt("receive invalid ipc message null pointer data:%p client:%p",
             static_cast<const void*>(nullptr), H(1)),
         false},
        {"null handle", nullptr, "abc", 3, "", false},  // line built below
        {"zero length", H(1), "abc", 0, "receive invalid ipc message size:0", false},
        {"negative length", H(1), "abc", -7, "receive invalid ipc message size:-7", false},
        {"one byte too large", H(1), big.data(), kMaxIpcPacketSize + 1,
         "ipc message too large:2097153 max:2097152", false},
        {"unknown handle", H(9), "abc", 3, Fmt("cant not find client name for ipc %p", H(9)), true},
        {"client with empty name", H(2), "abc", 3,
         Fmt("cant not find client name for ipc %p", H(2)), true},
    };
    uint64_t noName = 0;
    for (bool extended : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (extended ? " (extended)" : " (plain)"));
            const char* data = c.data;
            // The null-pointer line prints the data pointer as well.
            std::string line = c.line;
            if (c.handle == nullptr) {
                line = Fmt("receive invalid ipc message null pointer data:%p client:%p",
                           static_cast<const void*>(data), nullptr);
            }
            ClearLines();
            if (extended) {
                CIpcPrivate::Server_RecvClientDataExNotify(c.handle, data, c.length);
            } else {
                CIpcPrivate::Server_RecvClientDataNotify(c.handle, data, c.length);
            }
            EXPECT_EQ(AllLines(), std::vector<std::string>{"3 " + line});
            EXPECT_TRUE(RawQueue().empty());
            if (c.noName) ++noName;
            EXPECT_EQ(Event("recv_data_without_ipc_name").nTotal, noName);
        }
    }
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), 0);
}

TEST_F(ReceiveTest, LargestPacketIsAcceptedWhole) {
    Connect(H(1), "Alpha");
    std::string packet(static_cast<size_t>(kMaxIpcPacketSize), 'y');
    packet[0] = '\0';
    packet.back() = '\0';
    ClearLines();
    DataEx(H(1), packet);
    ASSERT_EQ(RawQueue().size(), 1u);
    const stIpcRawMsg& rec = RawQueue().front();
    EXPECT_EQ(rec.strData, packet);
    EXPECT_EQ(rec.pHandle, H(1));
    EXPECT_EQ(rec.enType, eRawMsgDataEx);
    EXPECT_EQ(rec.strClientName, "Alpha");
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), kMaxIpcPacketSize);
    EXPECT_TRUE(LinesStarting("").empty()) << ::testing::PrintToString(AllLines());
}

TEST_F(ReceiveTest, ByteCountFollowsTheQueue) {
    Connect(H(1), "Alpha");
    Data(H(1), std::string(10, 'a'));
    DataEx(H(1), std::string(20, 'b'));
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), 30);
    EXPECT_EQ(RawQueue().size(), 2u);
    std::map<std::string, std::string> report;
    Broker()->GetExceptionInfo(report);
    EXPECT_EQ(report["ipc_raw_msg_buff_size"], "30");
    EXPECT_EQ(report["ipc_raw_msg_buff_count"], "2");
    EXPECT_TRUE(Broker()->HandleRecvRawMsg());
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), 20);
    EXPECT_TRUE(Broker()->HandleRecvRawMsg());
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), 0);
    EXPECT_FALSE(Broker()->HandleRecvRawMsg());
}

TEST_F(ReceiveTest, RawQueueIsBoundedAndCountsDrops) {
    Connect(H(1), "Alpha");
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.001));  // 3000 scaled: 3 records
    long bytes = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string packet = "{\"type\":\"T\",\"n\":" + std::to_string(i) + "}";
        bytes += static_cast<long>(packet.size());
        Data(H(1), packet);
    }
    EXPECT_EQ(RawQueue().size(), 3u);
    ClearLines();
    for (int i = 0; i < 1001; ++i) Data(H(1), "lost");
    EXPECT_EQ(RawQueue().size(), 3u);
    EXPECT_EQ(Event("ipc_raw_msg_list_drop").nTotal, 1001u);
    EXPECT_EQ(LinesStarting("drop raw ipc message"),
              (std::vector<std::string>{"drop raw ipc message 1", "drop raw ipc message 1001"}));
    EXPECT_TRUE(HasLine(3, "drop raw ipc message 1"));
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), bytes);

    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    PumpAll();
    ASSERT_EQ(inproc.msgs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(inproc.msgs[i].strData, "{\"type\":\"T\",\"n\":" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.0));
    Data(H(1), "x");
    EXPECT_TRUE(RawQueue().empty());
    EXPECT_EQ(Event("ipc_raw_msg_list_drop").nTotal, 1002u);
    Broker()->UnRegVirtualClient(&inproc);
}

// {"type":"T","d":[[[...]]]} nested depth levels deep, without its last closers when broken.
std::string DeepPlainPacket(size_t depth, bool broken) {
    std::string packet = "{\"type\":\"T\",\"d\":";
    packet.append(depth, '[');
    packet.append(broken ? depth - 1 : depth, ']');
    if (!broken) packet += '}';
    return packet;
}

// A parser that recursed once per bracket would need a million frames. Pumping on a stack of
// kThreadStackBytes makes such a parser fail here rather than in the worker.
TEST_F(ReceiveTest, DeeplyNestedPlainPacketsNeverExhaustTheWorkersStack) {
    Connect(H(1), "A");
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    constexpr size_t kDepth = 1000000;
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "unbalanced" : "well-formed");
        const std::string packet = DeepPlainPacket(kDepth, broken);
        // The well-formed packet is 16 + 2 * 1000000 + 1 = 2000017 bytes, below the limit of
        // 2097152. A deeper one could be refused for its size and would not reach the parser.
        ASSERT_LE(packet.size(), static_cast<size_t>(kMaxIpcPacketSize));
        Data(H(1), packet);
        // The worker's half of the receive path, on a stack of the worker's size.
        RunWithStack(kThreadStackBytes, [] { PumpAll(); });
        ASSERT_EQ(inproc.msgs.size(), 1u);
        // A valid packet keeps its type; one that does not parse travels untyped.
        EXPECT_EQ(inproc.msgs[0].strType, broken ? "" : "T");
        EXPECT_EQ(inproc.msgs[0].strData.size(), packet.size());
        // Emptied so that the check for exactly one message holds for the second packet too.
        inproc.msgs.clear();
    }
    Broker()->UnRegVirtualClient(&inproc);
}

// The byte budget refuses like the count bound: the same event key, the same lines.
TEST_F(ReceiveTest, RawQueueByteBudgetAtTheLimitAndOnePast) {
    Connect(H(1), "A");
    const std::string packet(1000, 'p');
    stIpcRawMsg probe;
    probe.strData = packet;
    probe.strClientName = "A";
    const uint64_t cost = CIpcPrivate::RawRecordCost(probe);
    ASSERT_EQ(cost, packet.size() + 1 + kRawRecordOverhead);
    struct Case {
        uint64_t budget;
        size_t accepted;  // of two packets
    };
    for (const Case& c : {Case{2 * cost, 2}, Case{2 * cost - 1, 1}, Case{cost - 1, 0}}) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        CMtIntf::ResetEventCounts();
        ClearLines();
        ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(c.budget, 64u << 20));
        Data(H(1), packet);
        Data(H(1), packet);
        EXPECT_EQ(RawQueue().size(), c.accepted);
        EXPECT_EQ(RawMsgListBytes(), c.accepted * cost);
        EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(),
                  static_cast<long>(c.accepted * packet.size()));
        EXPECT_EQ(Event("ipc_raw_msg_list_drop").nTotal, 2 - c.accepted);
        std::vector<std::string> want;
        if (c.accepted < 2) want.push_back("drop raw ipc message 1");
        EXPECT_EQ(LinesStarting("drop raw ipc message"), want);
        PumpAll();
        EXPECT_EQ(RawMsgListBytes(), 0u);
    }
    // The 1st, 1001st... refusal is logged, counted by the host across both kinds.
    ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(cost, 64u << 20));
    CMtIntf::ResetEventCounts();
    ClearLines();
    for (int i = 0; i < 1002; ++i) Data(H(1), packet);
    EXPECT_EQ(RawQueue().size(), 1u);
    EXPECT_EQ(Event("ipc_raw_msg_list_drop").nTotal, 1001u);
    EXPECT_EQ(LinesStarting("drop raw ipc message"),
              (std::vector<std::string>{"drop raw ipc message 1", "drop raw ipc message 1001"}));
    EXPECT_TRUE(HasLine(3, "drop raw ipc message 1"));
    EXPECT_FALSE(COnlineClientConf::SetQueueByteBudgets(0, 1));
    EXPECT_EQ(COnlineClientConf::GetRawQueueMaxBytes(), cost);
}

// Records, in the order of arrival, the packets ("P <sender>") and the disconnection
// notices ("N <name>") it is handed.
class OrderClient : public CIpcClientPriIntf {
  public:
    OrderClient() { m_strName = "Watcher"; }
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        events.push_back("P " + info.strSender);
    }
    void IpcRecvData(unsigned int dataType, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Data type 0 marks a disconnection notice; another type is recorded with "?" so that it
        // shows up in a comparison. The text is built from pointer and length and needs no
        // terminator.
        events.push_back((dataType == 0 ? "N " : "? ") + std::string(data, length));
    }
    // The callbacks append under m_mutex, but the tests read this directly, so they may do so only
    // once nothing is being delivered, for example after the worker has been joined.
    std::vector<std::string> events;

  private:
    std::mutex m_mutex;
};

// A client's departure travels behind the packets it sent, while the worker runs at the
// same time as the transport's thread.
TEST_F(ReceiveTest, DisconnectionNoticeNeverOvertakesTheClientsPackets) {
    OrderClient watcher;  // empty white sets: offered every packet and every notice
    ASSERT_TRUE(Broker()->RegVirtualClient(&watcher));
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (;;) {
            // done is read before the queues are: a pass that finds both empty after the
            // last packet was queued ends the loop, one that started earlier does not.
            const bool finished = done.load();
            const bool took = Broker()->HandleRecvRawMsg();
            const bool sent = Broker()->HandleSendMsg();
            if (!took && !sent && finished) return;
        }
    });
    constexpr int kClients = 1000;
    for (int i = 0; i < kClients; ++i) {
        // Each client gets its own handle and name, so an event identifies its client by name
        // alone.
        void* handle = H(100 + static_cast<uintptr_t>(i));
        Connect(handle, "c" + std::to_string(i));
        Data(handle, "{\"type\":\"T\",\"i\":" + std::to_string(i) + "}");
        Disconnect(handle);
    }
    // Set only after the last departure was handed over, so the worker can't stop with work still
    // to come. The join then makes the recorded events readable without the lock.
    done = true;
    worker.join();
    Broker()->UnRegVirtualClient(&watcher);

    std::map<std::string, size_t> packetAt;
    std::map<std::string, size_t> noticeAt;
    for (size_t at = 0; at < watcher.events.size(); ++at) {
        const std::string& e = watcher.events[at];
        auto& index = e[0] == 'P' ? packetAt : noticeAt;
        // Maps each name to its position in the event list. A failed emplace means that the same
        // packet or notice was delivered twice.
        EXPECT_TRUE(index.emplace(e.substr(2), at).second) << "twice: " << e;
    }
    // Both totals are checked fatally first, because the lookup with at() below throws if a client
    // has no notice.
    ASSERT_EQ(packetAt.size(), static_cast<size_t>(kClients));
    ASSERT_EQ(noticeAt.size(), static_cast<size_t>(kClients));
    int overtaken = 0;
    for (const auto& [name, at] : packetAt) overtaken += noticeAt.at(name) < at ? 1 : 0;
    EXPECT_EQ(overtaken, 0) << "notices ahead of their client's packet";
    EXPECT_EQ(RawMsgListBytes(), 0u);
}

// A departure behind a queued packet waits in the raw queue, past its full count bound and
// byte budget, and is counted in its bytes; a stop discards it as it discards the notices.
TEST_F(ReceiveTest, DepartureBehindAQueuedPacketBypassesTheBounds) {
    OrderClient watcher;
    ASSERT_TRUE(Broker()->RegVirtualClient(&watcher));
    Connect(H(1), "A");
    const std::string packet = "{\"type\":\"T\"}";
    stIpcRawMsg data;
    data.strData = packet;
    data.strClientName = "A";
    stIpcRawMsg departure;
    departure.strClientName = "A";
    // Room for exactly the one packet, by count and by bytes.
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.0004));  // 3000 -> 1, 5000 -> 2
    ASSERT_TRUE(
        COnlineClientConf::SetQueueByteBudgets(CIpcPrivate::RawRecordCost(data), 64u << 20));
    Data(H(1), packet);
    Disconnect(H(1));
    EXPECT_EQ(Event("ipc_raw_msg_list_drop").nTotal, 0u);
    ASSERT_EQ(RawQueue().size(), 2u);
    EXPECT_EQ(RawQueue().back().enType, eRawMsgDisconnect);
    EXPECT_EQ(RawMsgListBytes(),
              CIpcPrivate::RawRecordCost(data) + CIpcPrivate::RawRecordCost(departure));
    EXPECT_EQ(BrokerAccess::RawBuffSize(Broker()).Get(), static_cast<long>(packet.size()));
    EXPECT_EQ(QueueLength(), 0u) << "the notice waits behind the packet";
    PumpAll();
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"P A", "N A"}));
    EXPECT_EQ(RawMsgListBytes(), 0u);

    watcher.events.clear();
    Connect(H(2), "B");
    Data(H(2), packet);  // same cost as A's ("B" is as long as "A"): fits
    Disconnect(H(2));
    ASSERT_EQ(RawQueue().size(), 2u);
    EXPECT_TRUE(Broker()->StopIPCServer());
    ASSERT_EQ(RawQueue().size(), 1u) << "the packet stays for the next start";
    EXPECT_EQ(RawQueue().front().enType, eRawMsgData);
    EXPECT_EQ(RawMsgListBytes(), CIpcPrivate::RawRecordCost(data));
    ASSERT_TRUE(Broker()->RegVirtualClient(&watcher));
    PumpAll();
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"P B"}));
    Broker()->UnRegVirtualClient(&watcher);
}

TEST_F(ReceiveTest, PlainPacketIsRepublishedFromItsSender) {
    Connect(H(1), "A");
    Connect(H(2), "B");
    RecordingClient inproc("C");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    // The sender subscribes to T1 as well, so the absence of a write to it below comes from its
    // being the sender and not from a missing subscription.
    for (CIpcClientPriIntf* c :
         {ClientOf(H(1)), ClientOf(H(2)), static_cast<CIpcClientPriIntf*>(&inproc)}) {
        ASSERT_TRUE(Broker()->RegClientMsg(c, {"T1"}, {}, true, false));
    }
    // Odd spacing, a type that is not the first key and a two-byte UTF-8 character would all
    // expose a packet that was parsed and written out again instead of being passed on byte for
    // byte.
    const std::string packet = "{ \"x\" : [1, 2], \"type\":\"T1\", \"u\":\"\xc3\xa9\" }";
    Data(H(1), packet);
    EXPECT_EQ(QueueLength(), 0u) << "nothing is queued on the transport thread";
    PumpAll();
    auto writes = Writes();
    EXPECT_EQ(WritesTo(writes, H(2)), std::vector<std::string>{packet});
    EXPECT_TRUE(WritesTo(writes, H(1)).empty()) << "never back to its sender";
    ASSERT_EQ(inproc.msgs.size(), 1u);
    EXPECT_EQ(inproc.msgs[0].strSender, "A");
    EXPECT_EQ(inproc.msgs[0].strType, "T1");
    EXPECT_EQ(inproc.msgs[0].strData, packet);
    EXPECT_FALSE(inproc.msgs[0].bDataEx);
    Broker()->UnRegVirtualClient(&inproc);
}

TEST_F(ReceiveTest, PlainPacketWithoutStringTypeIsStillRepublished) {
    Connect(H(1), "A");
    RecordingClient inproc("C");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    // Four ways to have no usable type: a number as its value, text that is not JSON, a key in the
    // wrong case, and bytes after the object. The last needs its explicit length of 12 + 1 + 4 =
    // 17, or the string would end at the zero byte.
    const std::string packets[] = {"{\"type\":5}", "not json", "{\"Type\":\"T\"}",
                                   std::string("{\"type\":\"T\"}\0tail", 17)};
    for (const std::string& p : packets) Data(H(1), p);
    PumpAll();
    ASSERT_EQ(inproc.msgs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(packets[i]);
        EXPECT_EQ(inproc.msgs[i].strType, "");
        EXPECT_EQ(inproc.msgs[i].strData, packets[i]);
    }
    Broker()->UnRegVirtualClient(&inproc);
}

// The handle is reused under another name before the packet is handled. Looking the name up at
// that point would give "Late", so the record must carry the name it had on arrival.
TEST_F(ReceiveTest, SenderNameIsTheOneCapturedOnArrival) {
    Connect(H(1), "Early");
    RecordingClient inproc("C");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    ASSERT_TRUE(Broker()->RegClientMsg(&inproc, {"T"}, {}, true, false));
    Data(H(1), "{\"type\":\"T\"}");
    Disconnect(H(1));
    Connect(H(1), "Late");
    PumpAll();
    ASSERT_EQ(inproc.msgs.size(), 1u);
    EXPECT_EQ(inproc.msgs[0].strSender, "Early");
    Broker()->UnRegVirtualClient(&inproc);
}

TEST_F(ReceiveTest, ExtendedPacketIsRepublishedWithItsFields) {
    Connect(H(1), "A");
    Connect(H(2), "Tollamere");
    Connect(H(3), "B");
    // Both clients subscribe in the same way, yet the writes checked below differ: "Tollamere" is
    // sent the net format and "B" the JSON format.
    for (void* h : {H(2), H(3)}) {
        ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(h), {"T_MSG_LOCAL_SCAN"}, {}, true, false));
    }
    RecordingClient inproc("C");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    DataEx(H(1), ExtendedPacket("T_MSG_LOCAL_SCAN", "{\"k\":1}"));
    PumpAll();
    ASSERT_EQ(inproc.msgs.size(), 1u);
    // The in-process client gets the fields unpacked from the block, with the payload separate
    // from them, rather than a serialized packet.
    const IpcMsgInfo& m = inproc.msgs[0];
    EXPECT_TRUE(m.bDataEx);
    EXPECT_EQ(m.strSender, "A");
    EXPECT_EQ(m.strType, "T_MSG_LOCAL_SCAN");
    EXPECT_EQ(m.strData, "{\"k\":1}");
    EXPECT_EQ(m.nPrio, 5);
    EXPECT_EQ(m.strObjId, "obj-7");
    auto writes = Writes();
    std::string net, json;
    SerializeIpcMsgAsNetFormat("T_MSG_LOCAL_SCAN", "{\"k\":1}", net);
    SerializeIpcMsg("T_MSG_LOCAL_SCAN", "{\"k\":1}", json);
    EXPECT_EQ(WritesTo(writes, H(2)), std::vector<std::string>{net});
    EXPECT_EQ(WritesTo(writes, H(3)), std::vector<std::string>{json});
    EXPECT_TRUE(WritesTo(writes, H(1)).empty());
    Broker()->UnRegVirtualClient(&inproc);
}

TEST_F(ReceiveTest, ExtendedPacketThatDoesNotParseIsCountedWithItsCode) {
    Connect(H(1), "A");
    RecordingClient inproc("C");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    struct Case {
        const char* what;
        std::string packet;
        uint64_t code;
    };
    // Each packet breaks one rule. The first has a block of the stated 4 bytes, so only its
    // version is wrong; "short" has 5 of the 16 header bytes; the third promises 50 block bytes
    // and brings 3.
    const Case cases[] = {
        {"version above 1", Header(2, 4, 1) + "abcdx", 1},
        {"shorter than the header", "short", 2},
        {"block past the end", Header(1, 50, 1) + "abc", 2},
        {"no type in the block", Header(1, 4, 1) + std::string(4, '\0') + "x", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMtIntf::ResetEventCounts();
        ClearLines();
        DataEx(H(1), c.packet);
        PumpAll();
        const stMtEventCount ev = Event("parse_dataex_fail");
        EXPECT_EQ(ev.nTotal, 1u);
        EXPECT_EQ(ev.nLastDetail, c.code);
        EXPECT_TRUE(inproc.msgs.empty());
        EXPECT_EQ(QueueLength(), 0u);
        // A packet that can't be parsed leaves its trace in the event count and its detail code,
        // with no log line.
        EXPECT_TRUE(AllLines().empty()) << ::testing::PrintToString(AllLines());
    }
    // The same bytes as a plain packet are re-published as text.
    Data(H(1), "short");
    PumpAll();
    EXPECT_EQ(inproc.msgs.size(), 1u);
    Broker()->UnRegVirtualClient(&inproc);
}

// A flood of refused packets: each kind of line is written at most its limit per second,
// one summary line counts the rest, and the lines written plus the counts in the summaries
// account for every packet.
TEST_F(ReceiveTest, FloodOfRefusedPacketsKeepsTheLogBounded) {
    constexpr int kPackets = 200000;
    struct Kind {
        const char* what;
        enIpcLogKind kind;
        std::string line;
        std::function<void()> fire;
    };
    const Kind kinds[] = {
        {"zero-length data", eLogPacketSize, "receive invalid ipc message size:0",
         [] { CIpcPrivate::Server_RecvClientDataNotify(H(1), "x", 0); }},
        {"data without a name", eLogNoClientName, Fmt("cant not find client name for ipc %p", H(9)),
         [] { CIpcPrivate::Server_RecvClientDataNotify(H(9), "{}", 2); }},
    };
    Connect(H(1), "Alpha");
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        ClearLines();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPackets; ++i) {
            k.fire();
            if (i % 10000 == 0) Lines();  // the capture keeps at most 100000 untaken lines
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A second that has ended gives up its count to the worker's tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        BrokerAccess::LogLimit(Broker()).FlushSuppressed();

        uint64_t written = 0, summarised = 0, summaries = 0;
        for (const std::string& line : AllLines()) {
            if (line == "3 " + k.line) {
                ++written;
                continue;
            }
            unsigned long long n = 0;
            char rest[256] = {};
            if (std::sscanf(line.c_str(), "3 %llu similar lines suppressed: %255[^\n]", &n, rest) ==
                2) {
                ++summaries;
                summarised += n;
                continue;
            }
            ADD_FAILURE() << "unexpected line: " << line;
        }
        // Seconds the flood touched: its length rounded up, and one it may have begun in.
        const uint64_t touched = static_cast<uint64_t>(seconds) + 2;
        EXPECT_LE(written, CIpcLogLimit::PerSecond(k.kind) * touched) << seconds << " s";
        EXPECT_LE(summaries, touched + 1);
        EXPECT_GE(summaries, 1u);
        EXPECT_EQ(written + summarised, static_cast<uint64_t>(kPackets));
    }
    EXPECT_EQ(Event("recv_data_without_ipc_name").nTotal, static_cast<uint64_t>(kPackets));
}

}  // namespace
}  // namespace routingtest
