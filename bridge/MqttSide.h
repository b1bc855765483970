// The bridge's MQTT client (libmosquitto): one persistent session with the broker, kept
// under a stable client id with clean session off, so the broker keeps what arrives on the
// --in filters while the bridge is away.
//
// One thread owns the libmosquitto handle: it connects and reconnects with bounded back-off,
// runs the protocol (poll on the socket and a wake-up descriptor), publishes the outgoing
// buffer's messages and puts received messages into the inbound buffer. Every libmosquitto
// call and callback happens on that thread.
//
// Outgoing delivery: at most kWindow messages are handed to libmosquitto at a time; each
// stays counted in the outgoing buffer until the broker confirms it (PUBACK at QoS 1, the
// end of the QoS 2 exchange, the write at QoS 0). A message handed over when the link
// breaks is sent again by libmosquitto on the next connection, so it is delivered at least
// once or still counted when the bridge exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <unordered_map>

#include "bridge/BridgeBackoff.h"
#include "bridge/BridgeBuffer.h"
#include "bridge/BridgeCredentials.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeRoutes.h"
#include "bridge/BridgeStats.h"
#include "host/LogThrottle.h"
#include "host/OvxLock.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace bridge {

class CMqttSide {
  public:
    // Messages handed to libmosquitto and not yet confirmed, at most.
    static constexpr size_t kWindow = 64;

    // All references must outlive the object. mosquitto_lib_init must have been called.
    CMqttSide(const stBridgeOptions& opts, const CBridgeRoutes& routes, CBridgeBuffer& out,
              CBridgeBuffer& in, stBridgeStats& stats);
    ~CMqttSide();  // Stop()
    CMqttSide(const CMqttSide&) = delete;
    CMqttSide& operator=(const CMqttSide&) = delete;

    // Creates the handle and applies protocol, TLS and credentials (copied; the caller may
    // wipe its copy afterwards). False with error set when the setup is refused, e.g. an
    // unreadable --cafile.
    bool Setup(const stCredentials& credentials, std::string& error);
    // Starts the thread: it connects and keeps connecting until Stop.
    void Start();
    // Tells the thread that the outgoing buffer has new messages. Any thread.
    void Wake();
    // Disconnects cleanly (the broker keeps the session) and joins the thread. Idempotent.
    // A connection attempt blocks the thread (name lookup, TCP connect to an unreachable
    // host) for as long as the system lets it; when the thread has not ended within
    // waitMs, Stop leaves it running, returns false, and the process must end without
    // destroying this object (std::_Exit).
    bool Stop(int waitMs = 2000);

    // True once the broker refused the credentials or the client id (no retry follows; the
    // thread has ended its attempts); reason is then one line for the person.
    bool Failed(std::string& reason) const EXCLUDES(m_mutexFailure);
    // Messages handed to libmosquitto that the broker has not confirmed (yet). Any thread.
    size_t Unconfirmed() const { return m_nUnconfirmed.load(); }

  private:
    void Run();
    bool ConnectAttempt();
    void Pump();
    void Confirm(int mid, int reasonCode);
    void Fail(const std::string& reason) EXCLUDES(m_mutexFailure);
    void WaitForWake(int timeoutMs);
    // One line (at most a few a second) for a message refused for its type.
    void LogWrongType(const std::string& topic, const std::string& claimed);
    std::string Where() const;

    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property*);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property*);

    const stBridgeOptions& m_opts;
    const CBridgeRoutes& m_routes;
    CBridgeBuffer& m_out;
    CBridgeBuffer& m_in;
    stBridgeStats& m_stats;

    mosquitto* m_pMosq = nullptr;
    mosquitto_property* m_pConnectProps = nullptr;  // MQTT 5: the session expiry interval
    int m_fdWake = -1;                              // eventfd: Wake and Stop
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEnded{false};      // Run has returned
    std::atomic<size_t> m_nUnconfirmed{0};  // m_mapInFlight.size(), for other threads

    mutable ovx::CMutexUtil m_mutexFailure;
    bool m_bFailed GUARDED_BY(m_mutexFailure) = false;
    std::string m_strFailure GUARDED_BY(m_mutexFailure);

    // The thread's own state (no lock: only the thread touches it, callbacks included).
    CBackoff m_backoff;
    ovx::CLogThrottle m_throttleWrongType;
    bool m_bConnected = false;                              // CONNACK accepted, link up
    bool m_bEverConnected = false;                          // for the reconnect count
    std::unordered_map<int, size_t> m_mapInFlight;          // message id -> bytes counted
    std::unordered_map<int, int> m_mapEarly;                // confirmed before publish returned
    std::unordered_map<int, std::string> m_mapSubscribing;  // SUBSCRIBE id -> filter
};

}  // namespace bridge
