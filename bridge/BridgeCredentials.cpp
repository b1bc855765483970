/*
 * Fills in a user name and an optional password, from a password file when a path is given and
 * otherwise from two environment variables; the sources are never mixed. The file is opened once,
 * and its type, owner and mode are checked on that descriptor before a byte is read. A failure
 * returns false with the reason in the error string, and the output may then be partly filled.
 */
#include "bridge/BridgeCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bridge {

const char kUserNameEnv[] = "ZELVO_BRIDGE_USERNAME";
const char kPasswordEnv[] = "ZELVO_BRIDGE_PASSWORD";

namespace {

// The file's bytes, at most 64 KiB (a password file is a few bytes; more is a wrong file).
bool ReadSmallFile(int fd, std::string& text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
        // Tested after the append, so exactly 65536 bytes still pass.
        if (text.size() > 65536) return false;
    }
}

std::string TakeLine(std::string& text) {
    const size_t nl = text.find('\n');
    // Without a newline, nl is npos and the whole rest is the line. "bob\r\nsecret" gives "bob",
    // then "secret", and leaves the text empty.
    std::string line = text.substr(0, nl);
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool FromFile(const std::string& path, stCredentials& out, std::string& error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so fstat gets to refuse
    // it; O_NOFOLLOW fails on a path whose last part is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open --password-file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "--password-file " + path + " is not a regular file";
        return false;
    }
    // As a login daemon's strict modes: a file another user owns could be swapped or
    // edited by that user, so only the bridge's own user or root may hold it.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        close(fd);
        error = "refusing --password-file " + path + ": it is owned by uid " +
                std::to_string(st.st_uid) + ", not by the bridge's user (uid " +
                std::to_string(geteuid()) + ") or root";
        return false;
    }
    // Mode 0640 leaves 040 here and is refused; 0600 and 0400 leave 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "refusing --password-file " + path + ": its mode " + mode +
                " lets group or others at it (chmod 600 it)";
        return false;
    }
    std::string text;
    const bool read = ReadSmallFile(fd, text);
    close(fd);
    if (!read) {
        error = "cannot read --password-file " + path;
        return false;
    }
    out.strUser = TakeLine(text);
    out.bHaveUser = !out.strUser.empty();
    // "bob\n" means no password, but "bob\n\n" means an empty one that counts as given. Lines
    // after the second are ignored.
    if (!text.empty()) {
        out.strPassword = TakeLine(text);
        out.bHavePassword = true;
    }
    if (!out.bHaveUser) {
        error = "--password-file " + path + " has no user name on its first line";
        return false;
    }
    return true;
}

}  // namespace

bool LoadCredentials(const std::string& passwordFile, stCredentials& out, std::string& error) {
    out = stCredentials{};
    if (!passwordFile.empty()) return FromFile(passwordFile, out, error);
    const char* user = std::getenv(kUserNameEnv);
    const char* password = std::getenv(kPasswordEnv);
    if (user != nullptr && user[0] != '\0') {
        out.bHaveUser = true;
        out.strUser = user;
    }
    if (password != nullptr) {
        out.bHavePassword = true;
        out.strPassword = password;
        // Must follow the copy, as password points into the environment. Child processes started
        // later don't inherit the variable, and a second call no longer finds it.
        unsetenv(kPasswordEnv);
    }
    if (out.bHavePassword && !out.bHaveUser) {
        error = std::string("$") + kPasswordEnv + " is set but $" + kUserNameEnv + " is not";
        return false;
    }
    return true;
}

}  // namespace bridge
