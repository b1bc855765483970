// Send queue and dispatcher: the delivery test, envelopes, the queue bound, the per-client
// rate limit, write failures and the direct write.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ipc/IpcFormats.h"
#include "tests/routing/RoutingFixture.h"
#include "host/SimpleSerialization.h"

namespace routingtest {
namespace {

using Set = std::set<std::string>;

// Expected packets come from the broker's own serializer, so tests using this helper check which
// envelope a client gets, not how it is spelled. ReceiversOfAMessageShareItsPacket compares
// against literal bytes instead.
std::string Envelope(const std::string& type, const std::string& data) {
    std::string out;
    EXPECT_EQ(SerializeIpcMsg(type, data, out), 1);
    return out;
}

// The net form nests the payload as JSON instead of quoting it as a string: a payload of {"a":1}
// ends up as "data":{"data":{"a":1}}, where the ordinary envelope carries it as an escaped string.
std::string NetEnvelope(const std::string& type, const std::string& data) {
    std::string out;
    EXPECT_EQ(SerializeIpcMsgAsNetFormat(type, data, out), 1);
    return out;
}

// Builds a record for InsertMsg, which lets a test set fields that the publishing calls do not
// expose. An empty target means a broadcast, and the data kind keeps its default, which the
// dispatcher hands to IpcRecvMsg.
stIpcClientMsg Msg(const std::string& sender, const std::string& type,
                   const std::string& target = "") {
    stIpcClientMsg msg;
    msg.msgInfo.strSender = sender;
    msg.msgInfo.strType = type;
    msg.msgInfo.strData = "payload";
    msg.strTarget = target;
    return msg;
}

using DispatchTest = RoutingTest;

// The table fixes how the rules rank. Without mask bit 2 nothing is taken, and a client is not
// offered what it sent itself. A target then decides alone, by exact name and regardless of the
// lists. For a broadcast a black entry refuses; after that, empty white sets accept everything,
// and otherwise the type or the sender must be listed.
TEST_F(DispatchTest, DeliveryTestDecidesWhoIsOffered) {
    struct Case {
        const char* what;
        std::string name;
        uint32_t mask;
        Set whiteTypes, whiteSenders, blackTypes, blackSenders;
        std::string sender, type, target;
        bool offered;
    };
    // Empty strings follow the same comparisons as any other value. A client with an empty name
    // refuses a broadcast from an empty sender because the two names are equal, and takes the one
    // from S because they differ.
    const Case cases[] = {
        {"empty white sets take everything", "C", 3, {}, {}, {}, {}, "S", "T", "", true},
        {"mask without bit 2", "C", 1, {}, {}, {}, {}, "S", "T", "", false},
        {"mask without bit 2, addressed", "C", 1, {}, {}, {}, {}, "S", "T", "C", false},
        {"mask bit 2 alone suffices", "C", 2, {}, {}, {}, {}, "S", "T", "", true},
        {"own name", "C", 3, {}, {}, {}, {}, "C", "T", "", false},
        {"empty name never takes a broadcast", "", 3, {}, {}, {}, {}, "", "T", "", false},
        {"empty name takes a named sender", "", 3, {}, {}, {}, {}, "S", "T", "", true},
        {"addressed to it despite black lists",
         "C",
         3,
         {"X"},
         {},
         {"T"},
         {"S"},
         "S",
         "T",
         "C",
         true},
        {"addressed to another", "C", 3, {"T"}, {"S"}, {}, {}, "S", "T", "D", false},
        {"addressed, sender equals target", "C", 3, {}, {}, {}, {}, "C", "T", "C", false},
        {"addressed, case differs", "C", 3, {}, {}, {}, {}, "S", "T", "c", false},
        {"white type", "C", 3, {"T"}, {}, {}, {}, "S", "T", "", true},
        {"white sender", "C", 3, {"X"}, {"S"}, {}, {}, "S", "T", "", true},
        {"neither white entry", "C", 3, {"X"}, {"Y"}, {}, {}, "S", "T", "", false},
        {"black type beats white type", "C", 3, {"T"}, {}, {"T"}, {}, "S", "T", "", false},
        {"black sender beats white type", "C", 3, {"T"}, {}, {}, {"S"}, "S", "T", "", false},
        {"black type beats white sender", "C", 3, {}, {"S"}, {"T"}, {}, "S", "T", "", false},
        {"black entries alone refuse", "C", 3, {}, {}, {}, {"S"}, "S", "T", "", false},
        {"other black entries leave it open", "C", 3, {}, {}, {"U"}, {"R"}, "S", "T", "", true},
        {"type case differs", "C", 3, {"t"}, {}, {}, {}, "S", "T", "", false},
        {"sender case differs", "C", 3, {"X"}, {"s"}, {}, {}, "S", "T", "", false},
        {"no prefix match", "C", 3, {"T_"}, {}, {}, {}, "S", "T_A", "", false},
        {"empty type is an ordinary member", "C", 3, {""}, {}, {}, {}, "S", "", "", true},
        {"empty sender is an ordinary member", "C", 3, {"X"}, {""}, {}, {}, "", "T", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingClient client(c.name);
        // The mask is set before registration, so the broker sees it from the start and the test
        // need not announce an edit.
        client.m_nRecvMask = c.mask;
        ASSERT_TRUE(Broker()->RegVirtualClient(&client));
        // The fourth argument adds the entries and the fifth selects the black lists. Both calls
        // are made for every case; empty sets add nothing, which leaves the client with its open
        // default.
        ASSERT_TRUE(Broker()->RegClientMsg(&client, c.whiteTypes, c.whiteSenders, true, false));
        ASSERT_TRUE(Broker()->RegClientMsg(&client, c.blackTypes, c.blackSenders, true, true));
        Broker()->InsertMsg(Msg(c.sender, c.type, c.target));
        // Pump dispatches on the calling thread and returns how many messages it took off the
        // queue, so the result can be checked at once without waiting for a worker.
        EXPECT_EQ(Pump(), 1) << "a message leaves the queue whoever takes it";
        EXPECT_EQ(client.msgs.size(), c.offered ? 1u : 0u);
        if (c.offered && client.msgs.size() == 1) {
            EXPECT_EQ(client.msgs[0].strSender, c.sender);
            EXPECT_EQ(client.msgs[0].strType, c.type);
            EXPECT_EQ(client.msgs[0].strData, "payload");
        }
        // The client is a local of the loop body, so it must leave the broker's list before the
        // next case creates another one, usually under the same name.
        Broker()->UnRegVirtualClient(&client);
    }
}

// A process that has registered nothing is not open to everything, unlike an in-process client
// without lists. It takes two notify types, whatever protocol_ipc_client sends, and messages
// addressed to it; the last case shows that the type comparison respects case.
TEST_F(DispatchTest, ClientProcessWithDefaultsTakesOnlyDefaultsAndAddressedMessages) {
    Connect(H(1), "Proc");
    struct Case {
        std::string sender, type, target;
        bool written;
    };
    const Case cases[] = {
        {"Host", "T_MSG_IPC_NETWORK_NOTIFY", "", true},
        {"Host", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY", "", true},
        {"protocol_ipc_client", "ANY_TYPE", "", true},
        {"Host", "ANY_TYPE", "Proc", true},
        {"Host", "ANY_TYPE", "", false},
        {"Host", "t_msg_ipc_network_notify", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + "/" + c.type + "/" + c.target);
        Broker()->InsertMsg(Msg(c.sender, c.type, c.target));
        Pump();
        // Writes hands over what was written since it was last called, so each case sees only its
        // own packets.
        auto writes = WritesTo(Writes(), H(1));
        if (c.written) {
            EXPECT_EQ(writes, std::vector<std::string>{Envelope(c.type, "payload")});
        } else {
            EXPECT_TRUE(writes.empty());
        }
    }
}

// The registrations alternate as P1, A, P2, B. If the dispatcher served the list in one pass, P1
// would be written before A was called and the journal would read "A writes:1"; zero for both
// proves that the callbacks come first.
TEST_F(DispatchTest, InProcessClientsAreCalledInListOrderBeforeAnyWrite) {
    struct OrderClient : CIpcClientPriIntf {
        OrderClient(std::string n, std::vector<std::string>* log) : journal(log) {
            m_strName = std::move(n);
        }
        void IpcRecvMsg(const IpcMsgInfo&) override {
            // The number of writes is read inside the callback, since afterwards the order of
            // calls and writes could no longer be told.
            journal->push_back(m_strName +
                               " writes:" + std::to_string(fakeipc::State().vecWrites.size()));
        }
        std::vector<std::string>* journal;
    };
    std::vector<std::string> journal;
    OrderClient a("A", &journal), b("B", &journal);
    Connect(H(1), "P1");
    ASSERT_TRUE(Broker()->RegVirtualClient(&a));
    Connect(H(2), "P2");
    ASSERT_TRUE(Broker()->RegVirtualClient(&b));
    // This sender is accepted by client processes without any registration, so both P1 and P2 take
    // the message.
    Broker()->SendIpcMsg("protocol_ipc_client", "T", "d");
    Pump();
    EXPECT_EQ(journal, (std::vector<std::string>{"A writes:0", "B writes:0"}));
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].pHandle, H(1));
    EXPECT_EQ(writes[1].pHandle, H(2));
    Broker()->UnRegVirtualClient(&a);
    Broker()->UnRegVirtualClient(&b);
}

// The net form needs three things together: a receiver named Tollamere, the type T_MSG_LOCAL_SCAN
// and the extended flag. Each case leaves out one of them or supplies raw bytes, and the second
// process shows what everyone else gets.
TEST_F(DispatchTest, EnvelopesForClientProcesses) {
    Connect(H(1), "Tollamere");
    Connect(H(2), "Other");
    for (void* h : {H(1), H(2)}) {
        ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(h), {"T_MSG_LOCAL_SCAN", "RAW"}, {"RawSender"},
                                           true, false));
    }
    struct Case {
        const char* what;
        stIpcClientMsg msg;
        std::string toTollamere, toOther;
    };
    stIpcClientMsg scanEx = Msg("Scanner", "T_MSG_LOCAL_SCAN");
    scanEx.msgInfo.bDataEx = true;
    scanEx.msgInfo.strData = "{\"k\":1}";
    stIpcClientMsg scanHost = Msg("Scanner", "T_MSG_LOCAL_SCAN");
    scanHost.msgInfo.strData = "{\"k\":1}";
    stIpcClientMsg raw = Msg("RawSender", "RAW");
    // The length is given explicitly because the literal holds a zero byte; built from the pointer
    // alone, the string would end after its first byte.
    raw.strRawData = std::string("\x01\0bytes\xff", 8);
    raw.msgInfo.bDataEx = true;
    stIpcClientMsg otherEx = Msg("Scanner", "RAW");
    otherEx.msgInfo.bDataEx = true;
    const Case cases[] = {
        {"extended scan result", scanEx, NetEnvelope("T_MSG_LOCAL_SCAN", "{\"k\":1}"),
         Envelope("T_MSG_LOCAL_SCAN", "{\"k\":1}")},
        {"scan type published by the host", scanHost, Envelope("T_MSG_LOCAL_SCAN", "{\"k\":1}"),
         Envelope("T_MSG_LOCAL_SCAN", "{\"k\":1}")},
        {"raw bytes win over everything", raw, raw.strRawData, raw.strRawData},
        {"extended message of another type", otherEx, Envelope("RAW", "payload"),
         Envelope("RAW", "payload")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Broker()->InsertMsg(c.msg);
        Pump();
        auto writes = Writes();
        EXPECT_EQ(WritesTo(writes, H(1)), std::vector<std::string>{c.toTollamere});
        EXPECT_EQ(WritesTo(writes, H(2)), std::vector<std::string>{c.toOther});
    }
    // Four messages to two processes make eight successful writes.
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 8);
}

// One message for many client processes, then the next ones: each process gets exactly the
// bytes of its own envelope, in client-list order among the processes given the same form
// (one transport call per form), whatever the earlier messages held (long or short,
// escaped, raw, net-format, no envelope at all).
TEST_F(DispatchTest, EveryProcessGetsExactlyItsPacketMessageAfterMessage) {
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    // The names matter: Tollamere can be given the net form and Brisvane is skipped by name, while
    // A, B and C are ordinary. Their order here is also the client-list order that the steps
    // expect.
    const std::vector<std::pair<void*, std::string>> processes = {
        {H(1), "A"}, {H(2), "Tollamere"}, {H(3), "Brisvane"}, {H(4), "B"}, {H(5), "C"}};
    for (const auto& [handle, name] : processes) {
        Connect(handle, name);
        ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(handle), {"T_MSG_LOCAL_SCAN", "ONLY_C"}, {},
                                           true, false));
    }
    // Only C takes ONLY_C: the others black-list it.
    for (void* h : {H(1), H(2), H(4)}) {
        ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(h), {"ONLY_C"}, {}, true, true));
    }
    const std::vector<void*> takers = {H(1), H(2), H(4), H(5)};  // Brisvane is never written

    std::string escaped;
    // The values 0 to 96 repeat, which covers the control characters, a zero byte, the quote (34)
    // and the backslash (92), all of which need escaping in a JSON string.
    for (int i = 0; i < 5000; ++i) escaped.push_back(static_cast<char>(i % 97));
    const std::string huge(200000, 'h');
    struct Step {
        const char* what;
        stIpcClientMsg msg;
        std::vector<void*> to;  // handles written, in order
        std::string json, net;  // packet of every other process / of Tollamere
    };
    auto typed = [](const std::string& type, const std::string& data, bool ex) {
        stIpcClientMsg m = Msg("Host", type);
        m.msgInfo.strData = data;
        m.msgInfo.bDataEx = ex;
        return m;
    };
    stIpcClientMsg raw = typed("T_MSG_LOCAL_SCAN", "ignored", true);
    raw.strRawData = std::string("r\0w", 3);
    // The order of the steps is part of the test. Each one follows a message of another length or
    // form, so bytes left over from an earlier packet would show up as a mismatch.
    const Step steps[] = {
        {"long payload with escapes", typed("T_MSG_LOCAL_SCAN", escaped, false), takers,
         Envelope("T_MSG_LOCAL_SCAN", escaped), Envelope("T_MSG_LOCAL_SCAN", escaped)},
        {"short payload after a long one", typed("T_MSG_LOCAL_SCAN", "s", false), takers,
         Envelope("T_MSG_LOCAL_SCAN", "s"), Envelope("T_MSG_LOCAL_SCAN", "s")},
        {"net format for Tollamere only", typed("T_MSG_LOCAL_SCAN", "[1]", true), takers,
         Envelope("T_MSG_LOCAL_SCAN", "[1]"), NetEnvelope("T_MSG_LOCAL_SCAN", "[1]")},
        {"raw bytes", raw, takers, raw.strRawData, raw.strRawData},
        {"one process of five", typed("ONLY_C", "c", false), {H(5)}, Envelope("ONLY_C", "c"), ""},
        {"payload past any kept buffer", typed("T_MSG_LOCAL_SCAN", huge, false), takers,
         Envelope("T_MSG_LOCAL_SCAN", huge), Envelope("T_MSG_LOCAL_SCAN", huge)},
        {"short again", typed("T_MSG_LOCAL_SCAN", "t", false), takers,
         Envelope("T_MSG_LOCAL_SCAN", "t"), Envelope("T_MSG_LOCAL_SCAN", "t")},
    };
    long written = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Broker()->InsertMsg(step.msg);
        ASSERT_EQ(Pump(), 1);
        const auto writes = Writes();
        std::vector<void*> order;
        for (const auto& w : writes) {
            order.push_back(w.pHandle);
            const std::string& expected = (w.pHandle == H(2)) ? step.net : step.json;
            // Comparing inside EXPECT_TRUE keeps a failure message down to the sizes; printing
            // both strings would dump up to 200000 bytes each.
            EXPECT_TRUE(w.strData == expected) << "to " << w.pHandle << ": " << w.strData.size()
                                               << " bytes, expected " << expected.size();
        }
        // Tollamere is the only process given the net form, when the message has one.
        const bool netForm = step.net != step.json;
        // Picks the handles of one form and keeps their order. Each form has its own transport
        // call, so the order between the forms is not checked. In the net step the expected
        // handles 1, 2, 4, 5 split into 1, 4, 5 and 2. When both packets are equal, the net pick
        // is empty and the other holds them all.
        auto ofForm = [&](const std::vector<void*>& handles, bool net) {
            std::vector<void*> picked;
            for (void* h : handles) {
                if ((netForm && h == H(2)) == net) picked.push_back(h);
            }
            return picked;
        };
        EXPECT_EQ(order.size(), step.to.size());
        EXPECT_EQ(ofForm(order, false), ofForm(step.to, false));
        EXPECT_EQ(ofForm(order, true), ofForm(step.to, true));
        written += static_cast<long>(step.to.size());
        // The counter runs on across the steps: six of them write four processes and one writes a
        // single process, which ends at 25. Brisvane adds nothing to it.
        EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), written);
    }
    // Without lists the in-process client is offered every message (raw bytes included,
    // through IpcRecvMsg since their data kind is 2).
    EXPECT_EQ(inproc.msgs.size(), std::size(steps));
    Broker()->UnRegVirtualClient(&inproc);
}

// A message that gets no envelope is logged once for every client process it is offered to,
// also when many are, and nothing of the messages around it is sent in its place.
TEST_F(DispatchTest, EmptyEnvelopeIsLoggedForEveryProcess) {
    // The four processes white-list T, so all three messages are offered to each of them and only
    // the missing envelope can explain a missing write.
    for (uintptr_t i = 1; i <= 4; ++i) {
        Connect(H(i), "P" + std::to_string(i));
        ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(H(i)), {"T"}, {}, true, false));
    }
    ClearLines();
    Broker()->SendIpcMsg("Host", "T", "before");
    Broker()->SendIpcMsg("Host", "T", "");
    Broker()->SendIpcMsg("Host", "T", "after");
    EXPECT_EQ(Pump(), 3);
    // One message without an envelope, offered to four processes, gives four lines; the two good
    // messages add none.
    EXPECT_EQ(LinesStarting("packed ipc message is empty").size(), 4u)
        << ::testing::PrintToString(AllLines());
    std::vector<std::string> expected(4, Envelope("T", "before"));
    // The dispatcher finishes one message for all its receivers before the next, so the eight
    // writes come as four of the first and four of the last.
    expected.insert(expected.end(), 4, Envelope("T", "after"));
    std::vector<std::string> sent;
    for (const auto& w : Writes()) sent.push_back(w.strData);
    EXPECT_EQ(sent, expected);
}

TEST_F(DispatchTest, MessageWithoutEnvelopeReachesOnlyInProcessClients) {
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    Connect(H(1), "P");
    // The empty type is white-listed as well, so the process would accept both messages. That
    // nothing is written is therefore due to the envelope, which needs both a type and data, and
    // not to the delivery test.
    ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(H(1)), {"T", ""}, {}, true, false));
    ClearLines();
    Broker()->SendIpcMsg("Host", "T", "");
    Broker()->SendIpcMsg("Host", "", "data");
    EXPECT_EQ(Pump(), 2);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(inproc.msgs.size(), 2u);
    EXPECT_EQ(LinesStarting("packed ipc message is empty"),
              (std::vector<std::string>{"packed ipc message is empty, message type is T",
                                        "packed ipc message is empty, message type is "}));
    // A message without an envelope does not reach the transport, so it counts neither as sent nor
    // as failed.
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 0);
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 0);
    Broker()->UnRegVirtualClient(&inproc);
}

TEST_F(DispatchTest, IpcMsgFlagKeepsMessageFromInProcessClients) {
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    Connect(H(1), "P");
    // The type is one that a process takes by default, so the flag is the only thing that sets the
    // two receivers apart: the in-process client has no lists and would otherwise take the message
    // too.
    stIpcClientMsg msg = Msg("Host", "T_MSG_IPC_NETWORK_NOTIFY");
    msg.bIpcMsg = true;
    Broker()->InsertMsg(msg);
    Pump();
    EXPECT_EQ(inproc.Total(), 0u);
    EXPECT_EQ(WritesTo(Writes(), H(1)).size(), 1u);
    Broker()->UnRegVirtualClient(&inproc);
}

TEST_F(DispatchTest, DataKindOtherThanTwoGoesToIpcRecvData) {
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    stIpcClientMsg msg = Msg("Host", "T");
    msg.nDataType = 7;
    // The zero byte in the middle shows that the handler is given the full length of three, not a
    // length measured up to the first zero.
    msg.strRawData = std::string("a\0b", 3);
    Broker()->InsertMsg(msg);
    Broker()->SendIpcMsg("Host", "only raw");  // data kind 2: IpcRecvMsg, empty type
    Pump();
    ASSERT_EQ(inproc.datas.size(), 1u);
    EXPECT_EQ(inproc.datas[0].nType, 7u);
    EXPECT_EQ(inproc.datas[0].strData, std::string("a\0b", 3));
    EXPECT_TRUE(inproc.datas[0].bTerminated);
    ASSERT_EQ(inproc.msgs.size(), 1u);
    EXPECT_EQ(inproc.msgs[0].strSender, "Host");
    EXPECT_TRUE(inproc.msgs[0].strType.empty() && inproc.msgs[0].strData.empty());
    Broker()->UnRegVirtualClient(&inproc);
}

TEST_F(DispatchTest, BrisvaneProcessIsNeverWrittenTo) {
    // An in-process client and a process share the name, which shows that the rule applies to the
    // process alone: the in-process client gets both the published message and the direct write.
    RecordingClient inproc("Brisvane");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    Connect(H(1), "Brisvane");
    Broker()->SendIpcMsg("Host", "T_MSG_IPC_NETWORK_NOTIFY", "d");
    Pump();
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(inproc.msgs.size(), 1u);
    EXPECT_TRUE(Broker()->WriteToClient("Host", "Brisvane", "raw"));
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(inproc.msgs.size(), 2u);
    // The skipped process leaves no trace in the statistics: nothing sent, nothing failed and
    // nothing dropped by the rate limit.
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get() + BrokerAccess::SendFail(Broker()).Get(), 0);
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 0u);
    Broker()->UnRegVirtualClient(&inproc);
}

// The byte budget refuses like the count bound: the same counter, the same lines.
TEST_F(DispatchTest, SendQueueByteBudgetAtTheLimitAndOnePast) {
    const std::string raw(1000, 'r');
    stIpcClientMsg probe;
    probe.msgInfo.strSender = "Host";
    probe.strRawData = raw;
    const uint64_t cost = CIpcPrivate::MsgRecordCost(probe);
    // The cost of a record is its raw bytes, the four characters of "Host" and a fixed overhead.
    // The budgets below are built from this value, so it is checked first.
    ASSERT_EQ(cost, raw.size() + 4 + kMsgRecordOverhead);
    struct Case {
        uint64_t budget;
        size_t accepted;  // of two messages
    };
    // The bound is inclusive. A budget of twice the cost holds both messages, one byte less holds
    // only the first, and one byte less than a single cost holds none.
    for (const Case& c : {Case{2 * cost, 2}, Case{2 * cost - 1, 1}, Case{cost - 1, 0}}) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        MsgListDrop() = 0;
        ClearLines();
        // The second argument is the budget of the send queue, as GetSendQueueMaxBytes confirms at
        // the end of the test. The first stays at 64 MiB throughout the accepted calls.
        ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(64u << 20, c.budget));
        Broker()->SendIpcMsg("Host", raw);
        Broker()->SendIpcMsg("Host", raw);
        EXPECT_EQ(QueueLength(), c.accepted);
        EXPECT_EQ(MsgListBytes(), c.accepted * cost);
        EXPECT_EQ(MsgListDrop(), 2 - c.accepted);
        std::vector<std::string> want;
        // Even when both messages are refused there is one line, because the first drop is logged
        // and the second is not.
        if (c.accepted < 2) want.push_back("Discard ipc msg:1");
        EXPECT_EQ(LinesStarting("Discard ipc msg:"), want);
        EXPECT_EQ(Pump(), static_cast<int>(c.accepted));
        // Dispatching gives the bytes back; otherwise the budget would stay used up although the
        // queue is empty.
        EXPECT_EQ(MsgListBytes(), 0u);
    }
    ASSERT_TRUE(COnlineClientConf::SetQueueByteBudgets(64u << 20, cost));
    MsgListDrop() = 0;
    ClearLines();
    // One message fits and the other 1001 are refused. Lines appear for drop 1 and drop 1001, so a
    // flood of refusals does not become a flood of log lines.
    for (int i = 0; i < 1002; ++i) Broker()->SendIpcMsg("Host", raw);
    EXPECT_EQ(QueueLength(), 1u);
    EXPECT_EQ(MsgListDrop(), 1001u);
    EXPECT_EQ(LinesStarting("Discard ipc msg:"),
              (std::vector<std::string>{"Discard ipc msg:1", "Discard ipc msg:1001"}));
    EXPECT_TRUE(HasLine(3, "Discard ipc msg:1"));
    // A pair with a zero budget is rejected, and the previous setting stays in force, as the next
    // check shows.
    EXPECT_FALSE(COnlineClientConf::SetQueueByteBudgets(1, 0));
    EXPECT_EQ(COnlineClientConf::GetSendQueueMaxBytes(), cost);
}

TEST_F(DispatchTest, SendQueueIsBoundedAndCountsDrops) {
    // A ratio of 0 leaves no room at all, so each of the 1001 messages is a drop and the queue
    // stays empty.
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.0));
    for (int i = 0; i < 1001; ++i) Broker()->SendIpcMsg("Host", "T", "d");
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_EQ(MsgListDrop(), 1001u);
    EXPECT_EQ(LinesStarting("Discard ipc msg:"),
              (std::vector<std::string>{"Discard ipc msg:1", "Discard ipc msg:1001"}));
    EXPECT_TRUE(HasLine(3, "Discard ipc msg:1"));

    // 5000 scaled by 0.001: five messages fit.
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.001));
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    for (int i = 0; i < 8; ++i) Broker()->SendIpcMsg("Host", "T", std::to_string(i));
    EXPECT_EQ(QueueLength(), 5u);
    // Three of the eight messages did not fit and are added to the 1001 earlier drops. The counter
    // carries on when the ratio changes.
    EXPECT_EQ(MsgListDrop(), 1004u);
    // Lowered further while full: the queued messages stay, new ones are refused.
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.0004));
    Broker()->SendIpcMsg("Host", "T", "late");
    EXPECT_EQ(QueueLength(), 5u);
    EXPECT_EQ(Pump(), 5);
    std::vector<std::string> got;
    for (const auto& m : inproc.msgs) got.push_back(m.strData);
    // The oldest messages survive in their order, because a full queue refuses the newcomer and
    // does not evict from the front.
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    Broker()->UnRegVirtualClient(&inproc);
}

// The form with four arguments only queues. It returns false for an empty argument, and true says
// no more than that the arguments were complete, not that the message was queued or delivered.
TEST_F(DispatchTest, QueuedWriteNeedsEveryArgumentAndIsAddressed) {
    struct Case {
        std::string sender, target, type, data;
    };
    const Case empties[] = {
        {"", "P", "T", "d"}, {"S", "", "T", "d"}, {"S", "P", "", "d"}, {"S", "P", "T", ""}};
    for (const Case& c : empties) {
        SCOPED_TRACE(c.sender + "|" + c.target + "|" + c.type + "|" + c.data);
        EXPECT_FALSE(Broker()->WriteToClient(c.sender, c.target, c.type, c.data));
    }
    EXPECT_EQ(QueueLength(), 0u);
    ASSERT_TRUE(Broker()->WriteToClient("S", "P", "T", "d"));
    ASSERT_EQ(QueueLength(), 1u);
    const stIpcClientMsg& m = SendQueue().front();
    EXPECT_EQ(m.strTarget, "P");
    // An addressed message is subject to the receiver's rate limit, while one published through
    // SendIpcMsg carries the flag that exempts it, as the end of this test shows.
    EXPECT_FALSE(m.bSkipQpsLimit);
    EXPECT_TRUE(m.strRawData.empty());
    ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(0.0));
    EXPECT_TRUE(Broker()->WriteToClient("S", "P", "T", "d")) << "a full queue is not reported";
    EXPECT_EQ(QueueLength(), 1u);

    // SendIpcMsg accepts an empty sender and empty data. The first call meets a ratio of 0 and is
    // dropped; the second, after the ratio is restored, joins the addressed message and makes two.
    Broker()->SendIpcMsg("", "");
    COnlineClientConf::SetQueueSizeRatio(1.0);
    Broker()->SendIpcMsg("", "");
    ASSERT_EQ(QueueLength(), 2u);
    EXPECT_TRUE(SendQueue().back().bSkipQpsLimit);
    EXPECT_TRUE(SendQueue().back().msgInfo.strSender.empty());
}

// Sets up one client process, P, limited to three messages per window. The tests set the broker's
// loop counter themselves, so a window ages without any waiting.
class RateLimitTest : public RoutingTest {
  protected:
    void SetUp() override {
        RoutingTest::SetUp();
        Connect(H(1), "P");
        ClientOf(H(1))->m_nQpsLimit = 3;
        // Has to follow a change made directly to the limit or the mask of a registered client,
        // and the tests here call it after each such edit.
        RecordsEdited();
    }
    // n addressed (rate-limited) messages through the queue; the number written.
    size_t Deliver(int n) {
        // WriteToClient is expected to succeed even for messages that the limit will refuse,
        // because the limit is applied at dispatch and not when queuing.
        for (int i = 0; i < n; ++i) EXPECT_TRUE(Broker()->WriteToClient("S", "P", "T", "d"));
        Pump();
        return WritesTo(Writes(), H(1)).size();
    }
};

// The window is measured in loop counts: a message that finds it 100 or more old starts a new one
// at the current count. Of the first five messages three pass and two drop, the one at age 99
// drops, and of the four at age 100 three pass, which brings the drops to four.
TEST_F(RateLimitTest, WindowPassesLimitThenRefusesUntilItAges) {
    EXPECT_EQ(Deliver(5), 3u);
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 2u);
    BrokerAccess::LoopCount(Broker()) = 99;  // age 99: still the window that opened at 0
    EXPECT_EQ(Deliver(1), 0u);
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 3u);
    BrokerAccess::LoopCount(Broker()) = 100;  // age 100 opens a new window
    EXPECT_EQ(Deliver(4), 3u);
    EXPECT_EQ(ClientOf(H(1))->m_nQpsWindowStart, 100);
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 4u);
}

// The age is the low 32 bits of the loop counter minus the window start, computed without sign.
// With a start of 0xFFFFFFF0 and a loop of 0x100000010 that is 0x10 - 0xFFFFFFF0, which wraps to
// 0x20, or 32. With 500 and 400 it wraps to 4294967196, far past 100.
TEST_F(RateLimitTest, WindowAgeIsUnsignedModulo32Bits) {
    struct Case {
        int32_t windowStart;
        uint64_t loop;
        bool newWindow;
    };
    const Case cases[] = {
        {static_cast<int32_t>(0xFFFFFFF0u), 0x100000010ull, false},  // age 32 across the wrap
        {static_cast<int32_t>(0xFFFFFFF0u), 0x100000054ull, true},   // age 100
        {static_cast<int32_t>(0xFFFFFFF0u), 0x100000053ull, false},  // age 99
        {500, 400, true},            // a start "in the future" is very old
        {0, 0x500000000ull, false},  // only the low 32 bits count
        {0, 0x500000064ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.windowStart << " at " << c.loop);
        CIpcClientPriIntf* client = ClientOf(H(1));
        client->m_nQpsWindowStart = c.windowStart;
        // The count equals the limit, so a single message tells the two outcomes apart: it passes
        // only if a new window was opened.
        client->m_nQpsCount = 3;  // the current window is used up
        BrokerAccess::LoopCount(Broker()) = c.loop;
        EXPECT_EQ(Deliver(1), c.newWindow ? 1u : 0u);
        EXPECT_EQ(
            client->m_nQpsWindowStart,
            c.newWindow ? static_cast<int32_t>(static_cast<uint32_t>(c.loop)) : c.windowStart);
    }
}

TEST_F(RateLimitTest, HostPublicationsAndInProcessClientsAreExempt) {
    for (int i = 0; i < 6; ++i) Broker()->SendIpcMsg("Host", "T_MSG_IPC_NETWORK_NOTIFY", "d");
    for (int i = 0; i < 6; ++i) Broker()->SendIpcMsg("protocol_ipc_client", "raw");
    Pump();
    // Twelve messages, four times the limit, all arrive: six of a type that processes take by
    // default and six from a sender they accept by default.
    EXPECT_EQ(WritesTo(Writes(), H(1)).size(), 12u);
    EXPECT_EQ(ClientOf(H(1))->m_nQpsCount, 0) << "exempt messages are not counted";
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 0u);

    RecordingClient inproc("P");  // also matches the addressed messages
    inproc.m_nQpsLimit = 1;
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    // The five addressed messages match both receivers called P. The process stops at its limit of
    // three, while the in-process client gets all five in spite of its own limit of 1.
    EXPECT_EQ(Deliver(5), 3u);
    EXPECT_EQ(inproc.msgs.size(), 5u);
    Broker()->UnRegVirtualClient(&inproc);
}

// Zero and negative limits both switch the check off. The count then stays at 0 because messages
// are not counted at all, rather than counted and let through.
TEST_F(RateLimitTest, ZeroLimitAndRemovalMeanNoLimit) {
    ClientOf(H(1))->m_nQpsLimit = 0;
    RecordsEdited();
    EXPECT_EQ(Deliver(10), 10u);
    EXPECT_EQ(ClientOf(H(1))->m_nQpsCount, 0);
    ClientOf(H(1))->m_nQpsLimit = -4;
    RecordsEdited();
    EXPECT_EQ(Deliver(10), 10u);
}

TEST_F(RateLimitTest, ReceivedPacketsAndNoticesAreCounted) {
    Connect(H(2), "Sender");
    ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(H(1)), {}, {"Sender"}, true, false));
    // Four packets and the notice sent for the disconnect make five messages from Sender. They are
    // neither host publications nor exempt, so P gets three and two are dropped.
    for (int i = 0; i < 4; ++i) Data(H(2), "{\"type\":\"X\"}");
    Disconnect(H(2));
    PumpAll();
    EXPECT_EQ(WritesTo(Writes(), H(1)).size(), 3u);
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 2u);
}

TEST_F(DispatchTest, WriteFailureIsCountedAndLaterWritesGoOn) {
    Connect(H(1), "Closed");
    Connect(H(2), "Open");
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecClosedHandles.push_back(H(1)); });
    ClearLines();
    Broker()->SendIpcMsg("protocol_ipc_client", "raw");
    Pump();
    auto writes = Writes();
    EXPECT_EQ(WritesTo(writes, H(2)), std::vector<std::string>{"raw"});
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 1);
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 1);
    // The handle is part of the expected text, so the line has to name the connection that failed.
    // The errno is looked for separately within the same line.
    auto lines = LinesStarting(Fmt("send ipc message to client %p fail, ret is ", H(1)));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(AllLines());
    EXPECT_NE(lines[0].find(Fmt(", error is %d", ENOTCONN)), std::string::npos) << lines[0];

    fakeipc::Update([](fakeipc::stFakeState& s) {
        s.vecClosedHandles.clear();
        s.nWriteResult = -1;
        s.nWriteErrno = EPIPE;
    });
    ClearLines();
    Broker()->SendIpcMsg("protocol_ipc_client", "raw");
    Pump();
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 3);
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 1);
    EXPECT_TRUE(
        HasLine(3, Fmt("send ipc message to client %p fail, ret is -1, error is %d", H(2), EPIPE)))
        << ::testing::PrintToString(AllLines());
}

// One transport call per form: a refusal inside one form's call is counted for its own
// client only (ret -1 and its errno), and the others of that form and of the other form
// are written and counted.
TEST_F(DispatchTest, RefusalsInOneFormsCallAreCountedForTheirClientsOnly) {
    // The message goes out in two calls, one with the ordinary envelope for handles 1, 3, 4 and 5
    // and one with the net form for handle 2.
    const std::vector<std::pair<void*, std::string>> processes = {
        {H(1), "A"}, {H(2), "Tollamere"}, {H(3), "B"}, {H(4), "C"}, {H(5), "D"}};
    for (const auto& [handle, name] : processes) {
        Connect(handle, name);
        ASSERT_TRUE(
            Broker()->RegClientMsg(ClientOf(handle), {"T_MSG_LOCAL_SCAN"}, {}, true, false));
    }
    fakeipc::Update([](fakeipc::stFakeState& s) {
        s.vecClosedHandles = {H(3)};
        // The net call loses its only receiver and the ordinary call loses two of four, one closed
        // and one full. That leaves two writes and three failures, each with the errno of its own
        // cause.
        s.vecFullHandles = {H(2), H(5)};
    });
    ClearLines();
    stIpcClientMsg msg = Msg("Host", "T_MSG_LOCAL_SCAN");
    msg.msgInfo.strData = "[1]";
    msg.msgInfo.bDataEx = true;
    Broker()->InsertMsg(msg);
    ASSERT_EQ(Pump(), 1);
    const auto writes = Writes();
    for (void* h : {H(1), H(4)}) {
        EXPECT_EQ(WritesTo(writes, h),
                  std::vector<std::string>{Envelope("T_MSG_LOCAL_SCAN", "[1]")});
    }
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 2);
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 3);
    const std::pair<void*, int> refused[] = {{H(2), ENOBUFS}, {H(3), ENOTCONN}, {H(5), ENOBUFS}};
    for (const auto& [h, error] : refused) {
        EXPECT_TRUE(
            HasLine(3, Fmt("send ipc message to client %p fail, ret is -1, error is %d", h, error)))
            << ::testing::PrintToString(AllLines());
    }
    // The drop records are guarded by this lock, and Find returns a pointer into them, so the lock
    // is held until the end of the test while the pointers are in use.
    ovx::CMutexLockUtil lock(&BrokerAccess::DropsLock(Broker()));
    for (void* h : {H(2), H(3), H(5)}) {
        const stIpcClientDrops* drops = BrokerAccess::ClientDrops(Broker()).Find(h);
        ASSERT_NE(drops, nullptr) << h;
        EXPECT_EQ(drops->nWriteFailed, 1u) << h;
    }
    for (void* h : {H(1), H(4)}) {
        const stIpcClientDrops* drops = BrokerAccess::ClientDrops(Broker()).Find(h);
        // Both answers mean no loss: a client may have no record, or one whose write failures are
        // still 0.
        EXPECT_TRUE(drops == nullptr || drops->nWriteFailed == 0) << h;
    }
}

TEST_F(DispatchTest, DirectWriteResults) {
    RecordingClient inproc("In");
    ASSERT_TRUE(Broker()->RegVirtualClient(&inproc));
    // Two connections may share a name, and a direct write to that name goes to both.
    Connect(H(1), "Twin");
    Connect(H(2), "Twin");
    Connect(H(3), "Masked");
    ClientOf(H(3))->m_nRecvMask = 0;
    RecordsEdited();

    struct Case {
        std::string sender, target, raw;
    };
    for (const Case& c : std::vector<Case>{{"", "Twin", "r"}, {"S", "", "r"}, {"S", "Twin", ""}}) {
        SCOPED_TRACE(c.sender + "|" + c.target + "|" + c.raw);
        EXPECT_FALSE(Broker()->WriteToClient(c.sender, c.target, c.raw));
    }
    // A name nobody holds is reported to the caller, whereas the queued form returns true without
    // looking for a receiver.
    EXPECT_FALSE(Broker()->WriteToClient("S", "Nobody", "r"));
    EXPECT_TRUE(Writes().empty());

    EXPECT_TRUE(Broker()->WriteToClient("S", "Twin", std::string("r\0w", 3)));
    auto writes = Writes();
    EXPECT_EQ(WritesTo(writes, H(1)), std::vector<std::string>{std::string("r\0w", 3)});
    EXPECT_EQ(WritesTo(writes, H(2)), std::vector<std::string>{std::string("r\0w", 3)});
    EXPECT_EQ(QueueLength(), 0u) << "the direct write bypasses the queue";

    // The direct write picks receivers by name and skips the delivery test, so neither the
    // sender's own name nor a mask of 0 stops it.
    EXPECT_TRUE(Broker()->WriteToClient("Twin", "Twin", "own")) << "own name is no obstacle";
    EXPECT_EQ(Writes().size(), 2u);
    EXPECT_TRUE(Broker()->WriteToClient("S", "Masked", "m")) << "the mask is not consulted";
    EXPECT_EQ(WritesTo(Writes(), H(3)).size(), 1u);

    EXPECT_TRUE(Broker()->WriteToClient("S", "In", "raw"));
    ASSERT_EQ(inproc.msgs.size(), 1u);
    EXPECT_EQ(inproc.msgs[0].strSender, "S");
    // The three-argument form carries raw bytes only. An in-process client is still called through
    // IpcRecvMsg, but sees just the sender, with type and data empty.
    EXPECT_TRUE(inproc.msgs[0].strType.empty());
    EXPECT_TRUE(inproc.msgs[0].strData.empty());

    ClientOf(H(3))->m_nQpsLimit = 1;
    RecordsEdited();
    EXPECT_TRUE(Broker()->WriteToClient("S", "Masked", "1"));
    EXPECT_TRUE(Broker()->WriteToClient("S", "Masked", "2")) << "rate-limited is still true";
    // Only the first write reached the connection. The second was held back by the limit of 1 and
    // shows up in the drop counter, since the return value does not tell.
    EXPECT_EQ(WritesTo(Writes(), H(3)), std::vector<std::string>{"1"});
    EXPECT_EQ(BrokerAccess::DropByQps(Broker()).Get(), 1u);

    // A connection that has already closed is a failed write, counted and logged; the
    // others are written, and the result says that not every one was.
    ClearLines();
    // Earlier steps have already moved the counters, so the checks below compare against these
    // starting values.
    const long sentBefore = BrokerAccess::SendCount(Broker()).Get();
    const long failedBefore = BrokerAccess::SendFail(Broker()).Get();
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecClosedHandles.push_back(H(2)); });
    EXPECT_FALSE(Broker()->WriteToClient("S", "Twin", "x")) << "a closed twin is a failure";
    EXPECT_EQ(WritesTo(Writes(), H(1)), std::vector<std::string>{"x"});
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), sentBefore + 1);
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), failedBefore + 1);
    EXPECT_TRUE(HasLine(
        3, Fmt("send ipc message to client %p fail, ret is -1, error is %d", H(2), ENOTCONN)))
        << ::testing::PrintToString(AllLines());
    // Every connection of the name closed: the write failed, each one counted.
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecClosedHandles.push_back(H(1)); });
    EXPECT_FALSE(Broker()->WriteToClient("S", "Twin", "y")) << "no connection took it";
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), sentBefore + 1);
    // One failure came from the first attempt, with one twin closed, and two more from this one,
    // with both closed.
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), failedBefore + 3);
    Broker()->UnRegVirtualClient(&inproc);
}

// All or none across the connections of a name: a refused write reaches nobody, so the
// caller's retry delivers exactly one copy to each.
TEST_F(DispatchTest, DirectWriteIsAllOrNone) {
    Connect(H(1), "Twin");
    Connect(H(2), "Twin");
    ClearLines();
    // A full connection stops the whole write, unlike the closed one in DirectWriteResults, where
    // the remaining twin was still written.
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecFullHandles.push_back(H(2)); });
    EXPECT_FALSE(Broker()->WriteToClient("S", "Twin", "once"));
    EXPECT_TRUE(Writes().empty()) << "nothing written to the twin that had room";
    // Both twins count as failed and both are logged with ENOBUFS, although only one was full,
    // because neither of them got the message.
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 2);
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 0);
    for (void* h : {H(1), H(2)}) {
        EXPECT_TRUE(HasLine(
            3, Fmt("send ipc message to client %p fail, ret is -1, error is %d", h, ENOBUFS)))
            << ::testing::PrintToString(AllLines());
    }

    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecFullHandles.clear(); });
    EXPECT_TRUE(Broker()->WriteToClient("S", "Twin", "once"));
    const auto writes = Writes();
    EXPECT_EQ(WritesTo(writes, H(1)), std::vector<std::string>{"once"});
    EXPECT_EQ(WritesTo(writes, H(2)), std::vector<std::string>{"once"});
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].pShared, nullptr);
    // The pointers are compared, not only the bytes: both writes must refer to the same buffer,
    // which shows that the payload was not copied for each connection.
    EXPECT_EQ(writes[0].pShared, writes[1].pShared) << "one payload for both";
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 2);

    // A name held by one connection: its refusal is counted and logged the same way. Its
    // bytes go to that one write as they are (the stand-in journals the refused attempt too).
    Connect(H(3), "Solo");
    ClearLines();
    const std::string solo("s\0lo", 4);
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecFullHandles.push_back(H(3)); });
    EXPECT_FALSE(Broker()->WriteToClient("S", "Solo", solo));
    EXPECT_EQ(WritesTo(Writes(), H(3)), std::vector<std::string>{solo});
    // The two failures of the twins plus this one.
    EXPECT_EQ(BrokerAccess::SendFail(Broker()).Get(), 3);
    EXPECT_TRUE(HasLine(
        3, Fmt("send ipc message to client %p fail, ret is -1, error is %d", H(3), ENOBUFS)))
        << ::testing::PrintToString(AllLines());
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecFullHandles.clear(); });
    EXPECT_TRUE(Broker()->WriteToClient("S", "Solo", solo));
    EXPECT_EQ(WritesTo(Writes(), H(3)), std::vector<std::string>{solo});
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 3);
}

// Each form of a message's packet is built once and shared by its receivers; the bytes each
// receiver gets are those of its own envelope.
TEST_F(DispatchTest, ReceiversOfAMessageShareItsPacket) {
    for (uintptr_t h = 1; h <= 3; ++h) Connect(H(h), "P" + std::to_string(h));
    Connect(H(4), "Tollamere");
    Connect(H(5), "Tollamere");
    for (uintptr_t h = 1; h <= 5; ++h) {
        ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(H(h)), {"T_MSG_LOCAL_SCAN"}, {}, true, false));
    }
    Connect(H(6), "Sender");
    // Returns the buffer behind the first write to the handle, or null if there was none. The
    // checks below compare these pointers, since equal bytes could also come from separate copies.
    auto shareOf = [](const std::vector<fakeipc::stWrite>& writes, void* handle) {
        for (const auto& w : writes) {
            if (w.pHandle == handle) return w.pShared;
        }
        return std::shared_ptr<const std::string>();
    };

    // Extended packet: the JSON envelope for P1..P3, the net-format one for both Tollamere.
    CSimpleSerialization block;
    ASSERT_TRUE(block.AddString("type", "T_MSG_LOCAL_SCAN"));
    const std::string bytes = block.Serialization();
    // The packet starts with four 32-bit integers, 16 bytes in all. The second is the length of
    // the serialized block that follows, so the receiver can tell where the block ends and the
    // JSON payload begins.
    int32_t header[4] = {1, static_cast<int32_t>(bytes.size()), 1, 0};
    std::string packet(reinterpret_cast<const char*>(header), sizeof(header));
    packet += bytes + "{\"a\":1}";
    DataEx(H(6), packet);
    PumpAll();
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 5u);
    // Here the packets are written out by hand. The same payload is an escaped string in the
    // ordinary envelope and a nested object in the net form.
    const std::string json = "{\"type\":\"T_MSG_LOCAL_SCAN\",\"data\":\"{\\\"a\\\":1}\"}";
    const std::string net = "{\"type\":\"T_MSG_LOCAL_SCAN\",\"data\":{\"data\":{\"a\":1}}}";
    for (uintptr_t h = 1; h <= 5; ++h) {
        SCOPED_TRACE(h);
        EXPECT_EQ(WritesTo(writes, H(h)), std::vector<std::string>{h <= 3 ? json : net});
        ASSERT_NE(shareOf(writes, H(h)), nullptr);
    }
    EXPECT_EQ(shareOf(writes, H(1)), shareOf(writes, H(2)));
    EXPECT_EQ(shareOf(writes, H(1)), shareOf(writes, H(3)));
    EXPECT_EQ(shareOf(writes, H(4)), shareOf(writes, H(5)));
    // The two forms hold different bytes, so they cannot share a buffer; sharing happens within a
    // form only.
    EXPECT_NE(shareOf(writes, H(1)), shareOf(writes, H(4)));
    EXPECT_EQ(BrokerAccess::SendCount(Broker()).Get(), 5);

    // Ready-made bytes: one payload for all.
    Broker()->SendIpcMsg("protocol_ipc_client", "raw");
    Pump();
    writes = Writes();
    // Six this time, because Sender takes messages from protocol_ipc_client by default as well; it
    // had no part in its own scan message above.
    ASSERT_EQ(writes.size(), 6u);
    for (const auto& w : writes) {
        EXPECT_EQ(w.strData, "raw");
        EXPECT_EQ(w.pShared, writes[0].pShared);
    }
}

// A handler that publishes from inside its callback, while the dispatcher holds the
// client list shared.
class EchoClient : public CIpcClientPriIntf {
  public:
    EchoClient() { m_strName = "Echo"; }
    // The three publications only join the queue and are dispatched after this callback has
    // returned, so the handler is not entered again from within itself.
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        types.push_back(info.strType);
        if (info.strType == "PING") {
            CSingleton<CIpcPrivate>::GetInstance()->SendIpcMsg("Echo", "PONG", "d");
            CSingleton<CIpcPrivate>::GetInstance()->WriteToClient("Echo", "Other", "T", "d");
            CIpc::BroadcastIpcMsg("PONG2", "d");
        }
    }
    std::vector<std::string> types;
};

TEST_F(DispatchTest, HandlerMayPublishFromItsCallback) {
    EchoClient echo;
    RecordingClient other("Other");
    ASSERT_TRUE(Broker()->RegVirtualClient(&echo));
    ASSERT_TRUE(Broker()->RegVirtualClient(&other));
    Broker()->SendIpcMsg("Host", "PING", "d");
    // The promise is shared with the thread, and the pump runs there so that the test thread can
    // give up after ten seconds.
    auto done = std::make_shared<std::promise<int>>();
    auto future = done->get_future();
    std::thread worker([done] { done->set_value(Pump()); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "dispatch deadlocked on a handler that publishes";
        // A deadlocked thread cannot be joined, and destroying a joinable std::thread would end
        // the process anyway, so the test reports the failure first and then stops it.
        std::abort();
    }
    worker.join();
    // The pump keeps going until the queue is empty, so it also takes what the callback added:
    // PING, PONG, T and PONG2.
    EXPECT_EQ(future.get(), 4);
    // Echo does not see PONG, which it sent under its own name, nor T, which is addressed to
    // Other. PONG2 reaches it because the broadcast does not carry Echo's name as sender.
    EXPECT_EQ(echo.types, (std::vector<std::string>{"PING", "PONG2"}));
    std::vector<std::string> got;
    for (const auto& m : other.msgs) got.push_back(m.strType);
    // Other gets all four, in the order in which they were queued. The plain vectors can be read
    // here because the worker has been joined.
    EXPECT_EQ(got, (std::vector<std::string>{"PING", "PONG", "T", "PONG2"}));
    Broker()->UnRegVirtualClient(&echo);
    Broker()->UnRegVirtualClient(&other);
}

}  // namespace
}  // namespace routingtest
