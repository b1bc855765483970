/*
 * Makes a uniquely named directory, writes and reads files in it, and removes the tree at the end.
 * An empty m_strPath marks a failed creation, and the destructor, Write and Read all check it
 * first, so none of them touches a path built from an empty base.
 */
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace testsupport {

CTempDir::CTempDir(const std::string& prefix, std::initializer_list<const char*> subdirs) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return;
    m_strPath = name.data();
    for (const char* sub : subdirs) mkdir((m_strPath + "/" + sub).c_str(), 0700);
}

CTempDir::~CTempDir() {
    if (m_strPath.empty()) return;
    std::error_code ec;  // a test that failed half-way may leave less behind; never throws
    std::filesystem::remove_all(m_strPath, ec);
}

bool CTempDir::Write(const std::string& name, const std::string& text, mode_t mode) const {
    if (m_strPath.empty()) return false;
    const std::string path = File(name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL makes the open fail if an entry reappeared after the unlink. The file stays 0600
    // until its text is complete.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            ok = n < 0 && errno == EINTR;
    }
    // fchmod, unlike the creation mode, is not narrowed by the umask.
    ok = ok && fchmod(fd, mode) == 0;
    // close comes first in the expression so that the descriptor is released even when ok is
    // already false.
    return close(fd) == 0 && ok;
}

std::string CTempDir::Read(const std::string& name) const {
    if (m_strPath.empty()) return std::string();
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
