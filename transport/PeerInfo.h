// What the transport knows of one connection's peer, for the hub's inspection of its
// clients (CLinuxIpcServer::GetPeerInfo). A plain value; the broker copies it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct stIpcPeerInfo {
    pid_t nPid = 0;  // the peer's credentials as the socket gave them at connect (SO_PEERCRED)
    uid_t nUid = 0;
    int64_t nAcceptedMs = 0;   // wall clock (ms since the epoch) when it was accepted
    size_t nPendingBytes = 0;  // output queued for the peer, not yet taken by its socket
};
