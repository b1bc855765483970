// zelvo-ipc clients and zelvo-ipc stats: a look inside the hub through one QUERY on a
// connection of the command's own (docs/protocol.md, "Queries").
#pragma once

#include <string>

#include "tools/CliOptions.h"

namespace zelvocli {

// Asks the hub and prints its answer: --format text, a table for a person; --format json,
// the hub's JSON document as it came, on one line. kExitOk, or kExitFailure after "zelvo-ipc:
// <reason>" when the hub cannot be reached, does not answer within --timeout-ms (default
// 5000) or answers with an error ("the hub refused the query: permission denied").
int RunInspect(const stCliOptions& opt);

// The text form of a REPLY document (for the tests as well): for "clients" the table of
// clients, for "stats" the report's figures. Throws nothing; a document that is not the
// expected one yields an empty string.
std::string FormatClientsTable(const std::string& replyJson);
std::string FormatStatsTable(const std::string& replyJson);

}  // namespace zelvocli
