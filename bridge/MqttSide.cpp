#include "bridge/MqttSide.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bridge/BridgeLog.h"

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

// CONNACK answers that no retry can change: wrong protocol, client id, credentials, ban.
bool IsFinalRefusal(int protocol, int rc) {
    if (protocol == kProtocol5) {
        return rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == MQTT_RC_CLIENTID_NOT_VALID ||
               rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
               rc == MQTT_RC_BANNED || rc == MQTT_RC_BAD_AUTHENTICATION_METHOD;
    }
    // MQTT 3.1.1 has its own short list of codes. Code 3, server unavailable, is left out because
    // it can pass, so it is retried.
    return rc == 1 || rc == 2 || rc == 4 || rc == 5;
}

std::string RefusalText(int protocol, int rc) {
    return protocol == kProtocol5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

std::string ErrorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// libmosquitto answers a TLS file it cannot open with "Invalid function arguments"; this
// names the file and the reason first. False with error set when path cannot be read.
bool CheckTlsFile(const char* option, const std::string& path, std::string& error) {
    if (path.empty()) return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open ") + option + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) error = std::string(option) + " " + path + " is not a regular file";
    return regular;
}

// A publisher's text for a log line: control bytes as '?', cut after 64 bytes, so that no
// message can break a line or make a long one.
std::string Shown(const std::string& text) {
    constexpr size_t kShown = 64;
    std::string shown = text.substr(0, kShown);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text.size() > kShown ? shown + "..." : shown;
}

// A key file with a passphrase is refused instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

CMqttSide::CMqttSide(const stBridgeOptions& opts, const CBridgeRoutes& routes, CBridgeBuffer& out,
                     CBridgeBuffer& in, stBridgeStats& stats)
    : m_opts(opts),
      m_routes(routes),
      m_out(out),
      m_in(in),
      m_stats(stats),
      m_backoff(opts.dMaxBackoffSec) {}

CMqttSide::~CMqttSide() {
    // A thread still inside a connection attempt keeps using the handle: leave it.
    if (!Stop()) {
        m_thread.detach();
        return;
    }
    if (m_pMosq != nullptr) mosquitto_destroy(m_pMosq);
    // Every connection attempt passes this list again, so it is freed only here, once the thread
    // has ended.
    mosquitto_property_free_all(&m_pConnectProps);
    if (m_fdWake >= 0) close(m_fdWake);
}

bool CMqttSide::Setup(const stCredentials& credentials, std::string& error) {
    m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fdWake < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // Clean session off: the broker keeps the subscriptions and the messages for them.
    m_pMosq = mosquitto_new(m_opts.strClientId.c_str(), false, this);
    if (m_pMosq == nullptr) {
        error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION,
                         m_opts.nProtocol == kProtocol5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // The hub hands packets over two at a time (two per pass of its worker). With Nagle's
    // algorithm on, the second of a pair could wait for the peer's delayed ACK, about
    // 40 ms, and at the hub's full rate that delay stays with every later packet.
    mosquitto_int_option(m_pMosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_pMosq, kWindow);
    if (m_opts.nProtocol == kProtocol5) {
        // Without it an MQTT 5 session ends with the connection, clean session or not.
        mosquitto_property_add_int32(&m_pConnectProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     m_opts.nSessionExpirySec);
    }
    if (m_opts.UsesTls()) {
        if (!CheckTlsFile("--cafile", m_opts.strCaFile, error) ||
            !CheckTlsFile("--cert", m_opts.strCertFile, error) ||
            !CheckTlsFile("--key", m_opts.strKeyFile, error)) {
            return false;
        }
        const int rc = mosquitto_tls_set(
            m_pMosq, m_opts.strCaFile.c_str(), nullptr,
            m_opts.strCertFile.empty() ? nullptr : m_opts.strCertFile.c_str(),
            m_opts.strKeyFile.empty() ? nullptr : m_opts.strKeyFile.c_str(), NoPassphrase);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot use the TLS files (--cafile " + m_opts.strCaFile +
                    (m_opts.strCertFile.empty() ? "" : ", --cert " + m_opts.strCertFile) +
                    "): " + ErrorText(rc);
            return false;
        }
    }
    if (credentials.bHaveUser) {
        const int rc = mosquitto_username_pw_set(
            m_pMosq, credentials.strUser.c_str(),
            credentials.bHavePassword ? credentials.strPassword.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "the user name or password is not valid UTF-8 for MQTT";
            return false;
        }
    }
    mosquitto_connect_v5_callback_set(m_pMosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_pMosq, OnDisconnect);
    mosquitto_publish_v5_callback_set(m_pMosq, OnPublish);
    mosquitto_message_v5_callback_set(m_pMosq, OnMessage);
    mosquitto_subscribe_v5_callback_set(m_pMosq, OnSubscribe);
    return true;
}

void CMqttSide::Start() {
    m_thread = std::thread([this]() { Run(); });
}

void CMqttSide::Wake() {
    const uint64_t one = 1;
    // The eventfd adds up its writes, so many calls before the thread looks make one wake-up. The
    // result can be ignored: the write is refused only when the counter is full, and then a
    // wake-up is pending anyway.
    if (m_fdWake >= 0) (void)!write(m_fdWake, &one, sizeof one);
}

bool CMqttSide::Stop(int waitMs) {
    // The flag comes before the wake-up, so the thread that wakes is sure to see it.
    m_bStop.store(true);
    Wake();
    if (!m_thread.joinable()) return true;
    // join has no time limit, so the end is watched for in 10 ms steps first: 2000 ms gives at
    // most 200 of them. Run sets m_bEnded as its last act, which keeps the join below short.
    for (int waited = 0; !m_bEnded.load() && waited < waitMs; waited += 10) {
        usleep(10000);
    }
    if (!m_bEnded.load()) return false;
    m_thread.join();
    return true;
}

bool CMqttSide::Failed(std::string& reason) const {
    ovx::CMutexLockUtil lock(&m_mutexFailure);
    if (m_bFailed) reason = m_strFailure;
    return m_bFailed;
}

void CMqttSide::Fail(const std::string& reason) {
    ovx::CMutexLockUtil lock(&m_mutexFailure);
    // The first reason stays; later ones are ignored.
    if (m_bFailed) return;
    m_bFailed = true;
    m_strFailure = reason;
}

void CMqttSide::LogWrongType(const std::string& topic, const std::string& claimed) {
    uint64_t suppressed = 0;
    if (!m_throttleWrongType.Admit(&suppressed)) return;
    if (suppressed != 0) {
        LogWarning(std::to_string(suppressed) + " similar lines suppressed");
    }
    LogWarning("refused a message on " + Shown(topic) + ": its type \"" + Shown(claimed) +
            "\" is not " + m_routes.InRouteType(topic) + ", the type of its --in route");
}

std::string CMqttSide::Where() const {
    return m_opts.strHost + ":" + std::to_string(m_opts.Port());
}

void CMqttSide::WaitForWake(int timeoutMs) {
    pollfd pfd = {m_fdWake, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) > 0) {
        // Reading sets the counter back to zero. Left unread, it would make each later poll return
        // at once.
        uint64_t count = 0;
        (void)!read(m_fdWake, &count, sizeof count);
    }
}

bool CMqttSide::ConnectAttempt() {
    // Every attempt goes through connect_bind_v5 so that the MQTT 5 session expiry is sent
    // each time (a plain reconnect would send none); messages handed over before stay
    // with libmosquitto and are sent again once the session is up.
    const int rc = mosquitto_connect_bind_v5(m_pMosq, m_opts.strHost.c_str(), m_opts.Port(),
                                             m_opts.nKeepAliveSec, nullptr, m_pConnectProps);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    LogWarning("cannot reach the broker at " + Where() + ": " + ErrorText(rc));
    return false;
}

void CMqttSide::Run() {
    bool haveSocket = false;
    Clock::time_point nextAttempt = Clock::now();
    while (!m_bStop.load()) {
        std::string ignored;
        if (Failed(ignored)) break;
        if (!haveSocket) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - Clock::now())
                    .count();
            if (left > 0) {
                WaitForWake(static_cast<int>(left));
                continue;
            }
            haveSocket = ConnectAttempt();
            if (!haveSocket) {
                const double delay = m_backoff.Next();
                LogLine("retrying the broker in " + SecondsText(delay));
                nextAttempt =
                    Clock::now() + std::chrono::milliseconds(static_cast<int>(delay * 1000));
                continue;
            }
        }
        pollfd fds[2] = {{mosquitto_socket(m_pMosq), POLLIN, 0}, {m_fdWake, POLLIN, 0}};
        if (mosquitto_want_write(m_pMosq)) fds[0].events |= POLLOUT;
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
            LogError(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!read(m_fdWake, &count, sizeof count);
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            rc = mosquitto_loop_read(m_pMosq, 1);
            // TLS may hold decrypted records that poll cannot see; read them now.
            for (SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_pMosq));
                 rc == MOSQ_ERR_SUCCESS && ssl != nullptr && SSL_pending(ssl) > 0;
                 ssl = static_cast<SSL*>(mosquitto_ssl_get(m_pMosq))) {
                rc = mosquitto_loop_read(m_pMosq, 1);
            }
        }
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_pMosq)) {
            rc = mosquitto_loop_write(m_pMosq, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_pMosq);
        if (rc == MOSQ_ERR_SUCCESS) Pump();
        if (rc != MOSQ_ERR_SUCCESS) {
            if (m_bConnected) {
                // The disconnect callback did not run (libmosquitto closes quietly on
                // some read errors).
                LogWarning("lost the broker at " + Where() + ": " + ErrorText(rc));
                m_bConnected = false;
                m_stats.bBrokerConnected.store(false);
            }
            haveSocket = false;
            if (Failed(ignored)) break;
            const double delay = m_backoff.Next();
            LogLine("reconnecting to the broker in " + SecondsText(delay));
            nextAttempt = Clock::now() + std::chrono::milliseconds(static_cast<int>(delay * 1000));
        }
    }
    if (haveSocket && m_bConnected) {
        if (m_opts.nProtocol == kProtocol5) {
            mosquitto_disconnect_v5(m_pMosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        } else {
            mosquitto_disconnect(m_pMosq);
        }
        // The DISCONNECT is written at once when the socket takes it; one more write
        // pass covers a short write.
        if (mosquitto_want_write(m_pMosq)) mosquitto_loop_write(m_pMosq, 1);
    }
    m_bConnected = false;
    m_stats.bBrokerConnected.store(false);
    m_bEnded.store(true);
}

void CMqttSide::Pump() {
    // With 64 messages in flight nothing more is popped, and the rest wait in the outgoing buffer,
    // where its byte limit holds, until Confirm erases an entry.
    while (m_bConnected && m_mapInFlight.size() < kWindow) {
        stBridgeMessage message;
        if (!m_out.Pop(message)) return;
        const size_t bytes = message.Bytes();
        int mid = 0;
        const int rc = mosquitto_publish(m_pMosq, &mid, message.strTopic.c_str(),
                                         static_cast<int>(message.strPayload.size()),
                                         message.strPayload.data(), m_opts.nQos, false);
        if (rc == MOSQ_ERR_SUCCESS) {
            m_mapInFlight[mid] = bytes;
            m_nUnconfirmed.store(m_mapInFlight.size());
            // Suppose id 7 was confirmed while mosquitto_publish ran: Confirm found no entry and
            // parked the result in m_mapEarly. Now that the entry exists, Confirm(7, reason) is
            // called again and releases the bytes. Without this the place in the window would be
            // lost for good.
            auto early = m_mapEarly.find(mid);
            if (early != m_mapEarly.end()) {
                const int reason = early->second;
                m_mapEarly.erase(early);
                Confirm(mid, reason);
            }
        } else if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET) {
            m_stats.nDropTooLarge.fetch_add(1, std::memory_order_relaxed);
            m_out.Release(bytes);
        } else {
            // The link went away under us: keep the message for the next connection.
            m_out.Unpop(message);
            return;
        }
    }
}

void CMqttSide::Confirm(int mid, int reasonCode) {
    auto it = m_mapInFlight.find(mid);
    if (it == m_mapInFlight.end()) {
        // QoS 0 publishes are confirmed while mosquitto_publish is still writing them.
        m_mapEarly[mid] = reasonCode;
        return;
    }
    m_out.Release(it->second);
    m_mapInFlight.erase(it);
    m_nUnconfirmed.store(m_mapInFlight.size());
    // In MQTT 5, reason codes from 0x80 up are failures. 0x10, no matching subscribers, still
    // counts as forwarded, while 0x87, not authorized, counts as refused. The bytes are released
    // either way, as the broker has answered.
    if (reasonCode >= 0x80) {
        m_stats.nDropBrokerRefused.fetch_add(1, std::memory_order_relaxed);
    } else {
        m_stats.nForwarded.fetch_add(1, std::memory_order_relaxed);
    }
}

void CMqttSide::OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*) {
    auto* side = static_cast<CMqttSide*>(self);
    const stBridgeOptions& opts = side->m_opts;
    if (rc != 0) {
        const std::string text = RefusalText(opts.nProtocol, rc);
        if (IsFinalRefusal(opts.nProtocol, rc)) {
            side->Fail("the broker at " + side->Where() + " refused the connection: " + text);
        } else {
            LogWarning("the broker at " + side->Where() + " refused the connection for now: " + text);
        }
        return;
    }
    const bool reconnect = side->m_bEverConnected;
    side->m_bConnected = true;
    side->m_stats.bBrokerConnected.store(true);
    if (reconnect) {
        side->m_stats.nBrokerReconnects.fetch_add(1, std::memory_order_relaxed);
    }
    side->m_bEverConnected = true;
    side->m_backoff.Reset();
    const bool sessionPresent = (flags & 1) != 0;
    LogLine("connected to the broker at " + side->Where() + " as " + opts.strClientId + " (MQTT " +
            (opts.nProtocol == kProtocol5 ? "5" : "3.1.1") +
            ", session present: " + (sessionPresent ? "yes" : "no") + ")");
    // Clean session is always off; with MQTT 5 a --session-expiry of 0 asks the broker to
    // end the session with each connection, so there is none to lose then.
    const bool keptSession = opts.nProtocol != kProtocol5 || opts.nSessionExpirySec > 0;
    if (reconnect && !sessionPresent && keptSession) {
        // The broker restarted without persistence, or the session expired: what it held
        // for the bridge is lost and no counter of ours saw it go.
        side->m_stats.nSessionsLost.fetch_add(1, std::memory_order_relaxed);
        LogWarning("warning: the broker at " + side->Where() + " no longer had the session of " +
                opts.strClientId +
                ": messages published on the --in filters while the bridge was away are "
                "lost (see sessions_lost; the broker must persist sessions across restarts)");
    }
    // Subscribing again when the session is present covers a broker that lost it and
    // --in filters added since the session was made.
    for (const stInRoute& route : opts.vecIn) {
        int src = MOSQ_ERR_SUCCESS;
        int mid = 0;
        if (opts.nProtocol == kProtocol5) {
            // No local: the broker never sends the bridge what it published itself.
            // Retained messages only for a new subscription, not again at each reconnect.
            src = mosquitto_subscribe_v5(side->m_pMosq, &mid, route.strFilter.c_str(), opts.nQos,
                                         MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEW,
                                         nullptr);
        } else {
            src = mosquitto_subscribe(side->m_pMosq, &mid, route.strFilter.c_str(), opts.nQos);
        }
        if (src != MOSQ_ERR_SUCCESS) {
            LogError("cannot subscribe to " + route.strFilter + ": " + ErrorText(src));
        } else {
            side->m_mapSubscribing[mid] = route.strFilter;
        }
    }
}

void CMqttSide::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property*) {
    auto* side = static_cast<CMqttSide*>(self);
    auto it = side->m_mapSubscribing.find(mid);
    if (it == side->m_mapSubscribing.end()) return;
    const int qos = count > 0 ? granted[0] : 0x80;
    if (qos >= 0x80) {
        LogError("the broker refused the subscription to " + it->second);
    } else {
        LogLine("subscribed to " + it->second + " (QoS " + std::to_string(qos) + ")");
    }
    side->m_mapSubscribing.erase(it);
}

void CMqttSide::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* side = static_cast<CMqttSide*>(self);
    if (side->m_bConnected && !side->m_bStop.load()) {
        LogWarning("lost the broker at " + side->Where() + ": " +
                (rc == 0 ? std::string("closed") : ErrorText(rc)));
    }
    side->m_bConnected = false;
    side->m_stats.bBrokerConnected.store(false);
}

void CMqttSide::OnPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
    static_cast<CMqttSide*>(self)->Confirm(mid, rc);
}

void CMqttSide::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property*) {
    auto* side = static_cast<CMqttSide*>(self);
    stBridgeMessage in;
    in.strTopic = message->topic;
    if (!side->m_routes.InRouted(in.strTopic)) {
        side->m_stats.nIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    side->m_stats.nFromBroker.fetch_add(1, std::memory_order_relaxed);
    if (message->payloadlen > 0) {
        in.strPayload.assign(static_cast<const char*>(message->payload),
                             static_cast<size_t>(message->payloadlen));
    }
    const stInDecision decision = side->m_routes.DecideIn(in.strTopic, in.strPayload);
    switch (decision.action) {
        case enInAction::ePlain:
            break;  // an empty strType: sent as it is
        case enInAction::eExtended:
            in.strType = decision.strType;
            break;
        case enInAction::eNoType:
            side->m_stats.nDropNoType.fetch_add(1, std::memory_order_relaxed);
            return;
        case enInAction::eWrongType:
            side->m_stats.nDropWrongType.fetch_add(1, std::memory_order_relaxed);
            side->LogWrongType(in.strTopic, decision.strType);
            return;
    }
    if (!side->m_in.Push(in)) {
        side->m_stats.nDropInboundFull.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace bridge
