/*
 * Moves messages between the hub client and the two buffers. Run's thread connects, registers and
 * then loops, popping from the inbound buffer, pacing and sending; OnPacket goes the other way,
 * from a hub delivery into the outgoing buffer. A popped message ends in one of two ways: Release
 * once it is sent or dropped, or Unpop if it must be tried again. OnClosed leaves reconnecting to
 * Run, so connection attempts come from one thread only.
 */
#include "bridge/HubSide.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "bridge/BridgeLog.h"

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 5000;
// How far the sender may fall behind its rate and catch up in a burst.
constexpr std::chrono::milliseconds kCatchUp(50);

}  // namespace

CHubSide::CHubSide(const stBridgeOptions& opts, const CBridgeRoutes& routes, CBridgeBuffer& out,
                   CBridgeBuffer& in, stBridgeStats& stats, std::function<void()> onOutgoing)
    : m_opts(opts),
      m_routes(routes),
      m_out(out),
      m_in(in),
      m_stats(stats),
      m_fnOutgoing(std::move(onOutgoing)),
      m_backoff(opts.dMaxBackoffSec) {}

CHubSide::~CHubSide() { Stop(); }

// The callbacks are set before the thread exists, so they are in place for the first connection.
void CHubSide::Start() {
    m_client.SetCallback([this](const std::string& packet) { OnPacket(packet); },
                         [this](const zelvo::Result& reason) { OnClosed(reason); });
    m_thread = std::thread([this]() { Run(); });
}

void CHubSide::Stop() {
    // The flag comes first, then the mutex is taken and let go once. A Sleep that has just read
    // the flag as false still holds that mutex until it really waits, so the notify below cannot
    // fall in between and be missed.
    m_bStop.store(true);
    { ovx::CMutexLockUtil lock(&m_mutexWake); }
    m_cvWake.notify_all();
    m_in.Interrupt();
    if (m_thread.joinable()) m_thread.join();
    // Closed only after the join, when Run can no longer open a new connection.
    m_client.Close();
    m_stats.bHubConnected.store(false);
}

void CHubSide::StopOffers() {
    // Set before the connection is looked at: a Register running at the same time, or later, reads
    // the flag as its last step and black-lists the types itself.
    m_bNoOffers.store(true);
    if (m_client.IsConnected() && !m_routes.OutTypes().empty()) {
        m_client.RegisterTypes(m_routes.OutTypes(), true, true);
    }
}

bool CHubSide::Sleep(double seconds) {
    ovx::CMutexLockUtil lock(&m_mutexWake);
    // The wait needs a unique_lock, so one adopts the mutex already held; release() below hands it
    // back, or both guards would unlock it.
    std::unique_lock<std::mutex> wait(m_mutexWake.native(), std::adopt_lock);
    m_cvWake.wait_for(wait, std::chrono::duration<double>(seconds),
                      [this]() { return m_bStop.load(); });
    wait.release();
    return !m_bStop.load();
}

bool CHubSide::Register() {
    const std::vector<std::string>& types = m_routes.OutTypes();
    if (types.empty()) return true;  // nothing to receive: the defaults stay, counted ignored
    // The --out types first: removing the defaults first would leave both white lists
    // empty for a moment, and a client with empty white lists is offered everything.
    if (auto r = m_client.RegisterTypes(types); !r) return false;
    zelvo::RegRequest defaults;
    for (const char* type : zelvo::kDefaultWhiteTypes) {
        // A default type that is also an --out type is left out of the removal, which would
        // otherwise undo the registration just made.
        if (std::find(types.begin(), types.end(), type) == types.end()) {
            defaults.types.push_back(type);
        }
    }
    defaults.senders.assign(std::begin(zelvo::kDefaultWhiteSenders),
                            std::end(zelvo::kDefaultWhiteSenders));
    defaults.isReg = false;
    if (auto r = m_client.Register(defaults); !r) return false;
    if (m_bNoOffers.load()) {
        if (auto r = m_client.RegisterTypes(types, true, true); !r) return false;
    }
    return true;
}

bool CHubSide::Connect(bool first) {
    zelvo::Result r = m_client.Connect(m_opts.strSocket, m_opts.strName, kConnectTimeoutMs);
    // A connection without its registration counts as failed and is closed, so the next attempt
    // starts afresh. The back-off is reset only after both steps succeed.
    if (r && !Register()) r = zelvo::Result::Fail(zelvo::ErrorCode::kClosed, "registration failed");
    if (!r) {
        m_client.Close();
        const double delay = m_backoff.Next();
        LogWarning("cannot reach the hub: " + r.error + "; retrying in " + SecondsText(delay));
        Sleep(delay);
        return false;
    }
    m_backoff.Reset();
    if (!first) m_stats.nHubReconnects.fetch_add(1, std::memory_order_relaxed);
    m_stats.bHubConnected.store(true);
    LogLine("connected to the hub at " + m_opts.strSocket + " as " + m_opts.strName);
    return true;
}

void CHubSide::Run() {
    bool everConnected = false;
    const bool paced = m_opts.dInRate > 0;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(paced ? 1.0 / m_opts.dInRate : 0.0));
    Clock::time_point nextSend = Clock::now();
    while (!m_bStop.load()) {
        if (!m_client.IsConnected()) {
            m_stats.bHubConnected.store(false);
            // first stays true until one attempt succeeds, so early retries are not counted as
            // reconnections.
            if (!Connect(!everConnected)) continue;
            everConnected = true;
        }
        stBridgeMessage message;
        // Coming back without a message leads to the loop head, where stopping and a lost
        // connection are noticed.
        if (!m_in.WaitPop(message, 200)) continue;
        if (paced) {
            const Clock::time_point now = Clock::now();
            // Limits the credit gathered while idle. At 100 messages per second the interval is 10
            // ms; after a long pause nextSend becomes now - 50 ms, so six messages can go at once
            // and the seventh waits.
            if (nextSend < now - kCatchUp) nextSend = now - kCatchUp;
            if (nextSend > now) {
                const double wait = std::chrono::duration<double>(nextSend - now).count();
                if (!Sleep(wait)) {
                    // Stopping with a message in hand: it goes back, so it is still in the buffer
                    // and not lost uncounted.
                    m_in.Unpop(message);
                    break;
                }
            }
            // Advances from the planned time, not from now, so small delays are made up and the
            // average rate holds.
            nextSend += interval;
        }
        if (!Send(message)) m_stats.bHubConnected.store(false);
    }
}

bool CHubSide::Send(stBridgeMessage& message) {
    // The MQTT side decided the form (CBridgeRoutes::DecideIn): no type, a plain packet.
    const zelvo::Result r = message.strType.empty()
                                ? m_client.SendJson(message.strPayload)
                                : m_client.SendEx(message.strType, message.strPayload);
    if (r) {
        m_stats.nInjected.fetch_add(1, std::memory_order_relaxed);
        m_in.Release(message.Bytes());
        return true;
    }
    // Counted and released, with true returned: put back in front, the same message would be
    // refused again and hold up those behind it.
    if (r.code == zelvo::ErrorCode::kInvalidArgument) {
        m_stats.nDropTooLarge.fetch_add(1, std::memory_order_relaxed);
        m_in.Release(message.Bytes());
        return true;
    }
    // Not sent (or not completely, which broke the connection): again after reconnecting.
    m_in.Unpop(message);
    return false;
}

void CHubSide::OnPacket(const std::string& packet) {
    std::string type;
    // A packet whose type cannot be read and one whose type has no topic both end as null, and so
    // as ignored.
    const std::string* topic = JsonPacketType(packet, type) ? m_routes.OutTopic(type) : nullptr;
    if (topic == nullptr) {
        m_stats.nIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_stats.nFromHub.fetch_add(1, std::memory_order_relaxed);
    stBridgeMessage message;
    message.strTopic = *topic;
    message.strPayload = packet;
    // A full buffer drops the message here and skips the notification.
    if (!m_out.Push(message)) {
        m_stats.nDropBufferFull.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (m_fnOutgoing) m_fnOutgoing();
}

void CHubSide::OnClosed(const zelvo::Result& reason) {
    m_stats.bHubConnected.store(false);
    if (!m_bStop.load()) LogWarning("lost the hub: " + reason.error + "; reconnecting");
    m_in.Interrupt();
}

}  // namespace bridge
