// zelvo-hub's metrics file (--metrics-file): the Prometheus text where a textfile
// collector reads it, written as safely as the socket is placed.
//
// The hub writes it as root, often into a directory that a monitoring system set up. So
// the directory is reached once, at Open(), by a path no other user can redirect
// (host/TrustedPath.h), and kept open: every later replacement and the removal at stop
// work relative to that descriptor, never through the path again, so a directory swapped
// for a symlink later leads nowhere else.
//
// One thread uses an object (the hub's main thread); it holds no lock.
#pragma once

#include <sys/types.h>

#include <string>

class CMetricsFile {
  public:
    CMetricsFile() = default;
    ~CMetricsFile();  // closes the directory; the file stays (Remove() takes it away)
    CMetricsFile(const CMetricsFile&) = delete;
    CMetricsFile& operator=(const CMetricsFile&) = delete;

    // Opens the directory of path by the rule of TrustedPath.h and checks what is at path
    // now: nothing, or a regular file of the effective user with one link. group is the
    // group the file is given ((gid_t)-1: the hub's own). false with reason "cannot use
    // metrics file PATH: WHY" (one line) when the directory or the file is refused.
    bool Open(const std::string& path, gid_t group, std::string& reason);

    // Replaces the file with text atomically: a temporary file "<name>.tmp.<pid>" created
    // in the opened directory (exclusively, mode 0640 whatever the umask, the group of
    // Open()), written, then renamed over the name, which must still be absent or a regular
    // file of ours with one link. false with reason (one line naming the path); nothing is
    // left behind then. Does nothing and returns true before a successful Open().
    bool Replace(const std::string& text, std::string& reason);

    // Removes the file from the opened directory when it is still the one Replace() wrote
    // last (another file put there since is left alone).
    void Remove();

  private:
    int m_nDirFd = -1;
    std::string m_strPath;  // as given, for the messages
    std::string m_strName;  // the file's name in the directory
    gid_t m_nGroup = static_cast<gid_t>(-1);
    // The file Replace() wrote last, kept open so that its inode number cannot be taken by
    // another file while Remove() may still compare with it; -1 when there is none.
    int m_nFileFd = -1;

    void KeepWritten(int fd);  // closes the one kept before
};
