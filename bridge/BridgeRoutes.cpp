/*
 * Decides where a message goes from its type or topic, in both directions. CBridgeRoutes copies
 * what it needs from the parsed options, finds outgoing topics through a hash map and tries the
 * incoming filters one by one in command-line order. JsonPacketType and LastTopicLevel are plain
 * text functions that keep no state.
 */
#include "bridge/BridgeRoutes.h"

#include <mosquitto.h>

#include "rapidjson/document.h"

namespace bridge {

bool JsonPacketType(const std::string& packet, std::string& type) {
    // Cheap refusal first: a delivery that cannot be an object is not parsed at all.
    size_t first = packet.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || packet[first] != '{') return false;
    rapidjson::Document doc;
    doc.Parse(packet.data(), packet.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto it = doc.FindMember("type");
    if (it == doc.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) {
        return false;
    }
    type.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

std::string LastTopicLevel(const std::string& topic) {
    const size_t slash = topic.rfind('/');
    return slash == std::string::npos ? topic : topic.substr(slash + 1);
}

CBridgeRoutes::CBridgeRoutes(const stBridgeOptions& opts) : m_vecIn(opts.vecIn) {
    for (const stOutRoute& route : opts.vecOut) {
        m_vecOutTypes.push_back(route.strType);
        m_mapOutTopics.emplace(route.strType, route.strTopic);
    }
}

// The pointer leads into the map, so it is valid only as long as this CBridgeRoutes object lives.
const std::string* CBridgeRoutes::OutTopic(const std::string& type) const {
    auto it = m_mapOutTopics.find(type);
    return it == m_mapOutTopics.end() ? nullptr : &it->second;
}

bool CBridgeRoutes::InRouted(const std::string& topic) const {
    for (const stInRoute& route : m_vecIn) {
        bool matches = false;
        if (mosquitto_topic_matches_sub(route.strFilter.c_str(), topic.c_str(), &matches) ==
                MOSQ_ERR_SUCCESS &&
            matches) {
            return true;
        }
    }
    return false;
}

std::string CBridgeRoutes::InType(const std::string& topic) const {
    for (const stInRoute& route : m_vecIn) {
        // With --in "a/#" and --in "a/b=T", topic "a/b" gets T although "a/#" matches first, while
        // "a/c" falls through to "c".
        if (route.strType.empty()) continue;
        bool matches = false;
        if (mosquitto_topic_matches_sub(route.strFilter.c_str(), topic.c_str(), &matches) ==
                MOSQ_ERR_SUCCESS &&
            matches) {
            return route.strType;
        }
    }
    return LastTopicLevel(topic);
}

}  // namespace bridge
