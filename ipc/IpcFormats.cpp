#include "ipc/IpcFormats.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <limits>

#include "host/OvxString.h"
#include "host/SimpleSerialization.h"

// Integers of the key/value block as the broker reads them. A bool is read through a byte:
// any value other than 0 means true, and no byte pattern is ever stored into a bool object.
template <>
bool CSimpleSerialization::GetInt<bool>(const std::string& key, bool& out) const {
    uint8_t byte = 0;
    if (!GetMemberForInteger(key, 1, &byte)) return false;
    out = byte != 0;
    return true;
}

template <>
bool CSimpleSerialization::GetInt<int>(const std::string& key, int& out) const {
    return GetMemberForInteger(key, sizeof(int), &out);
}

namespace {

constexpr size_t kDataExHeaderSize = 16;

int32_t ReadI32Le(const char* p) {
    unsigned char b[4];
    std::memcpy(b, p, sizeof b);
    const uint32_t u = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

bool FitsRapidjsonLength(const std::string& s) {
    return s.size() <= std::numeric_limits<rapidjson::SizeType>::max();
}

}  // namespace

int SerializeIpcMsg(const std::string& type, const std::string& data, std::string& out) {
    if (type.empty() || data.empty()) return 0;
    if (!FitsRapidjsonLength(type) || !FitsRapidjsonLength(data)) return 0;

    rapidjson::Document doc;
    auto& allocator = doc.GetAllocator();
    rapidjson::Value root(rapidjson::kObjectType);
    // Explicit lengths: zero bytes inside either string are kept (and escaped as \u0000).
    root.AddMember(
        "type",
        rapidjson::Value(type.data(), static_cast<rapidjson::SizeType>(type.size()), allocator),
        allocator);
    root.AddMember(
        "data",
        rapidjson::Value(data.data(), static_cast<rapidjson::SizeType>(data.size()), allocator),
        allocator);

    // Default writer: no encoding validation, so bytes from 0x80 up pass unchanged; control
    // bytes are escaped, the escaped text never holds a zero byte.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!root.Accept(writer)) return 0;
    out.assign(buffer.GetString(), buffer.GetSize());
    return 1;
}

int SerializeIpcMsgAsNetFormat(const std::string& type, const std::string& data, std::string& out) {
    if (type.empty() || data.empty()) return 0;

    ovx::SimpleJson outer(1000, ovx::SimpleJson::kObject);
    outer["type"] = type;

    // A payload whose conversion fails would otherwise travel as an empty "data" value while
    // the message counts as delivered; it is refused like an empty payload instead.
    const std::string converted = ovx::CStringUtil::s2s_utf8(data);
    if (converted.empty()) return 0;
    ovx::SimpleJson inner(1000, ovx::SimpleJson::kObject);
    inner["data"] = converted;

    outer["data"] = inner;
    const std::string text = outer.GetString();
    out = ovx::CStringUtil::s2s_utf8(text);
    return out.empty() ? 0 : 1;
}

int ParseIpcDataEx(const std::string& packet, stIpcClientMsg& msg) {
    if (packet.size() < kDataExHeaderSize) return 2;
    const char* header = packet.data();
    if (ReadI32Le(header) > 1) return 1;

    // 64-bit arithmetic: 16 + a block length near INT32_MAX must not wrap.
    const int64_t blockLength = ReadI32Le(header + 4);
    const int64_t dataLength = ReadI32Le(header + 8);
    const auto size = static_cast<int64_t>(packet.size());
    if (blockLength <= 0 || static_cast<int64_t>(kDataExHeaderSize) + blockLength > size ||
        dataLength <= 0 || dataLength >= size) {
        return 2;
    }

    // A block that cannot be read loads nothing, which the "type" lookup below refuses.
    CSimpleSerialization block;
    block.Deserialization(header + kDataExHeaderSize, static_cast<size_t>(blockLength));

    std::string type;
    if (!block.GetString("type", type) || type.empty()) return 3;
    msg.msgInfo.strType = type;

    block.GetInt<bool>("ipc_msg", msg.bIpcMsg);
    block.GetInt<int>("prio", msg.msgInfo.nPrio);
    block.GetString("obj_id", msg.msgInfo.strObjId);

    msg.msgInfo.strData = packet.substr(kDataExHeaderSize + static_cast<size_t>(blockLength));
    msg.msgInfo.bDataEx = true;
    return 0;
}

std::string CJsonHelper::GetStringByKey(const rapidjson::Document& doc, const std::string& key) {
    if (doc.HasParseError() || !doc.IsObject()) return std::string();
    if (!FitsRapidjsonLength(key)) return std::string();
    // The name is compared over its full length, byte for byte; the first match counts.
    const rapidjson::Value name(
        rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
    const auto it = doc.FindMember(name);
    if (it == doc.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString());  // cut at the first zero character
}

std::string CJsonHelper::GetStringByKey(const std::string& json, const std::string& key) {
    // The reader treats a zero byte as the end of the text, so "{...}\0 anything" would be
    // accepted; strict JSON never holds a raw zero byte, so such text is refused outright.
    if (json.find('\0') != std::string::npos) return std::string();
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    return GetStringByKey(doc, key);
}

namespace ovx {

SimpleJson::SimpleJson(unsigned long capacity, Type type) : m_eType(type), m_nCapacity(capacity) {
    __resize(capacity);
    m_strText = (type == kObject) ? "{" : "[";
}

SimpleJson::~SimpleJson() = default;

unsigned long SimpleJson::__align(unsigned long n) { return (n / 1000) * 1000 + 1000; }

void SimpleJson::__resize(unsigned long n) {
    const unsigned long r = __align(n);
    m_strText.reserve(r);
    m_nCapacity = r;
}

void SimpleJson::__mem_resize(unsigned long n) {
    if (m_nCapacity < n + 10) __resize(n + 10);
}

SimpleJson& SimpleJson::operator[](const std::string& key) {
    __mem_resize(m_strText.size() + key.size());
    m_strText += '"';
    m_strText += key;
    m_strText += "\":";
    return *this;
}

SimpleJson& SimpleJson::operator=(const std::string& value) {
    const bool spliced = !value.empty() && (value[0] == '{' || value[0] == '[');
    __mem_resize(m_strText.size() + value.size());
    if (!spliced) m_strText += '"';
    m_strText += value;
    if (!spliced) m_strText += '"';
    m_strText += ',';
    return *this;
}

SimpleJson& SimpleJson::operator=(SimpleJson& other) {
    const std::string s = other.GetString();
    __mem_resize(m_strText.size() + s.size());
    m_strText += s;
    m_strText += ',';
    return *this;
}

std::string SimpleJson::GetString() {
    if (m_eType == kObject || m_eType == kArray) {
        const char close = (m_eType == kObject) ? '}' : ']';
        // The last character is the comma after the last piece, or the closing bracket of
        // an earlier call. A builder with no piece holds only its opening bracket, which
        // stays and gets its partner, so that it closes to {} or [] rather than a lone
        // bracket.
        if (m_strText.size() == 1) {
            m_strText += close;
        } else {
            m_strText.back() = close;
        }
    }
    return m_strText;
}

}  // namespace ovx
