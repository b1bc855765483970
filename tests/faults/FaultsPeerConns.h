// Modes of faults_peer that hold many raw connections of one process at once (the resource
// fault tests start several of these processes, since the hub shares its connections out
// per client process). Each returns the process's exit status.
#pragma once

#include <string>

namespace faultspeer {

// blast SOCKET NAME SECONDS BYTES: one connection sends DATA packets of BYTES bytes
// ({"type":"T_BIG","p":"xx.."}) as fast as the hub takes them for SECONDS, then prints
// "RESULT sent=N".
int Blast(const std::string& socketPath, const std::string& name, int seconds, long bytes);

// sink SOCKET NAME CONNS TYPE: CONNS connections NAME-cI subscribed to TYPE read every packet;
// prints "ready", then "all K" each time every connection has received K packets, and on
// SIGTERM "RESULT packets=N bytes=B closed=C".
int Sink(const std::string& socketPath, const std::string& name, int conns,
         const std::string& type);

// stall SOCKET NAME CONNS TYPE: CONNS connections subscribed to TYPE that never read (small
// receive buffers); prints "ready" and waits to be killed.
int Stall(const std::string& socketPath, const std::string& name, int conns,
          const std::string& type);

// partial SOCKET NAME CONNS LENGTH: CONNS connections each send a DATA header announcing
// LENGTH payload bytes and all of them but the last; prints "ready" once every HELLO was
// welcomed, "written" once all bytes are written (or "RESULT written=N of M" after 20 s),
// and waits to be killed.
int Partial(const std::string& socketPath, const std::string& name, int conns, long length);

// many SOCKET NAME N WAITMS: opens N connections (each sends HELLO at once), prints
// "opening" first, then waits up to WAITMS for each to be welcomed or closed and prints
// "RESULT opened=.. welcomed=.. closed=.. connect_failed=.. pending=..", and waits to be
// killed with the welcomed connections open.
int Many(const std::string& socketPath, const std::string& name, int n, int waitMs);

}  // namespace faultspeer
