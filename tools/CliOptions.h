// zelvo-ipc's command line: the options of every command, their parsing, the help text and
// the exit statuses.
//
// Every option may stand anywhere on the line, before or after the command; an option that
// the command does not take is refused. Unknown options and commands are named, with the
// nearest valid one suggested when one is close ("unknown option --dri; did you mean
// --dir?").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelvocli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // at run time: no hub, lost connection, timeout, I/O
constexpr int kExitUsage = 2;    // bad arguments, or input refused before anything was sent

// Bad arguments: the one-line reason (without the "zelvo-ipc: " prefix).
struct stUsageError {
    std::string strText;
};

enum class enListenFormat { eText, eJson };

struct stCliOptions {
    // Global options.
    std::optional<std::string> socket;
    std::optional<std::string> dir;
    std::string strName;  // never empty after ParseCliArgs (default zelvo-ipc-<pid>)
    int nConnectTimeoutMs = 5000;
    std::optional<long long> serverUid;
    bool bHelp = false;
    bool bVersion = false;

    std::string strCommand;  // send, send-ex, request, listen, reg, clients or stats
    std::vector<std::string> vecPositional;

    // send, send-ex (and the standard input of request).
    std::optional<std::string> file;  // -f/--file: the packet (or with -l its lines) from FILE
    bool bLines = false;              // -l/--lines: one packet per input line
    bool bRaw = false;                // --raw: send plain text that is not typed JSON as well
    bool bIpcMsg = false;
    std::optional<long long> prio;
    std::optional<std::string> objId;

    // listen (eFormat and timeoutMs also request, clients and stats, timeoutMs also send and
    // send-ex; bVerbose also request).
    bool bAll = false;
    enListenFormat eFormat = enListenFormat::eText;
    bool bVerbose = false;
    bool bNoNotices = false;
    bool bReconnect = false;
    std::optional<long long> count, timeoutMs;

    // listen and reg. In listen a type may be a glob pattern (IsPattern), matched by
    // zelvo-ipc itself; senders are always exact names.
    std::vector<std::string> vecTypes, vecSenders;
    // listen: refused at the hub (black lists); a type may be a pattern as above.
    std::vector<std::string> vecBlackTypes, vecBlackSenders;

    // reg.
    bool bUnreg = false, bBlack = false;
    std::optional<long long> qps;

    // send, send-ex and request: the packet (or payload) comes from standard input or a
    // file, not from the argument list.
    bool FromInput() const {
        return bLines || file.has_value() ||
               (!vecPositional.empty() && vecPositional.back() == "-");
    }
};

// Parses argv (argv[0] is the program). Throws stUsageError for bad arguments; with
// --help or --version the rest is not checked.
stCliOptions ParseCliArgs(int argc, char** argv);

// The --help text.
const char* CliUsage();

// Whether text is a glob pattern for fnmatch(3): it holds a "*", "?" or "[" that no
// backslash escapes.
bool IsPattern(const std::string& text);

}  // namespace zelvocli
