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
bool JsonPacketType(const std::string& packet, std::string& type);

// The last level of a topic ("a/b/c" -> "c"); empty for a topic ending in '/'.
std::string LastTopicLevel(const std::string& topic);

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
    // The extended packet type for a non-JSON message on this topic: the TYPE of the first
    // --in route whose filter matches and has one, else the topic's last level (empty when
    // there is none).
    std::string InType(const std::string& topic) const;

  private:
    std::vector<std::string> m_vecOutTypes;
    std::unordered_map<std::string, std::string> m_mapOutTopics;
    std::vector<stInRoute> m_vecIn;
};

}  // namespace bridge
