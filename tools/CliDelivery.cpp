#include "tools/CliDelivery.h"

#include <cstdint>
#include <cstdio>

#include "rapidjson/document.h"

namespace zelvocli {

namespace {

// Appends "key":"value" (or "key_base64":"..." for bytes that are not UTF-8), JSON-escaped.
void AppendMember(std::string& out, const char* key, const std::string& value) {
    out += '"';
    out += key;
    // The key changes along with the form, so a reader can tell encoded from plain values by the
    // key: for data, the single byte 0xFF gives "data_base64":"/w==".
    if (!IsValidUtf8(value)) {
        out += "_base64\":\"" + Base64(value) + '"';
        return;
    }
    out += "\":\"";
    for (const char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

stDelivery ClassifyDelivery(const std::string& bytes) {
    stDelivery d;
    // Iterative: nesting depth costs no stack. No encoding check: envelopes copy the
    // senders' bytes unchanged, so a packet may hold bytes that are not UTF-8.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(bytes.data(), bytes.size());
    // Anything but an object with a string "type" is a notice. (Only an object has
    // members: MemberEnd() of anything else is undefined.)
    const bool object = !doc.HasParseError() && doc.IsObject();
    const auto type = object ? doc.FindMember("type") : rapidjson::Document::MemberIterator();
    if (!object || type == doc.MemberEnd() || !type->value.IsString()) {
        d.bNotice = true;
        d.strData = bytes;
        return d;
    }
    d.strType.assign(type->value.GetString(), type->value.GetStringLength());
    const auto data = doc.FindMember("data");
    if (doc.MemberCount() == 2 && data != doc.MemberEnd() && data->value.IsString()) {
        d.strData.assign(data->value.GetString(), data->value.GetStringLength());
    } else {
        d.strData = bytes;
    }
    return d;
}

std::string DeliveryJsonLine(const stDelivery& d) {
    std::string out = d.bNotice ? "{\"kind\":\"notice\"," : "{\"kind\":\"packet\",";
    if (!d.bNotice) {
        AppendMember(out, "type", d.strType);
        out += ',';
    }
    AppendMember(out, d.bNotice ? "name" : "data", d.strData);
    // Counts the raw bytes, before escaping or base64: a lone 0xFF counts as 1 although it prints
    // as four characters.
    out += ",\"bytes\":" + std::to_string(d.strData.size()) + '}';
    return out;
}

std::string DeliveryTextLine(const stDelivery& d, const std::string& bytes, bool verbose) {
    if (!verbose) return bytes;
    return (d.bNotice ? std::string("(notice)") : d.strType) + ' ' + bytes;
}

bool IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;  // continuation byte first, 0xC0/0xC1 (overlong) or past 0xF4
        }
        // Rejects a sequence cut off by the end of the text before the loop reads p[i]: with E2 82
        // left, end - p is 2 and extra is 2.
        if (static_cast<size_t>(end - p) <= extra) return false;
        for (size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds its low six bits: C3 A9 starts with cp 3 and ends with
            // 0xE9.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // These errors show only in the decoded value: E0 80 80 gives 0 (overlong), ED A0 80 gives
        // 0xD800 (surrogate), F4 90 80 80 gives 0x110000 (too large).
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and show as padding: "M"
    // gives TQ== and "Ma" gives TWE=.
    if (i < bytes.size()) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace zelvocli
