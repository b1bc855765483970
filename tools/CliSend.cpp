#include "tools/CliSend.h"

#include <string>

#include "client/ZelvoIpcClient.h"
#include "tools/CliInput.h"
#include "tools/CliSession.h"

namespace zelvocli {

namespace {

// What one packet of the command will be: a plain packet's text or an extended packet's
// payload, checked against the hub's limit and (plain, without --raw) its "type".
class CPacketMaker {
  public:
    explicit CPacketMaker(const stCliOptions& opt) : m_opt(opt) {
        if (opt.bIpcMsg) m_ex.ipcMsg = true;
        if (opt.prio) m_ex.prio = static_cast<int>(*opt.prio);
        m_ex.objId = opt.objId;
    }
    bool IsEx() const { return m_opt.strCommand != "send"; }  // send-ex, request

    // Throws stUsageError naming what (e.g. "line 3") when the packet is refused.
    void Check(const std::string& text, const std::string& what) const {
        if (IsEx()) {
            // Encodes the packet just to measure it, because the limit is applied to the whole
            // envelope with its type and options, not to the payload alone.
            const size_t size = zelvo::EncodeDataEx(m_opt.vecPositional[0], text, m_ex).size();
            if (size > zelvo::kMaxPacketBytes) {
                throw stUsageError{what + ": the extended packet would be " + std::to_string(size) +
                                   " bytes, more than the hub's limit of " +
                                   std::to_string(zelvo::kMaxPacketBytes) + " bytes per packet"};
            }
            return;
        }
        if (text.size() > zelvo::kMaxPacketBytes) {
            throw stUsageError{what + " is " + std::to_string(text.size()) +
                               " bytes, more than the hub's limit of " +
                               std::to_string(zelvo::kMaxPacketBytes) + " bytes per packet"};
        }
        // Stands before the test for --raw, so an empty plain packet is refused even then. An
        // empty payload of send-ex has already passed above.
        if (text.empty()) throw stUsageError{what + " is empty"};
        if (m_opt.bRaw) return;
        const std::string problem = PlainPacketProblem(text);
        if (!problem.empty()) {
            throw stUsageError{what + " is refused: " + problem +
                               " (the hub routes a plain packet by its \"type\"; --raw sends it "
                               "anyway)"};
        }
    }
    // Does no checking of its own; callers run Check on the same text first.
    zelvo::Result Send(zelvo::CIpcClient& client, const std::string& text) const {
        return IsEx() ? client.SendEx(m_opt.vecPositional[0], text, m_ex) : client.SendJson(text);
    }

  private:
    const stCliOptions& m_opt;
    zelvo::ExOptions m_ex;
};

// --timeout-ms: how long each send waits for the hub to take the packet.
void ApplySendTimeout(zelvo::CIpcClient& client, const stCliOptions& opt) {
    if (opt.timeoutMs) client.SetSendTimeout(static_cast<int>(*opt.timeoutMs));
}

std::string InputPath(const stCliOptions& opt) { return opt.file ? *opt.file : "-"; }

int SendLines(const stCliOptions& opt, const CPacketMaker& maker) {
    const std::string path = InputPath(opt);
    CLineReader reader(path, zelvo::kMaxPacketBytes);
    zelvo::CIpcClient client;
    if (auto r = ConnectClient(client, opt); !r) return Fail(r.error);
    ApplySendTimeout(client, opt);
    std::string line;
    while (reader.Next(line)) {
        if (line.empty()) continue;
        maker.Check(line, "line " + std::to_string(reader.LineNumber()));
        if (auto r = maker.Send(client, line); !r) {
            // The lines before it are sent; it and the rest are not, and the count says so.
            const size_t failed = reader.LineNumber();
            size_t unsent = 1;
            std::string more;
            try {
                while (reader.Next(line)) unsent += line.empty() ? 0 : 1;
            } catch (...) {         // stUsageError, stInputError: the rest cannot be read
                more = " or more";  // the input cannot be read to its end
            }
            return Fail("line " + std::to_string(failed) + ": " + r.error + "; " +
                        std::to_string(unsent) + more +
                        (unsent == 1 && more.empty() ? " line" : " lines") + " from line " +
                        std::to_string(failed) + " on not sent");
        }
    }
    client.Close();
    return kExitOk;
}

}  // namespace

std::string ReadPacket(const stCliOptions& opt) {
    std::string text;
    std::string what = "the packet";
    if (opt.FromInput()) {
        const std::string path = InputPath(opt);
        // One byte over the limit may be the newline that is dropped below.
        text = ReadWhole(path, zelvo::kMaxPacketBytes, path == "-" ? 1 : 0);
        what = path == "-" ? "standard input" : path;
        // What "echo ... |" and a here-document add; -f /dev/stdin keeps it.
        if (path == "-" && !text.empty() && text.back() == '\n') text.pop_back();
    } else {
        text = opt.vecPositional.back();
    }
    CPacketMaker(opt).Check(text, what);
    return text;
}

int RunSend(const stCliOptions& opt) {
    zelvo::CIpcClient client;
    zelvo::Result r;
    if (opt.strCommand == "reg") {
        zelvo::RegRequest req;
        req.types = opt.vecTypes;
        req.senders = opt.vecSenders;
        req.isReg = !opt.bUnreg;
        req.isBlack = opt.bBlack;
        if (opt.qps) req.qps = static_cast<int>(*opt.qps);
        if (r = ConnectClient(client, opt); r) r = client.Register(req);
    } else {
        const CPacketMaker maker(opt);
        if (opt.bLines) return SendLines(opt, maker);
        const std::string text = ReadPacket(opt);
        if (r = ConnectClient(client, opt); r) {
            ApplySendTimeout(client, opt);
            r = maker.Send(client, text);
            if (!r) return Fail("the packet was not sent: " + r.error);
        }
    }
    if (!r) return Fail(r.error);
    client.Close();
    return kExitOk;
}

}  // namespace zelvocli
