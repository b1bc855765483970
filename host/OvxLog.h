// Log service of the host runtime.
//
// One process-wide instance, created on first use. Every call writes one whole line, also
// when many threads log at once: "<date time.ms> <level letter> [<thread id>] <file>:<line>
// <text>", to standard error or, once SetLogFile() succeeded, appended to that file.
// A trailing line break of the text is dropped and inner ones are written as "\n", so the
// text cannot split a line. Lines whose level number is above the threshold (SetLevel, default
// OVX_LOG_INFO) are not written. The environment variables ZELVO_LOG_FILE and ZELVO_LOG_LEVEL give
// the initial file and threshold (ZELVO_LOG_LEVEL takes a number or a name, see ParseLevel).
//
// Under the journal (JOURNAL_STREAM names the device and inode of standard error) lines
// written to standard error carry a syslog priority prefix instead of the timestamp:
// "<3>[<thread id>] <file>:<line> <text>" (fatal 2, error 3, warning 4, info 6, debug 7).
//
// Tests capture lines with StartCapture()/TakeCaptured(): while capturing, every line that
// passes the threshold is also kept in memory with its level, file and text as given
// (at most 100000 untaken lines; beyond that the oldest are dropped).
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "host/Export.h"

namespace ovx {

// Smaller numbers are more severe.
enum OvxLogLevel {
    OVX_LOG_FATAL = 1,
    OVX_LOG_ERROR = 2,
    OVX_LOG_WARN = 3,
    OVX_LOG_INFO = 4,
    OVX_LOG_DEBUG = 5,
};

struct stCapturedLogLine {
    int nLevel;
    std::string strFile;  // empty for WriteLogMessage lines
    std::string strText;  // the formatted text alone, without time, level or thread
};

class ZELVO_HOST_API CLogMessage {
public:
    static CLogMessage* GetInstance();

    // printf-style line from file:line.
    static void log(OvxLogLevel level, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void vlog(OvxLogLevel level, const char* file, int line, const char* format,
                     va_list args);
    // A finished line.
    static void WriteLogMessage(const char* text, OvxLogLevel level);
    static void WriteLogMessage(const std::string& text, OvxLogLevel level) {
        WriteLogMessage(text.c_str(), level);
    }

    // Appends to path from now on; false (and the current destination kept) when it cannot
    // be opened or is refused: the first form logs the reason to the current destination
    // ("cannot open log file PATH: REASON"), the second returns it in reason for the caller
    // to report, and logs nothing. An empty path returns to standard error.
    // Every directory on the path must be changeable only by the effective user and root
    // (host/TrustedPath.h); the file is opened relative to its directory as the walk found
    // it, without following a symbolic link, for appending, closed on exec, created with
    // mode 0600, and refused unless it is a regular file owned by the effective user with
    // one link (or the null device). The reason names what was refused, e.g. "directory /x
    // is owned by uid 65534" or "it has 2 links".
    bool SetLogFile(const std::string& path);
    bool SetLogFile(const std::string& path, std::string& reason);
    // Closes the log file and opens its path again (after log rotation renamed it); logs
    // "log file reopened" to the new file. True when nothing is to be done (standard
    // error); false, the old file kept, when the path cannot be opened or is refused, with
    // one line "cannot reopen log file PATH: REASON; still writing to the old one" there.
    bool ReopenLogFile();
    // The path given to the last successful SetLogFile(); empty for standard error.
    std::string GetLogFile() const;

    // What a line written straight to standard error (not through this log) begins with
    // to be filed at level's priority: "<3>" for OVX_LOG_ERROR and so on under the journal
    // (as above), "" otherwise.
    static std::string StderrPriority(OvxLogLevel level);

    // A level by number (1..5) or name (fatal, error, warn or warning, info, debug);
    // false for anything else.
    static bool ParseLevel(const std::string& text, int& level);
    void SetLevel(int maxLevel);
    int GetLevel() const;

    void StartCapture();
    // The lines captured since StartCapture() or the last TakeCaptured(); capture goes on.
    std::vector<stCapturedLogLine> TakeCaptured();
    void StopCapture();

private:
    CLogMessage();
    ~CLogMessage();
    struct Impl;
    Impl* m_pImpl;
};

}  // namespace ovx
