// zelvo-ipc send, send-ex and reg: what they read, check and send.
#pragma once

#include <string>

#include "tools/CliOptions.h"

namespace zelvocli {

// Runs the command (send, send-ex or reg) of opt; the exit status. Input that is refused
// is refused before connecting when it is known then (the argument, a whole file, all of
// standard input); with --lines each line is checked as it comes, after the lines before
// it were sent. Throws stUsageError for refused input and stInputError for unreadable
// input (the caller reports them).
int RunSend(const stCliOptions& opt);

// The one packet of send, or the payload of send-ex and request: the last argument,
// standard input ("-", less one trailing newline) or --file, checked as RunSend checks it
// (the hub's limit; for send without --raw, a typed JSON object). Throws as RunSend does.
std::string ReadPacket(const stCliOptions& opt);

}  // namespace zelvocli
