// Real processes for the bridge's tests: a Mosquitto broker on 127.0.0.1 with a free port,
// zelvo-hub instances standing for hosts (one installation directory each), zelvo-bridge
// processes whose standard output and error are collected, and helpers that send and
// receive through the client library or MQTT. The processes themselves and temporary
// directories come from tests/support.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HubProcess.h"
#include "tests/support/TempDir.h"

namespace bridgetest {

// Temporary directories and child processes are tests/support's.
using testsupport::CChildProcess;
using testsupport::CTempDir;

// How these tests run a program: standard error kept apart from standard output, both read
// in the background (bridges write statistics while the test does other work), and env's
// "NAME=VALUE" entries set in its environment.
testsupport::stChildOptions CollectedOutput(const std::vector<std::string>& env = {});

// A port on 127.0.0.1 that nothing listens on at the moment.
int FreePort();

// The Mosquitto broker. Its configuration and persistence live in dir; the port stays the
// same across restarts.
class CBroker {
  public:
    // extra: more configuration lines (TLS, password file, ...); without persistence a
    // restart forgets every session.
    CBroker(const std::string& dir, const std::string& extra = "", bool persistence = true);
    ~CBroker();
    bool Start();
    // SIGTERM: the broker saves its persistence file and exits.
    void Stop();
    int Port() const { return m_nPort; }

  private:
    std::string m_strDir;
    std::string m_strExtra;
    bool m_bPersistence;
    int m_nPort;
    std::unique_ptr<CChildProcess> m_pChild;
};

// zelvo-hub for a host: its installation directory dir, no statistics lines, its log in
// dir/hub.log; started again on the same directory after Stop.
class CHub {
  public:
    explicit CHub(const std::string& dir);
    // Starts the hub and waits for its listening line; extra: more zelvo-hub options
    // (--queue-ratio ...).
    bool Start(const std::vector<std::string>& extra = {});
    // SIGTERM and the hub's end.
    void Stop();
    const std::string& Dir() const { return m_strDir; }
    std::string Socket() const { return zelvo::SocketPathInDir(m_strDir); }

  private:
    std::string m_strDir;
    std::unique_ptr<testsupport::CHubProcess> m_pHub;
};

// One broker and two hubs standing for hosts "a" and "b", in subdirectories of a directory.
struct stTwoHosts {
    std::unique_ptr<CBroker> pBroker;
    std::unique_ptr<CHub> pHubA, pHubB;
    // Creates dir/broker, dir/a and dir/b and starts all three; false when one failed.
    bool Start(const std::string& dir);
};

// zelvo-bridge with the hub at hubDir and the broker at port, plus args.
std::unique_ptr<CChildProcess> StartBridge(const std::string& hubDir, int port,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env = {});
// Waits until the bridge says it is connected to the hub and the broker and, when it has
// --in filters, subscribed.
bool WaitBridgeReady(CChildProcess& bridge, bool subscribes, int timeoutMs = 10000);

// A statistics line's figures: "forwarded", "dropped.buffer_full", "reconnects.broker", ...
// Empty when the line is not such a JSON object.
std::map<std::string, uint64_t> ParseStats(const std::string& line);
// The last statistics line the bridge wrote, parsed.
std::map<std::string, uint64_t> LastStats(const CChildProcess& bridge);
// The sum of the "dropped.*" figures.
uint64_t Dropped(const std::map<std::string, uint64_t>& stats);

// A client of a hub that receives the packets of the given types.
class CListener {
  public:
    CListener(const std::string& socket, const std::string& name,
              const std::vector<std::string>& types);
    ~CListener();
    bool Ok() const { return m_bOk; }
    // The packets received so far.
    std::vector<std::string> Packets() const;
    // Waits until at least count packets arrived; false after timeoutMs.
    bool WaitCount(size_t count, int timeoutMs) const;

  private:
    zelvo::CIpcClient m_client;
    bool m_bOk = false;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecPackets;
};

// Publishes MQTT messages (QoS 1) on one connection, as fast as the broker confirms
// them, and waits for every confirmation.
bool MqttPublish(int port, const std::string& topic, const std::vector<std::string>& payloads);
inline bool MqttPublish(int port, const std::string& topic, const std::string& payload) {
    return MqttPublish(port, topic, std::vector<std::string>{payload});
}

// Sends {"type":TYPE,"seq":i,"pad":"..."} for i in [first, first+count) at rate per
// second from a client named name; false when a send failed.
bool SendSequence(zelvo::CIpcClient& client, const std::string& type, int first, int count,
                  double rate);
// The "seq" of such a packet, or -1.
int SeqOf(const std::string& packet);

}  // namespace bridgetest
