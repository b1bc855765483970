// The bridge's connection to the local hub, made with the client library like any other
// client process's.
//
// Receiving: the connection white-lists the --out types and then removes the default white
// lists, so the hub offers it those types only (and no disconnection notices: those go to
// clients that white-list the sender or have empty white lists). Each delivery's type is
// read from its bytes (JsonPacketType); a delivery of another type, which can only come in
// the moment between the welcome and the registration, is counted as ignored.
//
// Sending: one thread takes the inbound buffer's messages and sends them at most --in-rate
// per second, the rate at which the hub's worker takes packets from its inbound queue, so
// a burst from the broker waits here, counted and bounded, instead of overflowing the hub.
// A packet the bridge sends is never offered back to it: the hub does not return a packet
// to a client of the sender's name, and the bridge receives and sends on one connection.
//
// The same thread keeps the connection: when it breaks it reconnects with bounded back-off
// and registers again (a new connection starts from the default subscriptions).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "bridge/BridgeBackoff.h"
#include "bridge/BridgeBuffer.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeRoutes.h"
#include "bridge/BridgeStats.h"
#include "client/ZelvoIpcClient.h"
#include "host/OvxLock.h"

namespace bridge {

class CHubSide {
  public:
    // onOutgoing is called (on the client library's receive thread) after each message
    // put into the outgoing buffer. All references must outlive the object.
    CHubSide(const stBridgeOptions& opts, const CBridgeRoutes& routes, CBridgeBuffer& out,
             CBridgeBuffer& in, stBridgeStats& stats, std::function<void()> onOutgoing);
    ~CHubSide();  // Stop()
    CHubSide(const CHubSide&) = delete;
    CHubSide& operator=(const CHubSide&) = delete;

    void Start();
    // For the drain: black-lists the --out types, so the hub stops offering them;
    // deliveries already on their way are still taken. Later reconnections do the same.
    void StopOffers();
    // Ends the thread and closes the connection. Idempotent.
    void Stop() EXCLUDES(m_mutexWake);

  private:
    void Run();
    bool Connect(bool first);
    bool Register();
    // Sends one message; false when the connection broke (the message is back in front).
    bool Send(stBridgeMessage& message);
    // Sleeps up to seconds or until Stop; false when stopping.
    bool Sleep(double seconds) EXCLUDES(m_mutexWake);
    void OnPacket(const std::string& packet);
    void OnClosed(const zelvo::Result& reason);

    const stBridgeOptions& m_opts;
    const CBridgeRoutes& m_routes;
    CBridgeBuffer& m_out;
    CBridgeBuffer& m_in;
    stBridgeStats& m_stats;
    std::function<void()> m_fnOutgoing;

    zelvo::CIpcClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bNoOffers{false};

    ovx::CMutexUtil m_mutexWake;  // for the condition variable only
    std::condition_variable m_cvWake;

    // The thread's own state.
    CBackoff m_backoff;
};

}  // namespace bridge
