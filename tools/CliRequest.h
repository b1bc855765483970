// zelvo-ipc request: one extended packet out, the first packet addressed back in.
#pragma once

#include "tools/CliOptions.h"

namespace zelvocli {

// Connects, black-lists the default subscriptions (so that only packets addressed to this
// client's name reach the connection: the hub offers a published message to a connection
// with white lists only when they match, and an addressed one whatever the lists), sends
// the extended packet of type vecPositional[0] with the payload ReadPacket gives, and
// prints the first packet that arrives, as listen prints it (text, -v, or a JSON line).
// 0 when one arrived; 1 when none came within --timeout-ms (default 5000) or the
// connection failed. The reply is known by the name alone: every connection of that name
// gets it. Throws as RunSend does for refused or unreadable input.
int RunRequest(const stCliOptions& opt);

}  // namespace zelvocli
