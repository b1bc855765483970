// Internal to libzelvoIpc: not exported, not installed.
#pragma once

// Hands the transport server the shim's own log bridge, which writes the server's lines to
// the host's log. The broker registers it once at construction, before any server exists.
void IpcRegisterServerLogBridge();
