#include "transport/SocketPlace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/TrustedPath.h"

namespace {

std::string SysText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

// Splits a socket path into its directory and file name.
bool SplitPath(const std::string& path, std::string& dir, std::string& name, std::string* reason) {
    const size_t slash = path.rfind('/');
    dir = SocketDirectory(path);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || path.find('\0') != std::string::npos) {
        SetReason(reason, "the socket path \"" + path + "\" names no file");
        return false;
    }
    return true;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An address for name inside the directory open as dirFd. Through /proc/self/fd the
// directory is the one opened, whatever its path names now; without /proc (or when that
// address is too long) the path itself, whose directory the caller has checked.
bool AddressIn(int dirFd, const std::string& name, const std::string& path, sockaddr_un& addr,
               std::string* reason) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        SetReason(reason, "the socket path " + path + " is longer than " +
                              std::to_string(sizeof addr.sun_path - 1) + " bytes");
        return false;
    }
    std::string use = path;
    const std::string viaFd = FdPath(dirFd) + "/" + name;
    struct stat byFd, byProc;
    if (viaFd.size() < sizeof addr.sun_path && ::fstat(dirFd, &byFd) == 0 &&
        ::stat(FdPath(dirFd).c_str(), &byProc) == 0 && byFd.st_dev == byProc.st_dev &&
        byFd.st_ino == byProc.st_ino) {
        use = viaFd;
    }
    std::memcpy(addr.sun_path, use.data(), use.size());
    return true;
}

class CFd {
  public:
    explicit CFd(int fd) : m_nFd(fd) {}
    ~CFd() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_nFd; }

  private:
    int m_nFd;
};

// Removes a stale socket file (see the header); false with *reason when the name is taken.
bool ClearStale(int dirFd, const std::string& name, const std::string& path,
                const sockaddr_un& addr, bool& removed, std::string* reason) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        SetReason(reason, SysText("cannot examine " + path, errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        SetReason(reason, path + " exists and is not a socket");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        SetReason(reason, path + " is a socket owned by uid " + std::to_string(st.st_uid));
        return false;
    }
    CFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (probe.Get() < 0) {
        SetReason(reason, SysText("socket", errno));
        return false;
    }
    const int rc = ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
        SetReason(reason, "another hub is listening on " + path);
        return false;
    }
    if (err != ECONNREFUSED) {
        SetReason(reason, SysText("cannot probe the socket at " + path, err));
        return false;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        SetReason(reason, SysText("cannot remove the stale socket " + path, errno));
        return false;
    }
    removed = true;
    return true;
}

}  // namespace

std::string SocketDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

bool CheckSocketDirectory(const std::string& dir, uid_t self, std::string* reason,
                          std::string* resolved) {
    if (dir.empty()) {
        SetReason(reason, "the socket directory is empty");
        return false;
    }
    const int fd = OpenTrustedDirectory(dir, self, reason, resolved);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool BindSocketSafely(int fd, const std::string& path, mode_t mode, gid_t group,
                      std::string* reason, stBoundSocket* bound) {
    std::string dir, name;
    if (!SplitPath(path, dir, name, reason)) return false;
    mode &= 07777;
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() < 0) {
        SetReason(reason, SysText("cannot open the directory " + dir, errno));
        return false;
    }
    sockaddr_un addr;
    if (!AddressIn(dirFd.Get(), name, path, addr, reason)) return false;
    stBoundSocket made;
    if (!ClearStale(dirFd.Get(), name, path, addr, made.bRemovedStale, reason)) return false;

    // The new file takes the socket inode's mode less the umask: never wider than mode.
    if (::fchmod(fd, mode) != 0) {
        SetReason(reason, SysText("cannot set the mode of the socket for " + path, errno));
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        SetReason(reason, err == EADDRINUSE
                              ? "another file appeared at " + path + " while the socket was created"
                              : SysText("bind " + path, err));
        return false;
    }

    // From here on only the inode opened below is acted on. A name that is no longer a
    // socket of ours was replaced by someone else: it is neither changed nor removed.
    CFd file(::openat(dirFd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        SetReason(reason, path + " was replaced while it was created");
        return false;
    }
    auto fail = [&](const std::string& text) {
        SetReason(reason, text);
        struct stat now;
        if (::fstatat(dirFd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            ::unlinkat(dirFd.Get(), name.c_str(), 0);
        }
        return false;
    };
    if (group != static_cast<gid_t>(-1) &&
        ::fchownat(file.Get(), "", static_cast<uid_t>(-1), group, AT_EMPTY_PATH) != 0) {
        return fail(SysText("cannot give " + path + " the group " + std::to_string(group), errno));
    }
    // chown may clear mode bits, and the umask may have taken some: set the mode exactly.
    // chmod() of the /proc link acts on the opened inode, which was checked not to be a
    // symlink, so it never reaches another file.
    struct stat now;
    if (::fstat(file.Get(), &now) != 0) return fail(SysText("cannot examine " + path, errno));
    if ((now.st_mode & 07777) != mode && ::chmod(FdPath(file.Get()).c_str(), mode) != 0) {
        return fail(SysText("cannot set the mode of " + path, errno));
    }
    made.nDev = st.st_dev;
    made.nIno = st.st_ino;
    if (bound != nullptr) *bound = made;
    return true;
}

bool RemoveBoundSocket(const std::string& path, const stBoundSocket& bound) {
    std::string dir, name;
    if (!SplitPath(path, dir, name, nullptr)) return false;
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() < 0) return false;
    struct stat st;
    if (::fstatat(dirFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_dev != bound.nDev || st.st_ino != bound.nIno) {
        return false;
    }
    return ::unlinkat(dirFd.Get(), name.c_str(), 0) == 0;
}
