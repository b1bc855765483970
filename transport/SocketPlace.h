// Where the hub's socket file may live, and how it is created there without acting on a
// path that another local user could swap.
//
// A socket in a directory that another user can change is not the hub's: that user can
// replace it between bind() and the first connect, and collect what clients send (their
// HELLO first). So, before it listens, the hub checks the socket's directory with
// CheckSocketDirectory and then creates the file with BindSocketSafely.
//
// Neither function logs or keeps state; both are safe to call from any thread. Neither
// changes the process's umask or working directory (both are process-wide and the hub
// runs inside a multi-threaded host).
#pragma once

#include <sys/types.h>

#include <string>

// Checks that only the user self and root can change the directory dir (relative names
// are taken from the working directory) and every directory a lookup of it passes
// through, by the rule of host/TrustedPath.h (OpenTrustedDirectory): the lookup is walked
// one component at a time, every symlink met on the way seen and followed by hand. True
// when the rule holds; otherwise false and *reason (when given) is one line naming the
// first offending path, e.g. "directory /x is writable by others", "directory /x is owned
// by uid 65534", "/x is a symlink owned by uid 65534", "/x is not a directory", "cannot
// examine /x: ...". *resolved (when given) receives the directory's real path on success.
bool CheckSocketDirectory(const std::string& dir, uid_t self, std::string* reason,
                          std::string* resolved = nullptr);

// The directory that holds the socket file at path, as BindSocketSafely opens it: "." for
// a bare name, "/" for a name directly under the root.
std::string SocketDirectory(const std::string& path);

// What BindSocketSafely made: the socket file's identity (to remove exactly this file
// later, RemoveBoundSocket) and whether a stale socket was removed first.
struct stBoundSocket {
    dev_t nDev = 0;
    ino_t nIno = 0;
    bool bRemovedStale = false;
};

// Binds the unbound AF_UNIX socket fd to path with permission bits mode (& 07777) and,
// when group is not (gid_t)-1, that group. It does not listen(): until the caller does,
// every connect is refused, so nobody can connect while the file's group and mode are
// still being set.
//  - The directory is opened once (O_DIRECTORY); every later step works relative to that
//    descriptor, and bind() goes through /proc/self/fd/N/name (the path itself when /proc
//    is missing), so a directory swapped after the open does not redirect anything.
//  - An existing file of that name is removed only when fstatat(AT_SYMLINK_NOFOLLOW)
//    shows a socket owned by the effective uid and a connect() to it fails with
//    ECONNREFUSED (no hub listens there); a listening one gives "another hub is listening
//    on <path>", anything else "<path> exists and is not a socket" or "<path> is a socket
//    owned by uid N", and nothing is removed.
//  - The file is created with fd's inode mode (fchmod before bind) less the umask, so it
//    is never wider than mode; it is then opened with O_PATH|O_NOFOLLOW, checked to be a
//    socket owned by the effective uid, and its group and exact mode are set through that
//    descriptor (fchownat AT_EMPTY_PATH, chmod of /proc/self/fd/N). No step follows a
//    symlink or acts on a file that was not checked to be that socket: if the name was
//    replaced after bind, the call fails with "<path> was replaced while it was created".
//    (When the umask took bits of mode, setting them needs /proc; without it the call
//    fails rather than set them through the path.)
// True on success (*bound filled when given). False with *reason one line; a socket file
// this call created is removed again on failure.
bool BindSocketSafely(int fd, const std::string& path, mode_t mode, gid_t group,
                      std::string* reason, stBoundSocket* bound = nullptr);

// Removes the socket file at path if it is still the one described by bound (same device
// and inode, a socket): another hub may have replaced it since. True when it was removed.
bool RemoveBoundSocket(const std::string& path, const stBoundSocket& bound);
