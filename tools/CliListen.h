// zelvo-ipc listen: subscribing, printing each delivery (text or JSON lines), counting,
// timing out, and with --reconnect surviving the hub going away.
#pragma once

#include "tools/CliOptions.h"

namespace zelvocli {

// Connects, subscribes as opt says (type patterns through CDeliveryFilter, CliFilter.h),
// writes "listening on ..." and, without white-list options, a hint about the default
// subscriptions to standard error, and prints the deliveries it shows until a signal
// (SIGINT, SIGTERM: exit 0), --count packets (0), --timeout-ms (0, or 1 with --count), or
// the hub closing the connection (1; with --reconnect it connects again instead, 100 ms
// after the loss and then doubling to at most 5 s between tries, and registers the
// subscriptions again). Installs the handlers of SIGINT and SIGTERM.
int RunListen(const stCliOptions& opt);

}  // namespace zelvocli
