// The thin exported layer over the transport server, and its init record.
//
// The shim owns the one server object of the process and answers with small
// codes: 0 for success, 2 for bad arguments, a missing server or a refused listen, other
// values as the server gives them. Writes take no lock: the broker calls init, listen,
// shutdown and free only while no write can happen. The server's counters may be read on
// any thread (the statistics report); that read and the creation and release of the
// server object hold the shim's slot mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/IpcExport.h"
#include "transport/PeerInfo.h"
#include "transport/ServerInitData.h"

class CLinuxIpcServer;  // opaque here: the transport's class is not part of this interface
struct stIpcServerCounters;

// 0 = the server exists and accepted the record; otherwise the server's code, and the
// server has been released again.
ZELVO_IPC_API int IpcIntfInitServer(_stServerInitData* data);
// A name not beginning with '/' is placed in GetZelvoDir(). 0 = listening and working;
// 2 = no server, no name, already listening, or the server refused.
ZELVO_IPC_API int IpcIntfServerListen(const char* name);
// 0 = written; 2 = no server or bad arguments (the server is not called); other values:
// the server refused, with errno set.
ZELVO_IPC_API int IpcIntfServerSendData(void* handle, const char* data, int length);
// Like IpcIntfServerSendData, but the transport may keep a reference to payload's bytes
// instead of copying them, so one payload serves every receiver of a message. 0 = written;
// 2 = no server, a null handle, or a null or empty payload (the server is not called);
// other values: the server refused, with errno set.
ZELVO_IPC_API int IpcIntfServerSendShared(void* handle,
                                          const std::shared_ptr<const std::string>& payload);
// One payload to every handle, all or none: 0 = every open connection among handles took
// it; the closed or unknown ones were skipped and, when skipped is not null, are listed in
// *skipped (their writes failed with ENOTCONN); 2 = no server, no handle, a null handle,
// or a null or empty payload; other values: nothing was written, errno tells why (ENOBUFS
// or EMSGSIZE: some connection could not take it; ENOTCONN: every connection was closed),
// and *skipped is empty.
ZELVO_IPC_API int IpcIntfServerSendSharedAll(const std::vector<void*>& handles,
                                             const std::shared_ptr<const std::string>& payload,
                                             std::vector<void*>* skipped = nullptr);
// One payload to each handle on its own (CLinuxIpcServer::WriteSharedEach), in one call:
// 0 = the server was called, and (*errors)[i] (errors is made handles.size() long) is 0
// when handle i's connection took the payload, else the errno its IpcIntfServerSendShared
// would have failed with (ENOTCONN, ENOBUFS, EMSGSIZE); a refusal does not stop the others.
// 2 = no server, a null errors, a null handle, or a null or empty payload: the server is not
// called and *errors is untouched.
ZELVO_IPC_API int IpcIntfServerSendSharedEach(const std::vector<void*>& handles,
                                              const std::shared_ptr<const std::string>& payload,
                                              std::vector<int>* errors);
// One payload to each handle on its own, written by the I/O thread of each handle's
// connection (CLinuxIpcServer::PostSharedEach): 0 = handed over, and what each connection
// made of it goes to the write report (IpcIntfServerSetWriteReport) from those threads;
// 2 = no server, a null handle, or a null or empty payload (the server is not called);
// other values: nothing was handed over, errno tells why (EMSGSIZE, ENOBUFS for the
// output budget).
ZELVO_IPC_API int IpcIntfServerPostSharedEach(const std::vector<void*>& handles,
                                              const std::shared_ptr<const std::string>& payload);
// Sets the report of the posts (CLinuxIpcServer::SetWriteReport); null removes it. 0 = set;
// 2 = no server.
using IpcWriteReport = void (*)(size_t accepted, void* const* refused, const int* errors,
                                size_t refusedCount);
ZELVO_IPC_API int IpcIntfServerSetWriteReport(IpcWriteReport report);
// Sets the back-pressure gate of reading (CLinuxIpcServer::SetReadGate): asked on an I/O
// thread after each data packet; true holds that connection's reading back until
// IpcIntfServerResumeReading. Null removes it. 0 = set; 2 = no server.
using IpcReadGate = bool (*)(void* handle);
ZELVO_IPC_API int IpcIntfServerSetReadGate(IpcReadGate gate);
// Lets a held-back connection be read again (CLinuxIpcServer::ResumeReading); any thread,
// holding no broker lock. 0 = asked; 2 = no server or a null handle.
ZELVO_IPC_API int IpcIntfServerResumeReading(void* handle);
// The drain (CLinuxIpcServer::BeginDrain, DrainPending): 0 = begun; 2 = no server.
ZELVO_IPC_API int IpcIntfServerBeginDrain();
// While draining: connections with bytes left to read (or held back) in *reading, with
// output to send in *sending; both 0 when all is done or not draining. False (nothing
// written) without a server or with a null pointer.
ZELVO_IPC_API bool IpcIntfServerDrainPending(size_t* reading, size_t* sending);
// Sets the server's QUERY handler (CLinuxIpcServer::SetQueryHandler); empty removes it.
// 0 = set; 2 = no server.
ZELVO_IPC_API int IpcIntfServerSetQueryHandler(
    std::function<std::string(void* handle, const std::string& request)> handler);
// The transport's facts of one open connection (CLinuxIpcServer::GetPeerInfo); false for no
// server, an unknown or closed handle, or a null out.
ZELVO_IPC_API bool IpcIntfServerGetPeerInfo(void* handle, stIpcPeerInfo* out);
// The server's counters (monotonic over the server object's life) into *out. False, *out
// untouched, when there is no server or out is null. Any thread.
ZELVO_IPC_API bool IpcIntfGetServerCounters(stIpcServerCounters* out);
// Stops the server and keeps the object for a later init.
ZELVO_IPC_API void IpcIntfShutdownServer();
// Stops and deletes the server; the slot is empty afterwards.
ZELVO_IPC_API void IpcIntfFreeServer();

ZELVO_IPC_API int IpcLinuxInitServer(CLinuxIpcServer** slot, _stServerInitData* data);
ZELVO_IPC_API int IpcLinuxServerListen(CLinuxIpcServer* server, const char* name);
ZELVO_IPC_API int IpcLinuxServerSendData(CLinuxIpcServer* server, void* handle,
                                         const char* data, int length);
ZELVO_IPC_API void IpcLinuxShutdownServer(CLinuxIpcServer** slot);
ZELVO_IPC_API void IpcLinuxFreeServer(CLinuxIpcServer** slot);

// The installation directory, absolute: the parent of the directory that holds the running
// executable (for /opt/x/bin/tool, /opt/x), or of the directory a host set with
// ovx::CToolUtil::SetApplicationDirPath().
ZELVO_IPC_API std::string GetZelvoDir();

// Writes text as one finished line to the host's log at level 4; null writes nothing.
ZELVO_IPC_API void LogMsgForIpc(const char* text);
