// A transport server for one test, on hub.sock in a fresh directory (CTestServer). The
// settings a test gives become the process's defaults for the server's construction (the
// server reads them there) and are reset to the built-in ones when the fixture goes, after
// the server has been stopped and deleted; then the directory goes, whatever mode a test
// left it in. Header-only, so that it serves the real server and the in-memory one alike
// (both are CLinuxIpcServer; the test binary links one of them).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "transport/LinuxIpcServer.h"
#include "transport/ServerInitData.h"

namespace testsupport {

class CTestServer {
  public:
    explicit CTestServer(const std::string& prefix = "zelvo-transport-") : m_dir(prefix) {}
    ~CTestServer() {
        server.reset();
        CLinuxIpcServer::SetDefaultSettings(stIpcServerSettings());
        if (!m_dir.Path().empty()) chmod(m_dir.Path().c_str(), 0700);
    }
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    // The directory (empty when it could not be made) and the socket's path in it.
    const std::string& Dir() const { return m_dir.Path(); }
    std::string Path() const { return m_dir.File("hub.sock"); }

    // A new server made with settings and given init, not yet listening.
    static ::testing::AssertionResult Make(const stIpcServerSettings& settings,
                                           _stServerInitData init,
                                           std::unique_ptr<CLinuxIpcServer>* out) {
        CLinuxIpcServer::SetDefaultSettings(settings);
        *out = std::make_unique<CLinuxIpcServer>();
        const int result = (*out)->Init(&init);
        if (result != 0) return ::testing::AssertionFailure() << "Init answered " << result;
        return ::testing::AssertionSuccess();
    }
    // server: a new one made as Make does.
    ::testing::AssertionResult Make(const stIpcServerSettings& settings, _stServerInitData init) {
        return Make(settings, std::move(init), &server);
    }
    // server listens on Path() and works.
    ::testing::AssertionResult Serve() {
        if (Dir().empty()) return ::testing::AssertionFailure() << "no directory";
        if (!server->Listen(Path())) {
            return ::testing::AssertionFailure() << "Listen: " << server->LastListenError();
        }
        if (!server->StartWork()) return ::testing::AssertionFailure() << "StartWork failed";
        return ::testing::AssertionSuccess();
    }
    // Make and Serve.
    ::testing::AssertionResult Start(const stIpcServerSettings& settings, _stServerInitData init) {
        ::testing::AssertionResult made = Make(settings, std::move(init));
        return made ? Serve() : made;
    }

    // The server under test; a test may reset it (the fixture then has nothing to stop).
    std::unique_ptr<CLinuxIpcServer> server;

  private:
    CTempDir m_dir;
};

}  // namespace testsupport
