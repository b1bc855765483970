// The listening Unix-domain socket of the transport server: its socket file (in a directory
// only the server's user controls, set up with the wanted mode and group, removed again
// only while it is still the one this object made) and the accept side (the reserve
// descriptor for running out of descriptors and the pause of the listener when even that
// fails).
//
// Threads: Open and Close run on the owner's lifecycle thread (Listen, ShutDown), Attach
// and Detach in StartWork and ShutDown, all of them while the I/O threads do not run;
// Accept, ResumeIfDue and PausedUntil are for the accepting I/O thread (loop 0). Not
// thread-safe otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "transport/ServerLog.h"
#include "transport/SocketPlace.h"

namespace ipcserver {

class CListener {
  public:
    // Accept() results besides a descriptor.
    static constexpr int kRetry = -1;  // nothing accepted this time; try again
    static constexpr int kStop = -2;   // nothing more to accept until the next readiness

    CListener() = default;
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    // Binds and listens at path, in a directory that only the server's user (and root)
    // can change (CheckSocketDirectory, transport/SocketPlace.h); the file is made by
    // BindSocketSafely with socketMode (0660 added when socketGroup is set) and socketGroup
    // before anyone can connect. A socket file of the server's user that nobody listens on
    // is replaced; anything else at path, or a listening hub there, fails. false on
    // failure, with one log line and *reason (when given) saying why, leaving nothing
    // behind.
    bool Open(const std::string& path, mode_t socketMode, gid_t socketGroup,
              std::string* reason = nullptr);
    // Closes the socket and removes its file (only while it is the file Open made); the
    // path is forgotten. Nothing to do when not open.
    void Close();
    const std::string& Path() const { return m_strPath; }

    // Registers the socket with epollFd (tag: tag) and opens the reserve descriptor.
    // false with errno when epoll refuses it.
    bool Attach(int epollFd, uint64_t tag);
    // Closes the reserve descriptor; the epoll set is the caller's.
    void Detach();

    // Accepts one connection (non-blocking, close-on-exec): its descriptor, kRetry or
    // kStop. Out of descriptors, a waiting connection is taken off the queue with the
    // reserve descriptor and closed; without a reserve the socket leaves the epoll set for
    // kAcceptBackoffMs.
    int Accept();
    // Puts a paused socket back into the epoll set once its pause is over (now: NowMs()).
    void ResumeIfDue(int64_t now);
    // Takes the socket out of the epoll set for good (a drain): connections that arrive are
    // not accepted; Close or a new Attach ends it.
    void StopAccepting();
    // Writes the summary of refusals suppressed in seconds that have ended.
    void FlushLog();
    bool LogPending() const { return m_logRefusedFds.Pending(); }
    // When the pause ends (NowMs() time); 0: not paused.
    int64_t PausedUntil() const { return m_nPausedUntil; }

  private:
    // Listener pause when descriptors run out and the reserve descriptor is gone.
    static constexpr int kAcceptBackoffMs = 100;

    void Pause(int64_t now);

    int m_nFd = -1;
    bool m_bStopped = false;  // StopAccepting
    std::string m_strPath;
    stBoundSocket m_bound;  // the socket file Open made

    int m_nEpollFd = -1;
    uint64_t m_nTag = 0;
    int m_nReserveFd = -1;
    int64_t m_nPausedUntil = 0;  // 0: the socket is in the epoll set
    CRateLimitedLog m_logRefusedFds{eLogWarn, "connections refused for want of descriptors"};
};

}  // namespace ipcserver
