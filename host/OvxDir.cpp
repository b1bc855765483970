#include "host/OvxDir.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace ovx {

namespace {

// Folds "." and "..", merges repeated slashes; ".." at the root stays at the root. No
// trailing slash except for the root itself: lexically_normal keeps one after a last "."
// or "..", and leaves a path of slashes alone.
std::string Normalize(const std::string& absolute) {
    std::string out = std::filesystem::path(absolute).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string WorkingDirectory() {
    std::vector<char> buffer(256);
    while (true) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExecutableDirectory() {
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) {
            const std::string exe(buffer.data(), static_cast<size_t>(n));
            const size_t slash = exe.rfind('/');
            if (slash == std::string::npos) return std::string();
            return slash == 0 ? "/" : exe.substr(0, slash);
        }
        if (buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);  // the link may have been cut: read it again
    }
}

struct stAppDir {
    std::mutex mutex;
    std::string strOverride;  // guarded by mutex
};

// Never destroyed, so the directory can still be asked for while the process exits.
stAppDir& AppDir() {
    static stAppDir* const dir = new stAppDir;
    return *dir;
}

}  // namespace

void CDirCom::setPath(const std::string& path) { m_strPath = path; }

bool CDirCom::cd(const std::string& relative) {
    if (!relative.empty() && relative[0] == '/') {
        m_strPath = relative;
    } else if (m_strPath.empty()) {
        m_strPath = relative;
    } else if (!relative.empty()) {
        m_strPath += '/';
        m_strPath += relative;
    }
    return true;
}

std::string CDirCom::absolutePath() const {
    if (!m_strPath.empty() && m_strPath[0] == '/') return Normalize(m_strPath);
    const std::string cwd = WorkingDirectory();
    if (cwd.empty()) return std::string();
    return Normalize(cwd + '/' + m_strPath);
}

std::string CToolUtil::GetApplicationDirPath() {
    {
        std::lock_guard<std::mutex> guard(AppDir().mutex);
        if (!AppDir().strOverride.empty()) return AppDir().strOverride;
    }
    return ExecutableDirectory();
}

void CToolUtil::SetApplicationDirPath(const std::string& path) {
    const std::string resolved = path.empty() ? std::string() : CDirCom(path).absolutePath();
    std::lock_guard<std::mutex> guard(AppDir().mutex);
    AppDir().strOverride = resolved;
}

void CToolUtil::msleep(unsigned int ms) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal cuts the sleep short; nanosleep reports the remainder, which is slept too.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace ovx
