// The write contract's backend for the in-memory transport (transport/testing): connections
// are handles it makes up, closed and unknown ones are the fake's closed handles, a peer that
// stopped reading is a full handle, and what a peer received is what the fake's journal
// shows accepted.
#include <cstdint>
#include <map>

#include "tests/support/ServerInit.h"
#include "tests/support/TestServer.h"
#include "tests/transport/WriteContract.h"
#include "transport/testing/FakeIpcServer.h"

namespace contract {
namespace {

void OnConnect(void*, bool, const char*, int) {}
void OnData(void*, const char*, int) {}

void MarkIn(std::vector<void*> fakeipc::stFakeState::*list, void* handle) {
    fakeipc::Update([&](fakeipc::stFakeState& s) { (s.*list).push_back(handle); });
}

class CFakeBackend : public CWriteBackend {
  public:
    CLinuxIpcServer& Start(const stIpcServerSettings& settings) override {
        fakeipc::Reset();
        EXPECT_TRUE(m_test.Start(settings, testsupport::TestInitRecord(&OnConnect, &OnData)));
        return *m_test.server;
    }
    void* Open(const std::string& name) override {
        void* handle = NextHandle();
        fakeipc::FireConnect(handle, name);
        return handle;
    }
    void Close(void* handle) override {
        MarkIn(&fakeipc::stFakeState::vecClosedHandles, handle);
        fakeipc::FireDisconnect(handle);
    }
    void* Unknown() override {
        void* handle = NextHandle();
        MarkIn(&fakeipc::stFakeState::vecClosedHandles, handle);
        return handle;
    }
    void StopReading(void* handle) override {
        MarkIn(&fakeipc::stFakeState::vecFullHandles, handle);
    }
    std::vector<std::string> Received(void* handle) override {
        for (const fakeipc::stWrite& w : fakeipc::TakeWrites()) {
            if (w.nErrno == 0) m_received[w.pHandle].push_back(w.strData);
        }
        std::vector<std::string> got;
        got.swap(m_received[handle]);
        return got;
    }

  private:
    void* NextHandle() { return reinterpret_cast<void*>(static_cast<uintptr_t>(++m_nHandles)); }

    testsupport::CTestServer m_test{"zelvo-contract-"};
    uintptr_t m_nHandles = 0x1000;
    std::map<void*, std::vector<std::string>> m_received;
};

}  // namespace

std::unique_ptr<CWriteBackend> MakeWriteBackend() { return std::make_unique<CFakeBackend>(); }

}  // namespace contract
