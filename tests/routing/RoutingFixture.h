// Test fixture for the broker's registry and routing: a fresh broker per test, the
// in-memory transport set up (so writes are recorded) but no worker thread, so every
// queue is drained by hand and each test runs deterministically on one thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcTransport.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "transport/testing/FakeIpcServer.h"

namespace routingtest {

inline void* H(uintptr_t n) { return reinterpret_cast<void*>(0x1000 * n); }

__attribute__((format(printf, 1, 2))) inline std::string Fmt(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

// An in-process client that records what it is handed.
class RecordingClient : public CIpcClientPriIntf {
  public:
    struct stData {
        unsigned int nType;
        std::string strData;
        bool bTerminated;  // the byte after the data is zero
    };

    explicit RecordingClient(const std::string& name) { m_strName = name; }

    void IpcRecvMsg(const IpcMsgInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        msgs.push_back(info);
    }
    void IpcRecvData(unsigned int dataType, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        datas.push_back(
            {dataType, std::string(data, static_cast<size_t>(length)), data[length] == '\0'});
    }
    size_t Total() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return msgs.size() + datas.size();
    }

    std::vector<IpcMsgInfo> msgs;
    std::vector<stData> datas;

  private:
    std::mutex m_mutex;
};

// The stack of the broker's worker and of the transport's threads: std::threads with the
// default size of 8 MiB.
constexpr size_t kThreadStackBytes = 8u << 20;

// Runs fn on a new thread with a stack of stackBytes and waits for it.
inline void RunWithStack(size_t stackBytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
    pthread_t thread;
    auto call = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const int created =
        pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

class RoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_savedRatio = COnlineClientConf::GetQueueSizeRatio();
        COnlineClientConf::SetQueueSizeRatio(1.0);
        m_nSavedRawBytes = COnlineClientConf::GetRawQueueMaxBytes();
        m_nSavedSendBytes = COnlineClientConf::GetSendQueueMaxBytes();
        fakeipc::Reset();
        CMtIntf::ResetEventCounts();
        m_pFacade = new CIpc();
        // Lines are captured for the tests, not written to standard error.
        ovx::CLogMessage::GetInstance()->SetLogFile("/dev/null");
        ovx::CLogMessage::GetInstance()->StartCapture();
        // A transport server object exists, so writes reach the fake; the worker is not
        // started.
        _stServerInitData init{};
        init.nSize = sizeof(init);
        init.bLowQps = 0;
        init.strVersion = "{\"version\":1}";
        init.pfnClientConnectNotify = &CIpcPrivate::Server_ClientConnectNotify;
        init.pfnRecvClientDataNotify = &CIpcPrivate::Server_RecvClientDataNotify;
        init.pfnRecvRegClientMsgNotify = &CIpcPrivate::Server_RecvRegClientMsgNotify;
        init.pfnRecvClientDataExNotify = &CIpcPrivate::Server_RecvClientDataExNotify;
        ASSERT_EQ(IpcIntfInitServer(&init), 0);
        ASSERT_EQ(IpcIntfServerSetWriteReport(&ReportIpcWrites), 0);
        ASSERT_NE(Broker(), nullptr);
        // Every dispatch and lookup by handle is checked against the list itself, so a test
        // that edits the list without RecordsEdited() shows here rather than as a wrong
        // delivery.
        Broker()->VerifyClientIndexes(true);
        Lines();
    }

    void TearDown() override {
        EXPECT_EQ(Broker()->ClientIndexFailures(), 0u)
            << "the client list was edited without RecordsEdited()";
        delete m_pFacade;  // the last facade deletes the broker and frees the server
        ovx::CLogMessage::GetInstance()->StopCapture();
        ovx::CLogMessage::GetInstance()->SetLogFile("");
        COnlineClientConf::SetQueueSizeRatio(m_savedRatio);
        COnlineClientConf::SetQueueByteBudgets(m_nSavedRawBytes, m_nSavedSendBytes);
    }

    static CIpcPrivate* Broker() { return CSingleton<CIpcPrivate>::GetInstance(); }

    // --- transport events, as the transport thread would deliver them -------------------
    static void Connect(void* handle, const std::string& name) {
        CIpcPrivate::Server_ClientConnectNotify(handle, true, name.data(),
                                                static_cast<int>(name.size()));
    }
    static void Disconnect(void* handle) {
        CIpcPrivate::Server_ClientConnectNotify(handle, false, nullptr, 0);
    }
    static void Data(void* handle, const std::string& packet) {
        CIpcPrivate::Server_RecvClientDataNotify(handle, packet.data(),
                                                 static_cast<int>(packet.size()));
    }
    static void DataEx(void* handle, const std::string& packet) {
        CIpcPrivate::Server_RecvClientDataExNotify(handle, packet.data(),
                                                   static_cast<int>(packet.size()));
    }
    static void Reg(void* handle, const std::string& packet) {
        CIpcPrivate::Server_RecvRegClientMsgNotify(handle, packet.data(),
                                                   static_cast<int>(packet.size()));
    }

    // --- the worker's passes, by hand ------------------------------------------------------
    // Dispatches until the send queue is empty; the number of messages taken.
    static int Pump() {
        int n = 0;
        while (Broker()->HandleSendMsg()) ++n;
        return n;
    }
    // Hands every raw record to the receive path, then dispatches.
    static void PumpAll() {
        while (Broker()->HandleRecvRawMsg()) {
        }
        Pump();
    }

    // --- what came out ---------------------------------------------------------------------
    static std::vector<fakeipc::stWrite> Writes() { return fakeipc::TakeWrites(); }
    static std::vector<std::string> WritesTo(const std::vector<fakeipc::stWrite>& writes,
                                             void* handle) {
        std::vector<std::string> out;
        for (const auto& w : writes) {
            if (w.pHandle == handle) out.push_back(w.strData);
        }
        return out;
    }
    std::vector<ovx::stCapturedLogLine> Lines() {
        auto lines = ovx::CLogMessage::GetInstance()->TakeCaptured();
        m_lines.insert(m_lines.end(), lines.begin(), lines.end());
        return lines;
    }
    // Every line captured since the last ClearLines(), as "<level> <text>".
    std::vector<std::string> AllLines() {
        Lines();
        std::vector<std::string> out;
        for (const auto& l : m_lines) out.push_back(std::to_string(l.nLevel) + " " + l.strText);
        return out;
    }
    void ClearLines() {
        Lines();
        m_lines.clear();
    }
    bool HasLine(int level, const std::string& text) {
        for (const auto& l : AllLines()) {
            if (l == std::to_string(level) + " " + text) return true;
        }
        return false;
    }
    // Lines whose text begins with prefix.
    std::vector<std::string> LinesStarting(const std::string& prefix) {
        Lines();
        std::vector<std::string> out;
        for (const auto& l : m_lines) {
            if (l.strText.compare(0, prefix.size(), prefix) == 0) out.push_back(l.strText);
        }
        return out;
    }
    static stMtEventCount Event(const std::string& key) {
        auto counts = CMtIntf::GetEventCounts();
        auto it = counts.find(key);
        return it == counts.end() ? stMtEventCount{} : it->second;
    }

    // --- the broker's state, read directly -------------------------------------------------
    // No worker runs and every event is fired on the test's thread, so nothing else touches
    // these members while a test reads them; the locks that guard them are not taken.
    static std::list<stIpcClientInfo>& Clients() NO_THREAD_SAFETY_ANALYSIS {
        return BrokerAccess::Clients(Broker());
    }
    static std::list<stIpcClientMsg>& SendQueue() NO_THREAD_SAFETY_ANALYSIS {
        return BrokerAccess::SendQueue(Broker());
    }
    static std::list<stIpcRawMsg>& RawQueue() NO_THREAD_SAFETY_ANALYSIS {
        return BrokerAccess::RawQueue(Broker());
    }
    static uint64_t& MsgListDrop() NO_THREAD_SAFETY_ANALYSIS {
        return BrokerAccess::SendQueueDrops(Broker());
    }
    static uint64_t MsgListBytes() NO_THREAD_SAFETY_ANALYSIS {
        return BrokerAccess::SendQueueBytes(Broker());
    }
    static uint64_t RawMsgListBytes() NO_THREAD_SAFETY_ANALYSIS {
        return BrokerAccess::RawQueueBytes(Broker());
    }

    // Tells the broker that a test changed the list, a record's sets or a client's name,
    // receive mask or rate limit directly.
    static void RecordsEdited() NO_THREAD_SAFETY_ANALYSIS { Broker()->ClientRecordsChanged(); }

    static CIpcClientPriIntf* ClientOf(void* handle) {
        for (auto& info : Clients()) {
            if (info.pClient != nullptr && info.pClient->m_pHandle == handle) return info.pClient;
        }
        return nullptr;
    }
    static const stIpcClientInfo* RecordOf(const CIpcClientPriIntf* client) {
        for (auto& info : Clients()) {
            if (info.pClient == client) return &info;
        }
        return nullptr;
    }
    static size_t QueueLength() { return SendQueue().size(); }

    static const std::set<std::string>& DefaultTypes() {
        static const std::set<std::string> types{"T_MSG_IPC_NETWORK_NOTIFY",
                                                 "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"};
        return types;
    }
    static const std::set<std::string>& DefaultSenders() {
        static const std::set<std::string> senders{"protocol_ipc_client"};
        return senders;
    }

    CIpc* m_pFacade = nullptr;
    double m_savedRatio = 1.0;
    uint64_t m_nSavedRawBytes = 0;
    uint64_t m_nSavedSendBytes = 0;
    std::vector<ovx::stCapturedLogLine> m_lines;
};

}  // namespace routingtest
