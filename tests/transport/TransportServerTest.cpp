// The transport server against real Unix-domain sockets: clients in this process speak raw
// frames; forked children stand in for processes that die or run as another user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/IpcTransport.h"
#include "tests/support/RawFrames.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitUntil.h"
#include "transport/FillRecords.h"
#include "transport/IpcFrameCodec.h"
#include "transport/LinuxIpcServer.h"
#include "transport/OutputChain.h"

namespace {

using Clock = std::chrono::steady_clock;

// Kinds below 0x80 travel from client to server, and those with the top bit set from server to
// client. A client that sends a server kind is closed, which the malformed-stream cases check. The
// forked client in the other-user test compares against the literals 0x81 and 0x84 instead of
// these names.
constexpr uint8_t kHello = 0x01, kData = 0x02, kDataEx = 0x03, kReg = 0x04;
constexpr uint8_t kWelcome = 0x81, kPacket = 0x82;
// InitRecord hands this text to the server and Hello expects it back as the whole WELCOME payload.
// Its 13 bytes also enter the arithmetic of TheBoundIsExactWhileOutputIsHeld, which takes the
// length with strlen, so it must hold no zero byte.
const char kVersion[] = "{\"version\":1}";

using testsupport::Frame;

// ---- What the server reports: callbacks and log lines, recorded process-wide. ----

enum class enEv { eConnect, eDisconnect, eData, eDataEx, eReg };

// One callback call, with the payload copied so that it can be inspected after the callback has
// returned. A null pointer and an empty payload both leave strBytes empty; bNullData tells them
// apart. tid is the thread the callback ran on, which lets a test prove that callbacks share one
// thread.
struct stEvent {
    enEv eKind;
    void* pHandle;
    std::string strBytes;
    bool bNullData;
    std::thread::id tid;
};

std::recursive_mutex g_mutex;             // recursive: counting helpers run inside WaitUntil
std::vector<stEvent> g_events;            // guarded by g_mutex
std::vector<std::string> g_logLines;      // guarded by g_mutex
CLinuxIpcServer* g_echoServer = nullptr;  // data callbacks answer "echo:" packets on it

// Runs on whatever thread makes the callback, so the thread id taken here is the caller's. The
// null check comes before the string is built because a std::string must not be constructed from a
// null pointer.
void Record(enEv kind, void* handle, const char* data, int length) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_events.push_back({kind, handle, data ? std::string(data, length) : std::string(),
                        data == nullptr, std::this_thread::get_id()});
}

// Runs inside the connect callback (on the server's thread) when set.
std::function<void(void*)> g_onConnect;  // set and cleared while no connection is made

// The hook runs before the event is recorded and without g_mutex held. Whoever has seen the
// connect event under g_mutex therefore knows that the hook has finished, and may read what it
// wrote; TheBoundIsExactWhileOutputIsHeld depends on this after Hello returns.
void OnConnect(void* handle, bool connected, const char* data, int length) {
    if (connected && g_onConnect) g_onConnect(handle);
    Record(connected ? enEv::eConnect : enEv::eDisconnect, handle, data, length);
}
// The event is recorded before the echo is written, so a client that has read the echo can count
// on finding the event in g_events. ExpectServed relies on that order and does not wait.
void OnData(void* handle, const char* data, int length) {
    Record(enEv::eData, handle, data, length);
    // At least one byte must follow the prefix, since WriteData refuses a length of 0. For example
    // "echo:one" has 8 bytes and sends back the last 3, "one", while a bare "echo:" is recorded
    // and gets no answer.
    if (g_echoServer && length > 5 && std::memcmp(data, "echo:", 5) == 0) {
        g_echoServer->WriteData(handle, data + 5, length - 5);
    }
}
void OnDataEx(void* handle, const char* data, int length) {
    Record(enEv::eDataEx, handle, data, length);
}
void OnReg(void* handle, const char* data, int length) { Record(enEv::eReg, handle, data, length); }
void OnLog(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_logLines.push_back(text);
}

// Waits until pred (called under g_mutex) holds; false after ms milliseconds.
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
    return testsupport::WaitUntil(
        [&] {
            // The lock is taken for each evaluation and released after it, so the callbacks can
            // record new events and log lines between two tries. The predicate may call
            // CountEvents or CountLog, which lock again on the same thread.
            std::lock_guard<std::recursive_mutex> lock(g_mutex);
            return pred();
        },
        ms, 1);
}

// Hands back a copy in recording order, so callers can index and compare it without the lock while
// the server's thread goes on appending to g_events.
std::vector<stEvent> EventsOf(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::vector<stEvent> out;
    for (const stEvent& e : g_events) {
        if (e.pHandle == handle) out.push_back(e);
    }
    return out;
}

// Log lines holding every one of the given pieces.
size_t CountLog(const std::vector<std::string>& pieces) {
    // The pieces may stand anywhere in the line and in any order, so a test need not know the full
    // wording of the message. Each matching line counts once, however often a piece occurs in it.
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    size_t n = 0;
    for (const std::string& line : g_logLines) {
        bool all = true;
        for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
        n += all;
    }
    return n;
}

// For closes and refusals that raise no callback, such as a connection that never sent HELLO: the
// log line is then the only sign on the server's side. CountLog takes the lock itself, so the
// plain testsupport wait is enough here.
bool WaitLog(const std::vector<std::string>& pieces, int ms = 5000) {
    return testsupport::WaitUntil([&] { return CountLog(pieces) > 0; }, ms, 5);
}

// Log lines name a connection by its handle printed as a decimal number. The trailing space ends
// the number, so that "connection 1 " does not also match a line about connection 12.
std::string HandleText(void* handle) {
    return "connection " + std::to_string(reinterpret_cast<uintptr_t>(handle)) + " ";
}

// ---- A raw client in this process. ----

class CRawClient {
  public:
    // Leaving the scope ends the connection, so a client declared inside a loop body is gone
    // before the next round begins, and the server sees its disconnect at a time of its own.
    ~CRawClient() { Close(); }

    // A client can be connected again: the old descriptor and any unframed bytes are dropped
    // first.
    bool Connect(const std::string& path) {
        Close();
        m_fd = testsupport::RawConnect(path);
        return m_fd >= 0;
    }
    // The pending bytes belong to the stream that ends here. If they were kept, a later Connect
    // would read them as the start of the new connection's first frame. Setting m_fd to -1 makes a
    // second Close, such as the destructor's, do nothing.
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_strPending.clear();
    }
    bool Send(const std::string& bytes) { return testsupport::SendAll(m_fd, bytes); }
    bool SendFrame(uint8_t kind, const std::string& payload) { return Send(Frame(kind, payload)); }

    // The next frame (kind, payload); nothing on end, error or timeout.
    std::optional<std::pair<uint8_t, std::string>> Read(int ms = 5000) {
        uint8_t kind = 0;
        std::string payload;
        // m_strPending is handed in on each call because one read from the socket can bring in
        // more than one frame; what lies beyond the first must be kept for the next Read.
        if (!testsupport::ReadFrame(m_fd, kind, payload, ms, m_strPending)) return std::nullopt;
        return std::make_pair(kind, payload);
    }
    // The server closed the connection: reads reach the end within ms.
    bool WaitClosed(int ms = 5000) { return testsupport::WaitPeerClosed(m_fd, ms); }
    int Fd() const { return m_fd; }

  private:
    int m_fd = -1;
    std::string m_strPending;  // bytes read but not yet framed
};

// ---- Fixture: a server on a socket in a fresh directory. ----

class TransportServer : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_DFL);  // a stray SIGPIPE would end the test binary
        // The directory was made while the fixture's members were constructed, before SetUp runs.
        // A fatal failure here keeps the test body from running at all.
        ASSERT_FALSE(m_strDir.empty());
        {
            // Both vectors are process-wide and still hold what the previous test recorded. Many
            // tests expect an exact number of events or log lines, so each test has to start from
            // empty ones.
            std::lock_guard<std::recursive_mutex> lock(g_mutex);
            g_events.clear();
            g_logLines.clear();
        }
        SetServerLogCallback(&OnLog);
        // Each test starts from the default settings with 3-second timeouts and changes m_settings
        // before Start, which passes them to the server it creates. A change made after Start does
        // not go through that step.
        m_settings = stIpcServerSettings();
        m_settings.nHelloTimeoutMs = 3000;
        m_settings.nFrameTimeoutMs = 3000;
    }
    void TearDown() override {
        g_echoServer = nullptr;
        g_onConnect = nullptr;
        // The server goes before the log is printed, so lines it writes while being destroyed are
        // in the dump as well.
        m_server.reset();
        if (HasFailure()) {
            std::lock_guard<std::recursive_mutex> lock(g_mutex);
            for (const std::string& line : g_logLines)
                std::fprintf(stderr, "log: %s\n", line.c_str());
        }
    }

    static _stServerInitData InitRecord(bool lowQps = false) {
        _stServerInitData init;
        // nSize must equal the size of the record exactly; InitRefusesAMissingOrMisSizedRecord
        // shows that one byte less is refused. The tests that build a server by hand, or start one
        // again, use this record too.
        init.nSize = sizeof(_stServerInitData);
        init.bLowQps = lowQps ? 1 : 0;
        init.strVersion = kVersion;
        init.pfnClientConnectNotify = &OnConnect;
        init.pfnRecvClientDataNotify = &OnData;
        init.pfnRecvRegClientMsgNotify = &OnReg;
        init.pfnRecvClientDataExNotify = &OnDataEx;
        return init;
    }

    // Creates the server with m_settings and starts it.
    void Start(bool lowQps = false) {
        // Make only creates the server and leaves it not listening, and Serve makes it listen,
        // which the two IsListen checks pin down. g_echoServer is set between them, so it is in
        // place before the first client can connect and cause a data callback.
        ASSERT_TRUE(m_test.Make(m_settings, InitRecord(lowQps)));
        g_echoServer = m_server.get();
        ASSERT_FALSE(m_server->IsListen());
        ASSERT_TRUE(m_test.Serve());
        ASSERT_TRUE(m_server->IsListen());
    }

    // A null handle counts the events of every connection. The method locks g_mutex itself, so it
    // can be called both on its own and from a WaitUntil predicate that already holds the lock.
    size_t CountEvents(enEv kind, void* handle = nullptr) {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        size_t n = 0;
        for (const stEvent& e : g_events) n += e.eKind == kind && (!handle || e.pHandle == handle);
        return n;
    }

    // Connects, says hello, reads WELCOME; answers the handle of the connect event.
    void* Hello(CRawClient& client, const std::string& name) {
        // The count is taken before connecting, so the wait further down ends on a connect event
        // that came later, not on one left by an earlier client of the same test.
        size_t before;
        {
            std::lock_guard<std::recursive_mutex> lock(g_mutex);
            before = CountEvents(enEv::eConnect);
        }
        EXPECT_TRUE(client.Connect(m_strPath)) << std::strerror(errno);
        EXPECT_TRUE(client.SendFrame(kHello, name));
        auto welcome = client.Read();
        EXPECT_TRUE(welcome.has_value()) << "no WELCOME";
        if (!welcome) return nullptr;
        EXPECT_EQ(welcome->first, kWelcome);
        EXPECT_EQ(welcome->second, kVersion);
        void* handle = nullptr;
        // Having read WELCOME does not prove that the connect callback has been recorded, as the
        // two happen on different threads, so the event is awaited separately.
        EXPECT_TRUE(WaitUntil([&] { return CountEvents(enEv::eConnect) > before; }));
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // The loop keeps the last connect event, so the handle belongs to this client only if no
        // other client says hello at the same time. The tests therefore call Hello for one client
        // after another.
        for (const stEvent& e : g_events) {
            if (e.eKind == enEv::eConnect) handle = e.pHandle;
        }
        return handle;
    }

    bool WaitDisconnect(void* handle, int ms = 5000) {
        return WaitUntil([&] { return CountEvents(enEv::eDisconnect, handle) > 0; }, ms);
    }

    // The other connection still works both ways: a packet goes in, an echo comes back.
    void ExpectServed(CRawClient& client, void* handle, const std::string& tag) {
        // The tag must not be empty, because OnData does not answer a bare "echo:". The client
        // must also have no unread packet left, or Read would return that one instead of the echo.
        SCOPED_TRACE("still served: " + tag);
        ASSERT_TRUE(client.SendFrame(kData, "echo:" + tag));
        auto back = client.Read();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->first, kPacket);
        EXPECT_EQ(back->second, tag);
        // No wait is needed: OnData records the packet before it writes the echo that was just
        // read, and nothing else is sent on this connection meanwhile, so the last event is this
        // packet.
        EXPECT_EQ(EventsOf(handle).back().strBytes, "echo:" + tag);
    }

    // Order matters in these members: the directory, the path and the m_server reference are all
    // taken from m_test, so it must be constructed first. m_server is only another name for
    // m_test.server, and resetting it destroys the server that m_test holds.
    testsupport::CTestServer m_test;
    const std::string m_strDir = m_test.Dir();
    const std::string m_strPath = m_test.Path();
    stIpcServerSettings m_settings;
    std::unique_ptr<CLinuxIpcServer>& m_server = m_test.server;
};

// The same server object is used throughout, so the last step also shows that a refused Init does
// not keep a later correct one from succeeding.
TEST_F(TransportServer, InitRefusesAMissingOrMisSizedRecord) {
    CLinuxIpcServer server;
    EXPECT_NE(server.Init(nullptr), 0);
    _stServerInitData init = InitRecord();
    init.nSize = sizeof(_stServerInitData) - 1;
    EXPECT_NE(server.Init(&init), 0);
    init.nSize = sizeof(_stServerInitData);
    EXPECT_EQ(server.Init(&init), 0);
}

// Sends each client kind with content and then empty, and compares the recorded events one by one
// with the list. With the connect event in front, packet i is found at events[i + 1], seven events
// in all.
TEST_F(TransportServer, EveryKindReachesItsCallbackInOrderOnOneThread) {
    Start();
    CRawClient client;
    void* handle = Hello(client, "client-a");
    ASSERT_NE(handle, nullptr);
    // The length is given because the first byte is zero: without it the string would end there
    // and be empty, and the test would no longer show that binary payloads pass unchanged.
    const std::string binary("\x00\x01\xff\x7f", 4);
    struct {
        uint8_t nKind;
        std::string strPayload;
        enEv eWant;
    } sends[] = {
        {kData, "{\"type\":\"T\"}", enEv::eData},
        {kDataEx, binary, enEv::eDataEx},
        {kReg, "{\"is_reg\":1}", enEv::eReg},
        {kData, "", enEv::eData},
        {kDataEx, "", enEv::eDataEx},
        {kReg, "", enEv::eReg},
    };
    for (const auto& s : sends) ASSERT_TRUE(client.SendFrame(s.nKind, s.strPayload));
    // The second kReg is the last frame sent. As frames are handled in order, seeing its event
    // means that the other five have been recorded as well.
    ASSERT_TRUE(WaitUntil([&] { return CountEvents(enEv::eReg, handle) == 2; }));
    std::vector<stEvent> events = EventsOf(handle);
    ASSERT_EQ(events.size(), 1 + std::size(sends));
    EXPECT_EQ(events[0].eKind, enEv::eConnect);
    EXPECT_EQ(events[0].strBytes, "client-a");
    for (size_t i = 0; i < std::size(sends); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(events[i + 1].eKind, sends[i].eWant);
        EXPECT_EQ(events[i + 1].strBytes, sends[i].strPayload);
        EXPECT_FALSE(events[i + 1].bNullData) << "empty payloads keep a pointer";
        EXPECT_EQ(events[i + 1].tid, events[0].tid);
    }
    EXPECT_EQ(m_server->GetConnectionCount(), 1u);
    client.Close();
    ASSERT_TRUE(WaitDisconnect(handle));
    events = EventsOf(handle);
    EXPECT_EQ(events.back().eKind, enEv::eDisconnect);
    // A disconnect carries a null pointer, unlike an empty packet, which keeps a pointer of length
    // 0. It must also come exactly once and on the same thread as the connection's other
    // callbacks.
    EXPECT_TRUE(events.back().bNullData);
    EXPECT_EQ(events.back().tid, events[0].tid);
    EXPECT_EQ(CountEvents(enEv::eDisconnect, handle), 1u);
    // Read without another wait, so the server must already have lowered the count when the
    // disconnect callback is recorded.
    EXPECT_EQ(m_server->GetConnectionCount(), 0u);
}

// An empty name is legal and reaches the callback with a pointer that is not null. The other side
// of the limit, a HELLO one byte too long, is among the cases of
// MalformedStreamsCloseOnlyTheirOwnConnection.
TEST_F(TransportServer, EmptyNameAndNameAtItsLimit) {
    Start();
    for (size_t len : {size_t(0), size_t(ipcframe::kMaxHelloPayload)}) {
        SCOPED_TRACE("name of " + std::to_string(len) + " bytes");
        CRawClient client;
        void* handle = Hello(client, std::string(len, 'n'));
        ASSERT_NE(handle, nullptr);
        stEvent e = EventsOf(handle).front();
        EXPECT_FALSE(e.bNullData);
        EXPECT_EQ(e.strBytes.size(), len);
    }
}

// Both clients give the same name, so a handle derived from the name would fail here.
TEST_F(TransportServer, DistinctHandlesNeverNull) {
    Start();
    CRawClient a, b;
    void* ha = Hello(a, "a");
    void* hb = Hello(b, "a");
    EXPECT_NE(ha, nullptr);
    EXPECT_NE(hb, nullptr);
    EXPECT_NE(ha, hb);
}

TEST_F(TransportServer, PacketAtTheLimitPassesOneByteMoreCloses) {
    Start();
    CRawClient other;
    void* otherHandle = Hello(other, "other");
    CRawClient client;
    void* handle = Hello(client, "big");
    std::string big(ipcframe::kMaxPacketPayload, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two. A block of 65536
    // bytes put in the wrong place would be off by 25 within the pattern and show up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(client.SendFrame(kData, big));
    ASSERT_TRUE(WaitUntil([&] { return CountEvents(enEv::eData, handle) == 1; }));
    EXPECT_TRUE(EventsOf(handle).back().strBytes == big);

    // Only the header of the oversized frame is sent: the server refuses it from that.
    std::string header(8, '\0');
    ipcframe::EncodeFrameHeader(kData, ipcframe::kMaxPacketPayload + 1, &header[0]);
    ASSERT_TRUE(client.Send(header));
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(WaitDisconnect(handle));
    // HandleText ends in a space, so the first piece reads "connection N closed" as one run of
    // text. The length in the log, 2097153, is the limit of 2 MiB plus the one byte asked for by
    // the header.
    EXPECT_EQ(CountLog({HandleText(handle) + "closed", "frame too large", "length 2097153"}), 1u);
    ExpectServed(other, otherHandle, "after-oversize");
}

// One stream the server must reject. With bHelloFirst the connection has a handle and a connect
// event by then; without it there is neither, and only the log can tell why it was closed.
// szReason is a piece of that log line.
struct stBadCase {
    const char* szName;
    bool bHelloFirst;
    std::string strBytes;
    const char* szReason;
};

TEST_F(TransportServer, MalformedStreamsCloseOnlyTheirOwnConnection) {
    // In the 8-byte header the length fills bytes 0 to 3, the kind is byte 4 and bytes 5 to 7 are
    // reserved. The helper overwrites byte 6, so a case can break the reserved bytes alone.
    auto header = [](uint32_t len, uint8_t kind, uint8_t reserved) {
        std::string h = testsupport::FrameHeader(len, kind);
        h[6] = static_cast<char>(reserved);
        return h;
    };
    // The expected reasons fix the order of the checks. In "GET / HTTP" byte 4 is '/', an unknown
    // kind, but the nonzero bytes after it are reported first. In "abcdG" with three zeros the
    // kind is reported although the length bytes "abcd" give a huge number. So reserved bytes are
    // checked first, then the kind, then the size.
    const std::vector<stBadCase> cases = {
        {"garbage", true, "GET / HTTP/1.1\r\n\r\n", "reserved header bytes"},
        {"garbage with zero reserved bytes", true, std::string("abcdG\0\0\0", 8),
         "unknown frame kind"},
        {"reserved not zero", true, header(1, kData, 1) + "x", "reserved header bytes"},
        {"unknown kind", true, header(0, 0x09, 0), "unknown frame kind"},
        {"welcome from client", true, header(0, kWelcome, 0), "server frame kind"},
        {"packet from client", true, header(0, kPacket, 0), "server frame kind"},
        {"second hello", true, Frame(kHello, "again"), "second HELLO"},
        {"data before hello", false, Frame(kData, "{}"), "first frame is not HELLO"},
        {"hello too large", false, header(4097, kHello, 0), "HELLO too large"},
    };
    Start();
    CRawClient other;
    void* otherHandle = Hello(other, "other");
    for (const stBadCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CRawClient bad;
        void* handle = nullptr;
        if (c.bHelloFirst) {
            handle = Hello(bad, "bad");
        } else {
            ASSERT_TRUE(bad.Connect(m_strPath));
        }
        ASSERT_TRUE(bad.Send(c.strBytes));
        EXPECT_TRUE(bad.WaitClosed());
        if (handle != nullptr) {
            ASSERT_TRUE(WaitDisconnect(handle));
            EXPECT_EQ(CountLog({HandleText(handle), "closed", c.szReason}), 1u);
            // None of the bad frames may reach a data or registration callback, not even one whose
            // payload arrived whole.
            EXPECT_EQ(EventsOf(handle).size(), 2u) << "connect and disconnect only";
        } else {
            // Without a HELLO there is no disconnect event to wait for, so the log line itself has
            // to be awaited before the count below is taken.
            EXPECT_TRUE(WaitLog({"closed", c.szReason}));
        }
        // The client lives in this process, so the peer pid that the server logs is the test's
        // own.
        std::string pid = "pid " + std::to_string(getpid());
        EXPECT_GE(CountLog({"closed", pid, "uid ", c.szReason}), 1u);
        // The bystander is checked after every case, so a failure names the stream that disturbed
        // it.
        ExpectServed(other, otherHandle, c.szName);
    }
    EXPECT_EQ(m_server->GetConnectionCount(), 1u);
}

TEST_F(TransportServer, UnfinishedFrameAndMissingHelloTimeOut) {
    m_settings.nHelloTimeoutMs = 150;
    m_settings.nFrameTimeoutMs = 150;
    Start();
    CRawClient other;
    void* otherHandle = Hello(other, "other");

    CRawClient truncated;
    void* handle = Hello(truncated, "truncated");
    std::string frame = Frame(kData, "0123456789");
    // The whole frame is 18 bytes, 8 of header and 10 of payload. The 12 sent hold the header and
    // 4 payload bytes, so the server knows what is missing and waits for it until the frame
    // timeout.
    ASSERT_TRUE(truncated.Send(frame.substr(0, 12)));
    EXPECT_TRUE(truncated.WaitClosed(3000));
    ASSERT_TRUE(WaitDisconnect(handle));
    EXPECT_EQ(CountEvents(enEv::eData, handle), 0u);
    EXPECT_EQ(CountLog({HandleText(handle), "frame not completed within 150 ms"}), 1u);

    // This client sends nothing at all, so it is the HELLO timeout that ends it. It never had a
    // connect event, hence the wait on the log instead of on a disconnect.
    CRawClient silent;
    ASSERT_TRUE(silent.Connect(m_strPath));
    EXPECT_TRUE(silent.WaitClosed(3000));
    EXPECT_TRUE(WaitLog({"closed", "no HELLO within 150 ms"}));

    // A half header counts as a frame begun.
    CRawClient halfHeader;
    void* h2 = Hello(halfHeader, "half");
    ASSERT_TRUE(halfHeader.Send(frame.substr(0, 3)));
    EXPECT_TRUE(halfHeader.WaitClosed(3000));
    ASSERT_TRUE(WaitDisconnect(h2));

    // The idle connection that finished its frames is left alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pause is twice the 150 ms of both timeouts. A deadline still running from the HELLO or
    // from an earlier finished frame would have closed this connection by now.
    ExpectServed(other, otherHandle, "after-timeouts");
    EXPECT_EQ(m_server->GetConnectionCount(), 1u);
}

TEST_F(TransportServer, LowRateModeServesAndStillTimesOut) {
    m_settings.nHelloTimeoutMs = 100;
    Start(/*lowQps=*/true);
    CRawClient client;
    void* handle = Hello(client, "slow");
    ExpectServed(client, handle, "low-rate");
    CRawClient silent;
    ASSERT_TRUE(silent.Connect(m_strPath));
    // The wait is far longer than the 100 ms timeout, so the test asks only that the low-rate mode
    // closes a silent client, not that it does so promptly.
    EXPECT_TRUE(silent.WaitClosed(4000));
}

TEST_F(TransportServer, WriteDataFailures) {
    m_settings.nMaxOutputBytes = 64 * 1024;
    Start();
    CRawClient client;
    void* handle = Hello(client, "w");
    errno = 0;
    // The handle is a made-up number and not a valid address, so this works only if the server
    // looks handles up and never dereferences them. A null handle is an argument error instead and
    // gives EINVAL.
    EXPECT_EQ(m_server->WriteData(reinterpret_cast<void*>(uintptr_t{999999}), "x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN) << "unknown handle";
    EXPECT_EQ(m_server->WriteData(nullptr, "x", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_server->WriteData(handle, nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_server->WriteData(handle, "x", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The bound counts whole frames: 65528 bytes of payload and 8 of header make exactly 65536.
    std::string exact(64 * 1024 - 8, 'e');
    EXPECT_EQ(m_server->WriteData(handle, exact.data(), static_cast<int>(exact.size())), 0)
        << "a frame of exactly the bound fits an empty buffer: " << std::strerror(errno);
    // Past the bound only what no valid packet can become is too large for every buffer.
    std::string tooBig(wire::kMaxDeliverablePayload + 1, 'e');
    EXPECT_EQ(m_server->WriteData(handle, tooBig.data(), static_cast<int>(tooBig.size())), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The first frame to arrive is the one accepted write, which shows that the refused calls
    // before it put nothing into the stream.
    auto got = client.Read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, exact);

    client.Close();
    ASSERT_TRUE(WaitDisconnect(handle));
    EXPECT_EQ(m_server->WriteData(handle, "x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN) << "closed handle";
}

// Writers on more threads than there are fill records (transport/FillRecords.h): the
// last ones count their copies on the connection.
class ConcurrentWriters : public TransportServer, public ::testing::WithParamInterface<int> {};

// The writers push while this thread reads, so a writer refused for lack of room gets some as the
// reader advances. Each packet carries enough to rebuild its filler, and a byte from another
// packet or a packet out of place shows at once.
TEST_P(ConcurrentWriters, NeverInterleave) {
    m_settings.nMaxOutputBytes = 1 << 20;
    Start();
    CRawClient client;
    void* handle = Hello(client, "reader");
    const int kThreads = GetParam();
    // The total stays near 24000 packets however many threads there are: 8 threads write 3000
    // each. The division rounds down, so the reader counts up to kThreads * kPackets and not to
    // 24000.
    const int kPackets = 24000 / kThreads;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int seq = 0; seq < kPackets; ++seq) {
                // "<thread> <seq> " then a filler whose length and byte depend on both.
                std::string p = std::to_string(t) + " " + std::to_string(seq) + " ";
                // For thread 3 and sequence number 20 the length is (740 + 33) % 700 = 73 and the
                // byte is 'a' + 23, which is 'x'. The reader repeats this formula, so the two must
                // be changed together.
                p.append(static_cast<size_t>((seq * 37 + t * 11) % 700),
                         static_cast<char>('a' + (seq + t) % 26));
                int rc;
                while ((rc = m_server->WriteData(handle, p.data(), static_cast<int>(p.size()))) !=
                           0 &&
                       errno == ENOBUFS) {
                    std::this_thread::yield();
                }
                // ENOBUFS only means that the reader is behind, and the loop above tries the same
                // packet again. Any other error ends the loop with rc still set and is counted
                // here.
                if (rc != 0) ++failures;
            }
        });
    }
    // Holds the sequence number expected next from each writer. Packets of different writers may
    // mix freely, but those of one writer must arrive in the order written.
    std::vector<int> next(kThreads, 0);
    int total = 0;
    bool ok = true;
    while (ok && total < kThreads * kPackets) {
        auto f = client.Read();
        if (!f) {
            ADD_FAILURE() << "read ended after " << total << " packets";
            break;
        }
        int t = -1, seq = -1, consumed = 0;
        // The result must be 2 because %n stores a position and is not counted as a conversion.
        // The blank before it takes up the separating space, so consumed is where the filler
        // begins.
        ok = f->first == kPacket &&
             std::sscanf(f->second.c_str(), "%d %d %n", &t, &seq, &consumed) == 2;
        ok = ok && t >= 0 && t < kThreads && seq == next[t];
        std::string filler(static_cast<size_t>((seq * 37 + t * 11) % 700),
                           static_cast<char>('a' + (seq + t) % 26));
        ok = ok && f->second.substr(static_cast<size_t>(consumed)) == filler;
        EXPECT_TRUE(ok) << "packet " << total << ": " << f->second.substr(0, 40);
        if (ok) ++next[t];
        ++total;
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(total, kThreads * kPackets);
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentWriters,
                         ::testing::Values(8, ipcserver::kFillRecords + 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The test framework allows only letters, digits and underscores in
                             // this name, hence the plain "8Threads" form.
                             return std::to_string(info.param) + "Threads";
                         });

TEST_F(TransportServer, AReaderThatStopsGetsENOBUFSAndOthersAreStillServed) {
    m_settings.nMaxOutputBytes = 256 * 1024;
    Start();
    CRawClient other;
    void* otherHandle = Hello(other, "other");
    CRawClient stuck;
    void* handle = Hello(stuck, "stuck");
    std::string packet(1000, 'p');
    size_t accepted = 0;
    int rc = 0;
    // The loop normally ends at the first refusal; the count only stops it if the server never
    // refuses, and then the assertion on rc fails.
    for (int i = 0; i < 100000 && rc == 0; ++i) {
        // The number replaces the first 8 bytes and stays 8 digits wide, from 10000000 up to
        // 10099999, so every packet keeps its 1000 bytes and the reader can check the order.
        packet.replace(0, 8, std::to_string(10000000 + i));
        rc = m_server->WriteData(handle, packet.data(), static_cast<int>(packet.size()));
        if (rc == 0) ++accepted;
    }
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(errno, ENOBUFS);
    // What the server accepted is its own bound plus what the kernel buffers hold.
    EXPECT_LE(accepted * 1008, m_settings.nMaxOutputBytes + (8u << 20));
    // Nobody has read anything since, so the second attempt must be refused too, and the rejected
    // packet must not appear among those read below.
    EXPECT_EQ(m_server->WriteData(handle, packet.data(), static_cast<int>(packet.size())), -1);
    EXPECT_EQ(errno, ENOBUFS);
    ExpectServed(other, otherHandle, "while-one-is-stuck");
    // Everything accepted arrives, in order, once the reader resumes.
    for (size_t i = 0; i < accepted; ++i) {
        auto f = stuck.Read();
        ASSERT_TRUE(f.has_value()) << "packet " << i;
        ASSERT_EQ(f->second.substr(0, 8), std::to_string(10000000 + i));
    }
    // Shows that a refusal does not last: once the backlog has been read, the same connection
    // takes new packets.
    EXPECT_EQ(m_server->WriteData(handle, "again", 5), 0);
    auto f = stuck.Read();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->second, "again");
}

// A packet's payload names its writer thread and sequence number; the rest is a filler
// whose length and byte follow from both, so a torn or misplaced byte shows.
std::string BurstPacket(int thread, int seq) {
    // Lengths cross the small first block (4 KiB) and the full blocks (64 KiB).
    static const size_t kSizes[] = {1, 700, 4050, 4100, 30000, 70000, 131072};
    std::string p = std::to_string(thread) + " " + std::to_string(seq) + " ";
    p.append(kSizes[(seq * 7 + thread) % std::size(kSizes)], static_cast<char>('a' + seq % 26));
    return p;
}

// Half of the writers give each packet to every connection with WriteData, the other half
// with one WriteSharedEach (packets of 16 KiB and more referenced, smaller ones copied).
TEST_F(TransportServer, BurstsAndSporadicWritesFromSeveralThreadsArriveWholeAndInOrder) {
    m_settings.nMaxOutputBytes = 1 << 20;
    Start();
    constexpr int kConns = 2, kThreads = 4, kBursts = 30, kPerBurst = 12;
    CRawClient clients[kConns];
    void* handles[kConns];
    for (int c = 0; c < kConns; ++c) {
        handles[c] = Hello(clients[c], "reader" + std::to_string(c));
        ASSERT_NE(handles[c], nullptr);
    }
    std::atomic<int> failures{0};
    std::atomic<bool> readerFailed{false};  // writers stop waiting for room
    // Writers retry while there is no room, so the wait has to end in some way. Either a reader
    // reports failure or 20 seconds pass; then a refused write counts as a failure and the threads
    // can be joined.
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            int seq = 0;
            for (int b = 0; b < kBursts; ++b) {
                // Back-to-back writes form a burst; the pause makes the next first write a
                // sporadic one, sent from the caller's thread.
                for (int i = 0; i < kPerBurst; ++i, ++seq) {
                    std::string p = BurstPacket(t, seq);
                    // Threads 1 and 3 use the shared call and threads 0 and 2 use WriteData, so
                    // both ways of writing meet on the same connections.
                    if (t % 2 == 1) {
                        // Every connection in one WriteSharedEach; the refused ones again.
                        auto payload = std::make_shared<const std::string>(p);
                        // The list of connections that still need this packet, starting with all
                        // of them. It must be empty before the next packet is begun, or a
                        // connection could receive this thread's packets out of order.
                        std::vector<void*> left(std::begin(handles), std::end(handles));
                        std::vector<int> results;
                        while (!left.empty()) {
                            m_server->WriteSharedEach(left, payload, &results);
                            std::vector<void*> refused;
                            for (size_t k = 0; k < left.size(); ++k) {
                                // results[k] belongs to left[k] and holds 0 or an error number, so
                                // errno is not consulted here. Connections that accepted the
                                // packet are left out of the retry; sending to them again would
                                // deliver it twice and break the reader's sequence check.
                                if (results[k] == 0) continue;
                                if (results[k] != ENOBUFS || readerFailed ||
                                    Clock::now() >= giveUp) {
                                    // A connection given up on is counted and not added to
                                    // refused, so the list still becomes empty and the loop ends.
                                    ++failures;
                                } else {
                                    refused.push_back(left[k]);
                                }
                            }
                            left.swap(refused);
                            if (!left.empty())
                                std::this_thread::sleep_for(std::chrono::microseconds(50));
                        }
                        continue;
                    }
                    for (void* h : handles) {
                        int rc;
                        // errno is tested directly after the failed call, before anything else
                        // could change it. The write is repeated only for lack of room, and only
                        // while the readers work and time remains.
                        while ((rc = m_server->WriteData(h, p.data(),
                                                         static_cast<int>(p.size()))) != 0 &&
                               errno == ENOBUFS && !readerFailed && Clock::now() < giveUp) {
                            std::this_thread::sleep_for(std::chrono::microseconds(50));
                        }
                        if (rc != 0) ++failures;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::vector<std::thread> readers;
    // Each reader writes only the slot of its own connection, so the strings need no lock; they
    // are looked at after the readers have been joined.
    std::vector<std::string> errors(kConns);
    for (int c = 0; c < kConns; ++c) {
        readers.emplace_back([&, c] {
            std::vector<int> next(kThreads, 0);
            // Every connection receives every packet of all writers: 4 threads with 30 bursts of
            // 12 make 1440.
            for (int n = 0; n < kThreads * kBursts * kPerBurst; ++n) {
                auto f = clients[c].Read(10000);
                int t = -1, seq = -1;
                // The parsed thread number is checked against its range before it is used as an
                // index, and the whole packet is compared with one rebuilt from its own numbers.
                if (!f || f->first != kPacket ||
                    std::sscanf(f->second.c_str(), "%d %d ", &t, &seq) != 2 || t < 0 ||
                    t >= kThreads || seq != next[t] || f->second != BurstPacket(t, seq)) {
                    errors[c] = "connection " + std::to_string(c) + ", packet " +
                                std::to_string(n) + ": " +
                                (f ? f->second.substr(0, 24) : std::string("nothing"));
                    readerFailed = true;
                    return;
                }
                ++next[t];
            }
        });
    }
    // The readers must still be running while the writers are joined, as they make the room the
    // writers wait for. A reader that gives up sets readerFailed first, which releases the writers
    // from waiting.
    for (std::thread& w : writers) w.join();
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
    for (const std::string& e : errors) EXPECT_TRUE(e.empty()) << e;
}

TEST_F(TransportServer, TheBoundIsExactWhileOutputIsHeld) {
    // Writes from the connect callback wait behind the WELCOME, so the queued bytes are
    // known exactly: the WELCOME frame, then the packets.
    m_settings.nMaxOutputBytes = 64 * 1024;
    Start();
    const size_t welcome = ipcframe::kHeaderSize + std::strlen(kVersion);
    // With the bound at 65536, the WELCOME takes 8 + 13 = 21 bytes and the packet's own header 8,
    // which leaves a payload of 65507.
    const size_t fits = m_settings.nMaxOutputBytes - welcome - ipcframe::kHeaderSize;
    // A one-byte packet needs 9 bytes with its header. After a first payload of fits - 1 only 1
    // byte is free, so it is refused; after fits - 9 exactly 9 are free and it fits. When the
    // first packet is refused it takes up no room, so the small one is accepted.
    struct {
        const char* szName;
        size_t nFirst;
        int nWantFirst;
        int nWantOneMore;  // a 1-byte packet after the first
    } cases[] = {
        {"exactly the bound", fits, 0, ENOBUFS},
        {"one byte past the bound", fits + 1, ENOBUFS, 0},
        {"one byte below the bound", fits - 1, 0, ENOBUFS},
        {"room for the one-byte packet", fits - 9, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string first(c.nFirst, 'h');
        // The start value -1 is neither success nor an error the cases expect, so a hook that
        // never ran fails the comparisons below.
        int gotFirst = -1, gotOneMore = -1;
        // The hook refers to this round's locals, so it is removed again before the round ends.
        // Hello returns only after the connect event is recorded, by which time the hook has
        // finished.
        g_onConnect = [&](void* handle) {
            gotFirst = m_server->WriteData(handle, first.data(), static_cast<int>(first.size()))
                           ? errno
                           : 0;
            gotOneMore = m_server->WriteData(handle, "1", 1) ? errno : 0;
        };
        CRawClient client;
        ASSERT_NE(Hello(client, "held"), nullptr);
        g_onConnect = nullptr;
        EXPECT_EQ(gotFirst, c.nWantFirst);
        EXPECT_EQ(gotOneMore, c.nWantOneMore);
        // Only packets that were accepted are read. If a refused one had been sent after all, the
        // next read would return it in place of the expected packet.
        if (gotFirst == 0) {
            auto f = client.Read();
            ASSERT_TRUE(f.has_value());
            EXPECT_TRUE(f->second == first);
        }
        if (gotOneMore == 0) {
            auto f = client.Read();
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->second, "1");
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorReplaced = true;
#else
constexpr bool kAllocatorReplaced = false;
#endif

// The allocator's heap and the output blocks the transport maps itself, less the free blocks
// that the output pool keeps for reuse (held, but by no connection).
size_t HeapInUse() {
    // The figure covers the whole process, including what the test itself allocates, so callers
    // compare two readings and leave some slack.
    ipcserver::COutBlockPool& pool = ipcserver::g_outBlockPool;
    return mallinfo2().uordblks + ipcserver::MappedOutputBytesInUse() -
           pool.Size() * ipcserver::kSmallBlockBytes - pool.FullSize() * ipcserver::kBlockBytes;
}

TEST_F(TransportServer, AStalledReaderHoldsNoMoreThanItsBoundPlusTwoBlocks) {
    if (kAllocatorReplaced) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
    m_settings.nMaxOutputBytes = 1 << 20;
    Start();
    CRawClient stuck;
    void* handle = Hello(stuck, "stuck");
    ASSERT_NE(handle, nullptr);
    const std::string packet(1000, 's');
    // Taken after the packet string is built and the client has connected, so the difference
    // measured later is mostly the output held for this connection.
    const size_t before = HeapInUse();
    size_t accepted = 0;
    while (m_server->WriteData(handle, packet.data(), static_cast<int>(packet.size())) == 0) {
        ++accepted;
        // Turns a server that never refuses into a test failure instead of an endless loop that
        // fills memory.
        ASSERT_LT(accepted, 100000u) << "never refused";
    }
    ASSERT_EQ(errno, ENOBUFS);
    const size_t held = HeapInUse() - before;
    // The first block's sent head and the last one's unfilled end; a little for the test.
    EXPECT_LE(held, m_settings.nMaxOutputBytes + 2 * 64 * 1024 + 16 * 1024)
        << accepted << " packets accepted";
    // A 1008-byte frame is refused only when less than that is free, so at least the bound minus
    // one frame must be held; the second frame is margin. That makes 1046560 of 1048576 bytes.
    EXPECT_GE(held, m_settings.nMaxOutputBytes - 2 * 1008) << "the bound is reached";
    for (size_t i = 0; i < accepted; ++i) {
        auto f = stuck.Read();
        ASSERT_TRUE(f.has_value()) << "packet " << i;
    }
    // Sent blocks are given back.
    const auto until = Clock::now() + std::chrono::seconds(5);
    // The client can have the last packet before the server has released the block it was in, so
    // the figure is polled for up to 5 seconds.
    while (HeapInUse() > before + 16 * 1024 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(HeapInUse(), before + 16 * 1024);
}

TEST_F(TransportServer, WritesFromInsideACallbackAndBeforeWelcomeKeepTheOrder) {
    Start();
    CRawClient client;
    void* handle = Hello(client, "echo");
    // Both packets are sent before any answer is read, so the second may be handled while the
    // first echo is still on its way. The echoes must keep the order of the requests all the same.
    ASSERT_TRUE(client.SendFrame(kData, "echo:one"));
    ASSERT_TRUE(client.SendFrame(kData, "echo:two"));
    auto a = client.Read();
    auto b = client.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->second, "one");
    EXPECT_EQ(b->second, "two");
    EXPECT_EQ(CountEvents(enEv::eData, handle), 2u);
}

// Runs fn in a child process; only system calls happen there.
pid_t Fork(const std::function<int()>& fn) {
    pid_t pid = fork();
    // _exit ends the child with the result as its status, without running the exit handlers and
    // static destructors it inherited from the test process.
    if (pid == 0) _exit(fn());
    return pid;
}

TEST_F(TransportServer, AKilledClientMidFrameIsDisconnected) {
    Start();
    size_t before = m_server->GetConnectionCount();
    // The HELLO is complete, so the connection counts as open. Of the 18-byte data frame 13 bytes
    // follow, the header and 5 payload bytes, so the client dies inside a frame. The bytes are
    // built before the fork, which leaves the child only the sending.
    std::string bytes = Frame(kHello, "doomed") + Frame(kData, "0123456789").substr(0, 13);
    std::string path = m_strPath;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = Fork([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 2;
        if (write(ready[1], "r", 1) != 1) return 3;
        for (;;) pause();
    });
    ASSERT_GT(child, 0);
    // With the parent's copy of the write end closed, a child that exits early leaves the pipe
    // without a writer. The read below then returns 0 and the test fails at once instead of
    // hanging.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(WaitUntil([&] { return CountEvents(enEv::eConnect) == 1; }));
    void* handle = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // This client is the only one in the test, and its single whole frame is the HELLO, so the
        // first event is its connect.
        handle = g_events.front().pHandle;
    }
    EXPECT_EQ(m_server->GetConnectionCount(), before + 1);
    // The signal cannot be caught, so the child does no closing of its own; the kernel closes its
    // socket. This comes after the pipe's byte, which proves that the partial frame was written.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WaitDisconnect(handle));
    EXPECT_EQ(m_server->GetConnectionCount(), before);
    EXPECT_EQ(CountEvents(enEv::eData, handle), 0u);
    EXPECT_EQ(CountLog({HandleText(handle), "closed", "middle of a frame"}), 1u);
}

// Peers of another user are admitted when listed or in the socket group (primary or
// supplementary, as the kernel recorded them at connect); any other is told why in one
// REFUSED frame and closed. The socket is opened to everyone here, so that each can connect.
TEST_F(TransportServer, PeersOfOtherUsersAreAdmittedByUidOrGroupElseToldWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const uid_t kNobody = 65534;
    const gid_t kGroup = 4242;
    // The other user needs search permission on the directory to reach the socket, and write
    // permission on the socket file to connect. With both open to everyone, the server alone
    // decides who is admitted.
    ASSERT_EQ(chmod(m_strDir.c_str(), 0755), 0);
    m_settings.nSocketMode = 0666;
    // Exit codes of the client: what it read after its HELLO.
    constexpr int kWelcome = 20, kRefusedAsExpected = 30, kRefusedOtherwise = 31,
                  kClosedUnanswered = 0;
    struct Case {
        const char* what;
        std::vector<uid_t> allowed;
        gid_t socketGroup;
        gid_t gid;                  // the client's primary group
        std::vector<gid_t> groups;  // its supplementary groups
        int want;
    };
    const gid_t kNone = (gid_t)-1;
    const std::vector<Case> cases = {
        {"unlisted uid", {}, kNone, kNobody, {}, kRefusedAsExpected},
        {"listed uid", {kNobody}, kNone, kNobody, {}, kWelcome},
        {"socket group among the supplementary groups", {}, kGroup, kNobody, {7, kGroup}, kWelcome},
        {"socket group as the primary group", {}, kGroup, kGroup, {}, kWelcome},
        {"socket group not held", {}, kGroup, kNobody, {kGroup + 1}, kRefusedAsExpected},
    };
    const std::string expected = R"({"refused":"uid","uid":65534})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old server must be gone before the next one listens, since every case uses the same
        // path.
        m_server.reset();
        {
            std::lock_guard<std::recursive_mutex> lock(g_mutex);
            // Only the events are cleared between cases, so that connects are counted per case.
            // The log lines stay and are counted over all cases at the end.
            g_events.clear();
        }
        m_settings.vecAllowedUids = c.allowed;
        m_settings.nSocketGroup = c.socketGroup;
        Start();
        std::string bytes = Frame(kHello, "other-user");
        std::string path = m_strPath;
        pid_t child = Fork([&]() -> int {
            // The groups are changed first because a process that has given up root with setuid
            // may no longer change them. All of it precedes connect, when the kernel records the
            // peer's identity. Codes 10 and 11 match no expected result, so a failed preparation
            // shows as such.
            if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 ||
                setuid(kNobody) != 0) {
                return 10;
            }
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 11;
            // The server may have refused (closed) the connection already.
            (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // If the server neither answers nor closes, read gives up after 3 seconds, so the
            // child still exits and the parent's waitpid does not hang.
            timeval tv{3, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::string got;
            char buf[256];
            // One whole frame, or what came before the end of the stream.
            while (got.size() < 8 || got.size() < 8u + static_cast<uint8_t>(got[0])) {
                // The loop first collects the 8 header bytes and then as many more as byte 0 says.
                // That low byte of the length is enough because the expected payloads are short:
                // 13 bytes for WELCOME and 29 for the refusal, which makes 37 in all.
                const ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0) break;
                got.append(buf, n);
            }
            if (got.size() < 8) return kClosedUnanswered;
            // The literal is needed here: in this test kWelcome is the exit code 20 and hides the
            // frame kind of the same name.
            if (static_cast<uint8_t>(got[4]) == 0x81) return kWelcome;
            const bool asExpected = static_cast<uint8_t>(got[4]) == 0x84 &&
                                    got.substr(8) == expected && got[0] == char(expected.size());
            return asExpected ? kRefusedAsExpected : kRefusedOtherwise;
        });
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.want);
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // A refused peer must never show up in the connect callback, even though it may already
        // have sent its HELLO.
        EXPECT_EQ(CountEvents(enEv::eConnect), c.want == kWelcome ? 1u : 0u);
    }
    // Two of the five cases are refused, the unlisted uid and the client without the socket group,
    // and each must leave one line.
    EXPECT_EQ(CountLog({"refused", "uid 65534", "not allowed"}), 2u);
}

TEST_F(TransportServer, MaxConnectionsRefusesTheOneTooMany) {
    m_settings.nMaxConnections = 2;
    Start();
    CRawClient a, b, c;
    void* ha = Hello(a, "a");
    Hello(b, "b");
    ASSERT_TRUE(c.Connect(m_strPath));
    // The third client is closed without having sent a HELLO, so the limit applies to the
    // connection itself and not to its first frame.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(WaitLog({"refused", "2 connections open"}));
    EXPECT_EQ(m_server->GetConnectionCount(), 2u);
    ExpectServed(a, ha, "at-the-limit");
}

TEST_F(TransportServer, SocketFileModeAndGroup) {
    // The umask belongs to the whole process, so it applies to the file the server creates and is
    // put back right after Start.
    mode_t old = umask(0);  // a permissive umask must not widen the file
    Start();
    umask(old);
    struct stat st;
    ASSERT_EQ(lstat(m_strPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    if (geteuid() == 0) {
        m_server.reset();
        // Giving the socket a group widens its mode from 0600 to 0660, as members of the group
        // need write permission to connect. The umask 077 would strip just those bits if the mode
        // depended on it.
        m_settings.nSocketGroup = 65534;
        old = umask(077);  // nor a restrictive one narrow it
        Start();
        umask(old);
        ASSERT_EQ(lstat(m_strPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

TEST_F(TransportServer, StaleSocketIsReplacedLiveListenerAndOtherFilesAreNot) {
    // A socket file nobody listens on.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_strPath.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. What remains
    // looks like the leftover of a server that died.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(stale);
    Start();
    CRawClient client;
    void* handle = Hello(client, "after-stale");
    ASSERT_NE(handle, nullptr);

    // A second server on a live path.
    CLinuxIpcServer second;
    _stServerInitData init = InitRecord();
    ASSERT_EQ(second.Init(&init), 0);
    EXPECT_FALSE(second.Listen(m_strPath));
    EXPECT_FALSE(second.IsListen());
    EXPECT_EQ(CountLog({"another hub is listening on"}), 1u);
    // StartWork must refuse as well when no Listen has succeeded before it.
    EXPECT_FALSE(second.StartWork());

    // A regular file is never removed.
    std::string file = m_strDir + "/plain";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    EXPECT_FALSE(second.Listen(file));
    EXPECT_EQ(CountLog({"not a socket"}), 1u);
    struct stat st;
    // The size shows that the file was neither replaced nor emptied by the attempt to listen
    // there.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);

    // A path too long for a socket address.
    std::string longPath = m_strDir + "/" + std::string(120, 'l');
    EXPECT_FALSE(second.Listen(longPath));
    EXPECT_EQ(CountLog({"longer than"}), 1u);
    ExpectServed(client, handle, "the first server still serves");
}

TEST_F(TransportServer, ShutDownDisconnectsRemovesTheFileAndStartsAgain) {
    Start();
    CRawClient a, b;
    void* ha = Hello(a, "a");
    void* hb = Hello(b, "b");
    // The frame has 9 bytes and only 5 are sent, so one connection is in the middle of a header
    // when the server stops.
    ASSERT_TRUE(a.Send(Frame(kData, "x").substr(0, 5)));  // one of them mid-frame
    m_server->ShutDown();
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Counted without waiting, as both disconnects must have been reported by the time
        // ShutDown returns.
        EXPECT_EQ(CountEvents(enEv::eDisconnect, ha), 1u) << "delivered before ShutDown returns";
        EXPECT_EQ(CountEvents(enEv::eDisconnect, hb), 1u);
    }
    EXPECT_FALSE(m_server->IsListen());
    EXPECT_EQ(m_server->GetConnectionCount(), 0u);
    struct stat st;
    EXPECT_NE(lstat(m_strPath.c_str(), &st), 0) << "socket file removed";
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_EQ(m_server->WriteData(ha, "x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    m_server->ShutDown();  // a second one does nothing

    _stServerInitData init = InitRecord();
    // The same object is brought up again by the full sequence: Init, then Listen, then StartWork.
    ASSERT_EQ(m_server->Init(&init), 0);
    ASSERT_TRUE(m_server->Listen(m_strPath));
    ASSERT_TRUE(m_server->StartWork());
    CRawClient c;
    void* hc = Hello(c, "c");
    ASSERT_NE(hc, nullptr);
    // If a handle were given out again, a caller still holding one from before the restart would
    // write to the wrong client instead of getting ENOTCONN.
    EXPECT_NE(hc, ha);
    EXPECT_NE(hc, hb) << "handles are not reused";
    ExpectServed(c, hc, "restarted");
}

TEST_F(TransportServer, ShutDownLeavesAFileThatReplacedItsSocket) {
    Start();
    // The path is freed and taken by a regular file while the server runs. ShutDown normally
    // removes the file at its path, so it has to notice that this one is no longer its socket.
    ASSERT_EQ(unlink(m_strPath.c_str()), 0);
    int fd = open(m_strPath.c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
    m_server->ShutDown();
    struct stat st;
    EXPECT_EQ(lstat(m_strPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TransportServer, RunningOutOfDescriptorsRefusesAndRecovers) {
    // Shortened for the connections that are accepted only after the shortage: they send no HELLO
    // and must end within the 5 seconds that poll allows below.
    m_settings.nHelloTimeoutMs = 500;
    Start();
    CRawClient early;
    void* earlyHandle = Hello(early, "early");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Client sockets first, then every free descriptor taken, then the connects: the
    // server's accept finds none left.
    std::vector<int> clients;
    // Creating a socket needs a free descriptor but connecting it does not, so the client sockets
    // have to exist before the table is filled.
    for (int i = 0; i < 3; ++i) clients.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit low = old;
    // The limit holds for the whole process, so it hits the server running in it as well. Lowering
    // it to 256 keeps the filling short, and only the soft limit is touched, so the old value can
    // be set again.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_strPath.c_str(), sizeof(addr.sun_path) - 1);
    for (int fd : clients) {
        // The connects succeed without an accept, because the kernel queues them at the listening
        // socket.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    EXPECT_TRUE(WaitLog({"out of file descriptors"}));
    // The descriptors are given back before the clients are checked, since a listener that had
    // paused can accept again only when some are free.
    for (int fd : filler) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    // Each waiting connection ends: closed at once with the reserve descriptor's help, or,
    // if the listener had to pause, accepted later and closed for want of a HELLO.
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1) << "a refused connection is not left waiting";
        char c;
        // poll reports the end of the stream as readable too. A result of 0 from recv proves that
        // the connection was closed without a byte being sent on it.
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0);
        close(fd);
    }
    CRawClient later;
    void* laterHandle = Hello(later, "later");
    ASSERT_NE(laterHandle, nullptr);
    ExpectServed(later, laterHandle, "after-recovery");
    // A connection opened before the shortage must have outlived it.
    ExpectServed(early, earlyHandle, "kept");
}

}  // namespace
