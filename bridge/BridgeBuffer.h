// A first-in first-out queue of messages bounded in bytes: what waits while the other side
// (the broker or the hub) is away or slower than this one.
//
// A message counts for the bound from Push until Release: Pop hands the oldest one out but
// its bytes stay counted while it is in flight (sent, not yet confirmed), so the bound
// covers everything the bridge holds for that direction. A message that does not fit is
// refused whole (Push returns false) and the caller counts it as dropped; what is queued
// is never displaced.
//
// Thread safety: every method may be called from any thread; m_mutex guards the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>

#include "host/OvxLock.h"

namespace bridge {

struct stBridgeMessage {
    std::string strTopic;    // out: the MQTT topic to publish to; in: the topic it came on
    std::string strType;     // in: the extended packet's type; empty: a plain packet
    std::string strPayload;  // the bytes as the sending side gave them

    // What the message costs the bound: its strings.
    size_t Bytes() const { return strTopic.size() + strType.size() + strPayload.size(); }
};

class CBridgeBuffer {
  public:
    explicit CBridgeBuffer(size_t nBoundBytes);
    CBridgeBuffer(const CBridgeBuffer&) = delete;
    CBridgeBuffer& operator=(const CBridgeBuffer&) = delete;

    // Appends the message when its bytes fit beside what is counted; false (and the
    // message left untouched) otherwise.
    bool Push(stBridgeMessage& message) EXCLUDES(m_mutex);
    // Takes the oldest message; its bytes stay counted until Release(its Bytes()). False
    // when the queue is empty.
    bool Pop(stBridgeMessage& out) EXCLUDES(m_mutex);
    // Like Pop, but waits up to timeoutMs for a message (or for Interrupt).
    bool WaitPop(stBridgeMessage& out, int timeoutMs) EXCLUDES(m_mutex);
    // Puts a popped message back in front, for a send that failed; its bytes are still
    // counted, so it always fits.
    void Unpop(stBridgeMessage& message) EXCLUDES(m_mutex);
    // Ends the counting of a popped message: it was delivered or given up.
    void Release(size_t bytes) EXCLUDES(m_mutex);
    // Gives up everything: the queue is emptied and nothing stays counted (in-flight
    // messages included). Returns how many queued messages were thrown away.
    size_t Discard() EXCLUDES(m_mutex);
    // Wakes a WaitPop now.
    void Interrupt() EXCLUDES(m_mutex);

    // Bytes counted (queued and in flight), messages queued (not popped), the bound.
    size_t Bytes() const EXCLUDES(m_mutex);
    size_t Queued() const EXCLUDES(m_mutex);
    size_t Bound() const { return m_nBoundBytes; }

  private:
    const size_t m_nBoundBytes;
    mutable ovx::CMutexUtil m_mutex;
    std::condition_variable m_cvReady;  // a message was pushed, or Interrupt
    std::deque<stBridgeMessage> m_dequeMessages GUARDED_BY(m_mutex);
    size_t m_nBytes GUARDED_BY(m_mutex) = 0;
    bool m_bInterrupt GUARDED_BY(m_mutex) = false;
};

}  // namespace bridge
