/*
 * Carries out one request and reply over a hub connection. The payload is read and checked first,
 * so refused input ends the command before anything is sent; the client then connects, registers
 * its black lists, sends the packet and waits for a single packet back. That packet is classified
 * and printed to standard output, and the exit status tells whether it arrived and could be
 * written.
 */
#include "tools/CliRequest.h"

#include <cstdio>
#include <iterator>

#include "client/ZelvoIpcClient.h"
#include "tools/CliDelivery.h"
#include "tools/CliSend.h"
#include "tools/CliSession.h"

namespace zelvocli {

namespace {

constexpr int kDefaultReplyTimeoutMs = 5000;

}  // namespace

int RunRequest(const stCliOptions& opt) {
    const std::string& type = opt.vecPositional[0];
    const std::string payload = ReadPacket(opt);
    // Bounds the wait in Receive; the send below keeps the client's own timeout, unlike RunSend,
    // which applies the option to the send.
    const int timeoutMs = opt.timeoutMs ? static_cast<int>(*opt.timeoutMs) : kDefaultReplyTimeoutMs;
    zelvo::CIpcClient client;
    if (auto r = ConnectClient(client, opt); !r) return Fail(r.error);
    // The hub applies a registration before it reads the next frame of the connection, so
    // the black lists are in force before the request can be answered.
    zelvo::RegRequest quiet;
    quiet.types.assign(std::begin(zelvo::kDefaultWhiteTypes), std::end(zelvo::kDefaultWhiteTypes));
    quiet.senders.assign(std::begin(zelvo::kDefaultWhiteSenders),
                         std::end(zelvo::kDefaultWhiteSenders));
    quiet.isBlack = true;
    if (auto r = client.Register(quiet); !r) return Fail(r.error);
    if (auto r = client.SendEx(type, payload); !r) return Fail(r.error);

    std::string reply;
    if (auto r = client.Receive(reply, timeoutMs); !r) {
        if (r.code != zelvo::ErrorCode::kTimeout) return Fail(r.error);
        return Fail("no reply to the " + type + " request within " + std::to_string(timeoutMs) +
                    " ms (nothing was addressed back to " + client.Name() +
                    "; does a host client answer " + type + "?)");
    }
    const stDelivery d = ClassifyDelivery(reply);
    const std::string line = opt.eFormat == enListenFormat::eJson
                                 ? DeliveryJsonLine(d)
                                 : DeliveryTextLine(d, reply, opt.bVerbose);
    // The length is passed, so a line containing a NUL byte is not cut short.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    client.Close();
    // Standard output is buffered, so an error such as a full disk may first show at this flush;
    // the command then fails although the reply came.
    return std::fflush(stdout) == 0 ? kExitOk : Fail("cannot write to standard output");
}

}  // namespace zelvocli
