// Fixture of the in-process fault tests: the broker with the real Unix-socket transport,
// listening in a temporary installation directory, started with settings chosen per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxDir.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcServerSlot.h"
#include "ipc/IpcTransport.h"
#include "tests/faults/FaultsUtil.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "transport/LinuxIpcServer.h"

namespace faults {

// An in-process client that counts the messages it is handed, per type.
class CCountingClient : public CIpcClientPriIntf {
  public:
    explicit CCountingClient(const std::string& name) { m_strName = name; }
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_mapByType[info.strType];
    }
    uint64_t Count(const std::string& type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapByType.find(type);
        return it == m_mapByType.end() ? 0 : it->second;
    }

  private:
    std::mutex m_mutex;
    std::map<std::string, uint64_t> m_mapByType;
};

inline uint64_t Num(const std::map<std::string, std::string>& report, const std::string& key) {
    auto it = report.find(key);
    return it == report.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

class FaultsHub : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strSocket = m_dir.Path() + "/" + kEndpoint;
        ovx::CToolUtil::SetApplicationDirPath(m_dir.Path() + "/bin");
        // Warnings and errors only: the info lines of thousands of connections bury the
        // figures.
        ovx::CLogMessage::GetInstance()->SetLevel(ovx::OVX_LOG_WARN);
        CMtIntf::ResetEventCounts();
    }
    void TearDown() override {
        if (m_pIpc) {
            m_pIpc->StopIPCServer();
            for (auto& c : m_vecVirtual) m_pIpc->UnRegVirtualClient(c.get());
            m_pIpc.reset();  // the last facade deletes the broker and frees the server
        }
        m_vecVirtual.clear();
        COnlineClientConf::SetQueueSizeRatio(1.0);
        CLinuxIpcServer::SetDefaultSettings(stIpcServerSettings{});
        ovx::CToolUtil::SetApplicationDirPath("");
    }

    // Starts the hub with these transport settings and queue ratio.
    void StartHub(const stIpcServerSettings& settings = stIpcServerSettings{}, double ratio = 1.0) {
        CLinuxIpcServer::SetDefaultSettings(settings);
        ASSERT_TRUE(COnlineClientConf::SetQueueSizeRatio(ratio));
        m_pIpc = std::make_unique<CIpc>();
        ASSERT_TRUE(m_pIpc->StartIPCServer()) << "cannot listen on " << m_strSocket;
        CMtIntf::TakeReport();  // counters start from zero
    }
    // An in-process client subscribed to types, owned by the fixture: it stays alive until
    // the server has stopped and it has been unregistered.
    CCountingClient& AddCounting(const std::string& name, const std::set<std::string>& types) {
        m_vecVirtual.push_back(std::make_unique<CCountingClient>(name));
        CCountingClient* client = m_vecVirtual.back().get();
        EXPECT_TRUE(m_pIpc->RegVirtualClient(client));
        EXPECT_TRUE(m_pIpc->RegClientMsg(client, types, {}, true, false));
        return *client;
    }

    static CIpcPrivate* Broker() { return CSingleton<CIpcPrivate>::GetInstance(); }
    // Records in the broker's client list.
    static size_t ClientCount() {
        CIpcPrivate* b = Broker();
        if (b == nullptr) return 0;
        ovx::CReadLockUtil lock(&BrokerAccess::ClientLock(b));
        return BrokerAccess::Clients(b).size();
    }
    // Connections the transport holds.
    static size_t ConnCount() {
        return gpIpcSvr[0] == nullptr ? 0 : gpIpcSvr[0]->GetConnectionCount();
    }
    static size_t RawQueueLength() {
        CIpcPrivate* b = Broker();
        ovx::CMutexLockUtil lock(&BrokerAccess::RawQueueLock(b));
        return BrokerAccess::RawQueue(b).size();
    }
    static size_t SendQueueLength() {
        CIpcPrivate* b = Broker();
        ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(b));
        return BrokerAccess::SendQueue(b).size();
    }
    // Messages the send queue refused since the last statistics report.
    static uint64_t MsgListDrops() {
        CIpcPrivate* b = Broker();
        ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(b));
        return BrokerAccess::SendQueueDrops(b);
    }
    static uint64_t EventCount(const std::string& key) {
        auto counts = CMtIntf::GetEventCounts();
        auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second.nTotal;
    }
    // Waits until the hub holds exactly clients records and connections.
    static bool WaitForCounts(size_t clients, size_t conns, int timeoutMs) {
        return WaitUntil([&] { return ClientCount() == clients && ConnCount() == conns; },
                         timeoutMs);
    }
    // A figure for the issue note: printed and recorded with the test's result.
    static void Figure(const std::string& key, long long value) {
        std::cout << "[figure] " << key << " = " << value << std::endl;
        ::testing::Test::RecordProperty(key, std::to_string(value));
    }

    CTempDir m_dir;
    std::string m_strSocket;
    std::unique_ptr<CIpc> m_pIpc;
    std::vector<std::unique_ptr<CCountingClient>> m_vecVirtual;
};

}  // namespace faults
