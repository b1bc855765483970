// The exported facade through which a host drives the broker.
//
// A CIpc holds no state: every call looks the broker up afresh and forwards to it. Any
// number of facades may exist; they share one broker, created by the first facade and
// deleted by the last. Facades are constructed and destroyed by one host thread at a time,
// never while another thread is inside a facade operation. The host stops the server
// (StopIPCServer) before it destroys the last facade.
//
// In-process clients: derive from CIpcClientPriIntf, set m_strName, RegVirtualClient,
// subscribe with RegClientMsg, and UnRegVirtualClient before destroying the object. See
// IpcRecords.h for what a handler may do.
#pragma once

#include <set>
#include <string>

#include "ipc/IpcExport.h"
#include "ipc/IpcRecords.h"
#include "host/Singleton.h"

class ZELVO_IPC_API CIpc : public CSingleton<CIpc> {
public:
    // Creates the broker when none exists and counts a reference; an exception from the
    // broker's creation propagates and nothing is counted.
    CIpc();
    // Drops the reference; the last facade deletes the broker.
    ~CIpc() override;

    // Results when no broker exists are given in brackets.
    bool StartIPCServer();  // [false]
    bool StopIPCServer();   // [false]
    // A stop that loses nothing accepted: stops accepting connections and reading what
    // arrives from now on, lets the worker move what the queues hold and the transport send
    // every connection's output, then StopIPCServer. Waits at most timeoutMs; what is still
    // undelivered then is counted (ipc_drain_discard, ipc_output_discard). timeoutMs 0 (or
    // a stopped server) is StopIPCServer at once. True as StopIPCServer answers [false].
    bool DrainIPCServer(int timeoutMs);
    bool IsClientEmpty();  // [true]
    void SendIpcMsg(const std::string& sender, const std::string& rawData);
    void SendIpcMsg(const std::string& sender, const std::string& type, const std::string& data);
    // Publishes with an empty sender when a facade has been constructed in the process.
    static void BroadcastIpcMsg(const std::string& type, const std::string& data);
    // Queued write to the clients named target [false].
    bool WriteToClient(const std::string& sender, const std::string& target,
                       const std::string& type, const std::string& data);
    // Immediate write of rawData to every client named target, on the calling thread
    // [false]. The client processes of that name get it all or none: when the transport
    // cannot take it for any one of them, none of them is written and the result is false,
    // so retrying a refused write sends nobody a duplicate. A connection of that name that
    // has already closed is skipped: the others are written, the closed one counts as a
    // failed write (ipc_send_fail, logged) and the result is false (a retry writes the
    // others again). False also for an empty
    // argument or when no client bears the name; otherwise true. In-process clients of that
    // name are called with IpcRecvMsg, sender set, before the write.
    bool WriteToClient(const std::string& sender, const std::string& target,
                       const std::string& rawData);
    bool RegVirtualClient(CIpcClientPriIntf* client);  // [false]
    void UnRegVirtualClient(CIpcClientPriIntf* client);
    bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                      const std::set<std::string>& senders, bool isReg,
                      bool isBlack);  // [false]

    // A look inside the hub, as one JSON document each (the REPLY documents of a QUERY,
    // docs/protocol.md "Queries"); any thread, also while the server is stopped, but not
    // from an in-process client's handler (they take the client-list lock shared, which
    // the handler's caller already holds).
    // {"clients":[...]}: every client, client processes and in-process ones, with name,
    // handle, peer pid and uid, connection time, white and black lists, rate limit, output
    // bytes pending and what was dropped for it [{"clients":[]}].
    std::string GetClientsSnapshotJson();
    // {"report":{...}}: the statistics report's keys and figures as the report would give
    // them now, counts since the last report included, without resetting any: the
    // host's next report still finds them [{"report":{}}].
    std::string GetStatisticsJson();
};
