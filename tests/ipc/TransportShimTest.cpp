// The transport shim's codes, its server slot and the listen path, over the in-memory
// transport. No broker is involved: the shim is driven directly.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "host/OvxDir.h"
#include "host/OvxLog.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcServerSlot.h"
#include "ipc/IpcTransport.h"
#include "transport/testing/FakeIpcServer.h"

namespace {

// Drives the transport shim's functions against an in-memory server and compares result codes, the
// calls that reach the server and the writes it records. The shim keeps its server in gpIpcSvr[0],
// which outlives a test, so the fixture frees it before and after each one. The usual path is
// init, listen, send, then shutdown or free: init fills the slot, shutdown keeps the object and
// free empties the slot. Tests steer the fake through fakeipc::Update. For sends, 2 is a refusal
// before the server is called, while -1 with errno is the server's own failure.
class TransportShimTest : public ::testing::Test {
  protected:
    // The free comes before the reset because freeing a leftover server records calls of its own;
    // the other way round, a test would start with "ShutDown" and "dtor" in its list. The record
    // has no initialiser, so its fields are filled in here.
    void SetUp() override {
        IpcIntfFreeServer();
        fakeipc::Reset();
        m_init.nSize = sizeof(_stServerInitData);
        m_init.bLowQps = 0;
        m_init.strVersion = "{\"version\":1}";
        m_init.pfnClientConnectNotify = nullptr;
        m_init.pfnRecvClientDataNotify = nullptr;
        m_init.pfnRecvRegClientMsgNotify = nullptr;
        m_init.pfnRecvClientDataExNotify = nullptr;
    }
    void TearDown() override { IpcIntfFreeServer(); }

    int Init() { return IpcIntfInitServer(&m_init); }
    // Returns a copy, so later calls on the server cannot change a list being compared.
    static std::vector<std::string> Calls() { return fakeipc::State().vecCalls; }

    _stServerInitData m_init;
};

// Only passed along and compared, never dereferenced here; any non-null address would serve as the
// label.
void* const kHandle = reinterpret_cast<void*>(0x77);

TEST_F(TransportShimTest, InitCreatesOneServerAndReusesIt) {
    ASSERT_EQ(Init(), 0);
    CLinuxIpcServer* server = gpIpcSvr[0];
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(Init(), 0);
    EXPECT_EQ(gpIpcSvr[0], server) << "an existing server is given the record again";
    // One "ctor" followed by two "Init" shows that the second init went to the existing object,
    // not to a replacement at the same address.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ctor", "Init", "Init"}));
    EXPECT_EQ(fakeipc::State().nServers, 1);
}

TEST_F(TransportShimTest, InitRefusedReleasesTheServerAndHandsTheCodeBack) {
    fakeipc::Update([](fakeipc::stFakeState& s) { s.nInitResult = 5; });
    // The server's code 5 comes back unchanged, not mapped to the shim's 2. The half-made server
    // is shut down and destroyed, and the slot is cleared, which is what lets the next init build
    // a new one.
    EXPECT_EQ(Init(), 5);
    EXPECT_EQ(gpIpcSvr[0], nullptr);
    EXPECT_EQ(fakeipc::State().nServers, 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ctor", "Init", "ShutDown", "dtor"}));

    fakeipc::Update([](fakeipc::stFakeState& s) { s.nInitResult = 0; });
    EXPECT_EQ(Init(), 0);
    EXPECT_NE(gpIpcSvr[0], nullptr) << "a following init creates a new server";
}

TEST_F(TransportShimTest, ListenCodes) {
    struct Case {
        const char* name;
        bool init;
        bool listenFails;
        bool startWorkFails;
        int expected;
        std::vector<std::string> calls;  // after the init's calls
        bool listeningAfter;
    };
    // All three failures return 2, so the list of calls is what tells them apart. When starting
    // work fails, the listen has already succeeded, and "ShutDown" must follow to undo it;
    // otherwise the server would be left listening after a refusal.
    const std::vector<Case> cases = {
        {"no server", false, false, false, 2, {}, false},
        {"listen refused", true, true, false, 2, {"IsListen", "Listen"}, false},
        {"start work refused",
         true,
         false,
         true,
         2,
         {"IsListen", "Listen", "StartWork", "ShutDown"},
         false},
        {"listening", true, false, false, 0, {"IsListen", "Listen", "StartWork"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpcIntfFreeServer();
        fakeipc::Reset();
        if (c.init) {
            ASSERT_EQ(Init(), 0);
        }
        // Clearing the calls after the init leaves only those made by the listen. The failure
        // switches are set in the same update, once the init has passed.
        fakeipc::Update([&](fakeipc::stFakeState& s) {
            s.vecCalls.clear();
            s.bListenFails = c.listenFails;
            s.bStartWorkFails = c.startWorkFails;
        });
        EXPECT_EQ(IpcIntfServerListen("endpoint"), c.expected);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(fakeipc::State().bListening, c.listeningAfter);
    }
}

TEST_F(TransportShimTest, NullNameIsRefusedWithoutCallingTheServer) {
    ASSERT_EQ(Init(), 0);
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecCalls.clear(); });
    // Covers a null name through the slot, a null name with an explicit server, and a null server
    // with a good name. Not even "IsListen" may be recorded.
    EXPECT_EQ(IpcIntfServerListen(nullptr), 2);
    EXPECT_EQ(IpcLinuxServerListen(gpIpcSvr[0], nullptr), 2);
    EXPECT_EQ(IpcLinuxServerListen(nullptr, "x"), 2);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(TransportShimTest, ListeningTwiceIsRefusedAndKeepsListening) {
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(IpcIntfServerListen("endpoint"), 0);
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecCalls.clear(); });
    EXPECT_EQ(IpcIntfServerListen("endpoint"), 2);
    // The second attempt stops at the question whether the server listens. There is no "ShutDown",
    // so the refusal does not end the listening already under way.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"IsListen"}));
    EXPECT_TRUE(fakeipc::State().bListening);
}

TEST_F(TransportShimTest, ListenPathIsResolvedInTheInstallationDirectory) {
    const std::string dir = GetZelvoDir();
    struct Case {
        const char* name;
        std::string expected;
    };
    // A relative name is joined to the directory with a slash, an absolute one is used as it is,
    // and an empty one leaves the directory with a trailing slash. With a directory of /opt/x,
    // "relative/sock" becomes /opt/x/relative/sock.
    const std::vector<Case> cases = {
        {ZELVO_IPC_ENDPOINT, dir + "/" + ZELVO_IPC_ENDPOINT},
        {"relative/sock", dir + "/relative/sock"},
        {"/run/zelvo/abs.sock", "/run/zelvo/abs.sock"},
        {"", dir + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        // The server of the previous case is still listening and would refuse a second listen with
        // 2, so each case starts with a new one.
        IpcIntfFreeServer();
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(IpcIntfServerListen(c.name), 0);
        EXPECT_EQ(fakeipc::State().strListenPath, c.expected);
    }
}

TEST(GetZelvoDir, IsTheParentOfTheExecutablesDirectory) {
    struct Case {
        std::string appDir;
        std::string expected;
    };
    // A trailing slash makes no difference: /opt/x/bin/ gives /opt/x just as /opt/x/bin does. The
    // root is its own parent, so both "/bin" and "/" give "/".
    const std::vector<Case> cases = {
        {"/opt/x/bin", "/opt/x"},
        {"/opt/x/bin/", "/opt/x"},
        {"/usr/local/zelvo/bin", "/usr/local/zelvo"},
        {"/bin", "/"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("executable directory " + c.appDir);
        ovx::CToolUtil::SetApplicationDirPath(c.appDir);
        EXPECT_EQ(GetZelvoDir(), c.expected);
    }
    ovx::CToolUtil::SetApplicationDirPath("");
    const std::string own = ovx::CToolUtil::GetApplicationDirPath();
    // Here the expected parent is worked out separately, by going one level up from the reported
    // directory, so the test does not depend on where the executable sits.
    ovx::CDirCom parent(own);
    parent.cd("..");
    EXPECT_EQ(GetZelvoDir(), parent.absolutePath());
    EXPECT_EQ(GetZelvoDir().front(), '/');
}

TEST_F(TransportShimTest, SendDataRefusesBadArgumentsWithoutCallingTheServer) {
    struct Case {
        const char* name;
        void* handle;
        const char* data;
        int length;
    };
    const char bytes[] = "abc";
    const std::vector<Case> cases = {
        {"length 0", kHandle, bytes, 0},
        {"length -1", kHandle, bytes, -1},
        {"null handle", nullptr, bytes, 3},
        {"null data", kHandle, nullptr, 3},
    };
    // Before any init, and after free, there is no server.
    EXPECT_EQ(IpcIntfServerSendData(kHandle, bytes, 3), 2) << "before init";
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(IpcIntfServerListen("endpoint"), 0);
    // The function that uses the slot and the one that is handed a server must refuse the same
    // arguments with the same code.
    for (const Case& c : cases) {
        EXPECT_EQ(IpcIntfServerSendData(c.handle, c.data, c.length), 2) << c.name;
        EXPECT_EQ(IpcLinuxServerSendData(gpIpcSvr[0], c.handle, c.data, c.length), 2) << c.name;
    }
    EXPECT_TRUE(fakeipc::TakeWrites().empty());

    // The length decides what is sent, not the terminating zero: one byte of "abc" arrives as "a".
    EXPECT_EQ(IpcIntfServerSendData(kHandle, bytes, 1), 0) << "length 1 is the smallest packet";
    std::vector<fakeipc::stWrite> writes = fakeipc::TakeWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].pHandle, kHandle);
    EXPECT_EQ(writes[0].strData, "a");

    IpcIntfFreeServer();
    // The same arguments would be accepted with a server present, so the 2 comes from the empty
    // slot alone.
    EXPECT_EQ(IpcIntfServerSendData(kHandle, bytes, 3), 2) << "after free";
    EXPECT_TRUE(fakeipc::TakeWrites().empty());
}

TEST_F(TransportShimTest, SendDataHandsTheServersFailureBack) {
    ASSERT_EQ(Init(), 0);
    fakeipc::Update([](fakeipc::stFakeState& s) {
        s.nWriteResult = -1;
        s.nWriteErrno = ENOBUFS;
    });
    // Cleared first so that the value compared afterwards can only come from this send.
    errno = 0;
    EXPECT_EQ(IpcIntfServerSendData(kHandle, "x", 1), -1);
    EXPECT_EQ(errno, ENOBUFS);

    // The write result goes back to 0, so the next failure is caused by the closed handle alone.
    fakeipc::Update([](fakeipc::stFakeState& s) {
        s.nWriteResult = 0;
        s.vecClosedHandles.push_back(kHandle);
    });
    errno = 0;
    EXPECT_EQ(IpcIntfServerSendData(kHandle, "x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(TransportShimTest, SharedSendsUseTheSameCodes) {
    using Payload = std::shared_ptr<const std::string>;
    void* const other = reinterpret_cast<void*>(0x2345);
    const Payload payload = std::make_shared<const std::string>("abc");
    const Payload empty = std::make_shared<const std::string>();
    EXPECT_EQ(IpcIntfServerSendShared(kHandle, payload), 2) << "no server";
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle}, payload), 2) << "no server";
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(IpcIntfServerSendShared(nullptr, payload), 2);
    EXPECT_EQ(IpcIntfServerSendShared(kHandle, nullptr), 2);
    EXPECT_EQ(IpcIntfServerSendShared(kHandle, empty), 2);
    EXPECT_EQ(IpcIntfServerSendSharedAll({}, payload), 2);
    // One null handle refuses the whole list; the good handle beside it gets nothing either.
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle, nullptr}, payload), 2);
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle}, nullptr), 2);
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle}, empty), 2);
    EXPECT_TRUE(fakeipc::TakeWrites().empty());

    EXPECT_EQ(IpcIntfServerSendShared(kHandle, payload), 0);
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle, other}, payload), 0);
    std::vector<fakeipc::stWrite> writes = fakeipc::TakeWrites();
    // One write comes from the single send and two from the send to both handles. Comparing the
    // shared pointers, not just the text, shows that all three use one payload without a copy.
    ASSERT_EQ(writes.size(), 3u);
    for (const fakeipc::stWrite& w : writes) {
        EXPECT_EQ(w.strData, "abc");
        EXPECT_EQ(w.pShared, payload) << "the transport holds the caller's payload";
    }

    // Only the second handle is full, yet the first must not receive the payload either.
    fakeipc::Update([&](fakeipc::stFakeState& s) { s.vecFullHandles.push_back(other); });
    errno = 0;
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle, other}, payload), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(fakeipc::TakeWrites().empty()) << "all or none";
    fakeipc::Update([&](fakeipc::stFakeState& s) {
        s.vecFullHandles.clear();
        s.vecClosedHandles = {kHandle, other};
    });
    errno = 0;
    EXPECT_EQ(IpcIntfServerSendSharedAll({kHandle, other}, payload), -1);
    EXPECT_EQ(errno, ENOTCONN);
    errno = 0;
    EXPECT_EQ(IpcIntfServerSendShared(kHandle, payload), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

// Each handle gets its own result; the refused ones do not keep the others from theirs.
TEST_F(TransportShimTest, SharedSendToEachAnswersPerHandle) {
    using Payload = std::shared_ptr<const std::string>;
    void* const closed = reinterpret_cast<void*>(0x2345);
    void* const full = reinterpret_cast<void*>(0x3456);
    const Payload payload = std::make_shared<const std::string>("abc");
    const Payload empty = std::make_shared<const std::string>();
    // A value that no result below uses: finding it again after a refusal proves that the results
    // were left alone.
    const std::vector<int> untouched = {7};
    std::vector<int> results = untouched;
    EXPECT_EQ(IpcIntfServerSendSharedEach({kHandle}, payload, &results), 2) << "no server";
    ASSERT_EQ(Init(), 0);
    struct {
        const char* szCase;
        std::vector<void*> vecHandles;
        Payload pPayload;
        bool bNullResults;
    } refused[] = {
        {"null results", {kHandle}, payload, true},
        {"null handle", {kHandle, nullptr}, payload, false},
        {"null payload", {kHandle}, nullptr, false},
        {"empty payload", {kHandle}, empty, false},
    };
    for (const auto& c : refused) {
        results = untouched;
        EXPECT_EQ(IpcIntfServerSendSharedEach(c.vecHandles, c.pPayload,
                                              c.bNullResults ? nullptr : &results),
                  2)
            << c.szCase;
        EXPECT_EQ(results, untouched) << c.szCase;
    }
    EXPECT_TRUE(fakeipc::TakeWrites().empty());

    // An empty list succeeds here and empties the results, while the send to all refuses an empty
    // list with 2.
    EXPECT_EQ(IpcIntfServerSendSharedEach({}, payload, &results), 0);
    EXPECT_TRUE(results.empty());
    fakeipc::Update([&](fakeipc::stFakeState& s) {
        s.vecClosedHandles = {closed};
        s.vecFullHandles = {full};
    });
    // The call returns 0 although two handles fail, so a caller has to read the results. They
    // follow the order of the handles, and a handle listed twice gets two entries.
    ASSERT_EQ(IpcIntfServerSendSharedEach({kHandle, closed, full, kHandle}, payload, &results), 0);
    EXPECT_EQ(results, (std::vector<int>{0, ENOTCONN, ENOBUFS, 0}));
    std::vector<fakeipc::stWrite> writes = fakeipc::TakeWrites();
    ASSERT_EQ(writes.size(), 4u) << "each handle is tried, as WriteShared tries it";
    for (const fakeipc::stWrite& w : writes) EXPECT_EQ(w.pShared, payload);

    fakeipc::Update([&](fakeipc::stFakeState& s) {
        s.vecClosedHandles.clear();
        s.vecFullHandles.clear();
        s.nWriteResult = -1;
        s.nWriteErrno = 0;
    });
    ASSERT_EQ(IpcIntfServerSendSharedEach({kHandle}, payload, &results), 0);
    // Passing the errno of 0 through would read as success in the results, so EIO takes its place.
    EXPECT_EQ(results, std::vector<int>{EIO}) << "a failure without an errno is still one";
}

// What the write report was given, over all its calls.
struct stShimReports {
    size_t nAccepted = 0;
    std::vector<std::pair<void*, int>> vecRefused;
};
stShimReports g_shimReports;

void RecordReport(size_t accepted, void* const* refused, const int* errors, size_t count) {
    g_shimReports.nAccepted += accepted;
    for (size_t i = 0; i < count; ++i) g_shimReports.vecRefused.emplace_back(refused[i], errors[i]);
}

// A post is refused by the shim for what the server would refuse as bad arguments, and its
// outcome per handle reaches the write report that was set.
TEST_F(TransportShimTest, PostToEachIsReportedThroughTheWriteReport) {
    using Payload = std::shared_ptr<const std::string>;
    void* const closed = reinterpret_cast<void*>(0x2345);
    void* const full = reinterpret_cast<void*>(0x3456);
    const Payload payload = std::make_shared<const std::string>("abc");
    g_shimReports = stShimReports();
    EXPECT_EQ(IpcIntfServerPostSharedEach({kHandle}, payload), 2) << "no server";
    EXPECT_EQ(IpcIntfServerSetWriteReport(&RecordReport), 2) << "no server";
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(IpcIntfServerSetWriteReport(&RecordReport), 0);
    struct {
        const char* szCase;
        std::vector<void*> vecHandles;
        Payload pPayload;
    } refused[] = {
        {"null handle", {kHandle, nullptr}, payload},
        {"null payload", {kHandle}, nullptr},
        {"empty payload", {kHandle}, std::make_shared<const std::string>()},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(IpcIntfServerPostSharedEach(c.vecHandles, c.pPayload), 2) << c.szCase;
    }
    EXPECT_TRUE(fakeipc::TakeWrites().empty());
    fakeipc::Update([&](fakeipc::stFakeState& s) {
        s.vecClosedHandles = {closed};
        s.vecFullHandles = {full};
    });
    ASSERT_EQ(IpcIntfServerPostSharedEach({kHandle, closed, full, kHandle}, payload), 0);
    EXPECT_EQ(g_shimReports.nAccepted, 2u);
    EXPECT_EQ(g_shimReports.vecRefused,
              (std::vector<std::pair<void*, int>>{{closed, ENOTCONN}, {full, ENOBUFS}}));
    EXPECT_EQ(fakeipc::TakeWrites().size(), 4u);
    ASSERT_EQ(IpcIntfServerSetWriteReport(nullptr), 0);
}

TEST_F(TransportShimTest, ShutdownKeepsTheObjectForTheNextInitAndListen) {
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(IpcIntfServerListen("endpoint"), 0);
    CLinuxIpcServer* server = gpIpcSvr[0];
    IpcIntfShutdownServer();
    // Shutdown ends the listening but leaves the pointer in the slot. A restart goes through init
    // and listen again on the same object, which is why the server count stays at 1.
    EXPECT_EQ(gpIpcSvr[0], server);
    EXPECT_FALSE(fakeipc::State().bListening);
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(IpcIntfServerListen("endpoint"), 0);
    EXPECT_EQ(gpIpcSvr[0], server);
    EXPECT_TRUE(fakeipc::State().bListening);
    EXPECT_EQ(fakeipc::State().nServers, 1);
}

TEST_F(TransportShimTest, FreeTwiceAndShutdownOnAnEmptySlotDoNothing) {
    IpcIntfShutdownServer();
    IpcIntfFreeServer();
    EXPECT_TRUE(Calls().empty());

    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(IpcIntfServerListen("endpoint"), 0);
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecCalls.clear(); });
    IpcIntfFreeServer();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ShutDown", "dtor"}));
    EXPECT_EQ(gpIpcSvr[0], nullptr);
    IpcIntfFreeServer();
    // The list is unchanged from the first free, so the second one found the slot empty and called
    // nothing.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ShutDown", "dtor"}));
    EXPECT_EQ(fakeipc::State().nServers, 0);

    // The functions that take the slot's address also accept a slot holding null and leave it
    // null.
    CLinuxIpcServer* slot = nullptr;
    IpcLinuxFreeServer(&slot);
    IpcLinuxShutdownServer(&slot);
    EXPECT_EQ(slot, nullptr);
}

TEST(LogMsgForIpc, WritesOneLineAtLevelFourAndNothingForNull) {
    ovx::CLogMessage* log = ovx::CLogMessage::GetInstance();
    log->StartCapture();
    // Drains whatever was captured so far, so that the emptiness below speaks only for the null
    // message.
    log->TakeCaptured();
    LogMsgForIpc(nullptr);
    EXPECT_TRUE(log->TakeCaptured().empty());
    LogMsgForIpc("transport says hello");
    std::vector<ovx::stCapturedLogLine> lines = log->TakeCaptured();
    log->StopCapture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].strText, "transport says hello");
    EXPECT_EQ(lines[0].nLevel, ovx::OVX_LOG_INFO);
}

}  // namespace
