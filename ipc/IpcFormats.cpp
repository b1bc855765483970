#include "ipc/IpcFormats.h"

#include <rapidjson/allocators.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/OvxString.h"
#include "ipc/JsonText.h"
#include "host/SimpleSerialization.h"
#include "wire/WireFormat.h"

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

using wire::kDataExHeaderSize;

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

// rapidjson's output stream over a string: the writer's bytes are appended to text.
class EnvelopeText {
  public:
    using Ch = char;
    explicit EnvelopeText(std::string& text) : m_text(text) {}
    void Put(char c) { m_text.push_back(c); }
    void Append(const char* bytes, size_t count) { m_text.append(bytes, count); }
    void Flush() {}

  private:
    std::string& m_text;
};

// The writer's nesting stack lives in a buffer on the caller's stack: the envelope is one
// object deep, so no heap block is needed for it.
using WriterStackAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using EnvelopeWriter =
    rapidjson::Writer<EnvelopeText, rapidjson::UTF8<>, rapidjson::UTF8<>, WriterStackAllocator>;
// The writer's default nesting depth (32 levels of 16 bytes) and the pool's chunk header.
constexpr size_t kWriterStackRoom = 1024;
// The 21 bytes of {"type":"","data":""} around the two strings.
constexpr size_t kEnvelopeFrameSize = 21;

// Whether the writer escapes this byte: the control bytes, the double quote and the
// backslash. Every other byte (0x7F and all from 0x80 up included) is copied unchanged,
// since the writer neither validates nor re-encodes UTF-8.
inline bool IsEscapedByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || c == '"' || c == '\\';
}

}  // namespace

namespace rapidjson {

// The writer hands a string to the output byte by byte; this copies each run of bytes that
// need no escape in one piece and leaves the writer at the next byte that does (or at the
// end). The bytes written are the writer's own, escape for escape.
template <>
inline bool EnvelopeWriter::ScanWriteUnescapedString(StringStream& is, size_t length) {
    const char* const start = is.src_;
    const char* const end = is.head_ + length;
    const char* p = start;
#if defined(__SSE2__)
    const __m128i controlMax = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Lanes set for the bytes of the 16 at q that need an escape; max(b, 0x1F) == 0x1F
    // exactly for the unsigned bytes up to 0x1F.
    const auto escapes = [&](const char* q) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(block, controlMax), controlMax);
        const __m128i special =
            _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash));
        return _mm_or_si128(control, special);
    };
    // Plain text runs long: 64 bytes are tested at once, and the block that holds an
    // escaped byte is then found 16 bytes at a time below.
    while (end - p >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(escapes(p), escapes(p + 16)),
                                         _mm_or_si128(escapes(p + 32), escapes(p + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        const int mask = _mm_movemask_epi8(escapes(p));
        if (mask != 0) {
            p += __builtin_ctz(static_cast<unsigned>(mask));
            os_->Append(start, static_cast<size_t>(p - start));
            is.src_ = p;
            return true;
        }
        p += 16;
    }
#endif
    while (p < end && !IsEscapedByte(*p)) ++p;
    os_->Append(start, static_cast<size_t>(p - start));
    is.src_ = p;
    return p < end;
}

}  // namespace rapidjson

int SerializeIpcMsg(const std::string& type, const std::string& data, std::string& out) {
    if (type.empty() || data.empty()) return 0;
    if (!FitsRapidjsonLength(type) || !FitsRapidjsonLength(data)) return 0;

    // The dispatcher passes an empty string, often with room left from an earlier packet:
    // the envelope is written into it directly. Into any other string it is written aside
    // and moved in at the end, so that a failure cannot leave a partial envelope there.
    std::string aside;
    std::string& text = out.empty() ? out : aside;
    // Room for the unescaped envelope; escapes grow the text beyond it.
    text.reserve(type.size() + data.size() + kEnvelopeFrameSize);
    EnvelopeText stream(text);
    alignas(8) char stackRoom[kWriterStackRoom];
    WriterStackAllocator stackAllocator(stackRoom, sizeof stackRoom);
    EnvelopeWriter writer(stream, &stackAllocator);
    // Explicit lengths: zero bytes inside either string are kept (and escaped as \u0000).
    const bool written =
        writer.StartObject() && writer.Key("type", 4) &&
        writer.String(type.data(), static_cast<rapidjson::SizeType>(type.size())) &&
        writer.Key("data", 4) &&
        writer.String(data.data(), static_cast<rapidjson::SizeType>(data.size())) &&
        writer.EndObject();
    if (!written) {
        // Back to what it held: nothing.
        text.clear();
        return 0;
    }
    if (&text == &aside) out = std::move(aside);
    return 1;
}

int SerializeIpcMsgAsNetFormat(const std::string& type, const std::string& data, std::string& out) {
    if (type.empty() || data.empty()) return 0;
    if (!FitsRapidjsonLength(type) || !FitsRapidjsonLength(data)) return 0;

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
    doc.Parse<kClientJsonParseFlags>(json.data(), json.size());
    return GetStringByKey(doc, key);
}

namespace {

// Appends text as one JSON string: quoted, and escaped exactly as the JSON envelope escapes
// (the same writer), so that no byte of it can end the string or the envelope around it.
void AppendQuoted(std::string& out, const std::string& text) {
    EnvelopeText stream(out);
    alignas(8) char stackRoom[kWriterStackRoom];
    WriterStackAllocator stackAllocator(stackRoom, sizeof stackRoom);
    EnvelopeWriter writer(stream, &stackAllocator);
    // A text too long for the writer's length type is cut; the envelope functions refuse
    // such texts before they get here.
    const size_t length =
        FitsRapidjsonLength(text) ? text.size() : std::numeric_limits<rapidjson::SizeType>::max();
    writer.String(text.data(), static_cast<rapidjson::SizeType>(length));
}

// Whether text is spliced unquoted: it begins with '{' or '[' and is exactly one complete
// JSON value (white space after it allowed), checked by its grammar without recursion.
// rapidjson's reader is not used for this: it refuses numbers beyond a double's range,
// which are JSON all the same and were always spliced.
bool IsSplicedValue(const std::string& text) {
    if (text.empty() || (text[0] != '{' && text[0] != '[')) return false;
    return IsOneJsonValue(text);
}

}  // namespace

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
    AppendQuoted(m_strText, key);
    m_strText += ':';
    return *this;
}

SimpleJson& SimpleJson::operator=(const std::string& value) {
    // Whatever a client sent, it stays one value: spliced only when it is complete JSON,
    // else quoted and escaped.
    __mem_resize(m_strText.size() + value.size());
    if (IsSplicedValue(value)) {
        m_strText += value;
    } else {
        AppendQuoted(m_strText, value);
    }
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
