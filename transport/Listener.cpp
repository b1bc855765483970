#include "transport/Listener.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipcserver {

bool CListener::Open(const std::string& path, mode_t socketMode, gid_t socketGroup,
                     std::string* reason) {
    std::string why;
    auto fail = [&](const char* what) {
        LogAt(eLogError, "listen on %s %s: %s", path.c_str(), what, why.c_str());
        if (reason != nullptr) *reason = why;
        return false;
    };
    if (path.find('\0') != std::string::npos) {
        why = "the socket path holds a zero byte";
        return fail("refused");
    }
    // Checked before anything is made there: whoever else can change the directory could
    // swap the socket and collect what clients send.
    const std::string dir = SocketDirectory(path);
    if (!CheckSocketDirectory(dir, geteuid(), &why)) {
        why = "the socket directory " + dir + " is not safe: " + why;
        return fail("refused");
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return fail("failed");
    }
    mode_t mode = socketMode & 07777;
    if (socketGroup != (gid_t)-1) mode |= 0660;
    stBoundSocket bound;
    if (!BindSocketSafely(fd, path, mode, socketGroup, &why, &bound)) {
        close(fd);
        return fail("failed");
    }
    if (listen(fd, SOMAXCONN) != 0) {
        why = std::string("listen: ") + std::strerror(errno);
        RemoveBoundSocket(path, bound);
        close(fd);
        return fail("failed");
    }
    if (bound.bRemovedStale) LogLine("removed stale socket file %s", path.c_str());
    m_nFd = fd;
    m_strPath = path;
    m_bound = bound;
    if (reason != nullptr) reason->clear();
    LogLine("listening on %s (mode %04o)", path.c_str(), static_cast<unsigned>(mode));
    return true;
}

void CListener::Close() {
    if (m_nFd >= 0) {
        close(m_nFd);
        m_nFd = -1;
        // Only the file this object made: another hub may have replaced it since.
        RemoveBoundSocket(m_strPath, m_bound);
        LogLine("stopped listening on %s", m_strPath.c_str());
    }
    m_strPath.clear();
}

void CListener::FlushLog() { m_logRefusedFds.Flush(); }

bool CListener::Attach(int epollFd, uint64_t tag) {
    m_nEpollFd = epollFd;
    m_nTag = tag;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, m_nFd, &ev) != 0) return false;
    // Kept so that a connection can still be accepted and closed when descriptors run out.
    m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_nPausedUntil = 0;
    m_bStopped = false;
    return true;
}

void CListener::Detach() {
    if (m_nReserveFd >= 0) close(m_nReserveFd);
    m_nReserveFd = -1;
}

void CListener::Pause(int64_t now) {
    if (m_nPausedUntil != 0) return;
    epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, m_nFd, nullptr);
    m_nPausedUntil = now + kAcceptBackoffMs;
}

void CListener::StopAccepting() {
    if (m_bStopped || m_nFd < 0) return;
    m_bStopped = true;
    // A paused socket is out of the set already.
    if (m_nPausedUntil == 0) epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, m_nFd, nullptr);
    m_nPausedUntil = 0;
}

void CListener::ResumeIfDue(int64_t now) {
    if (m_bStopped || m_nPausedUntil == 0 || now < m_nPausedUntil) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = m_nTag;
    epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nFd, &ev);
    m_nPausedUntil = 0;
    if (m_nReserveFd < 0) m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int CListener::Accept() {
    int fd = accept4(m_nFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) return kRetry;
    if (err == EAGAIN || err == EWOULDBLOCK) return kStop;
    if (err == EMFILE || err == ENFILE) {
        // Free the reserve descriptor to take the waiting connection off the queue and
        // close it; without a reserve, stop watching the listener for a moment.
        // accept reports EMFILE before it looks at the queue, so the queue may well be
        // empty: then there is nobody to refuse and nothing more to do until the next
        // connection arrives.
        if (m_nReserveFd >= 0) {
            close(m_nReserveFd);
            m_nReserveFd = -1;
            int refused = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
            const bool queueEmpty = refused < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (refused >= 0) close(refused);
            m_nReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (queueEmpty && m_nReserveFd >= 0) return kStop;
            if (refused >= 0) {
                m_logRefusedFds.Log("connection refused: out of file descriptors (%s)",
                                    std::strerror(err));
            }
            if (m_nReserveFd >= 0) return kRetry;
        } else {
            m_logRefusedFds.Log("accept paused: out of file descriptors (%s)", std::strerror(err));
        }
        Pause(NowMs());
        return kStop;
    }
    m_logRefusedFds.Log("accept failed: %s; pausing for %d ms", std::strerror(err),
                        kAcceptBackoffMs);
    Pause(NowMs());
    return kStop;
}

}  // namespace ipcserver
