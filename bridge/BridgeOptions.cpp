/*
 * Turns the argument list into an stBridgeOptions, or into one line of error text.
 * ParseBridgeOptions walks the arguments once, storing single values at once but only collecting
 * the --out and --in texts. Finish then fills the defaults that depend on other options and builds
 * and checks the routes, so options may come in any order. The helpers report a bad value by
 * throwing UsageError, which ParseBridgeOptions catches and turns into its result. The usage text
 * is also data: the names suggested for an unknown option are read out of it.
 */
#include "bridge/BridgeOptions.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "client/ZelvoIpcClient.h"
#include "host/NearestWord.h"
#include "host/ParseInteger.h"

namespace bridge {

// OptionNames parses this text, so its layout matters: an option line starts with two spaces and a
// dash, and at least two spaces part the option column from its description. The extern
// declaration in the header gives this const array external linkage; without it the name would be
// local to this file.
const char kBridgeUsage[] =
    R"(Usage: zelvo-bridge [OPTIONS]

Connects the local hub to an MQTT broker (protocol 3.1.1 or 5): packets of the --out types
are published to MQTT, messages on the --in topic filters are sent into the hub.

Hub:
  --socket PATH            the hub's socket
  --dir DIR                the installation directory; the socket is
                           DIR/Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>
                           Without both: $ZELVO_IPC_SOCKET when set, else the socket in
                           the runtime directory where zelvo-hub serves by default
                           ($ZELVO_RUNTIME_DIR, else /run/zelvo for root,
                           $XDG_RUNTIME_DIR/zelvo for other users).
  --name NAME              the bridge's client name at the hub (default zelvo-bridge)
  --node NODE              this host's tag in topics (default: the host name)
  --in-rate N              packets per second sent into the hub (default 200, the hub's
                           designed rate; 0: as fast as they come)

Routes (repeatable):
  --out TYPE[=TOPIC]       publish the hub's packets of message type TYPE to TOPIC
                           (default zelvo/<node>/<TYPE>), as the hub delivered them
  --in FILTER[=TYPE]       subscribe to the topic filter and send each message into the
                           hub. With TYPE every message enters as TYPE: a JSON object of
                           that "type" as a plain packet, one of another type is refused,
                           anything else is an extended packet of TYPE. Without TYPE the
                           publisher chooses: a JSON object with a string "type" as a plain
                           packet, anything else as an extended packet of the topic's last
                           level. A filter may not match an --out topic.

Broker:
  --host HOST              the broker (default 127.0.0.1)
  --port N                 default 1883, or 8883 with --cafile
  --protocol V             3.1.1 (default) or 5
  --client-id ID           the MQTT client id; keep it stable, the broker keeps the
                           session under it (default zelvo-bridge-<node>)
  --qos N                  0, 1 (default) or 2, for publishing and subscribing
  --keepalive SEC          default 60
  --session-expiry SEC     MQTT 5: how long the broker keeps the session while the bridge
                           is away (default 86400)
  --cafile FILE            use TLS and trust the broker certificates this CA signed
  --cert FILE, --key FILE  a client certificate and its key (with --cafile)
  --password-file FILE     the user name on the first line, the password on the second; the
                           file must not be readable or writable by group or others.
                           Otherwise $ZELVO_BRIDGE_USERNAME and $ZELVO_BRIDGE_PASSWORD.

Bounds:
  --buffer BYTES           bound of each direction's buffer while the other side is away
                           (default 16M; K, M and G suffixes are binary)
  --drain-timeout SEC      on SIGTERM or SIGINT, time to deliver what is buffered (default 5)
  --stats-interval SEC     a JSON statistics line on standard output every SEC seconds
                           (default 10; 0: only the final line)
  --max-backoff SEC        reconnect delays double from 0.1 s up to SEC (default 30)

  -h, --help               this text
  --version                the version

--opt=VALUE works for every option with a value. Messages for people go to standard error,
statistics to standard output. Exit status: 0 after SIGTERM or SIGINT, 1 when the broker
refuses the credentials or the setup fails, 2 for bad arguments.
)";

// Does not check its parts. Finish passes a node that went through CheckNode and runs the
// resulting topic through the publish check, which catches a type containing a wildcard.
std::string DefaultOutTopic(const std::string& node, const std::string& type) {
    return "zelvo/" + node + "/" + type;
}

namespace {

// Carries a message from any depth of the parsing helpers to the single handler in
// ParseBridgeOptions; it does not leave that function.
struct UsageError {
    std::string text;
};

// Bound to UsageError because that is the one type ParseBridgeOptions catches.
constexpr auto ParseInteger = ovx::ParseIntegerOption<UsageError>;

// Accepts fractions such as "1.5". The limit is printed as a whole number, so callers pass whole
// limits.
double ParseSeconds(const std::string& option, const std::string& text, double max) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so the end pointer must reach the end of
    // the text: "5s" is refused. Empty text needs its own test because there the end pointer
    // equals both start and end. isfinite is needed for "nan", which strtod accepts and which
    // would pass both range comparisons.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0 ||
        value > max) {
        throw UsageError{option + " needs a number of seconds from 0 to " +
                         std::to_string(static_cast<long long>(max)) + ", not \"" + text + "\""};
    }
    return value;
}

// BYTES with an optional binary suffix K, M or G.
size_t ParseBytes(const std::string& option, const std::string& text) {
    unsigned shift = 0;
    const std::string digits(ovx::StripBinarySuffix(text, shift));
    // The limit is lowered by the suffix's shift before parsing, so the shift back can't exceed
    // 2^40 bytes. With a shift of 30 the largest number is 1024, which gives exactly 2^40.
    const long long max = (1LL << 40) >> shift;
    const long long value = ParseInteger(option, digits, 1, max);
    const size_t bytes = static_cast<size_t>(value) << shift;
    // Tested after the shift, so the unit counts: "1K" is 1024 and passes, "1023" does not.
    if (bytes < 1024) throw UsageError{option + " must be at least 1024 bytes"};
    return bytes;
}

// The options of the help text's option column ("  --cert FILE, --key FILE  ..."): what
// an unknown option is compared with.
std::vector<std::string> OptionNames() {
    std::vector<std::string> names;
    std::istringstream usage(kBridgeUsage);
    for (std::string line; std::getline(usage, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        // The search starts at 2 to skip the indentation, which would otherwise match at once and
        // leave an empty column.
        const std::string column = line.substr(0, line.find("  ", 2));
        // One column can hold several names: "  --cert FILE, --key FILE" yields "--cert" and
        // "--key". Short forms such as "-h" have no double dash and are passed over.
        for (size_t at = column.find("--"); at != std::string::npos;
             at = column.find("--", at + 2)) {
            const size_t end = column.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
            // When the name runs to the end of the column, as with "--version", npos is passed on
            // as the length and takes the rest.
            names.push_back(column.substr(at, end == std::string::npos ? end : end - at));
        }
    }
    return names;
}

// "A=B" split at the first '='; B empty when there is none.
void SplitRoute(const std::string& text, std::string& left, std::string& right) {
    // Later '=' signs stay in the right part: "a=b=c" gives "a" and "b=c". The left part therefore
    // never contains one. For --out the left part is the type, for --in it is the filter.
    const size_t eq = text.find('=');
    left = text.substr(0, eq);
    right = eq == std::string::npos ? std::string() : text.substr(eq + 1);
}

std::string HostName() {
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is not offered to gethostname, so the result is
    // terminated even if a long name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

// The node becomes a single level of the default topics: a '/' would split it into several, and
// '+' and '#' are MQTT wildcards, which a topic to publish to can't contain.
void CheckNode(const std::string& node) {
    if (node.empty()) throw UsageError{"--node must not be empty"};
    if (node.find_first_of("/+#") != std::string::npos) {
        throw UsageError{"--node \"" + node + "\" may not contain '/', '+' or '#'"};
    }
}

// The order of steps matters: the node comes first because the client id and default topics are
// built from it, and the --out routes come before the --in routes, which are compared with them.
void Finish(stBridgeOptions& opts, const std::vector<std::string>& outArgs,
            const std::vector<std::string>& inArgs) {
    if (opts.strNode.empty()) opts.strNode = HostName();
    // Needed here although --node was checked when read, since the name may have come from the
    // host.
    CheckNode(opts.strNode);
    if (opts.strClientId.empty()) opts.strClientId = "zelvo-bridge-" + opts.strNode;
    // MQTT sends a string with a two-byte length, so 65535 bytes is the most it can carry.
    if (opts.strClientId.size() > 65535) throw UsageError{"--client-id is too long"};
    if (outArgs.empty() && inArgs.empty()) {
        throw UsageError{"nothing to bridge: give --out or --in (try --help)"};
    }
    for (const std::string& arg : outArgs) {
        stOutRoute route;
        SplitRoute(arg, route.strType, route.strTopic);
        if (route.strType.empty()) throw UsageError{"--out \"" + arg + "\" has no type"};
        if (route.strTopic.empty()) route.strTopic = DefaultOutTopic(opts.strNode, route.strType);
        if (mosquitto_pub_topic_check(route.strTopic.c_str()) != MOSQ_ERR_SUCCESS) {
            throw UsageError{"--out " + arg + ": \"" + route.strTopic +
                             "\" is not a topic one can publish to"};
        }
        // The type is the key by which CBridgeRoutes finds a topic. Its map would keep the first
        // topic and silently drop the second.
        for (const stOutRoute& other : opts.vecOut) {
            if (other.strType == route.strType) {
                throw UsageError{"--out type " + route.strType + " is given twice"};
            }
        }
        opts.vecOut.push_back(route);
    }
    for (const std::string& arg : inArgs) {
        stInRoute route;
        SplitRoute(arg, route.strFilter, route.strType);
        if (mosquitto_sub_topic_check(route.strFilter.c_str()) != MOSQ_ERR_SUCCESS) {
            throw UsageError{"--in \"" + route.strFilter + "\" is not a topic filter"};
        }
        // Compares against the final topics, defaults included. On node "pi", "--out Status"
        // publishes to "zelvo/pi/Status", so "--in zelvo/#" is refused while "--in cmd/#" passes.
        for (const stOutRoute& out : opts.vecOut) {
            bool matches = false;
            mosquitto_topic_matches_sub(route.strFilter.c_str(), out.strTopic.c_str(), &matches);
            if (matches) {
                throw UsageError{"--in " + route.strFilter +
                                 " matches the bridge's own --out topic " + out.strTopic +
                                 ": it would feed its own messages back"};
            }
        }
        opts.vecIn.push_back(route);
    }
    // The same place zelvo-ipc and every client of the library look: a bridge on a host
    // with the packaged hub finds it without naming a path.
    if (opts.strSocket.empty()) opts.strSocket = zelvo::DefaultSocketPath("");
    if ((!opts.strCertFile.empty() || !opts.strKeyFile.empty()) && !opts.UsesTls()) {
        throw UsageError{"--cert and --key need --cafile"};
    }
    // Runs after the TLS test, so a lone --cert without --cafile is told about --cafile first.
    if (opts.strCertFile.empty() != opts.strKeyFile.empty()) {
        throw UsageError{"--cert and --key go together"};
    }
}

}  // namespace

// Expects argc to be at least 1, as the program name is skipped. Values are written to opts as
// they are read, so after a result other than eRun it may be partly filled and should not be used.
enParseResult ParseBridgeOptions(int argc, const char* const* argv, stBridgeOptions& opts,
                                 std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> outArgs, inArgs;
    bool haveSocket = false, haveDir = false;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Returns at once, so later arguments are not looked at and missing routes don't
            // matter; a bad argument before it is still reported.
            if (arg == "-h" || arg == "--help") return enParseResult::eHelp;
            if (arg == "--version") return enParseResult::eVersion;
            // The length test also refuses a bare "--", which has no special meaning here.
            if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
                throw UsageError{"unexpected argument \"" + arg + "\" (try --help)"};
            }
            std::string name = arg;
            bool hasInline = false;
            std::string inlineValue;
            // Only the first '=' separates name and value: "--out=Status=site/a" gives the value
            // "Status=site/a", which SplitRoute divides later.
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
            // Call it at most once per option: without an inline value it advances i past the
            // argument it returns. That argument is taken as it is, even if it begins with "--".
            // hasInline tells "--host=", an empty value, from an option without one.
            auto value = [&]() -> std::string {
                if (hasInline) return inlineValue;
                if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
                return args[++i];
            };
            if (name == "--socket") {
                opts.strSocket = value();
                haveSocket = true;
            } else if (name == "--dir") {
                // Stored in the same field as --socket, so the two flags are what reveals that
                // both were given.
                opts.strSocket = zelvo::SocketPathInDir(value());
                haveDir = true;
            } else if (name == "--name") {
                opts.strName = value();
                if (opts.strName.empty() || opts.strName.size() > zelvo::kMaxNameBytes) {
                    throw UsageError{"--name must be 1 to " + std::to_string(zelvo::kMaxNameBytes) +
                                     " bytes"};
                }
            } else if (name == "--node") {
                opts.strNode = value();
                // Checked at once because Finish takes an empty node as "not given" and would
                // replace it with the host name.
                CheckNode(opts.strNode);
            } else if (name == "--in-rate") {
                opts.dInRate = static_cast<double>(ParseInteger(name, value(), 0, 1000000));
            } else if (name == "--host") {
                opts.strHost = value();
                if (opts.strHost.empty()) throw UsageError{"--host must not be empty"};
            } else if (name == "--port") {
                // Starts at 1 because 0 in nPort means "choose by TLS", which Port() settles once
                // --cafile is known.
                opts.nPort = static_cast<int>(ParseInteger(name, value(), 1, 65535));
            } else if (name == "--protocol") {
                const std::string v = value();
                // "4" is accepted too, being the protocol level that kProtocol311 holds.
                if (v == "3.1.1" || v == "4") {
                    opts.nProtocol = kProtocol311;
                } else if (v == "5") {
                    opts.nProtocol = kProtocol5;
                } else {
                    throw UsageError{"--protocol is 3.1.1 or 5, not \"" + v + "\""};
                }
            } else if (name == "--client-id") {
                opts.strClientId = value();
                if (opts.strClientId.empty()) throw UsageError{"--client-id must not be empty"};
            } else if (name == "--qos") {
                opts.nQos = static_cast<int>(ParseInteger(name, value(), 0, 2));
            } else if (name == "--keepalive") {
                // The upper bound is what MQTT's two-byte keep-alive field can hold.
                opts.nKeepAliveSec = static_cast<int>(ParseInteger(name, value(), 5, 65535));
            } else if (name == "--session-expiry") {
                opts.nSessionExpirySec =
                    static_cast<uint32_t>(ParseInteger(name, value(), 0, UINT32_MAX));
            } else if (name == "--cafile") {
                opts.strCaFile = value();
            } else if (name == "--cert") {
                opts.strCertFile = value();
            } else if (name == "--key") {
                opts.strKeyFile = value();
            } else if (name == "--password-file") {
                opts.strPasswordFile = value();
            } else if (name == "--out") {
                // Kept as text until Finish, since the default topic needs the node and --node may
                // still follow.
                outArgs.push_back(value());
            } else if (name == "--in") {
                inArgs.push_back(value());
            } else if (name == "--buffer") {
                opts.nBufferBytes = ParseBytes(name, value());
            } else if (name == "--drain-timeout") {
                opts.dDrainTimeoutSec = ParseSeconds(name, value(), 3600);
            } else if (name == "--stats-interval") {
                opts.dStatsIntervalSec = ParseSeconds(name, value(), 86400);
            } else if (name == "--max-backoff") {
                opts.dMaxBackoffSec = ParseSeconds(name, value(), 3600);
                // Reconnect delays start at 0.1 s, so a lower ceiling would lie below the first
                // delay.
                if (opts.dMaxBackoffSec < 0.1) throw UsageError{"--max-backoff is at least 0.1"};
            } else if (name == "--password" || name == "--username" || name == "--user") {
                // Thrown without calling value(), and the text uses only the name before '=', so a
                // password typed as "--password=..." is not repeated in the error.
                throw UsageError{name +
                                 " is not an option: credentials never go on the command line; "
                                 "use --password-file or $ZELVO_BRIDGE_USERNAME and "
                                 "$ZELVO_BRIDGE_PASSWORD"};
            } else {
                throw UsageError{"unknown option " + name + ovx::DidYouMean(name, OptionNames()) +
                                 " (try --help)"};
            }
        }
        if (haveSocket && haveDir) throw UsageError{"give either --socket or --dir, not both"};
        Finish(opts, outArgs, inArgs);
    } catch (const UsageError& e) {
        error = e.text;
        return enParseResult::eUsageError;
    }
    return enParseResult::eRun;
}

}  // namespace bridge
