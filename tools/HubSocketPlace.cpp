/*
 * Chooses the default directory for the hub's socket, prepares it before the server starts, and
 * explains a listen that failed. The functions share no state: the hub passes the chosen directory
 * to PrepareRuntimeDir, and calls DiagnoseListenFailure with the full socket path when the server
 * has no reason of its own.
 */
#include "tools/HubSocketPlace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// "/run/zelvo/s" gives "/run/zelvo" and "s" gives ".". "/s" needs its own case, as cutting at
// position 0 would leave an empty string.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string HubRuntimeDir() {
    const char* own = std::getenv("ZELVO_RUNTIME_DIR");
    // An empty variable counts as unset. This one is taken as given, while XDG_RUNTIME_DIR below
    // must be an absolute path to be used.
    if (own != nullptr && own[0] != '\0') return own;
    if (geteuid() == 0) return "/run/zelvo";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zelvo";
    return "/run/user/" + std::to_string(geteuid()) + "/zelvo";
}

bool PrepareRuntimeDir(const std::string& dir, gid_t group, std::string& reason) {
    const bool grouped = group != (gid_t)-1;
    // Creating first and examining only on EEXIST leaves no gap between a check and the creation.
    // Under a umask of 077, 0750 would arrive as 0700, hence the chmod below.
    if (mkdir(dir.c_str(), grouped ? 0750 : 0700) == 0) {
        // mkdir applies the umask; set the mode exactly, and the group before opening it.
        if (grouped && chown(dir.c_str(), (uid_t)-1, group) != 0) {
            reason = "cannot give directory " + dir + " to group " + std::to_string(group) + ": " +
                     std::strerror(errno);
            return false;
        }
        if (chmod(dir.c_str(), grouped ? 0750 : 0700) != 0) {
            reason = "cannot set the mode of directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (errno != EEXIST) {
        reason = "cannot create directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails the directory test below even when it
    // points to a directory.
    if (lstat(dir.c_str(), &st) != 0) {
        reason = "cannot use directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        reason = "directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                 ", not to this user (" + std::to_string(geteuid()) + ")";
        return false;
    }
    // Write permission on a directory lets its holder remove or replace the socket in it. Mode
    // 0755 passes; 0770 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = "directory " + dir + " is writable by others";
        return false;
    }
    return true;
}

std::string DiagnoseListenFailure(const std::string& path) {
    sockaddr_un addr{};
    // One byte is kept for the terminator: with a 108-byte sun_path the longest accepted path is
    // 107 bytes. The memcpy below relies on this check.
    if (path.size() >= sizeof(addr.sun_path)) {
        return "the socket path " + path + " is longer than " +
               std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
    }
    const std::string dir = ParentOf(path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        return "directory " + dir + " cannot be used: " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        return "directory " + dir + " is not writable by this user";
    }
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            const int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // Saved at once, since close may change errno.
            const int err = errno;
            close(probe);
            // EAGAIN means a listener exists but its backlog is full. A socket file left behind
            // with no listener gives ECONNREFUSED and falls through to the general message.
            if (rc == 0 || err == EAGAIN || err == EINPROGRESS)
                return "another hub is listening on " + path;
        }
    }
    return "cannot listen on " + path + " (see the log for the reason)";
}
