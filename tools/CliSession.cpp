/*
 * Resolves the hub's socket from the options, connects a client to it and reports failures in one
 * common format.
 */
#include "tools/CliSession.h"

#include <cstdio>

namespace zelvocli {

std::string ResolveSocket(const stCliOptions& opt) {
    if (opt.socket) return *opt.socket;
    if (opt.dir) return zelvo::SocketPathInDir(*opt.dir);
    return zelvo::DefaultSocketPath("");
}

zelvo::Result ConnectClient(zelvo::CIpcClient& client, const stCliOptions& opt) {
    // Set before Connect, so that the expected uid is already known when the connection is made.
    if (opt.serverUid) client.SetExpectedServerUid(static_cast<uid_t>(*opt.serverUid));
    return client.Connect(ResolveSocket(opt), opt.strName, opt.nConnectTimeoutMs);
}

int Fail(const std::string& reason) {
    std::fprintf(stderr, "zelvo-ipc: %s\n", reason.c_str());
    return kExitFailure;
}

}  // namespace zelvocli
