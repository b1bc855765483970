// Raw Unix-domain socket baselines, measured in the same run as the hub's figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Messages per second from this process to one reader process over a socketpair; each
// message is a 4-byte length and size bytes, written one per write or coalesced into
// writes of up to 64 KiB. 0 when the run failed.
double RawStreamRate(size_t size, bool coalesce, uint64_t count);
// Deliveries per second from this process to `readers` sockets served by `processes`
// reader processes; every message goes to every reader, coalesced per reader.
double RawFanoutRate(size_t size, int readers, int processes, uint64_t countPerReader);
// Delivery times (nanoseconds) of a paced fan-out: every periodNs, perRound messages of
// size bytes go to each of `readers` sockets served by `processes` reader processes waiting
// in epoll, one write per message and socket, each message to every socket before the next;
// a sample is the arrival of a round's first message less the start of its round (the
// later messages are traffic: in the hub's queued path, the oldest message of a pass is the
// one that waited longest). Empty when the run failed.
std::vector<double> RawPacedFanout(size_t size, int readers, int processes, int rounds,
                                   int perRound, int64_t periodNs);
// Round trips (nanoseconds) of one size-byte message to an echo process and back.
std::vector<double> RawRoundTrips(size_t size, int iterations);
// One-way times (nanoseconds) of one size-byte message to a reader process, measured as the
// hub's one-way latency is: the message carries its send time, the reader waits in
// epoll_wait, reads it, stamps its arrival and reports the difference on its control
// socket, and the next message goes when that report has come back. watched: the sending
// socket is also in an epoll set that a thread of this process waits on, for input and
// hang-up, as a hub watches each of its connections.
std::vector<double> RawOneWays(size_t size, int iterations, bool watched = false);
// Forward legs (nanoseconds) of the round trips RawRoundTrips makes: the echo process blocks in
// read on the one socket, stamps the message's arrival into it and sends it back. Such a
// reader is woken early by the kernel when its previous reply is read (write space on the
// socket it sleeps on), so its CPU is often awake before the next message comes; a reader
// waiting in epoll or poll for input only, as the hub's clients do, is not.
std::vector<double> RawRoundTripForwardLegs(size_t size, int iterations);
// Seconds until `connections` connect() calls from `processes` processes, started at once,
// have all been accepted by one accepting thread of this process. 0 when the run failed.
double RawConnectStormSeconds(const std::string& dir, int connections, int processes);

// Child roles (control socket on descriptor 3).
int ChildRawRead(const std::vector<std::string>& args, int firstFd, int nfds);
int ChildRawStamp(const std::vector<std::string>& args, int firstFd, int nfds);
int ChildEcho(int fd, bool stamp);
int ChildOneWay(int fd);
int ChildRawConnect(const std::vector<std::string>& args);

}  // namespace bench
