// Directories and files reached by a path that no other local user can redirect.
//
// A process that writes as root (the hub's socket, log and metrics file) must not be led
// by another user to a place of that user's choosing: a directory on the way that another
// user can change may be swapped for a symbolic link between a check and the use. So the
// path is walked here one component at a time with openat(O_PATH | O_NOFOLLOW), every
// directory checked on the descriptor that was opened, every symbolic link read and
// followed by hand; the caller then works relative to the descriptor of the directory it
// got, never through the path again.
//
// The rule for the directories (self is the effective uid the caller acts as):
//  - every directory passed through (ancestors, and those holding a symlink met on the
//    way) is owned by self or root and writable by nobody else (no group or other write
//    bit), or has the sticky bit (as /tmp has): there only an entry's owner can rename or
//    remove it;
//  - every symlink met on the way is owned by self or root (at most 40 are followed);
//  - the directory itself is owned by self or root and has no group or other write bit;
//    when a directory above it is writable by others (sticky), it must be owned by self.
//
// Static and hidden: each library that links it keeps its own copy. No function logs or
// keeps state; all are safe from any thread. None changes the umask or working directory.
#pragma once

#include <sys/types.h>

#include <string>

// Opens the directory dir (a relative one is taken from the working directory) by the rule
// above. Returns an O_PATH descriptor of it, which the caller closes, usable as the
// directory of openat(), renameat(), unlinkat() and fstat(). -1 otherwise, with *reason
// (when given) one line naming the first offending path: "directory /x is writable by
// others", "directory /x is owned by uid 65534", "/x is a symlink owned by uid 65534", "/x
// is not a directory", "cannot examine /x: <error>". *resolved (when given) receives the
// directory's real path on success.
int OpenTrustedDirectory(const std::string& dir, uid_t self, std::string* reason,
                         std::string* resolved = nullptr);

// Splits the path of a file into the directory to open ("." for a bare name, "/" for a
// name directly under the root) and the file's name. false, with *reason, when the path
// names no file (empty, ending in "/", "." or "..", or holding a NUL byte).
bool SplitFilePath(const std::string& path, std::string& dir, std::string& name,
                   std::string* reason);

// Opens the file name in the directory dirFd with flags (O_CREAT creates it with mode less
// the umask), never following a symbolic link, never as a controlling terminal, closed on
// exec, without blocking on a FIFO (O_NONBLOCK is added for the open and cleared again).
// The file is kept only when it is a regular file owned by self with one link (a second
// link would let another name of it be written through ours). Returns the descriptor, or
// -1 with *reason one of "it is a symbolic link", "it is not a regular file", "it is owned
// by user N, not by M", "it has N links", or the system's text of the error.
int OpenOwnFileAt(int dirFd, const std::string& name, int flags, mode_t mode, uid_t self,
                  std::string* reason);

// Whether the entry name in dirFd may be replaced or removed as ours: absent, or a regular
// file of self with one link (false with *reason as OpenOwnFileAt gives it). *exists tells
// whether there is an entry.
bool CheckOwnEntryAt(int dirFd, const std::string& name, uid_t self, std::string* reason,
                     bool* exists = nullptr);
