// Set and report helpers that the broker uses itself and that a host may call.
#pragma once

#include <map>
#include <set>
#include <string>

#include "ipc/IpcExport.h"
#include "ipc/IpcStringSet.h"

// Membership: some member equals text, byte for byte.
ZELVO_IPC_API bool IsMatch(const std::set<std::string>& set, const std::string& text);
// dst becomes dst ∪ src.
ZELVO_IPC_API void SetUnion(std::set<std::string>& dst, const std::set<std::string>& src);
// dst loses every member of src.
ZELVO_IPC_API void SetDiff(std::set<std::string>& dst, const std::set<std::string>& src);
// The same, for the sets of a client record.
ZELVO_IPC_API bool IsMatch(const CIpcStringSet& set, const std::string& text);
ZELVO_IPC_API void SetUnion(CIpcStringSet& dst, const std::set<std::string>& src);
ZELVO_IPC_API void SetDiff(CIpcStringSet& dst, const std::set<std::string>& src);
// Inserts (key, value) unless value is "0" or report already holds key.
ZELVO_IPC_API void InsertNoZeroException(std::map<std::string, std::string>& report,
                                         std::string key, std::string value);
