/*
 * Publishes text under a fixed name by filling a temporary file beside it and renaming that over
 * the name, all relative to one directory descriptor. Open() has to succeed first: while that
 * descriptor is -1, Replace() and Remove() do nothing. Replace() hands its open file to
 * KeepWritten(), and Remove() later compares that file with whatever the name holds.
 */
#include "tools/MetricsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/TrustedPath.h"

namespace {

// Readable by the file's group (a node_exporter's), by nobody else.
constexpr mode_t kMetricsMode = 0640;

}  // namespace

CMetricsFile::~CMetricsFile() {
    if (m_nFileFd >= 0) ::close(m_nFileFd);
    if (m_nDirFd >= 0) ::close(m_nDirFd);
}

bool CMetricsFile::Open(const std::string& path, gid_t group, std::string& reason) {
    std::string dir, name, why;
    if (!SplitFilePath(path, dir, name, &why)) {
        reason = "cannot use metrics file " + path + ": " + why;
        return false;
    }
    const int dirFd = OpenTrustedDirectory(dir, ::geteuid(), &why);
    if (dirFd < 0 || !CheckOwnEntryAt(dirFd, name, ::geteuid(), &why)) {
        if (dirFd >= 0) ::close(dirFd);
        reason = "cannot use metrics file " + path + ": " + why;
        return false;
    }
    // Members change only after both checks pass, so a refused Open() leaves an earlier target in
    // use.
    if (m_nDirFd >= 0) ::close(m_nDirFd);
    m_nDirFd = dirFd;
    m_strPath = path;
    m_strName = name;
    m_nGroup = group;
    KeepWritten(-1);
    return true;
}

bool CMetricsFile::Replace(const std::string& text, std::string& reason) {
    if (m_nDirFd < 0) return true;
    // The temporary name is ours alone: O_EXCL refuses a file planted under it.
    const std::string temp = m_strName + ".tmp." + std::to_string(::getpid());
    ::unlinkat(m_nDirFd, temp.c_str(), 0);  // a leftover of an earlier hub with our pid
    const int fd = ::openat(m_nDirFd, temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kMetricsMode);
    if (fd < 0) {
        reason = "cannot create the metrics file's temporary " + temp + " beside " + m_strPath +
                 ": " + std::strerror(errno);
        return false;
    }
    // Callers build why from errno before the body runs, so close and unlinkat cannot change the
    // reported error.
    auto fail = [&](const std::string& why) {
        reason = "cannot replace metrics file " + m_strPath + ": " + why;
        ::close(fd);
        ::unlinkat(m_nDirFd, temp.c_str(), 0);
        return false;
    };
    // The group first: a change of owner or group may clear mode bits.
    if (m_nGroup != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), m_nGroup) != 0) {
        return fail("cannot give it the group " + std::to_string(m_nGroup) + ": " +
                    std::strerror(errno));
    }
    // openat applied the umask, so under umask 077 the 0640 came out as 0600; fchmod sets it in
    // full.
    if (::fchmod(fd, kMetricsMode) != 0) return fail(std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as EIO instead of looping
        // forever.
        if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
    std::string why;
    if (!CheckOwnEntryAt(m_nDirFd, m_strName, ::geteuid(), &why)) return fail(why);
    if (::renameat(m_nDirFd, temp.c_str(), m_nDirFd, m_strName.c_str()) != 0) {
        return fail(std::strerror(errno));
    }
    // Ownership of fd passes to the member here, so fail, which closes fd, must not be used after
    // this.
    KeepWritten(fd);
    return true;
}

void CMetricsFile::KeepWritten(int fd) {
    if (m_nFileFd >= 0) ::close(m_nFileFd);
    m_nFileFd = fd;
}

void CMetricsFile::Remove() {
    if (m_nDirFd < 0 || m_nFileFd < 0) return;
    // AT_SYMLINK_NOFOLLOW makes a symbolic link to our file count as a link, which S_ISREG then
    // rejects.
    struct stat written, now;
    if (::fstat(m_nFileFd, &written) == 0 &&
        ::fstatat(m_nDirFd, m_strName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(now.st_mode) && now.st_dev == written.st_dev && now.st_ino == written.st_ino) {
        ::unlinkat(m_nDirFd, m_strName.c_str(), 0);
    }
    KeepWritten(-1);
}
