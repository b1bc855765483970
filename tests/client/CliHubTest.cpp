// zelvo-ipc against a real zelvo-hub child process: packets at the hub's size limit from a
// file and standard input, many lines over one connection, JSON lines for every kind of
// delivery, a listener that outlives a hub restart, what listen's black lists and type
// patterns let through, the hint of a plain listen, request against the hub's echo client,
// and the newline that send - drops.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HubProcess.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kHub = ZELVO_HUB_PATH;
const std::string kCli = ZELVO_IPC_PATH;
constexpr int kWait = 10000;
constexpr size_t kLimit = zelvo::kMaxPacketBytes;

using testsupport::CChildProcess;

testsupport::stChildOptions CliOptions() {
    testsupport::stChildOptions options;
    options.vecUnsetEnv = {zelvo::kSocketEnv};
    options.bCaptureErr = true;
    return options;
}

// Single quotes for sh around any text.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A line of JSON output, parsed strictly: it must be valid JSON in valid UTF-8.
rapidjson::Document ParseLine(const std::string& line) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.data(), line.size());
    EXPECT_FALSE(doc.HasParseError()) << "not valid JSON in UTF-8: " << line;
    EXPECT_TRUE(doc.IsObject()) << line;
    return doc;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

class CliHub : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        StartHub();
    }
    void StartHub(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--stats-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pHub = std::make_unique<testsupport::CHubProcess>(kHub, m_dir.Path(), args);
        ASSERT_TRUE(m_pHub->WaitListening(kWait));
    }
    void StopHub() { ASSERT_EQ(m_pHub->Stop(), 0); }

    std::vector<std::string> Cli(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv = {kCli, "--dir", m_dir.Path(), "--name", name};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // A listener, once its subscriptions have had time to reach the hub.
    std::unique_ptr<CChildProcess> Listener(const std::string& name,
                                            std::vector<std::string> args) {
        auto p = std::make_unique<CChildProcess>(Cli(name, std::move(args)), CliOptions());
        EXPECT_TRUE(p->WaitErr("zelvo-ipc: listening on", kWait)) << p->Err();
        usleep(300000);
        return p;
    }
    // Runs zelvo-ipc to its end; its exit status, its standard error in *err.
    int Run(const std::vector<std::string>& argv, std::string* err = nullptr) {
        CChildProcess p(argv, CliOptions());
        const int status = p.Wait(60000);
        if (err != nullptr) *err = p.Err();
        return status;
    }
    // The same with standard input from the file input (through sh).
    int RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                     std::string* err = nullptr) {
        std::string line = "exec";
        for (const auto& a : argv) line += " " + Quoted(a);
        return Run({"/bin/sh", "-c", line + " < " + Quoted(input)}, err);
    }
    // The same with stdin as standard input; its standard output in *out.
    int RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                     std::string* out, std::string* err) {
        const std::string path = File("stdin-" + std::to_string(m_nInputs++), input);
        std::string line = "exec";
        for (const auto& a : argv) line += " " + Quoted(a);
        CChildProcess p({"/bin/sh", "-c", line + " < " + Quoted(path)}, CliOptions());
        const int status = p.Wait(60000);
        *out = p.Out();
        *err = p.Err();
        return status;
    }
    std::string File(const std::string& name, const std::string& content) {
        const std::string path = m_dir.Path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    testsupport::CTempDir m_dir{"zelvo-cli-hub-"};
    std::unique_ptr<testsupport::CHubProcess> m_pHub;
    int m_nInputs = 0;
};

// A plain packet of exactly size bytes.
std::string TypedPacket(const std::string& type, size_t size) {
    const std::string head = R"({"type":")" + type + R"(","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(CliHub, PacketsAtTheLimitArriveWholeAndLargerOnesAreRefusedBeforeConnecting) {
    const std::string packet = TypedPacket("T_BIG", kLimit);
    ASSERT_EQ(packet.size(), 2097152u);
    const std::string atLimit = File("at-limit.json", packet);
    auto listener = Listener("big-in", {"listen", "--type", "T_BIG", "--count", "2"});
    std::string err;
    EXPECT_EQ(Run(Cli("big-file", {"send", "-f", atLimit}), &err), 0) << err;
    EXPECT_EQ(RunWithInput(Cli("big-stdin", {"send", "-"}), atLimit, &err), 0) << err;
    ASSERT_EQ(listener->Wait(30000), 0) << listener->Err();
    EXPECT_TRUE(listener->Out() == packet + "\n" + packet + "\n")
        << "received " << listener->Out().size() << " bytes";

    // One byte more, as a file, on standard input, or an extended packet whose payload
    // alone is at the limit: refused with the limit named, without connecting (the socket
    // does not exist, so a connection attempt would fail with status 1).
    const std::string past = File("past-limit.json", TypedPacket("T_BIG", kLimit + 1));
    const std::string payload = File("payload.bin", std::string(kLimit, 'p'));
    const std::string nowhere = m_dir.Path() + "/no-hub-here";
    struct stCase {
        std::vector<std::string> args;
        bool bStdin;
    };
    const std::vector<stCase> cases = {
        {{"send", "-f", past}, false},
        {{"send", "-"}, true},
        {{"send", "--raw", "-f", past}, false},
        {{"send-ex", "T_BIG", "-f", payload}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kCli, "--socket", nowhere};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv[3] + " " + argv.back());
        const int status = c.bStdin ? RunWithInput(argv, past, &err) : Run(argv, &err);
        EXPECT_EQ(status, 2) << err;
        EXPECT_NE(err.find("the hub's limit of 2097152 bytes"), std::string::npos) << err;
        EXPECT_EQ(err.find("connect"), std::string::npos) << err;
    }
}

TEST_F(CliHub, LinesArriveInOrderOverOneConnection) {
    constexpr int kLines = 1000;
    std::string text;
    for (int i = 0; i < kLines; ++i) text += R"({"type":"T_LINE","n":)" + std::to_string(i) + "}\n";
    const std::string input = File("lines.jsonl", text);
    // White-listing the sender brings its disconnection notices: one per connection.
    auto listener = Listener(
        "line-in", {"listen", "--type", "T_LINE", "--sender", "liner", "--format", "json"});
    std::string err;
    ASSERT_EQ(RunWithInput(Cli("liner", {"send", "-l"}), input, &err), 0) << err;
    // The hub's worker passes about 200 packets a second on.
    std::vector<std::string> seen;
    int packets = 0;
    while (packets < kLines && listener->WaitFor("\"kind\"", 30000, &seen)) {
        packets = 0;
        for (const auto& line : Lines(listener->Out()))
            packets += line.find("packet") != std::string::npos;
    }
    // The notice, unless it was among the lines read above.
    if (listener->Out().find("\"kind\":\"notice\"") == std::string::npos) {
        ASSERT_TRUE(listener->WaitFor("\"kind\":\"notice\"", 30000)) << "no disconnection notice";
    }
    listener->Signal(SIGTERM);
    ASSERT_EQ(listener->Wait(kWait), 0) << listener->Err();

    int next = 0, notices = 0;
    for (const auto& line : Lines(listener->Out())) {
        const rapidjson::Document doc = ParseLine(line);
        if (std::string(doc["kind"].GetString()) == "notice") {
            EXPECT_EQ(std::string(doc["name"].GetString()), "liner");
            ++notices;
            continue;
        }
        const rapidjson::Document packet = ParseLine(doc["data"].GetString());
        EXPECT_EQ(packet["n"].GetInt(), next) << line;
        next = packet["n"].GetInt() + 1;
    }
    EXPECT_EQ(next, kLines);
    EXPECT_EQ(notices, 1) << "the lines were not sent over one connection";
}

TEST_F(CliHub, JsonLinesParseForEveryKindOfDelivery) {
    auto listener = Listener("monitor", {"listen", "--all", "--format", "json"});
    const std::string plain = "{\"type\":\"T_PLAIN\",\"text\":\"na\xC3\xAFve \\u0001\"}";
    const std::string exText = File("ex.txt", "line 1\n\"quoted\"\t\x01\\ end");
    const std::string exBytes = File("ex.bin", std::string("a\xFF"
                                                           "b\xC0\x80",
                                                           5));
    const std::string rawBytes = File("raw.bin", "\xFE\xFD raw");
    std::string err;
    ASSERT_EQ(Run(Cli("plain", {"send", plain}), &err), 0) << err;
    ASSERT_EQ(Run(Cli("ex", {"send-ex", "T_EX", "-f", exText}), &err), 0) << err;
    ASSERT_EQ(Run(Cli("bin", {"send-ex", "T_BIN", "-f", exBytes}), &err), 0) << err;
    ASSERT_EQ(Run(Cli("rawer", {"send", "--raw", "-f", rawBytes}), &err), 0) << err;

    // Every delivery, in any order (a notice and another sender's packet may cross).
    const std::vector<std::string> expected = {
        R"({"kind":"packet","type":"T_PLAIN","data":")" +
            std::string("{\\\"type\\\":\\\"T_PLAIN\\\",\\\"text\\\":\\\"na\xC3\xAFve "
                        "\\\\u0001\\\"}") +
            R"(","bytes":)" + std::to_string(plain.size()) + "}",
        R"({"kind":"notice","name":"plain","bytes":5})",
        R"({"kind":"packet","type":"T_EX","data":"line 1\n\"quoted\"\t\u0001\\ end","bytes":22})",
        R"({"kind":"notice","name":"ex","bytes":2})",
        R"({"kind":"packet","type":"T_BIN","data_base64":"Yf9iwIA=","bytes":5})",
        R"({"kind":"notice","name":"bin","bytes":3})",
        // Not typed JSON: taken for a notice, as the help says.
        R"({"kind":"notice","name_base64":"/v0gcmF3","bytes":6})",
        R"({"kind":"notice","name":"rawer","bytes":5})",
    };
    std::vector<std::string> seen;
    while (Lines(listener->Out()).size() < expected.size() &&
           listener->WaitFor("\"kind\"", kWait, &seen)) {
    }
    listener->Signal(SIGTERM);
    ASSERT_EQ(listener->Wait(kWait), 0) << listener->Err();
    const std::vector<std::string> got = Lines(listener->Out());
    ASSERT_EQ(got.size(), expected.size()) << listener->Out();
    std::vector<bool> matched(expected.size(), false);
    for (const auto& line : got) {
        const rapidjson::Document doc = ParseLine(line);
        bool found = false;
        for (size_t i = 0; i < expected.size() && !found; ++i) {
            rapidjson::Document want;
            want.Parse(expected[i].data(), expected[i].size());
            ASSERT_FALSE(want.HasParseError()) << expected[i];
            if (!matched[i] && doc == want) matched[i] = found = true;
        }
        EXPECT_TRUE(found) << "unexpected line: " << line;
    }
}

TEST_F(CliHub, ReconnectingListenerSurvivesAHubRestart) {
    // T_AFTER reaches it only when its registration is made again on the new connection.
    auto listener = Listener("stayer", {"listen", "--reconnect", "--type", "T_BEFORE", "--type",
                                        "T_AFTER", "--count", "2", "--timeout-ms", "60000"});
    std::string err;
    ASSERT_EQ(Run(Cli("s1", {"send", R"({"type":"T_BEFORE"})"}), &err), 0) << err;
    std::string line;
    ASSERT_TRUE(listener->ReadLine(line, kWait)) << listener->Err();
    EXPECT_EQ(line, R"({"type":"T_BEFORE"})");

    StopHub();
    ASSERT_TRUE(listener->WaitErr("lost the hub", kWait)) << listener->Err();
    usleep(500000);  // a few tries fail while no hub serves
    StartHub();
    ASSERT_TRUE(listener->WaitErr("reconnected to", kWait)) << listener->Err();
    usleep(300000);
    ASSERT_EQ(Run(Cli("s2", {"send", R"({"type":"T_AFTER"})"}), &err), 0) << err;
    ASSERT_TRUE(listener->ReadLine(line, kWait)) << listener->Err();
    EXPECT_EQ(line, R"({"type":"T_AFTER"})");
    EXPECT_EQ(listener->Wait(kWait), 0) << listener->Err();

    // Without --reconnect the same loss ends listening with status 1.
    auto plainListener = Listener("leaver", {"listen"});
    StopHub();
    EXPECT_EQ(plainListener->Wait(kWait), 1) << plainListener->Err();
}

TEST_F(CliHub, BlackListsAndTypePatternsChooseWhatListenPrints) {
    // sensor sends four packets over one connection (one notice), noisy one packet.
    const std::string a1 = R"({"type":"T_A1","from":"sensor"})";
    const std::string a2 = R"({"type":"T_A2","from":"sensor"})";
    const std::string b = R"({"type":"T_B","from":"sensor"})";
    const std::string noise = R"({"type":"T_NOISE","from":"sensor"})";
    const std::string noisyA1 = R"({"type":"T_A1","from":"noisy"})";
    struct stCase {
        std::vector<std::string> args;
        std::multiset<std::string> lines;
    };
    const std::vector<stCase> cases = {
        {{"--all", "--black-type", "T_NOISE"}, {a1, a2, b, noisyA1, "sensor", "noisy"}},
        {{"--all", "--black-sender", "noisy"}, {a1, a2, b, noise, "sensor"}},
        {{"--all", "--black-type", "T_A*"}, {b, noise, "sensor", "noisy"}},
        {{"--type", "T_A*"}, {a1, a2, noisyA1}},
        {{"--type", "T_A?", "--black-type", "T_A2"}, {a1, noisyA1}},
        {{"--type", "T_[AB]*", "--black-type", "*2"}, {a1, b, noisyA1}},
        {{"--type", "T_B", "--type", "T_N*"}, {b, noise}},
        {{"--type", "*", "--black-sender", "noisy"}, {a1, a2, b, noise, "sensor"}},
        {{"--type", "T_\\*"}, {}},  // a quoted star: the type "T_*" only
        {{"--type", "T_B", "--black-sender", "sensor"}, {}},
    };
    std::vector<std::unique_ptr<CChildProcess>> listeners;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> args = {"listen"};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        listeners.push_back(Listener("chooser-" + std::to_string(i), args));
    }
    // Every listener has seen all it will once the last one, with --all, has noisy's
    // notice: the hub dispatches one message to every listener before the next.
    auto watcher = Listener("watcher", {"listen", "--all", "--format", "json"});
    std::string err;
    const std::string lines = File("sensor.jsonl", a1 + "\n" + a2 + "\n" + b + "\n" + noise + "\n");
    ASSERT_EQ(RunWithInput(Cli("sensor", {"send", "-l"}), lines, &err), 0) << err;
    ASSERT_EQ(Run(Cli("noisy", {"send", noisyA1}), &err), 0) << err;
    ASSERT_TRUE(watcher->WaitFor(R"("name":"noisy")", kWait)) << watcher->Out();
    usleep(200000);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string line;
        for (const auto& a : cases[i].args) line += a + " ";
        SCOPED_TRACE(line);
        listeners[i]->Signal(SIGTERM);
        EXPECT_EQ(listeners[i]->Wait(kWait), 0) << listeners[i]->Err();
        // The notices of the listeners stopped before this one are not the case's.
        std::multiset<std::string> got;
        for (const auto& l : Lines(listeners[i]->Out())) {
            if (l.rfind("chooser-", 0) != 0) got.insert(l);
        }
        EXPECT_EQ(got, cases[i].lines)
            << listeners[i]->Out();
    }
}

TEST_F(CliHub, PlainListenHintsAtTheDefaultSubscriptions) {
    const std::string hint = "hint: only the default subscriptions arrive";
    struct stCase {
        std::vector<std::string> args;
        bool bHint;
    };
    const std::vector<stCase> cases = {
        {{}, true},
        {{"--black-type", "T_X"}, true},
        {{"--all"}, false},
        {{"--type", "T_X"}, false},
        {{"--type", "T_*"}, false},
        {{"--sender", "someone"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"listen", "--timeout-ms", "300"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "listen" : c.args[0]);
        std::string err;
        EXPECT_EQ(Run(Cli("hinted", args), &err), 0) << err;
        EXPECT_NE(err.find("zelvo-ipc: listening on"), std::string::npos) << err;
        EXPECT_EQ(err.find(hint) != std::string::npos, c.bHint) << err;
        if (c.bHint) {
            EXPECT_NE(err.find("T_MSG_IPC_NETWORK_NOTIFY"), std::string::npos) << err;
            EXPECT_NE(err.find("--all"), std::string::npos) << err;
        }
    }
    // What the hint says: a default type reaches a plain listener, another type does not.
    auto plain = Listener("plain", {"listen", "--count", "1", "--timeout-ms", "10000"});
    std::string err;
    ASSERT_EQ(Run(Cli("s", {"send", R"({"type":"T_OTHER"})"}), &err), 0) << err;
    ASSERT_EQ(Run(Cli("s", {"send", R"({"type":"T_MSG_IPC_NETWORK_NOTIFY"})"}), &err), 0) << err;
    EXPECT_EQ(plain->Wait(kWait), 0) << plain->Err();
    EXPECT_EQ(plain->Out(), "{\"type\":\"T_MSG_IPC_NETWORK_NOTIFY\"}\n");
}

TEST_F(CliHub, RequestPrintsTheReplyAddressedBackOrFailsAfterItsTimeout) {
    StopHub();
    StartHub({"--echo", "T_ECHO"});
    struct stCase {
        std::vector<std::string> args;
        const char* stdinText;  // nullptr: no standard input
        int status;
        std::string out;
        std::string inErr;
    };
    const std::vector<stCase> cases = {
        {{"request", "T_ECHO", R"({"q":1})"},
         nullptr,
         0,
         R"({"type":"T_ECHO","data":"{\"q\":1}"})"
         "\n",
         ""},
        {{"request", "T_ECHO", "payload", "-v"},
         nullptr,
         0,
         R"(T_ECHO {"type":"T_ECHO","data":"payload"})"
         "\n",
         ""},
        {{"request", "T_ECHO", "p", "--format", "json"},
         nullptr,
         0,
         R"({"kind":"packet","type":"T_ECHO","data":"p","bytes":1})"
         "\n",
         ""},
        // Standard input, less one trailing newline.
        {{"request", "T_ECHO", "-"},
         "two\nlines\n",
         0,
         R"({"type":"T_ECHO","data":"two\nlines"})"
         "\n",
         ""},
        {{"request", "T_NOBODY", "x", "--timeout-ms", "300"},
         nullptr,
         1,
         "",
         "no reply to the T_NOBODY request within 300 ms"},
        // The echo does not answer an empty payload.
        {{"request", "T_ECHO", "", "--timeout-ms", "300"}, nullptr, 1, "", "within 300 ms"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        std::string out, err;
        int status;
        if (c.stdinText != nullptr) {
            status = RunWithInput(Cli("asker", c.args), c.stdinText, &out, &err);
        } else {
            CChildProcess p(Cli("asker", c.args), CliOptions());
            status = p.Wait(kWait);
            out = p.Out();
            err = p.Err();
        }
        EXPECT_EQ(status, c.status) << err;
        EXPECT_EQ(out, c.out);
        EXPECT_NE(err.find(c.inErr), std::string::npos) << err;
    }

    // Published traffic does not reach a waiting request, not even of the default types or
    // from the default sender: only what is addressed to it would end the wait.
    CChildProcess waiting(Cli("asker", {"request", "T_NOBODY", "x", "--timeout-ms", "2000"}),
                          CliOptions());
    usleep(300000);
    std::string err;
    for (const char* name : {"protocol_ipc_client", "other"}) {
        for (const char* packet :
             {R"({"type":"T_MSG_IPC_NETWORK_NOTIFY"})",
              R"({"type":"T_MSG_IPC_CGROUP_CONFIG_NOTIFY"})", R"({"type":"T_NOBODY"})"}) {
            ASSERT_EQ(Run(Cli(name, {"send", packet}), &err), 0) << err;
        }
    }
    EXPECT_EQ(waiting.Wait(kWait), 1) << waiting.Err();
    EXPECT_EQ(waiting.Out(), "");
}

TEST_F(CliHub, SendFromStandardInputDropsOneTrailingNewline) {
    const std::string typed = R"({"type":"T_IN"})";
    struct stCase {
        std::vector<std::string> args;
        std::string input;
        std::string data;  // the "data" of the listener's JSON line
    };
    const std::vector<stCase> cases = {
        {{"send", "-"}, typed + "\n", typed},
        {{"send", "-"}, typed, typed},
        {{"send", "-"}, typed + "\n\n", typed + "\n"},
        {{"send", "-"}, typed + "\r\n", typed + "\r"},
        {{"send", "-f", "/dev/stdin"}, typed + "\n", typed + "\n"},
        {{"send-ex", "T_IN", "-"}, "payload\n", "payload"},
        {{"send-ex", "T_IN", "-"}, "\n\n", "\n"},
    };
    auto listener = Listener("in", {"listen", "--type", "T_IN", "--format", "json"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back() + " <<< " + Quoted(c.input));
        std::string out, err;
        ASSERT_EQ(RunWithInput(Cli("stdin-sender", c.args), c.input, &out, &err), 0) << err;
        std::string line;
        ASSERT_TRUE(listener->ReadLine(line, kWait)) << listener->Err();
        const rapidjson::Document doc = ParseLine(line);
        ASSERT_TRUE(doc.HasMember("data")) << line;
        EXPECT_EQ(std::string(doc["data"].GetString(), doc["data"].GetStringLength()), c.data)
            << line;
    }
    // An input of the limit and its newline is taken; one byte more is refused.
    const std::string atLimit = TypedPacket("T_IN", kLimit);
    std::string out, err;
    EXPECT_EQ(RunWithInput(Cli("stdin-sender", {"send", "-"}), atLimit + "\n", &out, &err), 0)
        << err;
    std::string line;
    ASSERT_TRUE(listener->ReadLine(line, 30000)) << listener->Err();
    EXPECT_NE(line.find(R"("bytes":2097152})"), std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(RunWithInput(Cli("stdin-sender", {"send", "-"}), atLimit + "x\n", &out, &err), 2);
    EXPECT_NE(err.find("the hub's limit of 2097152 bytes"), std::string::npos) << err;
}

}  // namespace
