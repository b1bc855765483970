// Registration packets: a client process changes its own lists and rate limit with a
// strict JSON object; everything malformed is ignored silently.

#include "tests/routing/RoutingFixture.h"

namespace routingtest {
namespace {

using Set = std::set<std::string>;

// N and G are the types, and P the sender, that a newly connected client's white lists hold before
// any packet; the black lists start empty. The expectations below are built on that starting
// state.
const std::string N = "T_MSG_IPC_NETWORK_NOTIFY";
const std::string G = "T_MSG_IPC_CGROUP_CONFIG_NOTIFY";
const std::string P = "protocol_ipc_client";

// The full state that Check() compares. Its defaults equal the record left by Fresh(), so a case
// names just what its packet changes, and an unwanted change in another list still fails.
struct Expect {
    Set whiteTypes{N, G};
    Set whiteSenders{P};
    Set blackTypes;
    Set blackSenders;
    int qps = 7;
};

Expect Unchanged() { return Expect{}; }
Expect WhiteTypes(Set s) {
    Expect e;
    e.whiteTypes = std::move(s);
    return e;
}
// The white types default to the untouched pair for packets with an empty type_list; WithQps()
// packets also add T1, so their callers pass {N, G, "T1"}.
Expect Qps(int q, Set whiteTypes = {N, G}) {
    Expect e;
    e.qps = q;
    e.whiteTypes = std::move(whiteTypes);
    return e;
}

// A well-formed packet around the given is_reg text.
std::string WithIsReg(const std::string& isReg) {
    // The text is spliced in unquoted, so a caller can supply a number, a literal, an array or a
    // quoted string. If the packet applies, a non-zero value adds T1 to the white types; zero
    // removes T1, which a fresh record does not hold, so "-0" expects no change.
    return "{\"is_reg\":" + isReg + ",\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[]}";
}
std::string WithIsBlack(const std::string& isBlack) {
    return "{\"is_reg\":1,\"is_black\":" + isBlack + ",\"type_list\":[\"T1\"],\"client_list\":[]}";
}
std::string WithQps(const std::string& qps) {
    // An unusable qps does not void the packet: with "-5" the limit stays at 7 while T1 is still
    // added, hence withT1 rather than Unchanged() in the table.
    return "{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[],\"qps\":" + qps +
           "}";
}

class RegistrationTest : public RoutingTest {
  protected:
    // A fresh record with its defaults and a rate limit of 7.
    void Fresh() {
        Connect(H(1), "A");
        // Seven differs from the 0 a new connection starts with and from the qps values the table
        // sends, so a limit left alone can be told from one that was reset or applied. Direct
        // writes to the limit in these tests are followed by RecordsEdited().
        ClientOf(H(1))->m_nQpsLimit = 7;
        RecordsEdited();
        ClearLines();
    }
    // The ASSERT lines guard the dereferences after them, but a fatal failure returns from Check()
    // alone; the calling test carries on.
    void Check(const Expect& want) {
        CIpcClientPriIntf* client = ClientOf(H(1));
        ASSERT_NE(client, nullptr);
        const stIpcClientInfo* rec = RecordOf(client);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->setWhiteTypes, want.whiteTypes);
        EXPECT_EQ(rec->setWhiteSenders, want.whiteSenders);
        EXPECT_EQ(rec->setBlackTypes, want.blackTypes);
        EXPECT_EQ(rec->setBlackSenders, want.blackSenders);
        EXPECT_EQ(client->m_nQpsLimit, want.qps);
    }
};

TEST_F(RegistrationTest, PacketsTable) {
    // The packet lists T1 twice; the set holds it once.
    Expect reg1 = WhiteTypes({N, G, "T1", "T2"});
    reg1.whiteSenders = {P, "S1"};
    // is_black picks which pair of sets is edited and moves nothing between them: N lands in the
    // black types and also stays in the white ones.
    Expect black;
    black.blackTypes = {N};
    black.blackSenders = {"S9"};
    Expect blackT1;
    blackT1.blackTypes = {"T1"};
    // T2 sits in a nested array and T3 in an object, so neither is taken; non-string entries are
    // passed over whole, not searched.
    Expect skipped = WhiteTypes({N, G, "T1", "T4"});
    skipped.whiteSenders = {P, "S1"};
    Expect nul = WhiteTypes({N, G, std::string("a\0b", 3), "\xc3\xa9", "\xc3\xa9x"});
    const Expect withT1 = WhiteTypes({N, G, "T1"});

    struct Case {
        std::string packet;
        Expect want;
    };
    // Two rows are easy to misread. 4294967297 is 2^32 + 1, which would become 1 if cut to 32
    // bits, so the range has to be checked before narrowing. With a repeated key the first value
    // decides even when it has the wrong type: "is_reg":"1" followed by "is_reg":1 is ignored,
    // with no fallback to the second.
    const Case cases[] = {
        // Well-formed packets.
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\",\"T2\",\"T1\"],"
         "\"client_list\":[\"S1\"]}",
         reg1},
        {"{\"is_reg\":0,\"is_black\":0,\"client_list\":[],\"type_list\":[\"" + G + "\"]}",
         WhiteTypes({N})},
        {"{\"is_reg\":1,\"is_black\":1,\"type_list\":[\"" + N + "\"],\"client_list\":[\"S9\"]}",
         black},
        {"{\"client_list\":[],\"type_list\":[\"T1\"],\"is_black\":0,\"is_reg\":1}", withT1},
        {" \n{\"extra\":{\"a\":[1]},\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],"
         "\"client_list\":[]}\t\r\n ",
         withT1},
        {"{\"is_reg\":0,\"is_black\":0,\"type_list\":[\"absent\"],\"client_list\":[\"none\"]}",
         Unchanged()},
        // Any non-zero integer counts, the extremes of 32 bits included.
        {WithIsReg("-3"), withT1},
        {WithIsReg("2147483647"), withT1},
        {WithIsReg("-2147483648"), withT1},
        {WithIsReg("-0"), Unchanged()},
        {WithIsBlack("2"), blackT1},
        // Not integers: the whole packet is ignored.
        {WithIsReg("true"), Unchanged()},
        {WithIsReg("false"), Unchanged()},
        {WithIsReg("1.0"), Unchanged()},
        {WithIsReg("1e0"), Unchanged()},
        {WithIsReg("1E2"), Unchanged()},
        {WithIsReg("\"1\""), Unchanged()},
        {WithIsReg("2147483648"), Unchanged()},
        {WithIsReg("-2147483649"), Unchanged()},
        {WithIsReg("4294967297"), Unchanged()},
        {WithIsReg("null"), Unchanged()},
        {WithIsReg("[1]"), Unchanged()},
        {WithIsBlack("true"), Unchanged()},
        {WithIsBlack("0.0"), Unchanged()},
        // Missing or mistyped required members.
        {"{\"is_reg\":1,\"type_list\":[\"T1\"],\"client_list\":[]}", Unchanged()},
        {"{\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[]}", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"]}", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"client_list\":[]}", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":\"S1\"}",
         Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":{},\"client_list\":[]}", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":null,\"client_list\":[]}", Unchanged()},
        {"{\"Is_Reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[]}", Unchanged()},
        // The rate limit.
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[],\"client_list\":[],\"qps\":10}", Qps(10)},
        {WithQps("0"), Qps(0, {N, G, "T1"})},
        {WithQps("-5"), withT1},
        {WithQps("\"10\""), withT1},
        {WithQps("10.0"), withT1},
        {WithQps("2147483648"), withT1},
        {WithQps("2147483647"), Qps(2147483647, {N, G, "T1"})},
        {WithQps("null"), withT1},
        // Entries that are not strings are skipped; the rest applies.
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\",5,null,true,[\"T2\"],"
         "{\"a\":\"T3\"},\"T4\"],\"client_list\":[1,\"S1\"]}",
         skipped},
        // Entries are decoded JSON strings, every byte kept.
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"a\\u0000b\",\"\\u00e9\",\"\xc3\xa9x\"],"
         "\"client_list\":[]}",
         nul},
        // The first occurrence of a key counts.
        {"{\"is_reg\":1,\"is_reg\":0,\"is_black\":0,\"is_black\":1,\"type_list\":[\"T1\"],"
         "\"type_list\":[\"T2\"],\"client_list\":[],\"client_list\":5,\"qps\":3,\"qps\":4}",
         Qps(3, {N, G, "T1"})},
        {"{\"is_reg\":\"1\",\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],"
         "\"client_list\":[]}",
         Unchanged()},
        // Roots that are not objects, and text that is not strict JSON.
        {"[{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[]}]", Unchanged()},
        {"\"text\"", Unchanged()},
        {"42", Unchanged()},
        {"null", Unchanged()},
        {"true", Unchanged()},
        {"   ", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[],}", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\",],\"client_list\":[]}", Unchanged()},
        {"/* c */{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[]}",
         Unchanged()},
        {WithIsReg("1") + " x", Unchanged()},
        {WithIsReg("1") + "{}", Unchanged()},
        {"{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[]", Unchanged()},
        {"{'is_reg':1}", Unchanged()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        // Connecting the same handle again has to bring back the default lists, otherwise entries
        // from one row would leak into the next row's comparison.
        Fresh();
        Reg(H(1), c.packet);
        Check(c.want);
        // A registration packet must leave nothing on the queue, whether it was applied or
        // ignored.
        EXPECT_EQ(QueueLength(), 0u);
    }
}

TEST_F(RegistrationTest, DeeplyNestedPacketsNeverExhaustTheTransportsStack) {
    // A parser that recursed once per bracket would need a million frames here. The nesting sits
    // under the unknown key "d", so even a value that is merely skipped has to be handled without
    // deep recursion.
    constexpr size_t kDepth = 1000000;
    const std::string head =
        "{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T_DEEP\"],\"client_list\":[],\"d\":";
    std::string valid = head;
    valid.append(kDepth, '[');
    valid.append(kDepth, ']');
    // The copy is taken before the closing brace is added. Dropping its last ']' leaves 1,000,000
    // openers and 999,999 closers, so the '}' arrives while one array is still open.
    std::string broken = valid;  // one closer short
    valid += '}';
    broken.pop_back();
    broken += '}';

    Fresh();
    // Registration packets are applied on the transport's thread, whose stack this is.
    RunWithStack(kThreadStackBytes, [&] { Reg(H(1), broken); });
    // The broken packet goes first, on the fresh record; had the valid one run before it, T_DEEP
    // would already be there and this check could not show that nothing was applied.
    Check(Unchanged());
    RunWithStack(kThreadStackBytes, [&] { Reg(H(1), valid); });
    Check(WhiteTypes({N, G, "T_DEEP"}));
}

TEST_F(RegistrationTest, MalformedPacketWritesNothing) {
    Fresh();
    // This packet is valid JSON with a mistyped member, while "garbage" fails in the parser; both
    // ways of being ignored must stay silent. Fresh() has already cleared the lines logged by
    // connecting.
    Reg(H(1), WithIsReg("1.0"));
    Reg(H(1), "garbage");
    EXPECT_TRUE(AllLines().empty()) << ::testing::PrintToString(AllLines());
}

TEST_F(RegistrationTest, LogLinesOfAnAppliedPacket) {
    Fresh();
    Reg(H(1),
        "{\"is_reg\":0,\"is_black\":1,\"type_list\":[\"T2\",\"T1\"],\"client_list\":[\"S\"],"
        "\"qps\":10}");
    // Types come before clients and the rate limit comes last. T1 precedes T2 although the packet
    // names T2 first, so the order is sorted, not the packet's. Removals are logged even though
    // the fresh black lists held none of these names.
    EXPECT_EQ(AllLines(), (std::vector<std::string>{
                              "4 ipc client:A UnReg msg_type:T1 on BlackList",
                              "4 ipc client:A UnReg msg_type:T2 on BlackList",
                              "4 ipc client:A UnReg client_name:S on BlackList",
                              "4 IPC client A register to limit qps as 10",
                          }));
    ClearLines();
    // Empty lists produce no lines, and a limit of 0 is a real value that is stored and logged,
    // not treated as a missing qps.
    Reg(H(1), "{\"is_reg\":1,\"is_black\":0,\"type_list\":[],\"client_list\":[],\"qps\":0}");
    EXPECT_EQ(AllLines(), (std::vector<std::string>{"4 IPC client A register to limit qps as 0"}));
}

// A name is logged whole up to 256 bytes; a longer one is cut and its length said, so that
// a registration of long names cannot make the log's lines as long as the names.
TEST_F(RegistrationTest, LongNamesAreCutInTheLogLines) {
    Fresh();
    // The two lengths straddle the limit: 256 bytes are printed whole, 257 are cut to 256 with the
    // full length appended. The packet has no qps, so no rate limit line follows.
    const std::string atLimit(256, 'a');
    const std::string past(257, 'b');
    Reg(H(1), "{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"" + atLimit + "\",\"" + past +
                  "\"],\"client_list\":[\"" + past + "\"]}");
    EXPECT_EQ(AllLines(), (std::vector<std::string>{
                              "4 ipc client:A Reg msg_type:" + atLimit + " on WhiteList",
                              "4 ipc client:A Reg msg_type:" + past.substr(0, 256) +
                                  "...(257 bytes) on WhiteList",
                              "4 ipc client:A Reg client_name:" + past.substr(0, 256) +
                                  "...(257 bytes) on WhiteList",
                          }));
}

TEST_F(RegistrationTest, OnlyTheReportedBytesAreRead) {
    Fresh();
    const std::string packet = WithIsReg("1");
    // The bytes after the packet would make the text invalid JSON, so success shows that parsing
    // stops at the given size and does not look for a terminator.
    const std::string buffer = packet + "trailing garbage";
    CIpcPrivate::Server_RecvRegClientMsgNotify(H(1), buffer.data(),
                                               static_cast<int>(packet.size()));
    Check(WhiteTypes({N, G, "T1"}));

    // Reconnecting clears T1 from the first half. One byte less cuts off the closing brace, so the
    // object is incomplete and must be ignored.
    Fresh();
    CIpcPrivate::Server_RecvRegClientMsgNotify(H(1), packet.data(),
                                               static_cast<int>(packet.size()) - 1);
    Check(Unchanged());
    // Zero and negative sizes, null data with a positive size, and a null handle must each return
    // without touching the record; the size has to be rejected before it is turned into an
    // unsigned length.
    CIpcPrivate::Server_RecvRegClientMsgNotify(H(1), packet.data(), 0);
    CIpcPrivate::Server_RecvRegClientMsgNotify(H(1), packet.data(), -1);
    CIpcPrivate::Server_RecvRegClientMsgNotify(H(1), nullptr, 10);
    CIpcPrivate::Server_RecvRegClientMsgNotify(nullptr, packet.data(),
                                               static_cast<int>(packet.size()));
    Check(Unchanged());
}

TEST_F(RegistrationTest, PacketBeforeConnectionHasNoEffect) {
    // A packet for an unknown connection must neither create a client nor be kept for later: after
    // connecting, the limit is 0 rather than 3 and T1 is absent. The same packet after the
    // disconnect must not bring the client back.
    Reg(H(5), WithQps("3"));
    EXPECT_TRUE(Clients().empty());
    Connect(H(5), "B");
    EXPECT_EQ(ClientOf(H(5))->m_nQpsLimit, 0);
    EXPECT_EQ(RecordOf(ClientOf(H(5)))->setWhiteTypes, (Set{N, G}));
    Disconnect(H(5));
    Reg(H(5), WithQps("3"));
    EXPECT_EQ(ClientOf(H(5)), nullptr);
}

TEST_F(RegistrationTest, OtherConnectionsAreUntouchedAndWindowStays) {
    Fresh();
    Connect(H(2), "Other");
    CIpcClientPriIntf* a = ClientOf(H(1));
    // The count of 2 is above the new limit of 1 on purpose: lowering the limit must not clamp the
    // count or restart the window.
    a->m_nQpsCount = 2;
    a->m_nQpsWindowStart = 40;
    Reg(H(1), WithQps("1"));
    EXPECT_EQ(a->m_nQpsLimit, 1);
    EXPECT_EQ(a->m_nQpsCount, 2);
    EXPECT_EQ(a->m_nQpsWindowStart, 40);
    EXPECT_EQ(ClientOf(H(2))->m_nQpsLimit, 0);
    EXPECT_EQ(RecordOf(ClientOf(H(2)))->setWhiteTypes, (Set{N, G}));
}

TEST_F(RegistrationTest, BlackEntryRefusesAWhiteListedType) {
    Fresh();
    ClientOf(H(1))->m_nQpsLimit = 0;
    RecordsEdited();
    // The first send proves that N reaches this client, so the empty result after the black entry
    // means refusal and not a type that was never delivered. The final check relies on Writes()
    // returning just what was written since the previous call.
    Broker()->SendIpcMsg("Host", N, "d");
    Pump();
    EXPECT_EQ(WritesTo(Writes(), H(1)).size(), 1u);
    Reg(H(1), "{\"is_reg\":1,\"is_black\":1,\"type_list\":[\"" + N + "\"],\"client_list\":[]}");
    Broker()->SendIpcMsg("Host", N, "d");
    Pump();
    EXPECT_TRUE(WritesTo(Writes(), H(1)).empty());
}

// A JSON array of count names "<prefix><i>", each padded to width bytes.
std::string Names(const std::string& prefix, size_t count, size_t width = 0) {
    // Names("T", 4) gives ["T0","T1","T2","T3"], and a count of 0 gives []. Padding lengthens
    // short names but does not cut long ones, and the prefix is inserted without JSON escaping.
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        if (name.size() < width) name.append(width - name.size(), 'x');
        out += (i ? ",\"" : "\"") + name + "\"";
    }
    return out + "]";
}
std::string RegPacket(const std::string& types, const std::string& senders, int isBlack = 0,
                      int isReg = 1) {
    // types and senders are JSON array texts, not single names. The fixed qps of 3 differs from
    // the 7 set beforehand, so the limit alone tells whether a packet was applied.
    return "{\"is_reg\":" + std::to_string(isReg) + ",\"is_black\":" + std::to_string(isBlack) +
           ",\"type_list\":" + types + ",\"client_list\":" + senders + ",\"qps\":3}";
}

// The bounds on one client's subscriptions: entries across its four sets (the defaults
// count) and their bytes. A packet that would pass one is refused whole, logged and
// counted; the record keeps its sets and rate limit.
class RegistrationBoundsTest : public RegistrationTest {
  protected:
    // The bounds are static and outlive the test, so they are put back here; otherwise later
    // tests, including the one that checks the defaults, would run with small bounds.
    void TearDown() override {
        COnlineClientConf::SetSubscriptionBounds(m_entries, m_bytes);
        RegistrationTest::TearDown();
    }
    size_t Entries() {
        // Needs H(1) connected, as neither pointer is checked. A name held in both a white and a
        // black set counts twice.
        const stIpcClientInfo* rec = RecordOf(ClientOf(H(1)));
        return rec->setWhiteTypes.size() + rec->setWhiteSenders.size() +
               rec->setBlackTypes.size() + rec->setBlackSenders.size();
    }
    // Initialised when the fixture is constructed, before a test body can change the bounds, so
    // these are the values TearDown() has to restore.
    const uint64_t m_entries = COnlineClientConf::GetMaxSubscriptionEntries();
    const uint64_t m_bytes = COnlineClientConf::GetMaxSubscriptionBytes();
};

TEST_F(RegistrationBoundsTest, DefaultsAre4096EntriesAnd1MiB) {
    EXPECT_EQ(m_entries, 4096u);
    EXPECT_EQ(m_bytes, 1u << 20);
}

TEST_F(RegistrationBoundsTest, EntriesAtTheBoundPassAndOnePastIsRefusedWhole) {
    // A bound of 0 switches that check off, so only the entry count matters here.
    COnlineClientConf::SetSubscriptionBounds(10, 0);
    const struct {
        const char* name;
        std::string packet;
        bool applied;
    } cases[] = {
        // 3 defaults + 7 = 10.
        {"white types up to the bound", RegPacket(Names("T", 4), Names("S", 3)), true},
        {"one more black type", RegPacket(Names("B", 1), "[]", 1), false},
        {"entries already held add nothing", RegPacket(Names("T", 4), Names("S", 3)), true},
        {"a repeated entry counts once", RegPacket("[\"T0\",\"T0\"]", "[]"), true},
        {"removing is never refused", RegPacket(Names("T", 4), "[]", 0, 0), true},
        {"then there is room again", RegPacket(Names("B", 4), "[]", 1), true},
        {"more names than the bound in one packet", RegPacket(Names("X", 11), "[]"), false},
    };
    // Called once, outside the loop: the cases build on each other and their order matters. The
    // count runs 10, refused at 11, 10, 10, then 6 after four removals, 10 again with four black
    // types, and finally refused.
    Fresh();
    uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Set before = RecordOf(ClientOf(H(1)))->setBlackTypes.ToSet();
        const size_t entriesBefore = Entries();
        // An applied case leaves the limit at 3, so it is set back to 7 for the next refusal to be
        // visible.
        ClientOf(H(1))->m_nQpsLimit = 7;
        RecordsEdited();
        ClearLines();
        Reg(H(1), c.packet);
        if (c.applied) {
            EXPECT_EQ(ClientOf(H(1))->m_nQpsLimit, 3);
            EXPECT_LE(Entries(), 10u);
        } else {
            ++refused;
            EXPECT_EQ(ClientOf(H(1))->m_nQpsLimit, 7) << "the rate limit stays";
            EXPECT_EQ(Entries(), entriesBefore);
            EXPECT_EQ(RecordOf(ClientOf(H(1)))->setBlackTypes.ToSet(), before);
            ASSERT_EQ(AllLines().size(), 1u) << ::testing::PrintToString(AllLines());
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(AllLines()[0].rfind("3 ipc client:A registration refused: ", 0), 0u)
                << AllLines()[0];
        }
        // Checked after applied cases too, so a packet that passes must not raise the counter.
        EXPECT_EQ(Event("ipc_reg_refused").nTotal, refused);
    }
}

TEST_F(RegistrationBoundsTest, BytesOfTheNamesAreBoundedToo) {
    // The defaults' names: 24 + 30 + 19 = 73 bytes.
    COnlineClientConf::SetSubscriptionBounds(0, 93);
    Fresh();
    Reg(H(1), RegPacket("[\"" + std::string(20, 'a') + "\"]", "[]"));
    EXPECT_EQ(Entries(), 4u) << "93 bytes: at the bound";
    Reg(H(1), RegPacket("[]", "[\"s\"]", 1));
    EXPECT_EQ(Entries(), 4u) << "one byte past it";
    EXPECT_EQ(Event("ipc_reg_refused").nTotal, 1u);
    // Two lines come from the applied packet, one for the type and one for the rate limit, and the
    // third is the refusal.
    ASSERT_EQ(AllLines().size(), 3u) << ::testing::PrintToString(AllLines());
    EXPECT_NE(AllLines().back().find(
                  "5 subscription entries of 94 bytes would pass the bounds (no entries, 93 "
                  "bytes)"),
              std::string::npos)
        << AllLines().back();
    // A single name longer than the bound is refused before any lock.
    Reg(H(1), RegPacket("[\"" + std::string(200, 'b') + "\"]", "[]"));
    // The 200-byte name exceeds 93 by itself, whatever the record already holds.
    EXPECT_EQ(Entries(), 4u);
    EXPECT_EQ(Event("ipc_reg_refused").nTotal, 2u);
}

}  // namespace
}  // namespace routingtest
