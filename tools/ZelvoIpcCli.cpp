// zelvo-ipc: command-line client of the hub. Sends plain and extended packets and
// registration packets, asks and prints the reply addressed back, listens and prints every
// packet it receives, one per line, or shows the hub's clients and statistics.
//
// Exit status: 0 done, 1 failure at run time (no hub, lost connection, timeout, unreadable
// input), 2 bad arguments or refused input. Every failure writes one line
// "zelvo-ipc: <reason>" to standard error.
#include <cstdio>

#include "tools/CliInput.h"
#include "tools/CliInspect.h"
#include "tools/CliListen.h"
#include "tools/CliOptions.h"
#include "tools/CliRequest.h"
#include "tools/CliSend.h"
#include "tools/CliSession.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    using namespace zelvocli;
    try {
        const stCliOptions opt = ParseCliArgs(argc, argv);
        if (opt.bHelp) {
            std::fputs(CliUsage(), stdout);
            return kExitOk;
        }
        if (opt.bVersion) {
            std::printf("zelvo-ipc %s\n", ZELVO_VERSION);
            return kExitOk;
        }
        if (opt.strCommand == "clients" || opt.strCommand == "stats") return RunInspect(opt);
        if (opt.strCommand == "request") return RunRequest(opt);
        return opt.strCommand == "listen" ? RunListen(opt) : RunSend(opt);
    } catch (const stUsageError& e) {
        std::fprintf(stderr, "zelvo-ipc: %s\n", e.strText.c_str());
        return kExitUsage;
    } catch (const stInputError& e) {
        return Fail(e.strText);
    }
}
