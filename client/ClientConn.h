// One connection of CIpcClient: its socket, the framed reads and writes on it and why it
// ended, and the check of who serves the socket. Internal to client/; not installed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "client/ClientCore.h"

namespace zelvo {
namespace clientio {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(): -1 waits forever, 0 does not wait.
int MsLeft(const std::optional<Clock::time_point>& deadline);
// The deadline timeoutMs from now; none (wait forever) when timeoutMs is negative.
std::optional<Clock::time_point> DeadlineIn(int timeoutMs);

// "what: <strerror(err)>".
std::string SysError(const std::string& what, int err);
// "cannot connect" with what the error means for a person looking for the hub.
std::string ConnectError(const std::string& path, int err);

// A uid in decimal; (uid_t)-1 is no user and is refused.
std::optional<uid_t> ParseUid(const char* text);

// Whoever can bind the socket's path first is the "hub" a client talks to, so a client
// checks who that is before it sends its name: root, its own user, or the one it was told
// (extra). Ok, or kUntrustedHub naming both uids, or kSystem when fd's peer cannot be read.
Result CheckServerUid(int fd, const std::string& path, std::optional<uid_t> extra);

}  // namespace clientio

// One connection. The descriptor stays open as long as any thread holds the object, so a
// reader or sender never touches a descriptor number that was closed and reused; ending the
// connection is shutdown(), which wakes every waiting reader and fails every later write.
struct CClientCore::Conn {
    int fd = -1;
    std::string version;  // written before the object is published, then read-only

    ovx::CMutexUtil mutexSend;  // held around every whole frame written

    ovx::CMutexUtil mutexRecv;                // one reader at a time
    std::string inbuf GUARDED_BY(mutexRecv);  // received bytes; the unread ones start at inPos
    size_t inPos GUARDED_BY(mutexRecv) = 0;
    // PACKETs that came while Query waited for its REPLY, for Receive; their bytes in total.
    std::deque<std::string> held GUARDED_BY(mutexRecv);
    size_t heldBytes GUARDED_BY(mutexRecv) = 0;

    std::atomic<bool> alive{true};
    std::atomic<bool> closedLocally{false};
    // Innermost: taken under mutexSend or mutexRecv (Break), never the other way round.
    mutable ovx::CMutexUtil mutexReason ACQUIRED_AFTER(mutexSend, mutexRecv);
    Result reason GUARDED_BY(mutexReason);  // why the connection ended (first cause wins)

    // Closes fd.
    ~Conn();

    // Ends the connection for the reason given, unless it has ended already (the first
    // cause wins): shuts the socket down, which wakes every waiting reader.
    void Break(ErrorCode code, const std::string& why) EXCLUDES(mutexReason);
    // Why the connection ended (ok while it is alive).
    Result Reason() const EXCLUDES(mutexReason);

    // Writes one whole frame. The caller holds mutexSend.
    Result WriteFrame(FrameKind kind, const std::string& payload, int timeoutMs)
        REQUIRES(mutexSend);

    // kNotConnected: "closed" after a local close, else with the reason it ended.
    Result NotConnected() const EXCLUDES(mutexReason);

    // Reads one frame. The caller holds mutexRecv. wakeFd (when >= 0) readable ends the wait
    // with kWrongMode.
    Result ReadFrame(const std::optional<clientio::Clock::time_point>& deadline, int wakeFd,
                     uint8_t& kind, std::string& payload) REQUIRES(mutexRecv);

    // The payload of a REFUSED frame waiting in the socket, read without waiting; also
    // after the connection ended (the hub writes it before it closes, so a write that
    // failed for the close may leave it unread). False when the next frame is not one.
    bool PendingRefusal(std::string& payload) const;

    // kTimeout, "no packet before the timeout".
    static Result TimedOut();
};

}  // namespace zelvo
