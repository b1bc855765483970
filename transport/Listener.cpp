#include "transport/Listener.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipcserver {

namespace {

// Makes way for a new socket at path: nothing there, or a socket file nobody listens on
// (removed). false (with a log line) for anything else at path.
bool ClearPath(const std::string& path, const sockaddr_un& addr) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            LogLine("listen on %s failed: the path exists and is not a socket", path.c_str());
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            LogLine("listen on %s failed: socket: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        int err = errno;
        close(probe);
        if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
            LogLine("listen on %s failed: another server is listening there", path.c_str());
            return false;
        }
        if (err != ECONNREFUSED) {
            LogLine("listen on %s failed: cannot probe the existing socket: %s", path.c_str(),
                    std::strerror(err));
            return false;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogLine("listen on %s failed: cannot remove the stale socket: %s", path.c_str(),
                    std::strerror(errno));
            return false;
        }
        LogLine("removed stale socket file %s", path.c_str());
    } else if (errno != ENOENT) {
        LogLine("listen on %s failed: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool CListener::Open(const std::string& path, mode_t socketMode, gid_t socketGroup) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        LogLine("listen on %s failed: the path is empty or longer than %zu bytes", path.c_str(),
                sizeof(addr.sun_path) - 1);
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        LogLine("listen failed: the path holds a zero byte");
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    if (!ClearPath(path, addr)) return false;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogLine("listen on %s failed: socket: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    mode_t mode = socketMode & 07777;
    if (socketGroup != (gid_t)-1) mode |= 0660;
    // The file is created with the socket's mode less the umask; start from the wanted
    // mode so that it is never wider, and set it exactly before anyone can connect.
    fchmod(fd, mode);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LogLine("listen on %s failed: bind: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    auto fail = [&](const char* what, int err) {
        LogLine("listen on %s failed: %s: %s", path.c_str(), what, std::strerror(err));
        struct stat now;
        if (lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode)) unlink(path.c_str());
        close(fd);
        return false;
    };
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail("stat", errno);
    if (!S_ISSOCK(st.st_mode)) return fail("stat", ENOTSOCK);
    if (socketGroup != (gid_t)-1 && lchown(path.c_str(), (uid_t)-1, socketGroup) != 0) {
        return fail("chown", errno);
    }
    if (chmod(path.c_str(), mode) != 0) return fail("chmod", errno);
    if (listen(fd, SOMAXCONN) != 0) return fail("listen", errno);

    m_nFd = fd;
    m_strPath = path;
    m_nSockDev = st.st_dev;
    m_nSockIno = st.st_ino;
    LogLine("listening on %s (mode %04o)", path.c_str(), static_cast<unsigned>(mode));
    return true;
}

void CListener::Close() {
    if (m_nFd >= 0) {
        close(m_nFd);
        m_nFd = -1;
        RemoveSocketFile();
        LogLine("stopped listening on %s", m_strPath.c_str());
    }
    m_strPath.clear();
}

void CListener::RemoveSocketFile() {
    // Only the file this object created: another server may have replaced it since.
    struct stat st;
    if (lstat(m_strPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_nSockDev &&
        st.st_ino == m_nSockIno) {
        unlink(m_strPath.c_str());
    }
}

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

void CListener::ResumeIfDue(int64_t now) {
    if (m_nPausedUntil == 0 || now < m_nPausedUntil) return;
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
