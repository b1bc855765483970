#include "tools/CliOptions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host/NearestWord.h"
#include "host/ParseInteger.h"

namespace zelvocli {

namespace {

using ovx::DidYouMean;

// Handed out as it stands by CliUsage. Nothing here is generated from the option table or from the
// defaults in stCliOptions, so a new option or a changed default, such as the 5000 ms for
// connecting, has to be written into this text by hand.
const char kUsage[] =
    R"(Usage: zelvo-ipc [OPTIONS] COMMAND [ARGUMENTS]

Talks to the hub over its Unix-domain socket. Options may stand anywhere on the line.

Global options:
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
  send JSON | send - | send [-l] [-f FILE] [--raw]
      Sends one plain packet: the text JSON, standard input ("-", less one trailing
      newline) or the file FILE, its bytes exactly as given (up to the hub's limit of
      2097152 bytes per packet; -f /dev/stdin keeps a trailing newline). The hub
      re-publishes it under its "type" member, so text that is not a JSON object with a
      non-empty string "type" is refused (exit 2) unless --raw is given. Input past the
      limit is refused before connecting (exit 2).
  send-ex TYPE PAYLOAD | send-ex TYPE - | send-ex TYPE [-l] [-f FILE]
          [--ipc-msg] [--prio N] [--obj-id ID]
      Sends one extended packet of message type TYPE carrying PAYLOAD (or standard input,
      less one trailing newline, or FILE). --ipc-msg keeps in-host clients from receiving
      it; --prio and --obj-id set its priority and object id.
  request TYPE PAYLOAD | request TYPE - [--timeout-ms N] [--format F] [-v]
      Sends one extended packet of type TYPE carrying PAYLOAD (or standard input, less one
      trailing newline) and prints the first packet the hub's host addresses back to this
      client's name (zelvo-hub --echo TYPE answers so), as listen prints it; exit 0. Its
      connection black-lists the default subscriptions, so nothing published reaches it.
      No reply within N ms (default 5000) is a failure (exit 1).
  -f, --file FILE          send: read the packet (send-ex: the payload) from FILE
  -l, --lines              send, send-ex: one packet per line of standard input (or of
                           FILE), all over one connection; empty lines are skipped. A
                           refused line ends the command (exit 2, the line's number
                           named); the lines before it have been sent. The hub passes
                           about 200 packets a second on; a faster sender is slowed (its
                           writes wait for the hub), not dropped.
  --raw                    send: send text that is not typed JSON as well

  listen [--all] [--type T]... [--sender S]... [--black-type T]... [--black-sender S]...
         [--format F] [-v] [--no-notices] [--count N] [--timeout-ms N] [--reconnect]
      Prints every packet received, one per line, flushing after each one, until SIGINT
      or SIGTERM (exit 0), N packets (exit 0), the hub closing the connection (exit 1,
      unless --reconnect) or the timeout: with --count, reaching it first is a failure
      (exit 1); without, it ends listening (exit 0).
      A new connection is subscribed to the types T_MSG_IPC_NETWORK_NOTIFY and
      T_MSG_IPC_CGROUP_CONFIG_NOTIFY and the sender protocol_ipc_client. --all removes these
      so that every published message arrives; --type and --sender add white-list entries
      (they cannot be combined with --all); --black-type and --black-sender refuse types
      and senders, also with --all. "listening on ..." goes to standard error once the
      subscriptions have been sent; without --all, --type and --sender a hint that only
      the default types arrive follows it.
      Patterns: a --type or --black-type holding *, ? or [...] (fnmatch(3); a backslash
      quotes) is matched by zelvo-ipc, not by the hub: the connection then takes every
      type from the hub (as with --all, the black lists still applied there), and
      zelvo-ipc prints a packet when its type matches one --type (exact or pattern) and no
      --black-type pattern. A notice counts as the empty type. Senders are exact names:
      a packet does not say who sent it, so a --type pattern cannot go with --sender.
      Packets and notices: a delivery that is a JSON object with a string "type" member is
      a packet of that type; anything else is a disconnection notice (the bytes of the name
      of a client that disconnected). A client name that is such JSON, or a packet that is
      not (sent with send --raw), is therefore taken for the other kind.
  --format F               clients, stats: text (default) or json (above).
                           listen, request: text (default) writes each delivery's
                           bytes as they are (one containing newlines spans several
                           lines); json writes one JSON object per line:
                             {"kind":"packet","type":T,"data":D,"bytes":N}
                             {"kind":"notice","name":NAME,"bytes":N}
                           D is the extended packet's payload when the delivery is the
                           envelope {"type":T,"data":"..."}, else the delivery's whole
                           text; N is its length in bytes. A value that is not valid UTF-8
                           is given as "data_base64" ("name_base64", "type_base64")
                           instead, its bytes in base64.
  -v, --verbose            listen, request, text format: each packet's type and a space
                           before it, "(notice) " before each notice
  --no-notices             listen: leave the disconnection notices out
  --count N                listen: end after N packets (notices are not counted)
  --timeout-ms N           listen: end after N ms; request: wait at most N ms for the
                           reply (default 5000); send, send-ex: wait at most N ms for the
                           hub to take each packet (default 10000), else exit 1 naming
                           the packets not sent
  --reconnect              listen: when the hub goes away, connect again (after 100 ms,
                           doubling to at most 5 s between tries) and register the
                           subscriptions again; "lost the hub" and "reconnected" are
                           written to standard error. The first connection must work.

  reg [--unreg] [--black] [--type T]... [--sender S]... [--qps N]
      Sends one registration packet on a connection of its own: register (or with --unreg,
      unregister) the types and senders in the white lists (or with --black, the black
      lists); --qps N sets the connection's rate limit (0: none). A registration lasts as long
      as its connection, so this is mostly for trying the hub out.

  clients [--format F] [--timeout-ms N]
      Lists every client of the hub, client processes and in-host ones: name, kind,
      handle, peer pid and uid, time connected, rate limit (QPS, 0: none), output bytes
      the hub holds for it (PENDING), deliveries its rate limit refused (RATE-DROPS) and
      writes to it that failed (WRITE-FAILS), then each one's white and black lists. This
      command's own connection is listed too.
  stats [--format F] [--timeout-ms N]
      Prints the hub's statistics report as it stands: the keys of its statistics line,
      the counts since that line was last written, the queue figures as they are now.
      Asking resets nothing: the hub's next line still counts everything.
      Both ask the hub over a connection of their own and are answered only for root and
      the hub's own user. --format json prints the hub's JSON document
      ({"clients":[...]} or {"report":{...}}) on one line; --timeout-ms N waits at most N
      ms for the answer (default 5000).

  Every option with a value also takes the form --opt=VALUE; "--" ends the options.

Exit status:
  0  done
  1  failure at run time (no hub, lost connection, timeout, unreadable input)
  2  bad arguments, or input refused before it was sent
Every failure writes one line "zelvo-ipc: <reason>" to standard error.
)";

const std::vector<std::string> kCommands = {"send", "send-ex", "request", "listen",
                                            "reg",  "clients", "stats"};

// Used only as candidates for suggestions. ParseCliArgs recognizes the global options by its own
// comparisons, so adding a name here does not make it accepted.
const std::vector<std::string> kGlobalOptions = {
    "--socket", "--dir", "--name", "--connect-timeout-ms", "--server-uid", "--version", "--help"};

// Every command option, whether it takes a value, and the commands that take it.
struct stOptionSpec {
    // The long name with its dashes. It is the canonical form: a short option is translated to it
    // before being queued, and ApplyCommandOption and CheckCommand see nothing else.
    std::string strName;
    char cShort;  // 0: none
    // Decides whether the parser consumes a value, so a wrong entry would make the option swallow
    // the next word or leave its value behind as a positional argument.
    bool bValue;
    // Compared with strCommand in CheckCommand and also listed in the message when the command is
    // not among them.
    std::vector<std::string> vecCommands;
};

const std::vector<stOptionSpec>& CommandOptions() {
    static const std::vector<stOptionSpec> specs = {
        {"--file", 'f', true, {"send", "send-ex"}},
        {"--lines", 'l', false, {"send", "send-ex"}},
        {"--raw", 0, false, {"send"}},
        {"--ipc-msg", 0, false, {"send-ex"}},
        {"--prio", 0, true, {"send-ex"}},
        {"--obj-id", 0, true, {"send-ex"}},
        {"--all", 0, false, {"listen"}},
        {"--format", 0, true, {"listen", "request", "clients", "stats"}},
        {"--verbose", 'v', false, {"listen", "request"}},
        {"--no-notices", 0, false, {"listen"}},
        {"--count", 0, true, {"listen"}},
        {"--timeout-ms", 0, true, {"send", "send-ex", "listen", "request", "clients", "stats"}},
        {"--reconnect", 0, false, {"listen"}},
        {"--type", 0, true, {"listen", "reg"}},
        {"--sender", 0, true, {"listen", "reg"}},
        {"--black-type", 0, true, {"listen"}},
        {"--black-sender", 0, true, {"listen"}},
        {"--unreg", 0, false, {"reg"}},
        {"--black", 0, false, {"reg"}},
        {"--qps", 0, true, {"reg"}},
    };
    return specs;
}

const stOptionSpec* FindCommandOption(const std::string& name) {
    for (const auto& option : CommandOptions()) {
        if (option.strName == name ||
            (option.cShort != 0 && name == std::string{'-', option.cShort})) {
            return &option;
        }
    }
    return nullptr;
}

// A decimal integer in [min, max], the whole text.
constexpr auto ParseInteger = ovx::ParseIntegerOption<stUsageError>;

void ApplyCommandOption(stCliOptions& opt, const std::string& name, const std::string& value) {
    if (name == "--file") {
        opt.file = value;
    } else if (name == "--lines") {
        opt.bLines = true;
    } else if (name == "--raw") {
        opt.bRaw = true;
    } else if (name == "--ipc-msg") {
        opt.bIpcMsg = true;
    } else if (name == "--prio") {
        opt.prio = ParseInteger(name, value, INT_MIN, INT_MAX);
    } else if (name == "--obj-id") {
        opt.objId = value;
    } else if (name == "--all") {
        opt.bAll = true;
    } else if (name == "--format") {
        if (value == "text") {
            opt.eFormat = enListenFormat::eText;
        } else if (value == "json") {
            opt.eFormat = enListenFormat::eJson;
        } else {
            throw stUsageError{"--format takes text or json, not \"" + value + "\"" +
                               DidYouMean(value, {"text", "json"})};
        }
    } else if (name == "--verbose") {
        opt.bVerbose = true;
    } else if (name == "--no-notices") {
        opt.bNoNotices = true;
    } else if (name == "--count") {
        opt.count = ParseInteger(name, value, 1, LLONG_MAX);
    } else if (name == "--timeout-ms") {
        opt.timeoutMs = ParseInteger(name, value, 0, INT_MAX);
    } else if (name == "--reconnect") {
        opt.bReconnect = true;
    } else if (name == "--type") {
        opt.vecTypes.push_back(value);
    } else if (name == "--sender") {
        opt.vecSenders.push_back(value);
    } else if (name == "--black-type") {
        opt.vecBlackTypes.push_back(value);
    } else if (name == "--black-sender") {
        opt.vecBlackSenders.push_back(value);
    } else if (name == "--unreg") {
        opt.bUnreg = true;
    } else if (name == "--black") {
        opt.bBlack = true;
    } else if (name == "--qps") {
        opt.qps = ParseInteger(name, value, 0, INT_MAX);
    }
}

// Patterns are matched by zelvo-ipc against what a delivery shows: its type. A packet
// carries no sender, and reg hands its names to the hub, which compares them exactly.
void CheckPatterns(const stCliOptions& opt) {
    const auto first = [](const std::vector<std::string>& list) -> const std::string* {
        const auto it = std::find_if(list.begin(), list.end(), IsPattern);
        return it == list.end() ? nullptr : &*it;
    };
    const std::string* sender = first(opt.vecSenders);
    if (sender == nullptr) sender = first(opt.vecBlackSenders);
    if (sender != nullptr) {
        throw stUsageError{"sender \"" + *sender +
                           "\" is a pattern, and senders are exact names: a packet does not say "
                           "who sent it, so zelvo-ipc cannot match it (patterns work in --type)"};
    }
    // A --black-type pattern needs nothing else: zelvo-ipc drops what it matches.
    const std::string* type = first(opt.vecTypes);
    if (type == nullptr) return;
    if (opt.strCommand == "reg") {
        throw stUsageError{"reg hands \"" + *type +
                           "\" to the hub, which compares types exactly; patterns work in listen"};
    }
    if (!opt.vecSenders.empty()) {
        throw stUsageError{"listen --type \"" + *type +
                           "\" is a pattern, matched by zelvo-ipc over every type, and a packet "
                           "does not say who sent it: it cannot go with --sender"};
    }
}

void CheckCommand(stCliOptions& opt, const std::vector<std::string>& given) {
    const std::string& cmd = opt.strCommand;
    for (const std::string& name : given) {
        const stOptionSpec* option = FindCommandOption(name);
        if (std::find(option->vecCommands.begin(), option->vecCommands.end(), cmd) ==
            option->vecCommands.end()) {
            if (cmd == "listen" && name == "--black") {
                throw stUsageError{
                    "listen refuses with --black-type T and --black-sender S "
                    "(--black is an option of reg)"};
            }
            std::string takers;
            for (const auto& c : option->vecCommands) takers += (takers.empty() ? "" : ", ") + c;
            throw stUsageError{"unknown option " + name + " for " + cmd + " (it is an option of " +
                               takers + ")"};
        }
    }
    const size_t given_args = opt.vecPositional.size();
    size_t wanted = 0;
    if (cmd == "request") {
        if (given_args != 2) {
            throw stUsageError{"request takes 2 arguments (TYPE PAYLOAD), got " +
                               std::to_string(given_args)};
        }
        if (opt.vecPositional[0].empty()) throw stUsageError{"request needs a non-empty TYPE"};
    } else if (cmd == "send" || cmd == "send-ex") {
        // The text argument, unless the input is a file or the lines of standard input;
        // "-" stands for standard input.
        const size_t fixed = cmd == "send" ? 0 : 1;
        const bool dash = given_args == fixed + 1 && opt.vecPositional.back() == "-";
        const bool fromInput = opt.bLines || opt.file.has_value();
        if (fromInput && opt.file && dash) {
            throw stUsageError{cmd + ": give either - or --file, not both"};
        }
        wanted = fromInput && !dash ? fixed : fixed + 1;
        if (given_args != wanted) {
            const std::string what =
                cmd == "send" ? (fromInput ? "no argument" : "1 argument")
                              : (fromInput ? "1 argument (TYPE)" : "2 arguments (TYPE PAYLOAD)");
            throw stUsageError{cmd + " takes " + what + ", got " + std::to_string(given_args)};
        }
        if (cmd == "send-ex" && opt.vecPositional[0].empty()) {
            throw stUsageError{"send-ex needs a non-empty TYPE"};
        }
    } else if (given_args != 0) {
        throw stUsageError{cmd + " takes no argument, got \"" + opt.vecPositional[0] + "\""};
    }
    if (cmd == "listen" && opt.bAll && (!opt.vecTypes.empty() || !opt.vecSenders.empty())) {
        throw stUsageError{"listen --all cannot be combined with --type or --sender"};
    }
    if (opt.bVerbose && opt.eFormat == enListenFormat::eJson) {
        throw stUsageError{cmd + " -v is for the text format; json lines name the type"};
    }
    CheckPatterns(opt);
    if (cmd == "reg" && opt.vecTypes.empty() && opt.vecSenders.empty() && !opt.qps) {
        throw stUsageError{"reg needs --type, --sender or --qps"};
    }
}

}  // namespace

const char* CliUsage() { return kUsage; }

bool IsPattern(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '*' || text[i] == '?' || text[i] == '[') {
            return true;
        }
    }
    return false;
}

// The index i is shared by the loop and by the code that fetches a value: taking the next word as
// a value moves i on, so the loop does not read that word again as an option or an argument.
stCliOptions ParseCliArgs(int argc, char** argv) {
    stCliOptions opt;
    // Skips the program name, so argc must be at least 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Command options are applied once the command is known, wherever they stood.
    std::vector<std::pair<std::string, std::string>> commandOptions;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option and is kept as an argument, which is how "send
        // -" reaches CheckCommand. After "--" even words with a leading dash land here. The first
        // such word becomes the command and later ones its arguments.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (opt.strCommand.empty()) {
                opt.strCommand = arg;
            } else {
                opt.vecPositional.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            opt.bHelp = true;
            continue;
        }
        if (arg == "--version") {
            opt.bVersion = true;
            continue;
        }
        // Two-character options such as "-v" do not enter this branch; they go through the general
        // path below, where FindCommandOption knows the short form.
        if (arg[1] != '-' && arg.size() > 2) {
            // Short options together ("-lf FILE", "-fFILE"): flags, then at most one that
            // takes the rest of the word or the next one as its value.
            for (size_t k = 1; k < arg.size(); ++k) {
                const std::string name = {'-', arg[k]};
                const stOptionSpec* option = FindCommandOption(name);
                if (option == nullptr) throw stUsageError{"unknown option " + name + " in " + arg};
                if (!option->bValue) {
                    commandOptions.emplace_back(option->strName, "");
                    continue;
                }
                // For "-fFILE" k is 1 and the rest is "FILE". For "-lf" k is 2 and the rest is
                // empty, so the next word is taken. For "-lfv" the value is "v", not the flag -v,
                // because the first option with a value ends the group.
                std::string value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 >= args.size()) throw stUsageError{name + " needs a value"};
                    // The word is taken whatever it looks like, so a value may begin with a dash.
                    value = args[++i];
                }
                commandOptions.emplace_back(option->strName, value);
                break;
            }
            continue;
        }
        std::string name = arg;
        // Kept optional to tell "--name=", which gives an empty value, from "--name", which takes
        // the next word.
        std::optional<std::string> inlineValue;
        const size_t eq = arg.find('=');
        // Splits at the first equals sign only, so "--file=a=b" names the file "a=b".
        if (arg[1] == '-' && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // Must be called at most once per option, and only for one that takes a value, because
        // without an inline value it consumes the next word. That word may start with a dash, so
        // "--prio -5" works.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw stUsageError{name + " needs a value"};
            return args[++i];
        };
        if (name == "--socket") {
            opt.socket = value();
        } else if (name == "--dir") {
            opt.dir = value();
        } else if (name == "--name") {
            opt.strName = value();
            // Refused here because an empty strName is what later marks the name as not given.
            if (opt.strName.empty()) throw stUsageError{"--name must not be empty"};
        } else if (name == "--connect-timeout-ms") {
            // The upper bound makes the cast to int lossless.
            opt.nConnectTimeoutMs = static_cast<int>(ParseInteger(name, value(), 1, INT_MAX));
        } else if (name == "--server-uid") {
            // The bound is one less than 4294967295, which with a 32-bit uid_t is (uid_t)-1, the
            // value system calls reserve for "no user".
            opt.serverUid = ParseInteger(name, value(), 0, 4294967294LL);
        } else if (const stOptionSpec* option = FindCommandOption(name)) {
            if (!option->bValue && inlineValue) throw stUsageError{name + " takes no value"};
            // value() is evaluated only for options that take one, so a flag leaves the following
            // word alone.
            commandOptions.emplace_back(option->strName, option->bValue ? value() : "");
        } else {
            // The suggestion is sought among the options of all commands, since the command may
            // not have been read yet. Global names come first and therefore win a tie.
            std::vector<std::string> known = kGlobalOptions;
            for (const auto& option : CommandOptions()) known.push_back(option.strName);
            throw stUsageError{"unknown option " + name + DidYouMean(name, known)};
        }
    }
    // Leaves before the checks of the command, so "--help" works without one. The queued options
    // are not applied and the default name is not filled in on this path.
    if (opt.bHelp || opt.bVersion) return opt;
    if (opt.strCommand.empty()) throw stUsageError{"no command given (try --help)"};
    if (std::find(kCommands.begin(), kCommands.end(), opt.strCommand) == kCommands.end()) {
        throw stUsageError{"unknown command " + opt.strCommand +
                           DidYouMean(opt.strCommand, kCommands) + " (try --help)"};
    }
    std::vector<std::string> given;
    for (const auto& entry : commandOptions) {
        given.push_back(entry.first);
        // Applied in the order of the command line, which is what makes the last of several values
        // win.
        ApplyCommandOption(opt, entry.first, entry.second);
    }
    CheckCommand(opt, given);
    if (opt.socket && opt.dir) throw stUsageError{"give either --socket or --dir, not both"};
    // The process id keeps the default names of clients running at the same time on one system
    // apart.
    if (opt.strName.empty()) opt.strName = "zelvo-ipc-" + std::to_string(getpid());
    return opt;
}

}  // namespace zelvocli
