// zelvo-hub's command line: the options, their parsing (getopt_long: "--opt value" and
// "--opt=value"), the help text and the version line.
#pragma once

#include <string>

#include "host/OnlineClientConf.h"
#include "transport/LinuxIpcServer.h"

struct stHubOptions {
    std::string strInstallDir;  // empty: the runtime directory (see HubSocketPlace.h)
    std::string strLogFile;     // empty: standard error
    int nLogLevel = -1;         // -1: as the log service starts (ZELVO_LOG_LEVEL or info)
    double dQueueRatio = -1;    // -1: as configured (ZELVO_QUEUE_SIZE_RATIO or 1.0)
    unsigned long long nStatsInterval = 10;  // seconds; 0 = only on SIGUSR1
    std::string strMetricsFile;              // empty: no metrics file
    gid_t nMetricsGroup = static_cast<gid_t>(-1);  // the metrics file's group; -1: the hub's
    unsigned long long nRawQueueBytes = 0;    // 0: as configured (ZELVO_RAW_QUEUE_BYTES or 64 MiB)
    unsigned long long nSendQueueBytes = 0;   // 0: as configured (ZELVO_SEND_QUEUE_BYTES or 64 MiB)
    unsigned long long nConnRawPackets = 64;  // one connection's share of the raw queue
    unsigned long long nConnRawBytes = 4ull << 20;  // ... in packets and in bytes
    unsigned long long nDrainTimeoutMs = 2000;      // SIGTERM's drain; 0: stop at once
    std::string strNamePolicy;                      // empty: every client name is free
    // Per client process: subscription entries and their bytes (0 = no bound).
    unsigned long long nMaxSubscriptions = COnlineClientConf::GetMaxSubscriptionEntries();
    unsigned long long nMaxSubscriptionBytes = COnlineClientConf::GetMaxSubscriptionBytes();
    bool bMonitor = false;
    std::string strEchoType;   // empty: no echo client
    bool bGroupGiven = false;  // --socket-group was given (settings.nSocketGroup holds it)
    stIpcServerSettings settings = CLinuxIpcServer::GetDefaultSettings();
};

enum enHubParse {
    eHubRun = 0,    // go on and serve
    eHubDone = 1,   // --help or --version was printed; exit 0
    eHubUsage = 2,  // bad arguments, the reason printed to standard error; exit 2
};

enHubParse ParseHubOptions(int argc, char** argv, stHubOptions& opts);

// A byte count with an optional K, M or G suffix (powers of 1024), e.g. "64M"; false for
// anything else, negative numbers and overflow.
bool ParseByteSize(const std::string& text, unsigned long long& out);
