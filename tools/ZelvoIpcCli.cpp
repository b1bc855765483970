// zelvo-ipc: command-line client of the hub. Sends plain and extended packets and
// registration packets, or listens and prints every packet it receives, one per line.
//
// Exit status: 0 success, 1 failure at run time (no hub, lost connection, timeout), 2 bad
// arguments. Every failure writes one line "zelvo-ipc: <reason>" to standard error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "rapidjson/document.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "unknown"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    R"(Usage: zelvo-ipc [GLOBAL OPTIONS] COMMAND [ARGUMENTS]

Talks to the hub over its Unix-domain socket.

Global options (anywhere on the line):
  --socket PATH            the hub's socket
  --dir DIR                the hub's directory (its --install-dir); the socket is
                           DIR/Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>
                           Without both: $ZELVO_IPC_SOCKET when set, else the socket in
                           the runtime directory where zelvo-hub serves by default
                           ($ZELVO_RUNTIME_DIR, else /run/zelvo for root,
                           $XDG_RUNTIME_DIR/zelvo for other users).
  --name NAME              this client's name (default zelvo-ipc-<pid>)
  --connect-timeout-ms N   wait at most N ms for the hub's welcome (default 5000)
  --server-uid UID         the hub may also run as UID, besides root and this user;
                           a hub of another user gets nothing ($ZELVO_IPC_SERVER_UID)
  --version                print the version and exit
  -h, --help               this text

Commands:
  send JSON
      Sends one plain packet, exactly as given. The hub re-publishes it under its "type"
      member; a warning is written when the text is not a JSON object with a string "type".
  send-ex TYPE PAYLOAD [--ipc-msg] [--prio N] [--obj-id ID]
      Sends one extended packet of message type TYPE carrying PAYLOAD. --ipc-msg keeps
      in-host clients from receiving it; --prio and --obj-id set its priority and object id.
  listen [--all] [--type T]... [--sender S]... [--count N] [--timeout-ms N]
      Prints every packet received, each followed by a newline, flushing after each one,
      until SIGINT or SIGTERM (exit 0), N packets (exit 0), the hub closing the connection
      (exit 1) or the timeout: with --count, reaching it first is a failure (exit 1);
      without, it ends listening (exit 0). Packets are written as their bytes are: one
      containing newlines spans several lines.
      A new connection is subscribed to the types T_MSG_IPC_NETWORK_NOTIFY and
      T_MSG_IPC_CGROUP_CONFIG_NOTIFY and the sender protocol_ipc_client. --all removes these
      so that every published message arrives; --type and --sender add white-list entries
      (they cannot be combined with --all). "listening on ..." goes to standard error once
      the subscriptions have been sent.
  reg [--unreg] [--black] [--type T]... [--sender S]... [--qps N]
      Sends one registration packet on a connection of its own: register (or with --unreg,
      unregister) the types and senders in the white lists (or with --black, the black
      lists); --qps N sets the connection's rate limit (0: none). A registration lasts as long
      as its connection, so this is mostly for trying the hub out.

  Every option with a value also takes the form --opt=VALUE; "--" ends the options.

Exit status: 0 success, 1 failure (no hub, lost connection, timeout), 2 bad arguments.
)";

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct UsageError {
    std::string text;
};

int Fail(const std::string& reason) {
    std::fprintf(stderr, "zelvo-ipc: %s\n", reason.c_str());
    return kExitFailure;
}

// A decimal integer in [min, max], the whole text.
long long ParseInteger(const std::string& option, const std::string& text, long long min,
                       long long max) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || value < min ||
        value > max) {
        throw UsageError{option + " needs an integer from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + text + "\""};
    }
    return value;
}

struct Options {
    std::optional<std::string> socket;
    std::optional<std::string> dir;
    std::string name;
    int connectTimeoutMs = 5000;
    std::optional<long long> serverUid;
    bool help = false;
    bool version = false;

    std::string command;
    std::vector<std::string> positional;
    // Command options.
    bool all = false, unreg = false, black = false, ipcMsg = false;
    std::vector<std::string> types, senders;
    std::optional<long long> count, timeoutMs, qps, prio;
    std::optional<std::string> objId;
};

// Which options each command takes (besides the global ones).
bool CommandTakes(const std::string& command, const std::string& option) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"send", {}},
        {"send-ex", {"--ipc-msg", "--prio", "--obj-id"}},
        {"listen", {"--all", "--type", "--sender", "--count", "--timeout-ms"}},
        {"reg", {"--unreg", "--black", "--type", "--sender", "--qps"}},
    };
    for (const auto& entry : table) {
        if (entry.first == command) {
            return std::find(entry.second.begin(), entry.second.end(), option) !=
                   entry.second.end();
        }
    }
    return false;
}

Options ParseArgs(int argc, char** argv) {
    Options opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (opt.command.empty()) {
                opt.command = arg;
            } else {
                opt.positional.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            opt.help = true;
            continue;
        }
        if (arg == "--version") {
            opt.version = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
            return args[++i];
        };
        auto flag = [&]() {
            if (inlineValue) throw UsageError{name + " takes no value"};
        };
        if (name == "--socket") {
            opt.socket = value();
        } else if (name == "--dir") {
            opt.dir = value();
        } else if (name == "--name") {
            opt.name = value();
            if (opt.name.empty()) throw UsageError{"--name must not be empty"};
        } else if (name == "--connect-timeout-ms") {
            opt.connectTimeoutMs = static_cast<int>(ParseInteger(name, value(), 1, INT_MAX));
        } else if (name == "--server-uid") {
            opt.serverUid = ParseInteger(name, value(), 0, 4294967294LL);
        } else if (opt.command.empty()) {
            throw UsageError{"unknown option " + name + " (give the command first)"};
        } else if (!CommandTakes(opt.command, name)) {
            throw UsageError{"unknown option " + name + " for " + opt.command};
        } else if (name == "--all") {
            flag(), opt.all = true;
        } else if (name == "--unreg") {
            flag(), opt.unreg = true;
        } else if (name == "--black") {
            flag(), opt.black = true;
        } else if (name == "--ipc-msg") {
            flag(), opt.ipcMsg = true;
        } else if (name == "--type") {
            opt.types.push_back(value());
        } else if (name == "--sender") {
            opt.senders.push_back(value());
        } else if (name == "--count") {
            opt.count = ParseInteger(name, value(), 1, LLONG_MAX);
        } else if (name == "--timeout-ms") {
            opt.timeoutMs = ParseInteger(name, value(), 0, INT_MAX);
        } else if (name == "--qps") {
            opt.qps = ParseInteger(name, value(), 0, INT_MAX);
        } else if (name == "--prio") {
            opt.prio = ParseInteger(name, value(), INT_MIN, INT_MAX);
        } else if (name == "--obj-id") {
            opt.objId = value();
        }
    }
    if (opt.help || opt.version) return opt;
    if (opt.command.empty()) throw UsageError{"no command given (try --help)"};
    size_t wanted = 0;
    if (opt.command == "send") {
        wanted = 1;
    } else if (opt.command == "send-ex") {
        wanted = 2;
    } else if (opt.command != "listen" && opt.command != "reg") {
        throw UsageError{"unknown command " + opt.command + " (try --help)"};
    }
    if (opt.positional.size() != wanted) {
        throw UsageError{opt.command + " takes " + std::to_string(wanted) + " argument" +
                         (wanted == 1 ? "" : "s") + ", got " +
                         std::to_string(opt.positional.size())};
    }
    if (opt.socket && opt.dir) throw UsageError{"give either --socket or --dir, not both"};
    if (opt.command == "listen" && opt.all && (!opt.types.empty() || !opt.senders.empty())) {
        throw UsageError{"listen --all cannot be combined with --type or --sender"};
    }
    if (opt.command == "reg" && opt.types.empty() && opt.senders.empty() && !opt.qps) {
        throw UsageError{"reg needs --type, --sender or --qps"};
    }
    if (opt.name.empty()) opt.name = "zelvo-ipc-" + std::to_string(getpid());
    return opt;
}

std::string ResolveSocket(const Options& opt) {
    if (opt.socket) return *opt.socket;
    if (opt.dir) return zelvo::SocketPathInDir(*opt.dir);
    return zelvo::DefaultSocketPath("");
}

void WarnIfNotTyped(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) {
        std::fprintf(stderr, "zelvo-ipc: warning: the packet is not valid JSON; sent as given\n");
        return;
    }
    if (!doc.IsObject()) {
        std::fprintf(stderr,
                     "zelvo-ipc: warning: the packet is not a JSON object; sent as given\n");
        return;
    }
    auto it = doc.FindMember("type");
    if (it == doc.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) {
        std::fprintf(stderr,
                     "zelvo-ipc: warning: the packet has no string \"type\"; it reaches only "
                     "clients without white-list entries\n");
    }
}

int Listen(zelvo::CIpcClient& client, const Options& opt) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (opt.all) {
        zelvo::RegRequest req;
        req.types.assign(std::begin(zelvo::kDefaultWhiteTypes),
                         std::end(zelvo::kDefaultWhiteTypes));
        req.senders.assign(std::begin(zelvo::kDefaultWhiteSenders),
                           std::end(zelvo::kDefaultWhiteSenders));
        req.isReg = false;
        if (auto r = client.Register(req); !r) return Fail(r.error);
    }
    if (!opt.types.empty() || !opt.senders.empty()) {
        zelvo::RegRequest req;
        req.types = opt.types;
        req.senders = opt.senders;
        if (auto r = client.Register(req); !r) return Fail(r.error);
    }
    std::fprintf(stderr, "zelvo-ipc: listening on %s as %s\n", client.Path().c_str(),
                 client.Name().c_str());

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (opt.timeoutMs) deadline = Clock::now() + std::chrono::milliseconds(*opt.timeoutMs);
    long long received = 0;
    std::string packet;
    for (;;) {
        if (g_stop) return 0;
        // Short slices so that a signal is noticed promptly; a partly received frame stays
        // buffered in the client between calls.
        int slice = 200;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
            if (left <= 0) {
                if (!opt.count) return 0;
                return Fail("timed out after " + std::to_string(*opt.timeoutMs) + " ms (" +
                            std::to_string(received) + " of " + std::to_string(*opt.count) +
                            " packets)");
            }
            slice = static_cast<int>(std::min<long long>(slice, left));
        }
        zelvo::Result r = client.Receive(packet, slice);
        if (r) {
            std::fwrite(packet.data(), 1, packet.size(), stdout);
            std::fputc('\n', stdout);
            if (std::fflush(stdout) != 0) return Fail("cannot write to standard output");
            if (opt.count && ++received >= *opt.count) return 0;
            continue;
        }
        if (r.code == zelvo::ErrorCode::kTimeout) continue;
        if (g_stop) return 0;
        return Fail(r.error);
    }
}

int Run(const Options& opt) {
    const std::string socket = ResolveSocket(opt);
    zelvo::CIpcClient client;
    if (opt.serverUid) client.SetExpectedServerUid(static_cast<uid_t>(*opt.serverUid));
    if (auto r = client.Connect(socket, opt.name, opt.connectTimeoutMs); !r) return Fail(r.error);

    zelvo::Result r;
    if (opt.command == "send") {
        WarnIfNotTyped(opt.positional[0]);
        r = client.SendJson(opt.positional[0]);
    } else if (opt.command == "send-ex") {
        zelvo::ExOptions ex;
        if (opt.ipcMsg) ex.ipcMsg = true;
        if (opt.prio) ex.prio = static_cast<int>(*opt.prio);
        ex.objId = opt.objId;
        r = client.SendEx(opt.positional[0], opt.positional[1], ex);
    } else if (opt.command == "reg") {
        zelvo::RegRequest req;
        req.types = opt.types;
        req.senders = opt.senders;
        req.isReg = !opt.unreg;
        req.isBlack = opt.black;
        if (opt.qps) req.qps = static_cast<int>(*opt.qps);
        r = client.Register(req);
    } else {
        return Listen(client, opt);
    }
    if (!r) return Fail(r.error);
    client.Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    try {
        opt = ParseArgs(argc, argv);
        if (opt.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt.version) {
            std::printf("zelvo-ipc %s\n", ZELVO_VERSION);
            return 0;
        }
        return Run(opt);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zelvo-ipc: %s\n", e.text.c_str());
        return kExitUsage;
    }
}
