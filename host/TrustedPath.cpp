/*
 * Walks a path from "/" one component at a time and opens its last directory, provided that just
 * the given user and root can change what the lookup passes through. OpenTrustedDirectory keeps
 * each level open in a CWalk, resolves symlinks itself and returns an O_PATH descriptor that the
 * caller must close. SplitFilePath cuts a file path into a directory, for that walk, and a name,
 * which OpenOwnFileAt or CheckOwnEntryAt then looks up relative to a directory descriptor.
 * Failures come back as -1 or false, with the cause in reason when the caller passed one.
 */
#include "host/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxSymlinks = 40;  // as the kernel's own lookup

std::string SysText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

// Root counts as an acceptable owner here, for directories and symlinks; CheckOwnFile is stricter
// and takes self alone.
bool OwnedByUs(uid_t owner, uid_t self) { return owner == self || owner == 0; }

// Group write counts as others, whatever the group: 0755 gives false, 0775 and 1777 give true. The
// sticky bit is left for callers to weigh.
bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Components of path in lookup order, pushed so that the next one is at the back.
void PushComponents(const std::string& path, std::vector<std::string>& todo) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
}

// The rule for a directory that a lookup passes through: changeable only by self and root,
// or sticky (then only an entry's owner renames or removes it, and the entries the lookup
// uses are checked for their owner in turn).
bool CheckPassedDirectory(const std::string& path, const struct stat& st, uid_t self,
                          std::string* reason) {
    if (!OwnedByUs(st.st_uid, self)) {
        SetReason(reason, "directory " + path + " is owned by uid " + std::to_string(st.st_uid));
        return false;
    }
    // Mode 1777 passes and 0777 does not.
    if (OthersMayWrite(st) && (st.st_mode & S_ISVTX) == 0) {
        SetReason(reason, "directory " + path + " is writable by others");
        return false;
    }
    return true;
}

// The directories from "/" down to where the walk is, each open; closes what it holds.
class CWalk {
  public:
    struct stLevel {
        int nFd;
        std::string strName;  // empty for "/"
        // Noted when the level is entered, for SharedAbove() to consult once the walk has ended.
        bool bOthersWrite;
    };
    ~CWalk() {
        for (const stLevel& level : m_vecLevels) ::close(level.nFd);
    }
    // Takes ownership of fd: from here on Up() or the destructor closes it, unless ReleaseTop()
    // gives it away.
    void Push(int fd, const std::string& name, bool othersWrite) {
        m_vecLevels.push_back({fd, name, othersWrite});
    }
    // Back to the parent; "/" is its own parent.
    void Up() {
        if (m_vecLevels.size() <= 1) return;
        ::close(m_vecLevels.back().nFd);
        m_vecLevels.pop_back();
    }
    // Keeps level 0, so an absolute symlink target restarts from the root descriptor already open
    // and checked.
    void ToRoot() {
        while (m_vecLevels.size() > 1) Up();
    }
    int Top() const { return m_vecLevels.back().nFd; }
    std::string Path() const {
        if (m_vecLevels.size() <= 1) return "/";
        std::string out;
        for (size_t i = 1; i < m_vecLevels.size(); ++i) out += "/" + m_vecLevels[i].strName;
        return out;
    }
    // At the root the prefix is empty, which gives "/x" rather than "//x"; below "/a" it gives
    // "/a/x".
    std::string PathOf(const std::string& name) const {
        return (m_vecLevels.size() <= 1 ? "" : Path()) + "/" + name;
    }
    // Whether a directory above the top one may be written by others.
    bool SharedAbove() const {
        for (size_t i = 0; i + 1 < m_vecLevels.size(); ++i) {
            if (m_vecLevels[i].bOthersWrite) return true;
        }
        return false;
    }
    // Hands the top descriptor to the caller.
    int ReleaseTop() {
        // Popping the level without closing it keeps the destructor from closing the descriptor
        // the caller now owns.
        const int fd = m_vecLevels.back().nFd;
        m_vecLevels.pop_back();
        return fd;
    }

  private:
    std::vector<stLevel> m_vecLevels;
};

}  // namespace

int OpenTrustedDirectory(const std::string& dir, uid_t self, std::string* reason,
                         std::string* resolved) {
    if (dir.empty()) {
        SetReason(reason, "the directory name is empty");
        return -1;
    }
    if (dir.find('\0') != std::string::npos) {
        SetReason(reason, "the directory name holds a NUL byte");
        return -1;
    }
    // A relative name is put behind the working directory, so that directory and its parents are
    // checked as well: "logs" in /home/u is walked as /home/u/logs.
    std::string start = dir;
    if (start[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            SetReason(reason, SysText("cannot resolve " + dir, errno));
            return -1;
        }
        start = std::string(cwd) + "/" + dir;
    }

    CWalk walk;
    struct stat st;
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || ::fstat(root, &st) != 0) {
        SetReason(reason, SysText("cannot examine /", errno));
        if (root >= 0) ::close(root);
        return -1;
    }
    // Pushed before the check, so that an early return still closes the descriptor.
    walk.Push(root, "", OthersMayWrite(st));
    if (!CheckPassedDirectory("/", st, self, reason)) return -1;

    std::vector<std::string> todo;
    PushComponents(start, todo);
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // The parent is the level held open below the top. Symlinks never become levels, so
            // ".." after a link leads to the parent of the link's target, as in a kernel lookup.
            walk.Up();
            continue;
        }
        const std::string path = walk.PathOf(part);
        // O_PATH | O_NOFOLLOW opens a symlink itself; whatever is opened is what is checked.
        const int fd = ::openat(walk.Top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            SetReason(reason, SysText("cannot examine " + path, errno));
            if (fd >= 0) ::close(fd);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(PATH_MAX + 1);
            // The empty name reads the link that fd itself refers to, the same one fstat
            // described, even if the name has been replaced meanwhile. errno is saved because
            // close() may change it.
            const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
            const int err = errno;
            ::close(fd);
            if (!OwnedByUs(st.st_uid, self)) {
                SetReason(reason, path + " is a symlink owned by uid " + std::to_string(st.st_uid));
                return -1;
            }
            if (++links > kMaxSymlinks) {
                SetReason(reason, "too many symlinks in " + dir);
                return -1;
            }
            // readlinkat cuts a long target without an error, so a completely filled buffer is
            // treated as too long.
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                SetReason(reason, n < 0 ? SysText("cannot read the symlink " + path, err)
                                        : "the symlink " + path + " is too long");
                return -1;
            }
            const std::string text(target.data(), static_cast<size_t>(n));
            // A relative target continues from the directory holding the link, which is still the
            // top level as the link was not pushed.
            if (!text.empty() && text[0] == '/') walk.ToRoot();
            PushComponents(text, todo);
            continue;
        }
        walk.Push(fd, part, OthersMayWrite(st));
        if (!S_ISDIR(st.st_mode)) {
            SetReason(reason, path + " is not a directory");
            return -1;
        }
        if (!CheckPassedDirectory(path, st, self, reason)) return -1;
    }

    // The directory itself: sticky is not enough here, since others could then create
    // entries next to the caller's files.
    const std::string real = walk.Path();
    // st may describe something else by now: after "a/.." it still holds the status of a, not of
    // its parent.
    if (::fstat(walk.Top(), &st) != 0) {
        SetReason(reason, SysText("cannot examine " + real, errno));
        return -1;
    }
    if (OthersMayWrite(st)) {
        SetReason(reason, "directory " + real + " is writable by others");
        return -1;
    }
    // Below a shared sticky directory such as a 1777 /tmp, the final directory must belong to
    // self; root's ownership, enough while passing through, does not suffice here.
    if (walk.SharedAbove() && st.st_uid != self) {
        SetReason(reason, "directory " + real + " is owned by uid " + std::to_string(st.st_uid) +
                              " in a directory writable by others");
        return -1;
    }
    if (resolved != nullptr) *resolved = real;
    return walk.ReleaseTop();
}

bool SplitFilePath(const std::string& path, std::string& dir, std::string& name,
                   std::string* reason) {
    const size_t slash = path.rfind('/');
    // "x" gives "." and "x", "/x" gives "/" and "x", "/a/x" gives "/a" and "x". "a/" leaves an
    // empty name and is refused, with dir and name already overwritten.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || path.find('\0') != std::string::npos) {
        SetReason(reason, "the path \"" + path + "\" names no file");
        return false;
    }
    return true;
}

namespace {

bool CheckOwnFile(const struct stat& st, uid_t self, std::string* reason) {
    if (S_ISLNK(st.st_mode)) {
        SetReason(reason, "it is a symbolic link");
    } else if (!S_ISREG(st.st_mode)) {
        SetReason(reason, "it is not a regular file");
    } else if (st.st_uid != self) {
        SetReason(reason, "it is owned by user " + std::to_string(st.st_uid) + ", not by " +
                              std::to_string(self));
    } else if (st.st_nlink != 1) {
        // A second hard link would let the same file be reached under another name, outside the
        // directory that was checked.
        SetReason(reason, "it has " + std::to_string(st.st_nlink) + " links");
    } else {
        return true;
    }
    return false;
}

}  // namespace

int OpenOwnFileAt(int dirFd, const std::string& name, int flags, mode_t mode, uid_t self,
                  std::string* reason) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a peer, before CheckOwnFile can
    // refuse it. The status is then taken from the descriptor, so the file checked is the file
    // returned.
    const int fd =
        ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        const int err = errno;
        SetReason(reason, err == ELOOP ? "it is a symbolic link" : std::strerror(err));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        SetReason(reason, std::strerror(errno));
    } else if (CheckOwnFile(st, self, reason)) {
        // Writes block again: no write is cut short.
        if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return -1;
}

bool CheckOwnEntryAt(int dirFd, const std::string& name, uid_t self, std::string* reason,
                     bool* exists) {
    struct stat st;
    // Nothing is opened, so the answer holds for the moment of the call. A missing entry is a
    // success with *exists false; other errors also set *exists to false, so the return value must
    // be tested first.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (exists != nullptr) *exists = false;
        if (err == ENOENT) return true;
        SetReason(reason, std::strerror(err));
        return false;
    }
    if (exists != nullptr) *exists = true;
    return CheckOwnFile(st, self, reason);
}
