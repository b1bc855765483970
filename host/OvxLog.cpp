#include "host/OvxLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>

#include "host/JournalStream.h"
#include "host/OvxThread.h"
#include "host/TrustedPath.h"

namespace ovx {

namespace {

// Capture is a test aid; past this many untaken lines the oldest are dropped so that a
// forgotten capture cannot grow without bound.
constexpr size_t kMaxCapturedLines = 100000;

char LevelLetter(int level) {
    switch (level) {
        case OVX_LOG_FATAL:
            return 'F';
        case OVX_LOG_ERROR:
            return 'E';
        case OVX_LOG_WARN:
            return 'W';
        case OVX_LOG_INFO:
            return 'I';
        case OVX_LOG_DEBUG:
            return 'D';
        default:
            return (level >= 0 && level <= 9) ? static_cast<char>('0' + level) : '?';
    }
}

// The syslog priority of a level (sd-daemon(3) prefixes).
int SyslogPriority(int level) {
    switch (level) {
        case OVX_LOG_FATAL:
            return 2;
        case OVX_LOG_ERROR:
            return 3;
        case OVX_LOG_WARN:
            return 4;
        case OVX_LOG_INFO:
            return 6;
        default:
            return 7;
    }
}

// Opens a log file safely: its directory is reached by a path no other user can redirect
// (TrustedPath.h), no symbolic link is followed, it appends only, never a controlling
// terminal, and only a regular file of our own with one link (or the null device) is taken,
// so a link or a file planted by another user cannot redirect our lines. Opened without
// blocking, so that a FIFO in its place cannot hang the caller. -1 with reason on refusal.
int OpenLogFile(const std::string& path, std::string& reason) {
    if (path == "/dev/null") {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) reason = std::strerror(errno);
        return fd;
    }
    std::string dir, name;
    if (!SplitFilePath(path, dir, name, &reason)) return -1;
    const int dirFd = OpenTrustedDirectory(dir, geteuid(), &reason);
    if (dirFd < 0) return -1;
    const int fd =
        OpenOwnFileAt(dirFd, name, O_WRONLY | O_CREAT | O_APPEND, 0600, geteuid(), &reason);
    ::close(dirFd);
    return fd;
}

// Writes all of data, also across partial writes and signals.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log sink
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
void AppendTimestamp(std::string& out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    localtime_r(&now.tv_sec, &parts);
    char buffer[40];
    const size_t n = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &parts);
    out.append(buffer, n);
    // Milliseconds, always three digits.
    const char* end = std::to_chars(buffer, buffer + sizeof(buffer), now.tv_nsec / 1000000L).ptr;
    const size_t digits = static_cast<size_t>(end - buffer);
    out += '.';
    out.append(3 - digits, '0');
    out.append(buffer, digits);
}

// The text of one line: a trailing line break is dropped and inner ones are escaped, so
// a line in the sink is always one call and text cannot forge further lines.
void AppendLineText(std::string& out, const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
}

}  // namespace

struct CLogMessage::Impl {
    std::atomic<int> nLevel{OVX_LOG_INFO};
    std::atomic<bool> bCapturing{false};
    std::mutex mutex;  // guards everything below and serialises writes to nFd
    int nFd = STDERR_FILENO;
    std::string strPath;
    std::deque<stCapturedLogLine> captured;
    const bool bJournal = ovx::StderrIsJournal();

    void Emit(int level, const char* file, int line, const std::string& text) {
        // Both heads are made before the lock; which one is written depends on the sink,
        // read under it.
        std::string stamped;
        AppendTimestamp(stamped);
        stamped += ' ';
        stamped += LevelLetter(level);
        stamped += ' ';
        const char journalHead[4] = {'<', static_cast<char>('0' + SyslogPriority(level)), '>', 0};
        std::string body;
        body.reserve(text.size() + 40);
        body += '[';
        body += std::to_string(CThreadUtil::GetCurrentThreadId());
        body += "] ";
        if (file != nullptr) {
            body += file;
            body += ':';
            body += std::to_string(line);
            body += ' ';
        }
        AppendLineText(body, text);
        body += '\n';

        std::lock_guard<std::mutex> guard(mutex);
        std::string out = (bJournal && nFd == STDERR_FILENO) ? journalHead : stamped;
        out += body;
        WriteAll(nFd, out.data(), out.size());
        if (bCapturing.load()) {
            if (captured.size() >= kMaxCapturedLines) captured.pop_front();
            captured.push_back(stCapturedLogLine{level, file != nullptr ? file : "", text});
        }
    }
};

CLogMessage::CLogMessage() : m_pImpl(new Impl) {
    if (const char* level = getenv("ZELVO_LOG_LEVEL")) {
        char* end = nullptr;
        errno = 0;
        const long value = strtol(level, &end, 10);
        int named = 0;
        if (ParseLevel(level, named)) {
            m_pImpl->nLevel.store(named);
        } else if (errno == 0 && end != level && *end == '\0' && value >= 0 && value <= 100) {
            m_pImpl->nLevel.store(static_cast<int>(value));
        }
    }
    if (const char* path = getenv("ZELVO_LOG_FILE")) {
        // SetLogFile reports a failure through the instance's own sink, never through
        // GetInstance(), which is still being initialised here.
        if (*path != '\0') SetLogFile(path);
    }
}

CLogMessage::~CLogMessage() {
    if (m_pImpl->nFd != STDERR_FILENO) ::close(m_pImpl->nFd);
    delete m_pImpl;
}

CLogMessage* CLogMessage::GetInstance() {
    // Never destroyed: threads and static destructors may still log while the process
    // exits, after any destructor of ours would have run.
    static CLogMessage* const instance = new CLogMessage();
    return instance;
}

void CLogMessage::log(OvxLogLevel level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, file, line, format, args);
    va_end(args);
}

void CLogMessage::vlog(OvxLogLevel level, const char* file, int line, const char* format,
                       va_list args) {
    Impl* impl = GetInstance()->m_pImpl;
    if (static_cast<int>(level) > impl->nLevel.load()) return;
    if (format == nullptr) format = "(null format)";

    std::string text;
    char small[512];
    va_list again;
    va_copy(again, args);
    const int needed = vsnprintf(small, sizeof(small), format, args);
    if (needed < 0) {
        text = "(unformattable log text) ";
        text += format;
    } else if (static_cast<size_t>(needed) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(needed));
    } else {
        text.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(again);
    impl->Emit(level, file != nullptr ? file : "?", line, text);
}

void CLogMessage::WriteLogMessage(const char* text, OvxLogLevel level) {
    Impl* impl = GetInstance()->m_pImpl;
    if (static_cast<int>(level) > impl->nLevel.load()) return;
    impl->Emit(level, nullptr, 0, text != nullptr ? text : "");
}

bool CLogMessage::SetLogFile(const std::string& path) {
    std::string reason;
    if (SetLogFile(path, reason)) return true;
    if (m_pImpl->nLevel.load() >= OVX_LOG_ERROR) {
        m_pImpl->Emit(OVX_LOG_ERROR, "OvxLog", __LINE__,
                      "cannot open log file " + path + ": " + reason);
    }
    return false;
}

bool CLogMessage::SetLogFile(const std::string& path, std::string& reason) {
    int fd = STDERR_FILENO;
    if (!path.empty()) {
        fd = OpenLogFile(path, reason);
        if (fd < 0) return false;
    }
    int old;
    {
        std::lock_guard<std::mutex> guard(m_pImpl->mutex);
        old = m_pImpl->nFd;
        m_pImpl->nFd = fd;
        m_pImpl->strPath = path;
    }
    if (old != STDERR_FILENO) ::close(old);
    return true;
}

bool CLogMessage::ReopenLogFile() {
    const std::string path = GetLogFile();
    if (path.empty()) return true;
    std::string reason;
    if (!SetLogFile(path, reason)) {
        if (m_pImpl->nLevel.load() >= OVX_LOG_ERROR) {
            m_pImpl->Emit(OVX_LOG_ERROR, "OvxLog", __LINE__,
                          "cannot reopen log file " + path + ": " + reason +
                              "; still writing to the old one");
        }
        return false;
    }
    if (m_pImpl->nLevel.load() >= OVX_LOG_INFO) {
        m_pImpl->Emit(OVX_LOG_INFO, "OvxLog", __LINE__, "log file reopened: " + path);
    }
    return true;
}

std::string CLogMessage::GetLogFile() const {
    std::lock_guard<std::mutex> guard(m_pImpl->mutex);
    return m_pImpl->strPath;
}

std::string CLogMessage::StderrPriority(OvxLogLevel level) {
    if (!GetInstance()->m_pImpl->bJournal) return "";
    return {'<', static_cast<char>('0' + SyslogPriority(level)), '>'};
}

bool CLogMessage::ParseLevel(const std::string& text, int& level) {
    static const struct {
        const char* name;
        int level;
    } kLevels[] = {{"1", OVX_LOG_FATAL},      {"fatal", OVX_LOG_FATAL}, {"2", OVX_LOG_ERROR},
                   {"error", OVX_LOG_ERROR},  {"3", OVX_LOG_WARN},      {"warn", OVX_LOG_WARN},
                   {"warning", OVX_LOG_WARN}, {"4", OVX_LOG_INFO},      {"info", OVX_LOG_INFO},
                   {"5", OVX_LOG_DEBUG},      {"debug", OVX_LOG_DEBUG}};
    for (const auto& entry : kLevels) {
        if (text == entry.name) {
            level = entry.level;
            return true;
        }
    }
    return false;
}

void CLogMessage::SetLevel(int maxLevel) { m_pImpl->nLevel.store(maxLevel); }

int CLogMessage::GetLevel() const { return m_pImpl->nLevel.load(); }

void CLogMessage::StartCapture() {
    std::lock_guard<std::mutex> guard(m_pImpl->mutex);
    m_pImpl->captured.clear();
    m_pImpl->bCapturing.store(true);
}

std::vector<stCapturedLogLine> CLogMessage::TakeCaptured() {
    std::lock_guard<std::mutex> guard(m_pImpl->mutex);
    std::vector<stCapturedLogLine> out(std::make_move_iterator(m_pImpl->captured.begin()),
                                       std::make_move_iterator(m_pImpl->captured.end()));
    m_pImpl->captured.clear();
    return out;
}

void CLogMessage::StopCapture() {
    std::lock_guard<std::mutex> guard(m_pImpl->mutex);
    m_pImpl->bCapturing.store(false);
    m_pImpl->captured.clear();
}

}  // namespace ovx
