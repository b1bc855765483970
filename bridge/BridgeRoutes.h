// How a message finds its way: the message type of a hub delivery, the MQTT topic of an
// --out type, the hub type of a message that came on an --in filter.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/BridgeOptions.h"

namespace bridge {

// The "type" of a JSON object (its first "type" member, a non-empty string). The hub
// delivers a plain packet as the JSON text it was sent and an extended packet as the
// envelope {"type":TYPE,"data":DATA}, so this names the type of both; a disconnection
// notice (a client's bare name) and anything else that is not such an object has none.
// The text is read strictly and without recursion: any depth of nesting costs heap memory
// bounded by the text's length, never the calling thread's stack.
bool JsonPacketType(const std::string& packet, std::string& type);

// The last level of a topic ("a/b/c" -> "c"); empty for a topic ending in '/'.
std::string LastTopicLevel(const std::string& topic);

// How a message from the broker goes into the hub.
enum class enInAction {
    ePlain,      // the payload as a plain packet (a JSON object with its own "type")
    eExtended,   // an extended packet of the decided type, the payload as its data
    eNoType,     // refused: not such a JSON object, and neither route nor topic names a type
    eWrongType,  // refused: a typed route's message whose own "type" is another one
};

struct stInDecision {
    enInAction action = enInAction::eNoType;
    // eExtended: the packet's type. eWrongType: the type the payload claimed.
    std::string strType;
};

// The routes of one bridge. Immutable after construction, so any thread may read it.
class CBridgeRoutes {
  public:
    explicit CBridgeRoutes(const stBridgeOptions& opts);

    // The --out types, in command-line order.
    const std::vector<std::string>& OutTypes() const { return m_vecOutTypes; }
    // The topic for a delivery of this type; nullptr when the type is not routed.
    const std::string* OutTopic(const std::string& type) const;
    // True when one of the --in filters matches the topic. A persistent session may hold
    // subscriptions of an earlier run with other --in filters; their messages are not sent.
    bool InRouted(const std::string& topic) const;
    // The route's type for this topic: the TYPE of the first --in route whose filter
    // matches and has one; empty when no matching route has a type.
    std::string InRouteType(const std::string& topic) const;
    // What becomes of a message on this topic. Under a typed route (InRouteType not empty)
    // every message enters the hub as that type: a JSON object whose "type" is the route's
    // goes in as it is, one with another type is refused (eWrongType), anything else is an
    // extended packet of the route's type. Without a typed route the publisher chooses: a
    // JSON object with a "type" goes in as it is, anything else is an extended packet of
    // the topic's last level (eNoType when that is empty).
    stInDecision DecideIn(const std::string& topic, const std::string& payload) const;

  private:
    std::vector<std::string> m_vecOutTypes;
    std::unordered_map<std::string, std::string> m_mapOutTopics;
    std::vector<stInRoute> m_vecIn;
};

}  // namespace bridge
