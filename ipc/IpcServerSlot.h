// The shim's process-wide server slot, for the reference host and the tests, which ask the
// server object itself (its listen error, its connections). Exported from libzelvoIpc but
// not installed: a host drives the server through the IpcIntf functions (IpcTransport.h).
#pragma once

#include "ipc/IpcExport.h"

class CLinuxIpcServer;

// The slot; owned by the shim (IpcIntfInitServer creates the object, IpcIntfFreeServer
// deletes it). Read it only while no init or free can run.
extern ZELVO_IPC_API CLinuxIpcServer* gpIpcSvr[1];
