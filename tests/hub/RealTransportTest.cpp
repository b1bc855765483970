// The broker over the real Unix-socket transport, with client processes' connections made
// through the client library: what a connected client receives for each kind of message,
// and what in-process clients see of client traffic.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "host/OvxDir.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::WaitUntil;

// Records what the broker hands to an in-process client.
class CRecorder : public CIpcClientPriIntf {
public:
    explicit CRecorder(const std::string& name) { m_strName = name; }
    // The broker delivers from its own threads while the test polls Msgs and Data, so both
    // receivers and both getters take m_mutex.
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecMsgs.push_back(info);
    }
    void IpcRecvData(unsigned int type, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The string is built with the explicit length, so zero bytes inside the data are kept.
        m_vecData.emplace_back(type, std::string(data, static_cast<size_t>(length)));
    }
    // Returns a copy, so the test can go through it without the lock while further messages
    // arrive.
    std::vector<IpcMsgInfo> Msgs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecMsgs;
    }
    std::vector<std::pair<unsigned int, std::string>> Data() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecData;
    }

private:
    std::mutex m_mutex;
    std::vector<IpcMsgInfo> m_vecMsgs;
    std::vector<std::pair<unsigned int, std::string>> m_vecData;
};

class RealTransport : public ::testing::Test {
protected:
    // The application directory has to be set before the start, because the server derives its
    // endpoint from it. The application path is the bin directory below m_strDir, while clients
    // look for the socket in m_strDir itself.
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strDir = m_dir.Path();
        ovx::CLogMessage::GetInstance()->SetLevel(ovx::OVX_LOG_WARN);
        ovx::CToolUtil::SetApplicationDirPath(m_strDir + "/bin");
        m_pIpc = std::make_unique<CIpc>();
        ASSERT_TRUE(m_pIpc->StartIPCServer());
    }
    // Clients are closed before the server stops, and the server stops before the facade goes.
    // GoogleTest calls TearDown even after a fatal failure in SetUp, hence the check for a facade
    // that was never made.
    void TearDown() override {
        m_vecClients.clear();
        if (m_pIpc) m_pIpc->StopIPCServer();
        m_pIpc.reset();
        ovx::CToolUtil::SetApplicationDirPath("");
    }

    // A connected client; its record exists once Connect has returned (after WELCOME).
    zelvo::CIpcClient& Connect(const std::string& name) {
        m_vecClients.push_back(std::make_unique<zelvo::CIpcClient>());
        zelvo::Result r = m_vecClients.back()->Connect(zelvo::SocketPathInDir(m_strDir), name);
        EXPECT_TRUE(r.ok) << r.error;
        return *m_vecClients.back();
    }
    static std::string Receive(zelvo::CIpcClient& client, int timeoutMs = 5000) {
        std::string packet;
        zelvo::Result r = client.Receive(packet, timeoutMs);
        return r.ok ? packet : "<" + r.error + ">";
    }
    // Registration packets are applied on the transport's thread; wait until the record of
    // the client named name holds type in its white types.
    bool WaitForWhiteType(const std::string& name, const std::string& type) {
        CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
        const auto holds = [&] {
            ovx::CReadLockUtil lock(&BrokerAccess::ClientLock(broker));
            for (const stIpcClientInfo& info : BrokerAccess::Clients(broker)) {
                if (info.pClient->m_strName == name && info.setWhiteTypes.count(type)) return true;
            }
            return false;
        };
        return WaitUntil(holds, 5000);
    }
    void RegisterInProcess(CRecorder& recorder, std::set<std::string> types) {
        ASSERT_TRUE(m_pIpc->RegVirtualClient(&recorder));
        if (!types.empty()) {
            ASSERT_TRUE(m_pIpc->RegClientMsg(&recorder, types, {}, true, false));
        }
    }

    // Declared first and so destroyed last: the directory outlives the facade and the clients that
    // use the socket in it.
    testsupport::CTempDir m_dir{"zelvo-real-"};
    std::string m_strDir;
    std::unique_ptr<CIpc> m_pIpc;
    std::vector<std::unique_ptr<zelvo::CIpcClient>> m_vecClients;
};

TEST_F(RealTransport, HostPublicationsReachAClientProcess) {
    // This client registers no types, so the first packet below shows a type that clients receive
    // without asking for it.
    zelvo::CIpcClient& client = Connect("app");
    // Typed: the JSON envelope. Raw from a default white sender: the bytes as they are.
    m_pIpc->SendIpcMsg("host", "T_MSG_IPC_NETWORK_NOTIFY", "hello \"there\"");
    EXPECT_EQ(Receive(client), R"({"type":"T_MSG_IPC_NETWORK_NOTIFY","data":"hello \"there\""})");
    // The length is given because the literal holds a zero byte. Its six bytes are 01, 00, ff and
    // the three letters; without the length the string would end after the first.
    const std::string raw("\x01\x00\xffraw", 6);
    m_pIpc->SendIpcMsg("protocol_ipc_client", raw);
    EXPECT_EQ(Receive(client), raw);
    // Not subscribed: nothing arrives. A direct write reaches it at once, by name.
    m_pIpc->SendIpcMsg("host", "T_OTHER", "x");
    EXPECT_TRUE(m_pIpc->WriteToClient("host", "app", "direct bytes"));
    EXPECT_EQ(Receive(client), "direct bytes");
    // The direct write may overtake the queued T_OTHER, so receiving it first proves nothing about
    // the queue. This further wait catches a late arrival.
    std::string extra;
    EXPECT_FALSE(client.Receive(extra, 100).ok) << "an unsubscribed type arrived: " << extra;
}

TEST_F(RealTransport, DisconnectionNoticeReachesAnInProcessClient) {
    CRecorder recorder("watcher");
    RegisterInProcess(recorder, {});
    // Close ends the connection but the object stays in m_vecClients. The broker learns of the
    // loss from the transport, so the notice has to be waited for.
    Connect("leaver").Close();
    ASSERT_TRUE(WaitUntil([&] { return !recorder.Data().empty(); }, 5000));
    // The notice comes through IpcRecvData as type 0, with the name of the departed client as its
    // data.
    EXPECT_EQ(recorder.Data().front(), std::make_pair(0u, std::string("leaver")));
    // The recorder is a local and dies before TearDown runs, so the broker must be stopped and
    // made to let go of it here.
    m_pIpc->StopIPCServer();
    m_pIpc->UnRegVirtualClient(&recorder);
}

TEST_F(RealTransport, PlainPacketIsRepublishedToOthersNotToItsSender) {
    CRecorder recorder("watcher");
    RegisterInProcess(recorder, {"T_DEMO"});
    zelvo::CIpcClient& sender = Connect("sender-a");
    zelvo::CIpcClient& receiver = Connect("receiver-b");
    ASSERT_TRUE(receiver.RegisterTypes({"T_DEMO"}).ok);
    ASSERT_TRUE(WaitForWhiteType("receiver-b", "T_DEMO"));
    // The sender subscribes to the same type on purpose. Without that, its silence at the end
    // would only show a missing subscription, not that the broker leaves the sender out.
    ASSERT_TRUE(sender.RegisterTypes({"T_DEMO"}).ok);
    ASSERT_TRUE(WaitForWhiteType("sender-a", "T_DEMO"));

    const std::string packet = R"({"type":"T_DEMO","n":[1,2,3],"s":"é"})";
    ASSERT_TRUE(sender.SendJson(packet).ok);
    // The packet is passed on byte for byte, without an envelope, including the array and the
    // non-ASCII letter.
    EXPECT_EQ(Receive(receiver), packet);
    ASSERT_TRUE(WaitUntil([&] { return !recorder.Msgs().empty(); }, 5000));
    const IpcMsgInfo info = recorder.Msgs().front();
    EXPECT_EQ(info.strSender, "sender-a");
    EXPECT_EQ(info.strType, "T_DEMO");
    // An in-process client also gets the whole packet as strData; only the type is picked out of
    // it.
    EXPECT_EQ(info.strData, packet);
    std::string back;
    EXPECT_FALSE(sender.Receive(back, 200).ok) << "the sender received its own packet: " << back;
    m_pIpc->StopIPCServer();
    m_pIpc->UnRegVirtualClient(&recorder);
}

TEST_F(RealTransport, ExtendedPacketEnvelopes) {
    zelvo::CIpcClient& sender = Connect("scanner");
    zelvo::CIpcClient& plain = Connect("plain");
    // This client registers exactly as the plain one does. Its name is the only difference, and
    // the broker chooses another envelope for it.
    zelvo::CIpcClient& netFormat = Connect("Tollamere");
    for (auto* c : {&plain, &netFormat}) ASSERT_TRUE(c->RegisterTypes({"T_MSG_LOCAL_SCAN"}).ok);
    ASSERT_TRUE(WaitForWhiteType("plain", "T_MSG_LOCAL_SCAN"));
    ASSERT_TRUE(WaitForWhiteType("Tollamere", "T_MSG_LOCAL_SCAN"));

    ASSERT_TRUE(sender.SendEx("T_MSG_LOCAL_SCAN", R"({"path":"/x"})").ok);
    // The plain client gets the payload as an escaped JSON string. The other one gets it as a JSON
    // object, wrapped in a second data member.
    EXPECT_EQ(Receive(plain), R"({"type":"T_MSG_LOCAL_SCAN","data":"{\"path\":\"/x\"}"})");
    EXPECT_EQ(Receive(netFormat), R"({"type":"T_MSG_LOCAL_SCAN","data":{"data":{"path":"/x"}}})");
    // The same type published by the host goes out in the JSON envelope to both.
    m_pIpc->SendIpcMsg("host", "T_MSG_LOCAL_SCAN", "p");
    EXPECT_EQ(Receive(netFormat), R"({"type":"T_MSG_LOCAL_SCAN","data":"p"})");
}

TEST_F(RealTransport, RegistrationPacketSetsWhatItsSenderReceivesAndItsRateLimit) {
    zelvo::CIpcClient& client = Connect("limited");
    zelvo::RegRequest request;
    request.types = {"T_LIMITED"};
    request.qps = 2;
    ASSERT_TRUE(client.Register(request).ok);
    ASSERT_TRUE(WaitForWhiteType("limited", "T_LIMITED"));

    // Queued writes to the client are rate-limited: two of five pass in one window.
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    const unsigned long droppedBefore = BrokerAccess::DropByQps(broker).Get();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(m_pIpc->WriteToClient("host", "limited", "T_LIMITED", std::to_string(i)));
    }
    EXPECT_EQ(Receive(client), R"({"type":"T_LIMITED","data":"0"})");
    EXPECT_EQ(Receive(client), R"({"type":"T_LIMITED","data":"1"})");
    ASSERT_TRUE(WaitUntil(
        [&] { return BrokerAccess::DropByQps(broker).Get() - droppedBefore >= 3; }, 5000));
    EXPECT_EQ(BrokerAccess::DropByQps(broker).Get() - droppedBefore, 3u);
    std::string extra;
    EXPECT_FALSE(client.Receive(extra, 100).ok) << "a write past the limit arrived: " << extra;
}

}  // namespace

// A direct write to a name held by two connections, one of which the transport has closed
// while the broker still holds its record (its disconnection not yet handled): the open one
// gets the packet, the closed one is one failed write, logged, and the result is false.
TEST_F(RealTransport, DirectWriteToANameWithAClosedConnectionFailsForThatOne) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    const auto twinHandles = [&] {
        std::vector<void*> handles;
        ovx::CReadLockUtil lock(&BrokerAccess::ClientLock(broker));
        for (const stIpcClientInfo& info : BrokerAccess::Clients(broker)) {
            if (info.pClient->m_strName == "twin") handles.push_back(info.pClient->m_pHandle);
        }
        return handles;
    };
    zelvo::CIpcClient& open = Connect("twin");
    zelvo::CIpcClient& closing = Connect("twin");
    const std::vector<void*> both = twinHandles();
    ASSERT_EQ(both.size(), 2u);
    closing.Close();
    ASSERT_TRUE(WaitUntil([&] { return twinHandles().size() == 1; }, 5000));
    void* closed = twinHandles()[0] == both[0] ? both[1] : both[0];
    // The closed connection's record again, as the broker holds it until it handles the
    // disconnection.
    CIpcPrivate::Server_ClientConnectNotify(closed, true, "twin", 4);
    ASSERT_EQ(twinHandles().size(), 2u);

    BrokerAccess::SendCount(broker).Set(0);
    BrokerAccess::SendFail(broker).Set(0);
    EXPECT_FALSE(m_pIpc->WriteToClient("host", "twin", "to both"));
    EXPECT_EQ(Receive(open), "to both");
    EXPECT_EQ(BrokerAccess::SendCount(broker).Get(), 1);
    EXPECT_EQ(BrokerAccess::SendFail(broker).Get(), 1);

    CIpcPrivate::Server_ClientConnectNotify(closed, false, nullptr, 0);
    EXPECT_TRUE(m_pIpc->WriteToClient("host", "twin", "to one"));
    EXPECT_EQ(Receive(open), "to one");
    EXPECT_EQ(BrokerAccess::SendFail(broker).Get(), 1);
}
