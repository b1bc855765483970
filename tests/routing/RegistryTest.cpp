// Client registry: set operations, connections and disconnections of client processes,
// in-process clients, and host registrations with their log lines.

#include <algorithm>

#include "host/OvxString.h"
#include "tests/routing/RoutingFixture.h"

namespace routingtest {
namespace {

using Set = std::set<std::string>;

// Both forms: the host's sets and a client record's sets, which must agree member for member
// and in the order they iterate.
TEST(SetOperations, UnionDiffAndMatchAreExactByteComparisons) {
    // dst is the set that gets changed and src the other operand; diffWant is dst without the
    // members of src.
    struct Case {
        Set dst, src, unionWant, diffWant;
    };
    const std::string nul("a\0b", 3);
    // The rows pin down byte comparison: "A" and "a" are different members, "" is an ordinary one,
    // and bytes order as unsigned values, so "\x80" comes after "z".
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{"a"}, {}, {"a"}, {"a"}},
        {{}, {"a"}, {"a"}, {}},
        {{"a", "b"}, {"b", "c"}, {"a", "b", "c"}, {"a"}},
        {{"b", "d"}, {"a", "c", "e"}, {"a", "b", "c", "d", "e"}, {"b", "d"}},
        {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}, {}},
        {{"A"}, {"a"}, {"A", "a"}, {"A"}},
        {{"", "x"}, {""}, {"", "x"}, {"x"}},
        {{nul}, {"a"}, {"a", nul}, {nul}},
        {{"\xff", "z"}, {"\x01", "\x80"}, {"\x01", "z", "\x80", "\xff"}, {"\xff", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dst) + " with " + ::testing::PrintToString(c.src));
        // Both operations change their first argument, so each one works on its own copy of dst.
        Set u = c.dst;
        SetUnion(u, c.src);
        EXPECT_EQ(u, c.unionWant);
        Set d = c.dst;
        SetDiff(d, c.src);
        EXPECT_EQ(d, c.diffWant);

        CIpcStringSet ru = c.dst;
        SetUnion(ru, c.src);
        EXPECT_EQ(ru.ToSet(), c.unionWant);
        // ToSet sorts its result and would hide a wrong order, so the record set is also walked
        // directly. Passing both end iterators makes a difference in length fail too.
        EXPECT_TRUE(std::equal(ru.begin(), ru.end(), c.unionWant.begin(), c.unionWant.end()))
            << "record set order " << ::testing::PrintToString(ru);
        CIpcStringSet rd = c.dst;
        SetDiff(rd, c.src);
        EXPECT_TRUE(std::equal(rd.begin(), rd.end(), c.diffWant.begin(), c.diffWant.end()))
            << "record set " << ::testing::PrintToString(rd);
        for (const std::string& member : c.src) {
            CIpcStringSet one = c.dst;
            // insert reports whether the member was new: for {"a","b"} it is false for "b" and
            // true for "c". Either way the member is present afterwards, so erase must then remove
            // exactly one.
            EXPECT_EQ(one.insert(member), c.dst.count(member) == 0) << member;
            EXPECT_EQ(one.ToSet().count(member), 1u);
            EXPECT_EQ(one.erase(member), 1u) << member;
            EXPECT_EQ(one.count(member), 0u) << member;
        }
    }
    const Set set{"Type", "", std::string("n\0ul", 4)};
    const CIpcStringSet recordSet = set;
    for (const std::string& text :
         {std::string("Type"), std::string(""), std::string("n\0ul", 4)}) {
        EXPECT_TRUE(IsMatch(set, text)) << text;
        EXPECT_TRUE(IsMatch(recordSet, text)) << text;
    }
    // Near misses: other case, a prefix, a trailing space, and "n", which would match if the
    // comparison stopped at the zero byte of the four-byte member.
    for (const char* text : {"type", "Typ", "n", "Type "}) {
        EXPECT_FALSE(IsMatch(set, text)) << text;
        EXPECT_FALSE(IsMatch(recordSet, text)) << text;
    }
    // An empty set does not match even the empty text, although a set that holds "" does.
    EXPECT_FALSE(IsMatch(Set{}, ""));
    EXPECT_FALSE(IsMatch(CIpcStringSet{}, ""));
}

using ConnectionTest = RoutingTest;

TEST_F(ConnectionTest, NewConnectionGetsDefaultsAtTheBackAndQueuesNothing) {
    // Registered ahead of the connection, so that finding Alpha at the back shows it was appended.
    RecordingClient first("First");
    ASSERT_TRUE(Broker()->RegVirtualClient(&first));
    Connect(H(1), "Alpha");

    ASSERT_EQ(Clients().size(), 2u);
    const stIpcClientInfo& rec = Clients().back();
    ASSERT_NE(rec.pClient, nullptr);
    EXPECT_EQ(rec.pClient->m_pHandle, H(1));
    EXPECT_EQ(rec.pClient->m_strName, "Alpha");
    EXPECT_TRUE(rec.pClient->m_bRealClient);
    EXPECT_EQ(rec.pClient->m_nQpsLimit, 0);
    EXPECT_EQ(rec.setWhiteTypes, DefaultTypes());
    EXPECT_EQ(rec.setWhiteSenders, DefaultSenders());
    EXPECT_TRUE(rec.setBlackTypes.empty());
    EXPECT_TRUE(rec.setBlackSenders.empty());
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_TRUE(HasLine(4, Fmt("New ClientConnectNotify : Alpha, id is %p", H(1))));
    EXPECT_TRUE(Event("empty_ipc_name").nTotal == 0 && Event("repeat_ipc_fd").nTotal == 0);
    // The list points at this local object, so its record has to go before the object does.
    Broker()->UnRegVirtualClient(&first);
}

TEST_F(ConnectionTest, NameBytesAreKeptWhole) {
    // Five bytes with a zero in the middle; treating the name as a C string would leave "ab".
    const std::string name("ab\0cd", 5);
    Connect(H(1), name);
    ASSERT_NE(ClientOf(H(1)), nullptr);
    EXPECT_EQ(ClientOf(H(1))->m_strName, name);
}

TEST_F(ConnectionTest, ConnectionWithoutNameBytesOrHandleIsIgnoredSilently) {
    // The buffer itself is usable, so in the calls with a size of 0 or -3, or a null handle, that
    // one argument is the reason for ignoring them.
    const char name[] = "X";
    CIpcPrivate::Server_ClientConnectNotify(H(1), true, name, 0);
    CIpcPrivate::Server_ClientConnectNotify(H(1), true, name, -3);
    CIpcPrivate::Server_ClientConnectNotify(H(1), true, nullptr, 1);
    CIpcPrivate::Server_ClientConnectNotify(nullptr, true, name, 1);
    CIpcPrivate::Server_ClientConnectNotify(nullptr, false, nullptr, 0);
    EXPECT_TRUE(Clients().empty());
    EXPECT_TRUE(AllLines().empty()) << ::testing::PrintToString(AllLines());
}

TEST_F(ConnectionTest, NullHandleReachingTheBrokerIsLogged) {
    // Goes to the broker directly, past the notify function that drops a null handle silently, and
    // so reaches the broker's own check, which does log.
    Broker()->OnClientConnect(nullptr, true, "X", 1);
    EXPECT_TRUE(Clients().empty());
    EXPECT_TRUE(HasLine(2, "pClient is NULL.")) << ::testing::PrintToString(AllLines());
}

TEST_F(ConnectionTest, NameThatConvertsToNothingIsRegisteredAndCounted) {
    // Only a local encoding that is neither UTF-8 nor ASCII turns name bytes into "".
    const std::string bytes("\xff\xfe", 2);
    // Asks the conversion itself, since the outcome depends on the encoding of the machine; where
    // the bytes survive, the name is not empty and there is nothing to test.
    if (!ovx::CStringUtil::utf8_s2s(bytes).empty()) {
        GTEST_SKIP() << "the local encoding keeps every byte";
    }
    Connect(H(2), bytes);
    ASSERT_NE(ClientOf(H(2)), nullptr);
    EXPECT_EQ(ClientOf(H(2))->m_strName, "");
    EXPECT_EQ(Event("empty_ipc_name").nTotal, 1u);
    Connect(H(2), bytes);  // both apply: the repeat is what is counted
    EXPECT_EQ(Event("empty_ipc_name").nTotal, 1u);
    EXPECT_EQ(Event("repeat_ipc_fd").nTotal, 1u);
}

TEST_F(ConnectionTest, RepeatedHandleReplacesRecordWithFreshDefaults) {
    Connect(H(1), "Alpha");
    CIpcClientPriIntf* old = ClientOf(H(1));
    ASSERT_NE(old, nullptr);
    // The two flags choose registering and the black list. Filling the black sets, and the limit
    // and count below, gives the replacement something it must not inherit.
    ASSERT_TRUE(Broker()->RegClientMsg(old, {"T_X"}, {"S_X"}, true, true));
    old->m_nQpsLimit = 5;
    old->m_nQpsCount = 4;
    // A second client behind Alpha makes the position meaningful: a record replaced in place would
    // not end up at the back.
    Connect(H(2), "Beta");
    ClearLines();

    Connect(H(1), "Gamma");
    size_t records = 0;
    // The comparison adds 1 for each record with this handle, so the sum shows whether the old
    // record stayed beside the new one.
    for (auto& info : Clients()) records += info.pClient->m_pHandle == H(1);
    EXPECT_EQ(records, 1u);
    // Looked up again because old belongs to the replaced record and must not be used from here
    // on.
    CIpcClientPriIntf* fresh = ClientOf(H(1));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->m_strName, "Gamma");
    EXPECT_EQ(fresh->m_nQpsLimit, 0);
    EXPECT_EQ(fresh->m_nQpsCount, 0);
    const stIpcClientInfo* rec = RecordOf(fresh);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->setWhiteTypes, DefaultTypes());
    EXPECT_TRUE(rec->setBlackTypes.empty());
    EXPECT_TRUE(rec->setBlackSenders.empty());
    // The replacement goes to the back.
    EXPECT_EQ(Clients().back().pClient, fresh);
    // The line carries the name of the connection that was removed, not of the one taking its
    // place.
    EXPECT_TRUE(HasLine(3, Fmt("remove repeat ipc Alpha, id is %p", H(1))))
        << ::testing::PrintToString(AllLines());
    EXPECT_EQ(Event("repeat_ipc_fd").nTotal, 1u);
    EXPECT_EQ(QueueLength(), 0u) << "no notice for a replaced connection";
}

TEST_F(ConnectionTest, TwoHandlesMayBearOneName) {
    Connect(H(1), "Same");
    Connect(H(2), "Same");
    EXPECT_EQ(Clients().size(), 2u);
    // A target is a name, so both clients called "Same" receive the message; just the handle tells
    // them apart.
    ASSERT_TRUE(Broker()->WriteToClient("Host", "Same", "T", "d"));
    Pump();
    // Taken once and filtered twice, because a second call to Writes would not return the same
    // writes again.
    auto writes = Writes();
    EXPECT_EQ(WritesTo(writes, H(1)).size(), 1u);
    EXPECT_EQ(WritesTo(writes, H(2)).size(), 1u);
}

TEST_F(ConnectionTest, DisconnectionQueuesOneNoticeForTheOthers) {
    RecordingClient open("Open");  // empty white sets: offered the notice
    ASSERT_TRUE(Broker()->RegVirtualClient(&open));
    Connect(H(1), "Leaver");
    Connect(H(2), "Defaults");  // only the defaults: not offered
    Connect(H(3), "Watcher");
    // Having the leaver as a white sender is what lets the notice through to Watcher, whose other
    // entries are defaults.
    ASSERT_TRUE(Broker()->RegClientMsg(ClientOf(H(3)), {}, {"Leaver"}, true, false));
    ClearLines();

    Disconnect(H(1));
    EXPECT_EQ(ClientOf(H(1)), nullptr);
    EXPECT_TRUE(HasLine(4, Fmt("ClientDisConnectNotify : Leaver, id is %p", H(1))));
    ASSERT_EQ(QueueLength(), 1u);
    // A reference into the queue, good only until Pump takes the message out; the checks on it
    // therefore come first.
    const stIpcClientMsg& notice = SendQueue().front();
    EXPECT_EQ(notice.msgInfo.strSender, "Leaver");
    // The name travels as raw data of type 0, while the message type, text and target stay empty.
    EXPECT_EQ(notice.strRawData, "Leaver");
    EXPECT_EQ(notice.nDataType, 0u);
    EXPECT_TRUE(notice.msgInfo.strType.empty());
    EXPECT_TRUE(notice.msgInfo.strData.empty());
    EXPECT_TRUE(notice.strTarget.empty());
    EXPECT_FALSE(notice.bSkipQpsLimit);

    EXPECT_EQ(Pump(), 1);
    // Being raw data, the notice reaches an in-process client through datas and not through msgs.
    ASSERT_EQ(open.datas.size(), 1u);
    EXPECT_TRUE(open.msgs.empty());
    EXPECT_EQ(open.datas[0].nType, 0u);
    EXPECT_EQ(open.datas[0].strData, "Leaver");
    EXPECT_TRUE(open.datas[0].bTerminated);
    auto writes = Writes();
    // This client has white entries, and neither the sender "Leaver" nor the empty type is among
    // them.
    EXPECT_TRUE(WritesTo(writes, H(2)).empty());
    EXPECT_EQ(WritesTo(writes, H(3)), std::vector<std::string>{"Leaver"});
    Broker()->UnRegVirtualClient(&open);
}

TEST_F(ConnectionTest, DisconnectionOfUnknownHandleChangesNothing) {
    Connect(H(1), "A");
    ClearLines();
    Disconnect(H(9));
    EXPECT_EQ(Clients().size(), 1u);
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_TRUE(AllLines().empty()) << ::testing::PrintToString(AllLines());
}

TEST_F(ConnectionTest, InProcessClientsComeAndGoWithoutTouchingTheObject) {
    RecordingClient c("C");
    EXPECT_FALSE(Broker()->RegVirtualClient(nullptr));
    EXPECT_TRUE(Broker()->RegVirtualClient(&c));
    // Registering the same object again succeeds but must not add a second record.
    EXPECT_TRUE(Broker()->RegVirtualClient(&c));
    EXPECT_EQ(Clients().size(), 1u);
    const stIpcClientInfo* rec = RecordOf(&c);
    ASSERT_NE(rec, nullptr);
    // In-process clients start with four empty sets, unlike connected processes, which get the
    // default white entries.
    EXPECT_TRUE(rec->setWhiteTypes.empty() && rec->setWhiteSenders.empty() &&
                rec->setBlackTypes.empty() && rec->setBlackSenders.empty());
    Broker()->UnRegVirtualClient(nullptr);
    RecordingClient other("O");
    // Neither null nor an object that was not registered may disturb the record of c.
    Broker()->UnRegVirtualClient(&other);
    EXPECT_EQ(Clients().size(), 1u);
    ClearLines();
    Broker()->UnRegVirtualClient(&c);
    EXPECT_TRUE(Clients().empty());
    // Unlike a disconnecting process, a leaving in-process client queues no notice.
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_TRUE(AllLines().empty());
    // The object belongs to the caller and must still be intact after it was unregistered.
    EXPECT_EQ(c.m_strName, "C");
}

TEST_F(ConnectionTest, RegClientMsgLogsEveryEntryBeforeTheLookup) {
    RecordingClient c("Cli");
    ASSERT_TRUE(Broker()->RegVirtualClient(&c));
    ClearLines();
    // The last two flags are register or unregister, then black or white list. Entries are logged
    // in set order, so T1 comes before T2.
    EXPECT_TRUE(Broker()->RegClientMsg(&c, {"T2", "T1"}, {"S1"}, true, false));
    EXPECT_EQ(AllLines(), (std::vector<std::string>{
                              "4 ipc client:Cli Reg msg_type:T1 on WhiteList",
                              "4 ipc client:Cli Reg msg_type:T2 on WhiteList",
                              "4 ipc client:Cli Reg client_name:S1 on WhiteList",
                          }));
    EXPECT_EQ(RecordOf(&c)->setWhiteTypes, (Set{"T1", "T2"}));
    ClearLines();
    // Neither entry is on the black list, yet both removals are logged and the call succeeds. T1
    // stays on the white list, which this call does not address.
    EXPECT_TRUE(Broker()->RegClientMsg(&c, {"T1", "absent"}, {}, false, true));
    EXPECT_EQ(AllLines(), (std::vector<std::string>{
                              "4 ipc client:Cli UnReg msg_type:T1 on BlackList",
                              "4 ipc client:Cli UnReg msg_type:absent on BlackList",
                          }));
    EXPECT_EQ(RecordOf(&c)->setWhiteTypes, (Set{"T1", "T2"})) << "the other pair is untouched";
    ClearLines();
    // With nothing to register the call still succeeds for a known client and logs nothing.
    EXPECT_TRUE(Broker()->RegClientMsg(&c, {}, {}, true, false));
    EXPECT_TRUE(AllLines().empty());

    RecordingClient stranger("Nobody");
    ClearLines();
    // The entry is logged before the client is looked up, so a failed call leaves two lines: the
    // attempted registration, then the client not being found.
    EXPECT_FALSE(Broker()->RegClientMsg(&stranger, {"T"}, {}, true, false));
    EXPECT_EQ(AllLines(), (std::vector<std::string>{
                              "4 ipc client:Nobody Reg msg_type:T on WhiteList",
                              "3 ipc client:Nobody not found.",
                          }));
    EXPECT_FALSE(Broker()->RegClientMsg(nullptr, {"T"}, {}, true, false));
    Broker()->UnRegVirtualClient(&c);
}

TEST_F(ConnectionTest, UnregisteringTheDefaultsOpensTheClientToEverything) {
    Connect(H(1), "P");
    // Removes exactly what a new connection is given, leaving both white sets empty.
    ASSERT_TRUE(
        Broker()->RegClientMsg(ClientOf(H(1)), DefaultTypes(), DefaultSenders(), false, false));
    const stIpcClientInfo* rec = RecordOf(ClientOf(H(1)));
    EXPECT_TRUE(rec->setWhiteTypes.empty() && rec->setWhiteSenders.empty());
    // "ANY" is not a default type, nor "Host" a default sender, so delivery can only come from the
    // rule that empty white sets accept everything not refused otherwise.
    Broker()->SendIpcMsg("Host", "ANY", "payload");
    Pump();
    EXPECT_EQ(WritesTo(Writes(), H(1)).size(), 1u);
}

}  // namespace
}  // namespace routingtest
