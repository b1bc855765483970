// Where zelvo-hub places its socket, and why listening there failed.
//
// Without --install-dir the hub serves in the runtime directory: $ZELVO_RUNTIME_DIR when it
// is set, else /run/zelvo for root and $XDG_RUNTIME_DIR/zelvo for other users
// (/run/user/<uid>/zelvo when XDG_RUNTIME_DIR is unset) -- the place where zelvo-ipc and the
// client library look by default (zelvo::DefaultSocketPath("")).
#pragma once

#include <sys/types.h>

#include <string>

// The runtime directory by the rule above.
std::string HubRuntimeDir();

// Makes sure dir can hold the socket: creates it (one level; mode 0700, or 0750 and this
// group when group is not (gid_t)-1) when missing. An existing directory must be ours, not a
// symbolic link, and not writable by group or others. false with reason otherwise.
bool PrepareRuntimeDir(const std::string& dir, gid_t group, std::string& reason);

// After a failed listen on path: the reason in a person's words, found by looking at the
// path ("another hub is listening on ...", "the directory ... does not exist", ...).
std::string DiagnoseListenFailure(const std::string& path);
