// The command line of zelvo-bridge: what it forwards (hub -> MQTT and MQTT -> hub), where
// the hub and the broker are, how the MQTT session is kept, and the bounds of its buffers.
//
// Parsing checks everything that can be checked before connecting: topics and filters are
// valid MQTT names, no --in filter matches one of the bridge's own --out topics (that would
// feed the bridge its own messages), numbers are in range. Secrets are never options:
// credentials come from the environment or --password-file (BridgeCredentials.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bridge {

// One hub -> MQTT route: packets of message type strType are published to strTopic.
struct stOutRoute {
    std::string strType;
    std::string strTopic;
};

// One MQTT -> hub route: messages on topics matching strFilter go into the hub. A payload
// that is a JSON object with a string "type" goes as a plain packet; anything else as an
// extended packet of type strType, or the topic's last level when strType is empty.
struct stInRoute {
    std::string strFilter;
    std::string strType;
};

constexpr int kProtocol311 = 4;  // MQTT 3.1.1 (protocol level 4)
constexpr int kProtocol5 = 5;

struct stBridgeOptions {
    // Hub side.
    // The hub's socket: --socket, --dir, else zelvo::DefaultSocketPath("") ($ZELVO_IPC_SOCKET,
    // else the runtime directory).
    std::string strSocket;
    std::string strName = "zelvo-bridge";  // the HELLO name, the sender other clients see
    std::string strNode;                   // this host's tag in topics (default: host name)
    double dInRate = 200;                  // packets per second sent into the hub; 0: no pacing

    // Broker side.
    std::string strHost = "127.0.0.1";
    int nPort = 0;  // 0: 1883, or 8883 with TLS
    int nProtocol = kProtocol311;
    std::string strClientId;  // default zelvo-bridge-<node>
    int nKeepAliveSec = 60;
    int nQos = 1;
    uint32_t nSessionExpirySec = 86400;  // MQTT 5 only: how long the broker keeps the session
    std::string strCaFile, strCertFile, strKeyFile;  // TLS when strCaFile is set
    std::string strPasswordFile;

    std::vector<stOutRoute> vecOut;
    std::vector<stInRoute> vecIn;

    // Bounds and timing.
    size_t nBufferBytes = 16u << 20;  // each direction's buffer, in bytes
    double dDrainTimeoutSec = 5;
    double dStatsIntervalSec = 10;  // 0: only the final line
    double dMaxBackoffSec = 30;     // reconnect delays double from 0.1 s up to this

    bool UsesTls() const { return !strCaFile.empty(); }
    int Port() const { return nPort != 0 ? nPort : (UsesTls() ? 8883 : 1883); }
};

enum class enParseResult { eRun, eHelp, eVersion, eUsageError };

// Fills opts from the command line; eUsageError with error set to one readable line.
enParseResult ParseBridgeOptions(int argc, const char* const* argv, stBridgeOptions& opts,
                                 std::string& error);

// The --help text.
extern const char kBridgeUsage[];

// "zelvo/<node>/<type>": the topic of an --out TYPE without "=TOPIC".
std::string DefaultOutTopic(const std::string& node, const std::string& type);

}  // namespace bridge
