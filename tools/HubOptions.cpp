/*
 * Turns the hub's command line into a filled stHubOptions or a decision to stop. getopt_long
 * yields one option at a time: help, version and the monitor flag are settled in the loop, while
 * an option with a value goes through Apply, which parses it, checks its range and stores it in
 * the options or in the server settings nested in them. The first refused option ends the parse
 * with one message on standard error, and what was applied before it stays in the caller's struct.
 * getopt keeps its position in global variables, so two parses must not run at the same time.
 */
#include "tools/HubOptions.h"

#include <getopt.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/NearestWord.h"
#include "host/OvxLog.h"
#include "host/ParseInteger.h"
#include "wire/WireFormat.h"

#ifndef ZELVO_VERSION
// Fallback for a build that does not define the version; a definition must be a string, since
// --version prints it with %s.
#define ZELVO_VERSION "unknown"
#endif

namespace {

// The compiler joins the pieces into one literal, so ZELVO_IPC_ENDPOINT has to be a string literal
// too. The defaults and limits quoted here are plain text: a change to stHubOptions, the server
// settings or Apply does not reach them and has to be repeated here.
const char kUsage[] =
    "Usage: zelvo-hub [OPTIONS]\n"
    "\n"
    "Runs the local IPC hub in the foreground until SIGINT or SIGTERM. Standard output\n"
    "carries only the statistics lines (one JSON object per line); everything else goes to\n"
    "the log (standard error unless --log-file). SIGUSR1 prints a statistics line at once,\n"
    "SIGHUP reopens the log file.\n"
    "\n"
    "  --install-dir DIR         serve in DIR: the socket is DIR/" ZELVO_IPC_ENDPOINT
    "\n"
    "                            (default: the runtime directory, /run/zelvo for root,\n"
    "                            $XDG_RUNTIME_DIR/zelvo otherwise; $ZELVO_RUNTIME_DIR\n"
    "                            overrides it)\n"
    "  --log-file PATH           append log lines to PATH (a regular file of this user\n"
    "                            with one link, on a path only this user and root can\n"
    "                            change; default: standard error)\n"
    "  --log-level LEVEL         the least severe lines written: 1 or fatal, 2 or error,\n"
    "                            3 or warn, 4 or info (default), 5 or debug\n"
    "  --queue-ratio R           scale of the queue bounds (default 1.0: 5000 queued\n"
    "                            messages, 3000 raw inbound packets)\n"
    "  --stats-interval SEC      statistics line every SEC seconds, 0 = only on SIGUSR1\n"
    "                            (default 10)\n"
    "  --metrics-file PATH       write the figures in the Prometheus text format to PATH\n"
    "                            at every statistics line (replaced atomically, mode 0640)\n"
    "  --metrics-group GROUP     give the metrics file to this group, by name or number\n"
    "  --max-output-bytes BYTES  per-connection output buffer bound (default 4M)\n"
    "  --max-connections N       connections served at once (default 4096)\n"
    "  --output-budget BYTES     queued output of all connections together (default 256M)\n"
    "  --inbound-budget BYTES    partial inbound frames of all connections (default 64M)\n"
    "  --raw-queue-bytes BYTES   inbound packets waiting for the worker (default 64M)\n"
    "  --send-queue-bytes BYTES  messages waiting to be dispatched (default 64M)\n"
    "  --conn-raw-packets N      inbound packets of one connection waiting for the\n"
    "                            worker before the hub stops reading it (default 64)\n"
    "  --conn-raw-bytes BYTES    the same in bytes (default 4M)\n"
    "  --drain-timeout SEC       on SIGTERM, deliver what was accepted for at most SEC\n"
    "                            seconds before stopping; 0 = stop at once (default 2)\n"
    "  --max-conns-per-peer N    connections one peer process may hold, 0 = no cap\n"
    "                            (default 64)\n"
    "  --max-conns-per-uid N     connections one other user may hold, 0 = no cap\n"
    "                            (default 256)\n"
    "  --max-subscriptions N     subscription entries one client connection may register\n"
    "                            (types and senders, white and black), 0 = no cap\n"
    "                            (default 4096)\n"
    "  --max-subscription-bytes BYTES\n"
    "                            bytes of those entries' names, 0 = no cap (default 1M)\n"
    "  --io-threads N            transport I/O threads; 0 (default) = three when the hub\n"
    "                            may run on 8 cores or more, two on 4 to 7, else one\n"
    "  --socket-group GROUP      open the socket (mode 0660) and the runtime directory\n"
    "                            (0750) to this group, by name or number, and admit\n"
    "                            its members\n"
    "  --allow-uid USER          also accept peers of this user, by name or number\n"
    "                            (repeatable); the hub's own user and root always are\n"
    "  --name-policy FILE        client names that only given users may take (lines\n"
    "                            \"name NAME UID...\" and \"prefix TEXT UID...\"); a\n"
    "                            connection claiming a name it may not hold is refused\n"
    "  --monitor                 run a CPU monitor (heartbeats, CPU governor)\n"
    "  --echo TYPE               add an in-process client \"zelvo-hub-echo\" that answers\n"
    "                            every TYPE message with the same payload, addressed to\n"
    "                            its sender\n"
    "  --version                 print the version and exit\n"
    "  -h, --help                this text\n"
    "\n"
    "BYTES take a K, M or G suffix (powers of 1024). Exit status: 0 after SIGINT or\n"
    "SIGTERM, 1 when the hub cannot start, 2 for bad arguments.\n";

// Numbering starts at 256, above the character codes, so that no id can collide with 'h', ':' or
// '?', which getopt_long returns through the same int.
enum {
    kOptInstallDir = 256,
    kOptLogFile,
    kOptLogLevel,
    kOptQueueRatio,
    kOptStatsInterval,
    kOptMetricsFile,
    kOptMetricsGroup,
    kOptMaxOutputBytes,
    kOptMaxConnections,
    kOptOutputBudget,
    kOptInboundBudget,
    kOptRawQueueBytes,
    kOptSendQueueBytes,
    kOptConnRawPackets,
    kOptConnRawBytes,
    kOptDrainTimeout,
    kOptNamePolicy,
    kOptMaxConnsPerPeer,
    kOptMaxConnsPerUid,
    kOptMaxSubscriptions,
    kOptMaxSubscriptionBytes,
    kOptIoThreads,
    kOptSocketGroup,
    kOptAllowUid,
    kOptMonitor,
    kOptEcho,
    kOptVersion,
};

// With a null flag pointer getopt_long returns the fourth member as the id. The all-zero entry
// ends the table for getopt_long and for LongOptionNames alike. A new option needs an id above, an
// entry here, and a case in Apply if it takes a value or in the loop of ParseHubOptions if it does
// not; Apply refuses an id it has no case for.
const option kLongOptions[] = {
    {"install-dir", required_argument, nullptr, kOptInstallDir},
    {"log-file", required_argument, nullptr, kOptLogFile},
    {"log-level", required_argument, nullptr, kOptLogLevel},
    {"queue-ratio", required_argument, nullptr, kOptQueueRatio},
    {"stats-interval", required_argument, nullptr, kOptStatsInterval},
    {"metrics-file", required_argument, nullptr, kOptMetricsFile},
    {"metrics-group", required_argument, nullptr, kOptMetricsGroup},
    {"max-output-bytes", required_argument, nullptr, kOptMaxOutputBytes},
    {"max-connections", required_argument, nullptr, kOptMaxConnections},
    {"output-budget", required_argument, nullptr, kOptOutputBudget},
    {"inbound-budget", required_argument, nullptr, kOptInboundBudget},
    {"raw-queue-bytes", required_argument, nullptr, kOptRawQueueBytes},
    {"send-queue-bytes", required_argument, nullptr, kOptSendQueueBytes},
    {"conn-raw-packets", required_argument, nullptr, kOptConnRawPackets},
    {"conn-raw-bytes", required_argument, nullptr, kOptConnRawBytes},
    {"drain-timeout", required_argument, nullptr, kOptDrainTimeout},
    {"name-policy", required_argument, nullptr, kOptNamePolicy},
    {"max-conns-per-peer", required_argument, nullptr, kOptMaxConnsPerPeer},
    {"max-conns-per-uid", required_argument, nullptr, kOptMaxConnsPerUid},
    {"max-subscriptions", required_argument, nullptr, kOptMaxSubscriptions},
    {"max-subscription-bytes", required_argument, nullptr, kOptMaxSubscriptionBytes},
    {"io-threads", required_argument, nullptr, kOptIoThreads},
    {"socket-group", required_argument, nullptr, kOptSocketGroup},
    {"allow-uid", required_argument, nullptr, kOptAllowUid},
    {"monitor", no_argument, nullptr, kOptMonitor},
    {"echo", required_argument, nullptr, kOptEcho},
    {"version", no_argument, nullptr, kOptVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "--install-dir", ...: what an unknown option is compared with.
std::vector<std::string> LongOptionNames() {
    std::vector<std::string> names;
    // Read from the table getopt_long uses, so a new option is suggested without a change here.
    // The dashes are added because the name it is compared with is the option as typed.
    for (const option* o = kLongOptions; o->name != nullptr; ++o)
        names.push_back(std::string("--") + o->name);
    return names;
}

// On failure out keeps its former value. A null text counts as refused and does not reach
// ParseInteger.
bool ParseUnsigned(const char* text, unsigned long long& out) {
    const std::optional<unsigned long long> value =
        text == nullptr ? std::nullopt : ovx::ParseInteger<unsigned long long>(text);
    if (value) out = *value;
    return value.has_value();
}

// A group by name, or by number when no group has that name.
bool ParseGroup(const char* text, gid_t& out) {
    // The lookup by name comes first, so a group actually named "100" wins over the group numbered
    // 100. Only the id is copied out, because getgrnam may reuse the entry's storage on its next
    // call.
    if (group* entry = getgrnam(text)) {
        out = entry->gr_gid;
        return true;
    }
    unsigned long long n = 0;
    // (gid_t)-1 itself is refused along with anything larger: chown takes it as "leave unchanged",
    // and stHubOptions uses it for a metrics group that was not given. With Linux's 32-bit gid_t
    // the largest number accepted is 4294967294.
    if (!ParseUnsigned(text, n) || n >= static_cast<unsigned long long>((gid_t)-1)) return false;
    out = static_cast<gid_t>(n);
    return true;
}

// Works as ParseGroup does: the account name first, then a number, which need not belong to an
// existing account. (uid_t)-1 is refused because system calls such as chown and setreuid give it
// the special meaning "unchanged".
bool ParseUser(const char* text, uid_t& out) {
    if (passwd* entry = getpwnam(text)) {
        out = entry->pw_uid;
        return true;
    }
    unsigned long long n = 0;
    if (!ParseUnsigned(text, n) || n >= static_cast<unsigned long long>((uid_t)-1)) return false;
    out = static_cast<uid_t>(n);
    return true;
}

// A line about the command line on standard error, filed as an error under the journal.
__attribute__((format(printf, 1, 2))) void Complain(const char* format, ...) {
    std::string text = ovx::CLogMessage::StderrPriority(ovx::OVX_LOG_ERROR) + "zelvo-hub: ";
    char buf[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message to 1023 bytes and ends it with a NUL, so a very long option value
    // is shortened and cannot overrun buf.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    text += buf;
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

// Both ends belong to the range: with 1 and 1u << 24 as bounds, 1 and 16777216 pass and 0 does
// not.
bool InRange(unsigned long long value, unsigned long long min, unsigned long long max) {
    return value >= min && value <= max;
}

// Applies one option with its value; false when the value is refused.
bool Apply(int id, const char* value, stHubOptions& opts) {
    // Values that go into settings are parsed into n and stored only after their check. Most
    // others are parsed straight into opts, so an out-of-range value such as --stats-interval
    // 90000 is already stored when false is returned; opts must therefore not be used after
    // ParseHubOptions returns eHubUsage.
    unsigned long long n = 0;
    stIpcServerSettings& settings = opts.settings;
    switch (id) {
        case kOptInstallDir:
            opts.strInstallDir = value;
            // Empty is the default and stands for "not given", so "--install-dir=" is refused
            // instead of silently meaning the default. The other text options below follow the
            // same rule.
            return !opts.strInstallDir.empty();
        case kOptLogFile:
            opts.strLogFile = value;
            return !opts.strLogFile.empty();
        case kOptLogLevel:
            return ovx::CLogMessage::ParseLevel(value, opts.nLogLevel);
        case kOptQueueRatio: {
            char* end = nullptr;
            opts.dQueueRatio = std::strtod(value, &end);
            // end == value means that no number was read, and a character left at end, as in
            // "1.5x", refuses the whole value. strtod also reads "nan" and "inf": the first fails
            // the comparison with 0, the second the one with 1000.
            return end != value && *end == '\0' && opts.dQueueRatio >= 0 &&
                   opts.dQueueRatio <= 1000;
        }
        case kOptStatsInterval:
            // 86400 seconds is one day; 0 passes, as it leaves only the lines asked for by signal.
            return ParseUnsigned(value, opts.nStatsInterval) && opts.nStatsInterval <= 86400;
        case kOptMetricsFile:
            opts.strMetricsFile = value;
            return !opts.strMetricsFile.empty();
        case kOptMetricsGroup:
            return ParseGroup(value, opts.nMetricsGroup);
        case kOptMaxOutputBytes:
            // The smallest value accepted is 4096, which may also be written "4K".
            if (!ParseByteSize(value, n) || n < 4096) return false;
            settings.nMaxOutputBytes = n;
            return true;
        case kOptMaxConnections:
            // Zero is refused here, while the per-peer and per-uid caps below let it through
            // because there it means no cap.
            if (!ParseUnsigned(value, n) || !InRange(n, 1, 1u << 24)) return false;
            settings.nMaxConnections = n;
            return true;
        case kOptOutputBudget:
            if (!ParseByteSize(value, n) || n < 4096) return false;
            settings.nOutputBudgetBytes = n;
            return true;
        case kOptInboundBudget:
            if (!ParseByteSize(value, n) || n < 4096) return false;
            settings.nInboundBudgetBytes = n;
            return true;
        case kOptRawQueueBytes:
            // The lower bound also refuses 0, which in stHubOptions stands for the configured
            // size; after a successful parse, 0 thus means that the option was not given.
            return ParseByteSize(value, opts.nRawQueueBytes) && opts.nRawQueueBytes >= 4096;
        case kOptSendQueueBytes:
            return ParseByteSize(value, opts.nSendQueueBytes) && opts.nSendQueueBytes >= 4096;
        case kOptConnRawPackets:
            return ParseUnsigned(value, opts.nConnRawPackets) &&
                   InRange(opts.nConnRawPackets, 1, 1u << 24);
        case kOptConnRawBytes:
            return ParseByteSize(value, opts.nConnRawBytes) && opts.nConnRawBytes >= 4096;
        case kOptDrainTimeout: {
            // Seconds, with a fraction: "0.5" is 500 ms.
            char* end = nullptr;
            const double seconds = std::strtod(value, &end);
            // Written as !(seconds >= 0) because a NaN fails every ordered comparison: seconds < 0
            // would let "nan" through to the integer conversion below, whose result would be
            // undefined.
            if (end == value || *end != '\0' || !(seconds >= 0) || seconds > 3600) return false;
            // Adding 0.5 before the truncating cast rounds to the nearest millisecond: "0.0016"
            // gives 1.6 + 0.5 = 2.1, stored as 2. Less than half a millisecond, such as "0.0004",
            // becomes 0, which means stopping at once.
            opts.nDrainTimeoutMs = static_cast<unsigned long long>(seconds * 1000 + 0.5);
            return true;
        }
        case kOptNamePolicy:
            opts.strNamePolicy = value;
            return !opts.strNamePolicy.empty();
        case kOptMaxConnsPerPeer:
            if (!ParseUnsigned(value, n) || n > (1u << 24)) return false;
            settings.nMaxConnsPerPeer = n;
            return true;
        case kOptMaxConnsPerUid:
            if (!ParseUnsigned(value, n) || n > (1u << 24)) return false;
            settings.nMaxConnsPerUid = n;
            return true;
        case kOptMaxSubscriptions:
            return ParseUnsigned(value, opts.nMaxSubscriptions) &&
                   opts.nMaxSubscriptions <= (1u << 24);
        case kOptMaxSubscriptionBytes:
            // There is no range check: 0 means no cap, and ParseByteSize has already refused a
            // number that overflows.
            return ParseByteSize(value, opts.nMaxSubscriptionBytes);
        case kOptIoThreads:
            if (!ParseUnsigned(value, n) || n > 1024) return false;
            settings.nIoThreads = static_cast<unsigned>(n);
            return true;
        case kOptSocketGroup:
            // Set before the group is checked, but a refused group ends the parse, so whenever
            // eHubRun is returned the flag goes with an id that ParseGroup accepted.
            opts.bGroupGiven = true;
            return ParseGroup(value, settings.nSocketGroup);
        case kOptAllowUid: {
            uid_t uid = 0;
            if (!ParseUser(value, uid)) return false;
            // Appends, so repeated options add up; the same user given twice is entered twice.
            settings.vecAllowedUids.push_back(uid);
            return true;
        }
        case kOptEcho:
            opts.strEchoType = value;
            return !opts.strEchoType.empty();
        default:
            return false;
    }
}

}  // namespace

// The suffix becomes a shift, 10 bits for K, 20 for M and 30 for G, and the digits are limited to
// the largest value that survives that shift. "64M" gives 64 << 20 = 67108864. With G the limit is
// 17179869183, so "17179869184G" is refused instead of wrapping to 0. On failure out is left
// alone.
bool ParseByteSize(const std::string& text, unsigned long long& out) {
    unsigned shift = 0;
    const std::string_view digits = ovx::StripBinarySuffix(text, shift);
    const std::optional<unsigned long long> value = ovx::ParseInteger<unsigned long long>(
        digits, 0, std::numeric_limits<unsigned long long>::max() >> shift);
    if (!value) return false;
    out = *value << shift;
    return true;
}

// Options take effect in the order getopt_long returns them, so a later --log-file replaces an
// earlier one. --help and --version return at once: a bad option met before them is still
// reported, one after them is not looked at. eHubRun is returned only when no argument is left
// over.
enHubParse ParseHubOptions(int argc, char** argv, stHubOptions& opts) {
    opterr = 0;  // the messages below name the option
    // Starts the scan at the first argument, whatever an earlier use of getopt in this process
    // left behind.
    optind = 1;
    for (;;) {
        // Saved before the call because getopt_long moves optind past the option and past a
        // separate value: "--log-file x" advances it by two, and the option's own text would be
        // lost to the messages.
        const int last = optind;
        // The leading colon makes a missing value come back as ':'; without it that case would be
        // a '?' like an unknown option. getopt_long also accepts a long option cut to an
        // unambiguous beginning, such as --log-f for --log-file.
        const int id = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (id == -1) break;
        // The option as written, without "=value", for the messages.
        const std::string written = last < argc ? argv[last] : "";
        // Without an '=' find returns npos and substr keeps the whole text, so "--echo T" and
        // "--echo=T" both give "--echo".
        const std::string name = written.substr(0, written.find('='));
        switch (id) {
            case 'h':
                std::fputs(kUsage, stdout);
                return eHubDone;
            case kOptVersion:
                std::printf("zelvo-hub %s\n", ZELVO_VERSION);
                return eHubDone;
            case kOptMonitor:
                opts.bMonitor = true;
                continue;
            case ':':
                Complain("option %s needs a value (see --help)", name.c_str());
                return eHubUsage;
            case '?':
                // optopt alone does not mark a short option: for a long option with an unwanted
                // value, such as --monitor=1, glibc sets it to the option's id, which %c would
                // print as a meaningless character. Hence the check for the dashes.
                if (optopt != 0 && name.rfind("--", 0) != 0) {
                    Complain("unknown option -%c (see --help)", optopt);
                } else if (written.find('=') != std::string::npos &&
                           (name == "--monitor" || name == "--version" || name == "--help")) {
                    // getopt_long reports this case as '?' too, so the options without a value are
                    // listed by name in the condition. A new one has to be added there, or
                    // "--new=1" would be called unknown.
                    Complain("option %s takes no value", name.c_str());
                } else {
                    Complain("unknown option %s%s (see --help)", name.c_str(),
                             ovx::DidYouMean(name, LongOptionNames()).c_str());
                }
                return eHubUsage;
            default:
                // optarg is not null here, as the options that reach this branch require a value
                // and a missing one came back as ':'.
                if (!Apply(id, optarg, opts)) {
                    Complain("bad value for %s: \"%s\" (see --help)", name.c_str(), optarg);
                    return eHubUsage;
                }
        }
    }
    // GNU getopt_long moves plain arguments behind the options, so one is found here wherever it
    // stood, as is anything after "--". Only the first is named.
    if (optind < argc) {
        Complain("unexpected argument \"%s\" (zelvo-hub takes only options)", argv[optind]);
        return eHubUsage;
    }
    return eHubRun;
}
