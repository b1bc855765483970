// zelvo-ipc as a process against the in-test hub: what each command puts on the wire, what
// listen prints, and the exit status and message of every kind of failure.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/client/FakeHub.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RawFrames.h"
#include "host/SimpleSerialization.h"

namespace zelvo {
namespace {

using testing::CFakeHub;
using testing::stFrame;

// The path is baked in at compile time, so these tests run the binary named by the build and not
// one found on PATH.
const std::string kCli = ZELVO_IPC_PATH;
// Bounds a single wait, not a whole test: RunOk alone may wait three times, for the exit, the
// frames and the close.
constexpr int kWait = 5000;
// The smallest packet zelvo-ipc send takes without --raw.
const char kTyped[] = R"({"type":"T"})";

// One run of zelvo-ipc with standard output and error collected; the socket variable of the
// test's own environment is never passed on, env entries ("NAME=VALUE") are.
class CCli : public testsupport::CChildProcess {
  public:
    // Argv and Options run before the base class exists, which is why they are static: a
    // non-static member function may not be called while the base is still waiting for its
    // arguments.
    CCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : CChildProcess(Argv(args), Options(env)) {}

  private:
    // Puts the program path in front, so args start with what the user would type after the
    // command name.
    static std::vector<std::string> Argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // The "byEnv" run in SocketChoiceAndDefaultName names kSocketEnv in env as well, so the
    // variable is then in both lists. That test holds only while a set entry wins over an unset
    // one.
    static testsupport::stChildOptions Options(const std::vector<std::string>& env) {
        testsupport::stChildOptions options;
        options.vecSetEnv = env;
        options.vecUnsetEnv = {kSocketEnv};
        // Needed by Err() and WaitErr(), on which the tests rely both for messages and for knowing
        // when listen is ready.
        options.bCaptureErr = true;
        return options;
    }
};

using testsupport::I32At;

// Each test gets its own hub, and connections are addressed by index, counting from 0 in the order
// they were made. RunOk keeps that index in m_nConn; a test that starts CCli itself has to work
// out the index on its own.
class CliTest : public ::testing::Test {
  protected:
    // --dir with the hub in that directory under the hub's real file name.
    std::vector<std::string> With(const std::string& name, std::vector<std::string> args) {
        // The global options go in front, so args may begin with the command or with further
        // options that precede it.
        std::vector<std::string> all = {"--dir", m_hub.Dir(), "--name", name};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // Runs to the end and expects exit status 0 and the hub to have seen n frames.
    std::vector<stFrame> RunOk(const std::vector<std::string>& args, size_t frames,
                               std::string* err = nullptr) {
        // The frame count includes the name frame that opens a connection: a command that sends
        // one packet is expected with 2, and five packets would need 6.
        CCli cli(args);
        EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
        // Read after Wait, when the process has ended and can write nothing more.
        if (err != nullptr) *err = cli.Err();
        std::vector<stFrame> got;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function has one to return. After a failed wait the caller may therefore get fewer
        // frames than it asked for, and tests the size before it indexes where that matters.
        EXPECT_TRUE(m_hub.WaitFrames(m_nConn, frames, kWait, &got));
        EXPECT_TRUE(m_hub.WaitClosed(m_nConn, kWait));
        // Moves on to the index the next run's connection will get. This happens even after a
        // failed expectation, so a later run in the same test is still matched with its own
        // connection.
        ++m_nConn;
        return got;
    }
    // Gives a DOM for comparison, so whitespace and member order in the text do not count. Text
    // that fails to parse leaves the document null, so the IsObject check covers both bad JSON and
    // JSON of another kind.
    rapidjson::Document Json(const std::string& text) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        EXPECT_TRUE(doc.IsObject()) << text;
        return doc;
    }

    // Serving under kEndpointName is what lets --dir and ZELVO_RUNTIME_DIR find this hub, as both
    // give a directory and leave the file name to the program.
    CFakeHub m_hub{kEndpointName};
    size_t m_nConn = 0;  // connections used so far
};

// Compares payloads as strings and not as parsed JSON: a packet that was parsed and written out
// again with other spacing or member order would fail here. Kind 0x01 carries the --name value and
// comes first, kind 0x02 carries the packet.
TEST_F(CliTest, SendPutsThePacketAsGiven) {
    auto frames = RunOk(With("sensor", {"send", R"({"type":"T_DEMO","value":42})"}), 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].nKind, 0x01);
    EXPECT_EQ(frames[0].strPayload, "sensor");
    EXPECT_EQ(frames[1].nKind, 0x02);
    EXPECT_EQ(frames[1].strPayload, R"({"type":"T_DEMO","value":42})");

    // --raw sends text that is not typed JSON as it is, without a word.
    std::string err;
    // This run uses connection 1, since RunOk has advanced the index. The empty error text shows
    // that --raw skips the typed JSON check instead of turning it into a warning.
    frames = RunOk(With("sensor", {"send", "--raw", "not json"}), 2, &err);
    EXPECT_EQ(frames[1].strPayload, "not json");
    EXPECT_EQ(err, "");
}

// An extended packet is a 16-byte header, a serialized block whose length is the 32-bit integer at
// offset 4, and then the payload up to the end. With a block of 40 bytes, for example, the payload
// would start at byte 56.
TEST_F(CliTest, SendExWithOptions) {
    auto frames = RunOk(
        With("x", {"send-ex", "T_X", "payload text", "--ipc-msg", "--prio", "7", "--obj-id=obj 1"}),
        2);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[1].nKind, 0x03);
    const std::string& p = frames[1].strPayload;
    // Guards the reads below: the length field and the block start at byte 16 both need a full
    // header.
    ASSERT_GE(p.size(), 16u);
    const int32_t blockLen = I32At(p, 4);
    EXPECT_EQ(p.substr(16 + blockLen), "payload text");
    CSimpleSerialization block;
    // Limited to blockLen, so the payload behind the block is not taken for part of it.
    ASSERT_TRUE(block.Deserialization(p.data() + 16, blockLen));
    std::string s;
    EXPECT_TRUE(block.GetString("type", s));
    EXPECT_EQ(s, "T_X");
    int8_t ipcMsg = 0;
    // The size argument has to match the variable: ipc_msg is a 1-byte member read into an int8_t,
    // prio a 4-byte one read into an int32_t.
    EXPECT_TRUE(block.GetMemberForInteger("ipc_msg", 1, &ipcMsg));
    EXPECT_EQ(ipcMsg, 1);
    int32_t prio = 0;
    EXPECT_TRUE(block.GetMemberForInteger("prio", 4, &prio));
    EXPECT_EQ(prio, 7);
    EXPECT_TRUE(block.GetString("obj_id", s));
    // The space inside the value survives because the option and its value are one argument. This
    // also covers the --name=value form, while --prio above covers the value as a separate
    // argument.
    EXPECT_EQ(s, "obj 1");

    // Without options only "type" is in the block.
    frames = RunOk(With("x", {"send-ex", "T_Y", "p"}), 2);
    // A fresh object, so members of the first packet cannot be found in it. Below, s, prio and
    // ipcMsg are mere receivers with old values in them; what counts is that the getters return
    // false.
    CSimpleSerialization plain;
    ASSERT_TRUE(
        plain.Deserialization(frames[1].strPayload.data() + 16, I32At(frames[1].strPayload, 4)));
    EXPECT_FALSE(plain.GetMemberForInteger("prio", 4, &prio));
    EXPECT_FALSE(plain.GetMemberForInteger("ipc_msg", 1, &ipcMsg));
    EXPECT_FALSE(plain.GetString("obj_id", s));
}

// Both lists and both flags are present even when nothing was given for them, but qps appears only
// with --qps. The third case keeps "--qps 0" apart from no --qps at all: it sends "qps":0 and is
// enough for a registration by itself.
TEST_F(CliTest, RegSendsOneRegistrationPacket) {
    struct Case {
        std::vector<std::string> args;
        const char* json;
    };
    const std::vector<Case> cases = {
        {{"reg", "--black", "--type", "T_NOISE", "--qps", "10"},
         R"({"type_list":["T_NOISE"],"client_list":[],"is_reg":1,"is_black":1,"qps":10})"},
        {{"reg", "--unreg", "--type", "A", "--type", "B", "--sender", "S"},
         R"({"type_list":["A","B"],"client_list":["S"],"is_reg":0,"is_black":0})"},
        {{"reg", "--qps", "0"},
         R"({"type_list":[],"client_list":[],"is_reg":1,"is_black":0,"qps":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto frames = RunOk(With("r", c.args), 2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].nKind, 0x04);
        // Compared as documents, so member order is free, while the order inside type_list and
        // client_list must match that of the arguments.
        EXPECT_TRUE(Json(frames[1].strPayload) == Json(c.json)) << frames[1].strPayload;
    }
}

// Three deliveries go out but --count is 2, as the notice in the middle does not count. A
// delivery's own newlines are kept, so the expected output has five line ends: one for the first
// packet, two for the notice and two for the last packet.
TEST_F(CliTest, ListenPrintsPacketsOnePerLine) {
    CCli cli(With("l", {"listen", "--count", "2", "--timeout-ms", "5000"}));
    ASSERT_TRUE(m_hub.WaitFrames(0, 1, kWait));
    ASSERT_TRUE(cli.WaitErr("listening on " + m_hub.Path() + " as l", kWait)) << cli.Err();
    // Looked at after the "listening on" line, so the client has had its chance to register. The
    // one frame is the name.
    EXPECT_EQ(m_hub.Frames(0).size(), 1u) << "no registration without --all/--type/--sender";
    ASSERT_TRUE(m_hub.SendPacket(0, R"({"type":"T","data":"a"})"));
    // A notice (not counted), written as its bytes are, newline and all.
    ASSERT_TRUE(m_hub.SendPacket(0, "two\nlines"));
    // The second counted packet, which ends the command. It has to come last: a notice sent after
    // it could find the process already gone.
    ASSERT_TRUE(m_hub.SendPacket(0, "{\"type\":\"U\",\n\"v\":1}"));
    EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
    EXPECT_EQ(cli.Out(),
              "{\"type\":\"T\",\"data\":\"a\"}\ntwo\nlines\n{\"type\":\"U\",\n\"v\":1}\n");
}

// Runs the same deliveries through three output settings. The text formats print the extended
// packet's whole envelope; the JSON format takes the payload out of it and puts it in "data".
TEST_F(CliTest, ListenFormatsAndFilters) {
    // The same deliveries for every case: a plain packet, an extended packet's envelope, a
    // notice, and a packet with a newline in it.
    const std::vector<std::string> deliveries = {R"({"type":"T_P","v":1})",
                                                 R"({"type":"T_X","data":"payload"})",
                                                 "gone-client", "{\"type\":\"T_N\",\n\"v\":2}"};
    struct stCase {
        std::vector<std::string> args;
        std::string out;
    };
    // "bytes" is the length before JSON escaping: {"type":"T_P","v":1} has 20 characters, the T_N
    // packet 21 because of its newline, and the extracted payload 7. In the JSON cases that
    // newline appears as the two characters \n, so a record stays on one line.
    const std::vector<stCase> cases = {
        {{"-v"},
         "T_P {\"type\":\"T_P\",\"v\":1}\nT_X {\"type\":\"T_X\",\"data\":\"payload\"}\n"
         "(notice) gone-client\nT_N {\"type\":\"T_N\",\n\"v\":2}\n"},
        {{"--no-notices"},
         "{\"type\":\"T_P\",\"v\":1}\n{\"type\":\"T_X\",\"data\":\"payload\"}\n"
         "{\"type\":\"T_N\",\n\"v\":2}\n"},
        {{"--format=json"},
         R"({"kind":"packet","type":"T_P","data":"{\"type\":\"T_P\",\"v\":1}","bytes":20})"
         "\n"
         R"({"kind":"packet","type":"T_X","data":"payload","bytes":7})"
         "\n"
         R"({"kind":"notice","name":"gone-client","bytes":11})"
         "\n"
         R"({"kind":"packet","type":"T_N","data":"{\"type\":\"T_N\",\n\"v\":2}","bytes":21})"
         "\n"},
    };
    // The index serves twice: it picks the case and, as each case makes one connection, also the
    // connection to deliver on.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args[0]);
        // Three packets end it: the notice is not counted.
        std::vector<std::string> args = {"listen", "--count", "3"};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        CCli cli(With("l", args));
        // Delivery starts once the client says it is listening, so the connection with index i
        // exists by then.
        ASSERT_TRUE(cli.WaitErr("listening on", kWait)) << cli.Err();
        for (const auto& d : deliveries) ASSERT_TRUE(m_hub.SendPacket(i, d));
        EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
        EXPECT_EQ(cli.Out(), cases[i].out);
    }
}

TEST_F(CliTest, SendLinesOverOneConnection) {
    const std::string file = m_hub.Dir() + "/lines.txt";
    // send -l -f FILE: empty lines are skipped; a refused line ends the command after the
    // lines before it were sent, its number named.
    std::ofstream(file) << "{\"type\":\"A\"}\n\n{\"type\":\"B\"}\nnot json\n{\"type\":\"C\"}\n";
    CCli refused(With("l", {"send", "-l", "-f", file}));
    EXPECT_EQ(refused.Wait(kWait), 2);
    EXPECT_NE(refused.Err().find("line 4 is refused: not valid JSON"), std::string::npos)
        << refused.Err();
    std::vector<stFrame> frames;
    // Once the connection is closed no further frame can come, so a size of 3 (the name, A and B)
    // proves that C was not sent after the refusal.
    ASSERT_TRUE(m_hub.WaitClosed(0, kWait));
    frames = m_hub.Frames(0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].strPayload, R"({"type":"A"})");
    EXPECT_EQ(frames[2].strPayload, R"({"type":"B"})");
    // The refused run was started without RunOk, so its connection is counted by hand. Otherwise
    // the next RunOk would look at connection 0 again.
    ++m_nConn;

    // With --raw every non-empty line goes; send-ex -l sends each line as a payload.
    frames = RunOk(With("l", {"--raw", "send", "-lf", file}), 5);
    // Five frames are the name plus four payloads. frames[3] is therefore the third non-empty
    // line, and "not json" passes because send-ex does not require a payload to be JSON.
    frames = RunOk(With("l", {"send-ex", "T_L", "--lines", "--file", file}), 5);
    ASSERT_EQ(frames.size(), 5u);
    const std::string& p = frames[3].strPayload;
    ASSERT_GE(p.size(), 16u);
    EXPECT_EQ(p.substr(16 + I32At(p, 4)), "not json");
}

// With --all the packet has is_reg 0 and is_black 0: it withdraws the listed white entries instead
// of adding any. The second case shows that --type values given before and after the command end
// up in one list, in order.
TEST_F(CliTest, ListenRegistersItsSubscriptions) {
    struct Case {
        std::vector<std::string> args;
        const char* json;
    };
    const std::vector<Case> cases = {
        {{"listen", "--all", "--count", "1"},
         R"({"type_list":["T_MSG_IPC_NETWORK_NOTIFY","T_MSG_IPC_CGROUP_CONFIG_NOTIFY"],
             "client_list":["protocol_ipc_client"],"is_reg":0,"is_black":0})"},
        // Command options before the command are taken as well.
        {{"--type", "T1", "--sender", "s1", "listen", "--type", "T2", "--count", "1"},
         R"({"type_list":["T1","T2"],"client_list":["s1"],"is_reg":1,"is_black":0})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].json);
        CCli cli(With("l", cases[i].args));
        std::vector<stFrame> frames;
        ASSERT_TRUE(m_hub.WaitFrames(i, 2, kWait, &frames));
        EXPECT_EQ(frames[1].nKind, 0x04);
        EXPECT_TRUE(Json(frames[1].strPayload) == Json(cases[i].json)) << frames[1].strPayload;
        // The type of this packet is T, which the second case did not subscribe to. It is printed
        // all the same, as the in-test hub delivers to the connection it is told to and listen
        // does not filter by its own subscriptions.
        ASSERT_TRUE(m_hub.SendPacket(i, kTyped));
        EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
        EXPECT_EQ(cli.Out(), std::string(kTyped) + "\n");
    }
}

// The blocks share one hub, so the n-th block uses connection n-1. An end the user asked for, by
// signal or by a duration, gives status 0; an end that cuts the work short gives 1.
TEST_F(CliTest, ListenEnds) {
    {
        SCOPED_TRACE("SIGTERM");
        CCli cli(With("l", {"listen"}));
        // The signal must wait for this line: one sent during start-up could arrive before the
        // program handles it, and the default action would kill the process.
        ASSERT_TRUE(cli.WaitErr("listening on", kWait)) << cli.Err();
        cli.Signal(SIGTERM);
        EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
    }
    {
        SCOPED_TRACE("SIGINT");
        CCli cli(With("l", {"listen"}));
        ASSERT_TRUE(cli.WaitErr("listening on", kWait)) << cli.Err();
        cli.Signal(SIGINT);
        EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
    }
    {
        SCOPED_TRACE("the hub closes the connection");
        CCli cli(With("l", {"listen"}));
        // Connections 0 and 1 belong to the two signal blocks above, so this client is the third,
        // with index 2. A block added before this one shifts the index.
        ASSERT_TRUE(m_hub.WaitConnections(3, kWait));
        ASSERT_TRUE(cli.WaitErr("listening on", kWait)) << cli.Err();
        m_hub.CloseConnection(2);
        EXPECT_EQ(cli.Wait(kWait), 1);
        EXPECT_NE(cli.Err().find("closed"), std::string::npos) << cli.Err();
    }
    {
        SCOPED_TRACE("timeout before the count");
        // Nothing is delivered, so the message reports 0 of 2.
        CCli cli(With("l", {"listen", "--count", "2", "--timeout-ms", "200"}));
        EXPECT_EQ(cli.Wait(kWait), 1);
        EXPECT_NE(cli.Err().find("timed out after 200 ms (0 of 2 packets)"), std::string::npos)
            << cli.Err();
    }
    {
        SCOPED_TRACE("timeout without a count is a duration");
        // Same option, but no count was promised, so running out of time is the normal end.
        CCli cli(With("l", {"listen", "--timeout-ms", "100"}));
        EXPECT_EQ(cli.Wait(kWait), 0) << cli.Err();
    }
}

// Three runs reach the same hub by three routes, as connections 0, 1 and 2. Two frames on each
// show that the packet arrived, not just the connection.
TEST_F(CliTest, SocketChoiceAndDefaultName) {
    // --socket, and $ZELVO_IPC_SOCKET when neither --socket nor --dir is given.
    CCli bySocket({"--socket", m_hub.Path(), "send", kTyped});
    EXPECT_EQ(bySocket.Wait(kWait), 0) << bySocket.Err();
    ASSERT_TRUE(m_hub.WaitFrames(0, 2, kWait));
    // No --name was given, so the name is built from the child's process id, which the test knows
    // from Pid().
    EXPECT_EQ(m_hub.Frames(0)[0].strPayload, "zelvo-ipc-" + std::to_string(bySocket.Pid()));

    CCli byEnv({"send", kTyped}, {std::string(kSocketEnv) + "=" + m_hub.Path()});
    EXPECT_EQ(byEnv.Wait(kWait), 0) << byEnv.Err();
    ASSERT_TRUE(m_hub.WaitFrames(1, 2, kWait));

    // Without any of them: the runtime directory, where zelvo-hub serves by default.
    CCli byRuntimeDir({"send", kTyped}, {"ZELVO_RUNTIME_DIR=" + m_hub.Dir()});
    EXPECT_EQ(byRuntimeDir.Wait(kWait), 0) << byRuntimeDir.Err();
    ASSERT_TRUE(m_hub.WaitFrames(2, 2, kWait));
}

// Tells apart two failures that need different advice: no socket file at all, and a file with
// nobody behind it. Both give status 1.
TEST_F(CliTest, CannotConnectSaysWhetherTheSocketIsMissingOrRefused) {
    // Never created, so the connect fails on the missing directory. The check stops at the slash
    // after it and leaves the socket's file name open.
    const std::string missing = m_hub.Dir() + "/missing";
    CCli absent({"send", kTyped}, {"ZELVO_RUNTIME_DIR=" + missing});
    EXPECT_EQ(absent.Wait(kWait), 1);
    EXPECT_NE(absent.Err().find("cannot connect to " + missing + "/"), std::string::npos)
        << absent.Err();
    EXPECT_NE(absent.Err().find("is the hub running"), std::string::npos) << absent.Err();

    // A socket file nobody accepts on: what a hub that was killed leaves behind.
    const std::string stale = m_hub.Dir() + "/stale.sock";
    // Bound but never put in listening state. Closing a Unix socket does not remove its file, so
    // the path stays and a connect to it is refused, which is a different error from a missing
    // file.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    CCli refused({"--socket", stale, "send", kTyped});
    EXPECT_EQ(refused.Wait(kWait), 1);
    EXPECT_NE(refused.Err().find("no hub accepts"), std::string::npos) << refused.Err();
    ::unlink(stale.c_str());
}

// Status 2 stands for arguments refused before any work, status 1 for a failure while doing it.
// "/d" is a placeholder directory: a bad argument has to be reported before a connection is tried,
// or the case would end with status 1 and another message.
TEST_F(CliTest, FailuresExitNonZeroWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // A fragment to be found in the message, not the whole line.
        const char* inError;
    };
    const std::string missing = m_hub.Dir() + "/missing";
    // The "cannot open" and "cannot read" cases also use "/d", so the input file must be read
    // before connecting. Passing the hub's directory as the file gives "cannot read", as opening
    // it works and reading does not. 2147483648 is one more than a signed 32-bit integer holds.
    // The empty --name case points at the real hub, so only the name can be at fault.
    const std::vector<Case> cases = {
        {{"--dir", missing, "send", kTyped}, 1, "cannot connect"},
        {{"--socket", missing, "listen"}, 1, "No such file"},
        {{"--dir", "/d"}, 2, "no command"},
        {{"--dir", "/d", "frobnicate"}, 2, "unknown command frobnicate (try --help)"},
        {{"--dri", "/d", "send", kTyped}, 2, "unknown option --dri; did you mean --dir?"},
        {{"--dir", "/d", "sned", kTyped}, 2, "unknown command sned; did you mean send?"},
        {{"--dir", "/d", "listen", "--formt", "json"}, 2, "did you mean --format?"},
        {{"--dir", "/d", "listen", "--format", "jsno"}, 2, "text or json, not \"jsno\"; did"},
        {{"--dir", "/d", "listen", "-v", "--format", "json"}, 2, "-v is for the text format"},
        {{"--dir", "/d", "send", "not json"}, 2, "not valid JSON"},
        {{"--dir", "/d", "send", "[1]"}, 2, "not a JSON object"},
        {{"--dir", "/d", "send", R"({"v":1})"}, 2, "no \"type\" member"},
        {{"--dir", "/d", "send", R"({"type":1})"}, 2, "\"type\" is not a string"},
        {{"--dir", "/d", "send", R"({"type":""})"}, 2, "\"type\" is empty"},
        {{"--dir", "/d", "send", "--raw", ""}, 2, "the packet is empty"},
        {{"--dir", "/d", "send", "-f", "/x", "-"}, 2, "either - or --file"},
        {{"--dir", "/d", "send", "-f", "/x", kTyped}, 2, "send takes no argument, got 1"},
        {{"--dir", "/d", "send-ex", "", "p"}, 2, "non-empty TYPE"},
        {{"--dir", "/d", "send", "--raw", "-f", m_hub.Dir() + "/missing"}, 1, "cannot open"},
        {{"--dir", "/d", "send", "--raw", "-f", m_hub.Dir()}, 1, "cannot read"},
        {{"--dir", "/d", "send", "--raw", "--lines", "-f", m_hub.Dir() + "/m"}, 1, "cannot open"},
        {{"--dir", "/d", "send", kTyped, "--lines=yes"}, 2, "--lines takes no value"},
        {{"--dir", "/d", "reg", "--raw", "--qps", "1"},
         2,
         "--raw for reg (it is an option of send)"},
        {{"--dir", "/d", "clients", "--all"}, 2, "--all for clients (it is an option of listen)"},
        {{"--dir", "/d", "stats", "extra"}, 2, "stats takes no argument, got \"extra\""},
        {{"--dir", "/d", "stats", "--format", "yaml"}, 2, "text or json, not \"yaml\""},
        {{"--dir", "/d", "clinets"}, 2, "unknown command clinets; did you mean clients?"},
        {{"--socket", missing, "clients"}, 1, "No such file"},
        {{"--dir", "/d", "send"}, 2, "send takes 1 argument"},
        {{"--dir", "/d", "send-ex", "T"}, 2, "send-ex takes 2 arguments"},
        {{"--dir", "/d", "send-ex", "T", "p", "--prio", "high"}, 2, "--prio needs an integer"},
        {{"--dir", "/d", "send-ex", "T", "p", "--prio", "2147483648"}, 2, "--prio"},
        {{"--dir", "/d", "listen", "--count", "0"}, 2, "--count"},
        {{"--dir", "/d", "listen", "--timeout-ms"}, 2, "--timeout-ms needs a value"},
        {{"--dir", "/d", "listen", "--all", "--type", "T"}, 2, "cannot be combined"},
        {{"--dir", "/d", "listen", "--prio", "1"}, 2, "unknown option --prio for listen"},
        {{"--dir", "/d", "listen", "--reconnect", "extra"}, 2, "listen takes no argument"},
        {{"--dir", "/d", "reg"}, 2, "reg needs"},
        {{"--dir", "/d", "reg", "--qps", "-1"}, 2, "--qps"},
        {{"--dir", "/d", "--socket", "/s", "send", kTyped}, 2, "not both"},
        {{"--dir", m_hub.Dir(), "--name", "", "send", kTyped}, 2, "--name must not be empty"},
        {{"--socket", "/etc/passwd", "send", kTyped}, 1, "not a socket but a regular file"},
        {{"--socket", m_hub.Dir(), "listen"}, 1, "not a socket but a directory"},
        {{"--dir", "/d", "listen", "--sender", "app-*"}, 2, "senders are exact names"},
        {{"--dir", "/d", "listen", "--black-sender", "a?"}, 2, "senders are exact names"},
        {{"--dir", "/d", "listen", "--type", "T_*", "--sender", "s"}, 2, "cannot go with --sender"},
        {{"--dir", "/d", "reg", "--type", "T_[AB]"}, 2, "which compares types exactly"},
        {{"--dir", "/d", "listen", "--black-typ", "T"}, 2, "did you mean --black-type?"},
        {{"--dir", "/d", "reg", "--black-type", "T"}, 2, "--black-type for reg (it is an"},
        {{"--dir", "/d", "listen", "--black", "--type", "T"},
         2,
         "listen refuses with --black-type"},
        {{"--dir", "/d", "reqest", "T", "p"}, 2, "unknown command reqest; did you mean request?"},
        {{"--dir", "/d", "request", "T"}, 2, "request takes 2 arguments (TYPE PAYLOAD), got 1"},
        {{"--dir", "/d", "request", "", "p"}, 2, "request needs a non-empty TYPE"},
        {{"--dir", "/d", "request", "T", "p", "--count", "1"}, 2, "--count for request"},
        {{"--dir", "/d", "request", "T", "p", "-v", "--format", "json"}, 2, "request -v is for"},
        {{"--socket", missing, "request", "T", "p"}, 1, "No such file"},
    };
    // Five checks per case: the status, the fragment, the "zelvo-ipc: " prefix at position 0,
    // exactly one newline, and nothing on standard output. The newline count also keeps usage text
    // from being added to an error, and the last check protects scripts that read the output.
    for (const Case& c : cases) {
        std::string line;
        // Names the case by its command line when an expectation fails.
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        CCli cli(c.args);
        EXPECT_EQ(cli.Wait(kWait), c.status) << cli.Err();
        EXPECT_NE(cli.Err().find(c.inError), std::string::npos) << cli.Err();
        EXPECT_EQ(cli.Err().rfind("zelvo-ipc: ", 0), 0u) << cli.Err();
        EXPECT_EQ(std::count(cli.Err().begin(), cli.Err().end(), '\n'), 1) << cli.Err();
        EXPECT_EQ(cli.Out(), "");
    }
    // Help that was asked for is a result and not an error, so it goes to standard output with
    // status 0. The same holds for --version below.
    CCli help({"--help"});
    EXPECT_EQ(help.Wait(kWait), 0);
    EXPECT_NE(help.Out().find("send-ex TYPE PAYLOAD"), std::string::npos);
    EXPECT_NE(help.Out().find("2  bad arguments"), std::string::npos) << "exit statuses";
    CCli version({"--version"});
    EXPECT_EQ(version.Wait(kWait), 0);
    EXPECT_EQ(version.Out().rfind("zelvo-ipc ", 0), 0u) << version.Out();
}

}  // namespace
}  // namespace zelvo
