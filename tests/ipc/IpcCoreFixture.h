// Shared fixture of the broker core tests: one facade over the in-memory transport, the
// log captured, and short verbs for starting, stopping and waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Monitor.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcTransport.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "tests/support/WaitUntil.h"
#include "transport/testing/FakeIpcServer.h"

namespace ipctest {

using testsupport::WaitUntil;

// How long the core tests wait for the worker unless a test says otherwise.
constexpr int kWaitMs = 10000;

// A monitor that records what the worker asks of it. Each beat records the broker's loop
// counter at the moment of the beat, that is the number of the iteration that beats.
class RecordingMonitor : public CMonitor {
  public:
    explicit RecordingMonitor(bool resourceLimited) : CMonitor(resourceLimited, 50) {}

    // The loop counter is read on the calling thread, before the iteration has been counted, so a
    // beat in the first iteration records 0. Without a broker UINT64_MAX is stored instead, which
    // keeps the three lists equally long and can't be mistaken for an early iteration.
    void SetThreadHeartbeat(uint32_t threadId, const std::string& name, int allowance) override {
        CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecBeatLoops.push_back(broker != nullptr ? BrokerAccess::LoopCount(broker).load()
                                                   : UINT64_MAX);
        m_vecBeatNames.push_back(name);
        m_vecAllowances.push_back(allowance);
        m_nThreadId = threadId;
        // The hook runs under m_mutex, which is not recursive: a hook that calls one of the
        // getters would deadlock, and while a hook blocks, getters called from other threads block
        // too.
        if (m_pfnOnBeat) m_pfnOnBeat();
    }
    // Only counts the request and returns at once, so the worker's pace in a test is not changed
    // by the governor.
    void SleepByCpuUsage() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nSleeps;
    }

    std::vector<uint64_t> BeatLoops() {
        // The getters return copies made under the lock, so a test can examine them while the
        // worker keeps beating.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecBeatLoops;
    }
    std::vector<std::string> BeatNames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecBeatNames;
    }
    std::vector<int> Allowances() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecAllowances;
    }
    uint32_t ThreadId() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nThreadId;
    }
    int Sleeps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nSleeps;
    }
    // Runs inside every beat, on the worker, with the recorder's lock held.
    void OnBeat(std::function<void()> fn) {
        // Waits for a beat in progress, since that beat holds the same lock. Once OnBeat(nullptr)
        // has returned, the old hook is not running and won't be called again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pfnOnBeat = std::move(fn);
    }

  private:
    std::mutex m_mutex;
    std::vector<uint64_t> m_vecBeatLoops;
    std::vector<std::string> m_vecBeatNames;
    std::vector<int> m_vecAllowances;
    uint32_t m_nThreadId = 0;
    int m_nSleeps = 0;
    std::function<void()> m_pfnOnBeat;
};

// A client object whose destruction is observable.
class TrackedClient : public CIpcClientPriIntf {
  public:
    explicit TrackedClient(bool* destroyed) : m_pDestroyed(destroyed) {}
    // Writes through the pointer given at construction, so the flag must outlive the object.
    ~TrackedClient() override { *m_pDestroyed = true; }

  private:
    bool* m_pDestroyed;
};

// Each test gets its own facade, and with it a broker that is not started; a test calls Start
// itself, often after filling the queues or creating a monitor.
class IpcCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake is reset before the facade is built, because construction already stores a log
        // callback in it that tests read back. Capture also starts first, so lines written during
        // construction are kept.
        fakeipc::Reset();
        ovx::CLogMessage::GetInstance()->StartCapture();
        m_pIpc = std::make_unique<CIpc>();
        ASSERT_NE(Broker(), nullptr);
    }
    void TearDown() override {
        // The worker is stopped while the broker and the transport still exist, then the facade
        // goes, then the transport's server. A test may have removed the broker already, hence the
        // null check.
        if (Broker() != nullptr) Broker()->StopIPCServer();
        m_pIpc.reset();
        IpcIntfFreeServer();
        ovx::CLogMessage::GetInstance()->StopCapture();
    }

    static CIpcPrivate* Broker() { return CSingleton<CIpcPrivate>::GetInstance(); }
    CIpc& Ipc() { return *m_pIpc; }

    bool Start() { return m_pIpc->StartIPCServer(); }
    bool Stop() { return m_pIpc->StopIPCServer(); }

    // Captured log lines since the last call.
    std::vector<ovx::stCapturedLogLine> TakeLog() {
        return ovx::CLogMessage::GetInstance()->TakeCaptured();
    }
    // Compares the whole text and the level, so a line with the right words at another level does
    // not count. CountLines ignores the level.
    static bool HasLine(const std::vector<ovx::stCapturedLogLine>& lines, const std::string& text,
                        int level) {
        for (const ovx::stCapturedLogLine& line : lines) {
            if (line.strText == text && line.nLevel == level) return true;
        }
        return false;
    }
    static int CountLines(const std::vector<ovx::stCapturedLogLine>& lines,
                          const std::string& text) {
        int n = 0;
        for (const ovx::stCapturedLogLine& line : lines) n += line.strText == text ? 1 : 0;
        return n;
    }

    void WaitLoops(uint64_t count) {
        // A failed ASSERT returns from this helper only, not from the test that called it, so the
        // test continues after a timeout.
        ASSERT_TRUE(
            WaitUntil([&] { return BrokerAccess::LoopCount(Broker()).load() >= count; }, kWaitMs))
            << "worker did not reach " << count << " iterations";
    }
    // Puts a record in the queue without the transport, and therefore has to do the accounting
    // too. The two totals differ: RawQueueBytes grows by the cost of the whole record, RawBuffSize
    // by the payload alone, so "abc" adds 3 to the latter.
    void PushRawMessage(const std::string& data) {
        stIpcRawMsg raw;
        raw.strData = data;
        raw.pHandle = reinterpret_cast<void*>(0x10);
        raw.enType = eRawMsgData;
        ovx::CMutexLockUtil lock(&BrokerAccess::RawQueueLock(Broker()));
        BrokerAccess::RawQueue(Broker()).push_back(raw);
        BrokerAccess::RawQueueBytes(Broker()) += CIpcPrivate::RawRecordCost(raw);
        BrokerAccess::RawBuffSize(Broker()).Add(static_cast<long>(data.size()));
    }
    void PushQueuedMessages(int count) {
        ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(Broker()));
        for (int i = 0; i < count; ++i) {
            stIpcClientMsg msg;
            msg.msgInfo.strType = "t";
            BrokerAccess::SendQueue(Broker()).push_back(msg);
            // The byte total must move together with the list under one hold of the lock, or the
            // broker would later subtract the cost of records that were never added.
            BrokerAccess::SendQueueBytes(Broker()) += CIpcPrivate::MsgRecordCost(msg);
        }
    }
    size_t QueuedCount() {
        ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(Broker()));
        return BrokerAccess::SendQueue(Broker()).size();
    }

    std::unique_ptr<CIpc> m_pIpc;
};

}  // namespace ipctest
