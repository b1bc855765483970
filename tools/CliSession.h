// What every zelvo-ipc command shares: the socket it talks to, its connection, and how it
// reports a failure.
#pragma once

#include <string>

#include "client/ZelvoIpcClient.h"
#include "tools/CliOptions.h"

namespace zelvocli {

// --socket, else the socket in --dir, else the default (zelvo::DefaultSocketPath).
std::string ResolveSocket(const stCliOptions& opt);

// Connects client to the socket as opt names it (name, welcome timeout, server uid).
zelvo::Result ConnectClient(zelvo::CIpcClient& client, const stCliOptions& opt);

// Writes "zelvo-ipc: <reason>" to standard error; kExitFailure.
int Fail(const std::string& reason);

}  // namespace zelvocli
