// The write contract's backend for the real server: connections are raw client sockets on
// the fixture's socket, a closed one is a socket the client closed, and what a peer received
// is read from its socket up to a marker packet written after everything else.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/RawFrames.h"
#include "tests/support/ServerInit.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitUntil.h"
#include "tests/transport/WriteContract.h"

namespace contract {
namespace {

constexpr uint8_t kPacket = 0x82;
const std::string kMarker = "(marker)";

std::mutex g_mutex;
std::map<std::string, void*> g_byName;  // guarded by g_mutex
std::set<void*> g_closed;               // guarded by g_mutex

void OnConnect(void* handle, bool connected, const char* data, int length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (connected) {
        g_byName[std::string(data, static_cast<size_t>(length))] = handle;
    } else {
        g_closed.insert(handle);
    }
}
void OnData(void*, const char*, int) {}

class CRealBackend : public CWriteBackend {
  public:
    ~CRealBackend() override {
        m_test.server.reset();
        for (const auto& [handle, peer] : m_peers) close(peer.nFd);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_byName.clear();
        g_closed.clear();
    }
    CLinuxIpcServer& Start(const stIpcServerSettings& settings) override {
        EXPECT_TRUE(m_test.Start(settings, testsupport::TestInitRecord(&OnConnect, &OnData)));
        return *m_test.server;
    }
    void* Open(const std::string& name) override {
        const int fd = testsupport::RawHello(m_test.Path(), name);
        EXPECT_GE(fd, 0) << name;
        void* handle = nullptr;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(g_mutex);
                auto it = g_byName.find(name);
                handle = it == g_byName.end() ? nullptr : it->second;
                return handle != nullptr;
            },
            5000))
            << name;
        m_peers[handle].nFd = fd;
        return handle;
    }
    void Close(void* handle) override {
        close(m_peers[handle].nFd);
        m_peers.erase(handle);
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return g_closed.count(handle) != 0;
            },
            5000));
    }
    // Connection ids count from 1; this one is far past any a test opens.
    void* Unknown() override { return reinterpret_cast<void*>(uintptr_t{1} << 40); }
    void StopReading(void*) override {}  // a peer reads only in Received
    std::vector<std::string> Received(void* handle) override {
        std::vector<std::string> got;
        stPeer& peer = m_peers[handle];
        // An output past its bound takes the marker once the peer has read some of it.
        bool marked = false;
        for (;;) {
            if (!marked) {
                const int result =
                    m_test.server->WriteData(handle, kMarker.data(), int(kMarker.size()));
                EXPECT_TRUE(result == 0 || errno == ENOBUFS) << std::strerror(errno);
                marked = result == 0;
            }
            uint8_t kind = 0;
            std::string payload;
            if (!testsupport::ReadFrame(peer.nFd, kind, payload, 5000, peer.strPending)) {
                ADD_FAILURE() << "the marker did not arrive";
                return got;
            }
            if (kind != kPacket) continue;
            if (payload == kMarker) return got;
            got.push_back(payload);
        }
    }

  private:
    struct stPeer {
        int nFd = -1;
        std::string strPending;  // bytes read but not yet framed
    };
    testsupport::CTestServer m_test{"zelvo-contract-"};
    std::map<void*, stPeer> m_peers;
};

}  // namespace

std::unique_ptr<CWriteBackend> MakeWriteBackend() { return std::make_unique<CRealBackend>(); }

}  // namespace contract
