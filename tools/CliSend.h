// zelvo-ipc send, send-ex and reg: what they read, check and send.
#pragma once

#include "tools/CliOptions.h"

namespace zelvocli {

// Runs the command (send, send-ex or reg) of opt; the exit status. Input that is refused
// is refused before connecting when it is known then (the argument, a whole file, all of
// standard input); with --lines each line is checked as it comes, after the lines before
// it were sent. Throws stUsageError for refused input and stInputError for unreadable
// input (the caller reports them).
int RunSend(const stCliOptions& opt);

}  // namespace zelvocli
