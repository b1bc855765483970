// Real processes for the bridge's tests: a Mosquitto broker on 127.0.0.1 with a free port,
// zelvo-hub instances standing for hosts (one installation directory each), zelvo-bridge
// processes whose standard output and error are collected, and helpers that send and
// receive through the client library or MQTT.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ZelvoIpcClient.h"

namespace bridgetest {

// A temporary directory, removed with everything in it at destruction.
class CTempDir {
  public:
    CTempDir();
    ~CTempDir();
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }
    // Writes a file (mode applied after writing); false on error.
    bool Write(const std::string& name, const std::string& text, int mode = 0600) const;

  private:
    std::string m_strPath;
};

// A child process; its standard output and error are read by a thread each.
class CChild {
  public:
    // argv[0] is the program's path; env entries "NAME=VALUE" are added to the environment.
    CChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~CChild();  // SIGKILL if still running
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int sig) const;
    // The exit status (128 + signal when killed), or -1 after timeoutMs.
    int Wait(int timeoutMs);
    bool Running();

    // Waits until the output (or error) holds text; false after timeoutMs.
    bool WaitStdout(const std::string& text, int timeoutMs) const;
    bool WaitStderr(const std::string& text, int timeoutMs) const;
    std::string Stdout() const;
    std::string Stderr() const;
    std::vector<std::string> StdoutLines() const;

  private:
    bool WaitText(int stream, const std::string& text, int timeoutMs) const;

    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_nStatus = 0;
    mutable std::mutex m_mutex;
    std::string m_strOut[2];  // stdout, stderr
    std::thread m_readers[2];
};

// A port on 127.0.0.1 that nothing listens on at the moment.
int FreePort();
// True once a TCP connection to 127.0.0.1:port succeeds (within timeoutMs).
bool WaitForPort(int port, int timeoutMs);

// The Mosquitto broker. Its configuration and persistence live in dir; the port stays the
// same across restarts.
class CBroker {
  public:
    // extra: more configuration lines (TLS, password file, ...).
    CBroker(const std::string& dir, const std::string& extra = "");
    ~CBroker();
    bool Start();
    // SIGTERM: the broker saves its persistence file and exits.
    void Stop();
    int Port() const { return m_nPort; }

  private:
    std::string m_strDir;
    std::string m_strExtra;
    int m_nPort;
    CChild* m_pChild = nullptr;
};

// zelvo-hub with its installation directory dir.
class CHub {
  public:
    explicit CHub(const std::string& dir);
    // extra: more zelvo-hub options (--queue-ratio ...).
    bool Start(const std::vector<std::string>& extra = {});
    void Stop();
    const std::string& Dir() const { return m_strDir; }
    std::string Socket() const { return zelvo::SocketPathInDir(m_strDir); }

  private:
    std::string m_strDir;
    std::unique_ptr<CChild> m_pChild;
};

// One broker and two hubs standing for hosts "a" and "b", in subdirectories of a directory.
struct stTwoHosts {
    std::unique_ptr<CBroker> pBroker;
    std::unique_ptr<CHub> pHubA, pHubB;
    // Creates dir/broker, dir/a and dir/b and starts all three; false when one failed.
    bool Start(const std::string& dir);
};

// zelvo-bridge with the hub at hubDir and the broker at port, plus args.
std::unique_ptr<CChild> StartBridge(const std::string& hubDir, int port,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {});
// Waits until the bridge says it is connected to the hub and the broker and, when it has
// --in filters, subscribed.
bool WaitBridgeReady(const CChild& bridge, bool subscribes, int timeoutMs = 10000);

// A statistics line's figures: "forwarded", "dropped.buffer_full", "reconnects.broker", ...
// Empty when the line is not such a JSON object.
std::map<std::string, uint64_t> ParseStats(const std::string& line);
// The last statistics line the bridge wrote, parsed.
std::map<std::string, uint64_t> LastStats(const CChild& bridge);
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
