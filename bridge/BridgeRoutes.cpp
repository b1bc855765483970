#include "bridge/BridgeRoutes.h"

#include <mosquitto.h>

#include <string_view>

#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace bridge {

namespace {

// Reads a JSON text as events and keeps the first "type" member of the root object when it
// is a string. The iterative reader keeps its state on the heap and checks the whole text
// (one value, nothing but white space after it) as the document parser would; no document
// is built, so a deep text costs no tree either.
class CRootTypeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CRootTypeReader> {
  public:
    bool Default() {
        m_bTypeNext = false;
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (m_bTypeNext && !m_bFound) {
            m_strType.assign(text, length);
            m_bFound = true;
        }
        return Default();
    }
    bool StartObject() {
        m_bRootObject = m_bRootObject || m_nDepth == 0;
        ++m_nDepth;
        return Default();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        // Only the first "type" of the root counts, whatever its value is.
        m_bTypeNext = !m_bTypeSeen && m_nDepth == 1 && std::string_view(text, length) == "type";
        m_bTypeSeen = m_bTypeSeen || m_bTypeNext;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --m_nDepth;
        return Default();
    }
    bool StartArray() {
        ++m_nDepth;
        return Default();
    }
    bool EndArray(rapidjson::SizeType) {
        --m_nDepth;
        return Default();
    }

    bool RootObject() const { return m_bRootObject; }
    bool Found() const { return m_bFound; }
    const std::string& Type() const { return m_strType; }

  private:
    size_t m_nDepth = 0;
    bool m_bRootObject = false;  // the root value is an object
    bool m_bTypeSeen = false;    // the root's first "type" member has come
    bool m_bTypeNext = false;    // the next value is the root's first "type"
    bool m_bFound = false;       // the first "type" member was a string
    std::string m_strType;
};

bool Matches(const std::string& filter, const std::string& topic) {
    bool matches = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches) ==
               MOSQ_ERR_SUCCESS &&
           matches;
}

}  // namespace

bool JsonPacketType(const std::string& packet, std::string& type) {
    // Cheap refusal first: a delivery that cannot be an object is not parsed at all.
    size_t first = packet.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || packet[first] != '{') return false;
    CRootTypeReader handler;
    rapidjson::MemoryStream stream(packet.data(), packet.size());
    rapidjson::Reader reader;
    if (reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError()) return false;
    if (!handler.RootObject() || !handler.Found() || handler.Type().empty()) return false;
    type = handler.Type();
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
        if (Matches(route.strFilter, topic)) return true;
    }
    return false;
}

std::string CBridgeRoutes::InRouteType(const std::string& topic) const {
    for (const stInRoute& route : m_vecIn) {
        if (!route.strType.empty() && Matches(route.strFilter, topic)) return route.strType;
    }
    return std::string();
}

stInDecision CBridgeRoutes::DecideIn(const std::string& topic, const std::string& payload) const {
    stInDecision decision;
    const std::string routeType = InRouteType(topic);
    std::string own;
    if (JsonPacketType(payload, own)) {
        // A typed route is a limit: a publisher may not name another type through it.
        if (!routeType.empty() && own != routeType) {
            decision.action = enInAction::eWrongType;
            decision.strType = own;
        } else {
            decision.action = enInAction::ePlain;
        }
        return decision;
    }
    decision.strType = routeType.empty() ? LastTopicLevel(topic) : routeType;
    decision.action = decision.strType.empty() ? enInAction::eNoType : enInAction::eExtended;
    return decision;
}

}  // namespace bridge
