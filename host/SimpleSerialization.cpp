#include "host/SimpleSerialization.h"

#include <cstring>

namespace {

constexpr uint8_t kKindString = 1;
constexpr uint8_t kKindInteger = 2;
constexpr size_t kMaxKeyLength = 0xFFFF;
constexpr uint64_t kMaxValueLength = 0xFFFFFFFFu;

bool IsIntegerWidth(uint64_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// Little-endian unsigned value of the width bytes at p; independent of the host's order.
uint64_t ReadLe(const unsigned char* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

void AppendLe(std::string& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool IsValidKey(const std::string& key) { return !key.empty() && key.size() <= kMaxKeyLength; }

}  // namespace

bool CSimpleSerialization::Deserialization(const char* data, size_t length) {
    m_mapLoaded.clear();
    if (length == 0) return true;
    if (data == nullptr) return false;

    // Entries are collected aside and published only when the whole block is consistent, so
    // a damaged block never leaves a partial set of keys behind.
    std::map<std::string, stEntry> loaded;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t pos = 0;
    // Every read is preceded by a check against the bytes that remain (length - pos), which
    // cannot overflow since pos <= length holds throughout.
    while (pos < length) {
        if (length - pos < 3) return false;
        const uint8_t kind = bytes[pos];
        const size_t keyLength = static_cast<size_t>(ReadLe(bytes + pos + 1, 2));
        pos += 3;
        if (kind != kKindString && kind != kKindInteger) return false;
        if (keyLength == 0 || length - pos < keyLength) return false;
        std::string key(data + pos, keyLength);
        pos += keyLength;

        if (length - pos < 4) return false;
        const uint64_t valueLength = ReadLe(bytes + pos, 4);
        pos += 4;
        if (length - pos < valueLength) return false;
        if (kind == kKindInteger && !IsIntegerWidth(valueLength)) return false;
        stEntry entry;
        entry.nKind = kind;
        entry.strValue.assign(data + pos, static_cast<size_t>(valueLength));
        pos += static_cast<size_t>(valueLength);

        loaded.emplace(std::move(key), std::move(entry));  // keeps the first entry of a key
    }
    m_mapLoaded.swap(loaded);
    return true;
}

bool CSimpleSerialization::GetString(const std::string& key, std::string& out) const {
    const auto it = m_mapLoaded.find(key);
    if (it == m_mapLoaded.end() || it->second.nKind != kKindString) return false;
    out = it->second.strValue;
    return true;
}

bool CSimpleSerialization::GetMemberForInteger(const std::string& key, int width, void* out) const {
    if (out == nullptr || width <= 0) return false;
    const auto it = m_mapLoaded.find(key);
    if (it == m_mapLoaded.end() || it->second.nKind != kKindInteger) return false;
    const std::string& stored = it->second.strValue;
    if (stored.size() != static_cast<size_t>(width)) return false;

    const uint64_t value =
        ReadLe(reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
    // The target may be unaligned: the narrowed value is copied byte-wise in host order.
    switch (width) {
        case 1: {
            const auto v = static_cast<uint8_t>(value);
            std::memcpy(out, &v, sizeof v);
            return true;
        }
        case 2: {
            const auto v = static_cast<uint16_t>(value);
            std::memcpy(out, &v, sizeof v);
            return true;
        }
        case 4: {
            const auto v = static_cast<uint32_t>(value);
            std::memcpy(out, &v, sizeof v);
            return true;
        }
        case 8:
            std::memcpy(out, &value, sizeof value);
            return true;
        default:
            return false;
    }
}

bool CSimpleSerialization::AddString(const std::string& key, const std::string& value) {
    if (!IsValidKey(key) || static_cast<uint64_t>(value.size()) > kMaxValueLength) return false;
    m_strWritten.push_back(static_cast<char>(kKindString));
    AppendLe(m_strWritten, key.size(), 2);
    m_strWritten += key;
    AppendLe(m_strWritten, value.size(), 4);
    m_strWritten += value;
    return true;
}

bool CSimpleSerialization::AddInteger(const std::string& key, int64_t value, int width) {
    if (!IsValidKey(key) || width <= 0 || !IsIntegerWidth(static_cast<uint64_t>(width))) {
        return false;
    }
    if (width < 8) {
        const int64_t limit = int64_t{1} << (8 * width - 1);
        if (value < -limit || value >= limit) return false;
    }
    m_strWritten.push_back(static_cast<char>(kKindInteger));
    AppendLe(m_strWritten, key.size(), 2);
    m_strWritten += key;
    AppendLe(m_strWritten, static_cast<uint64_t>(width), 4);
    // Two's complement: the low width bytes of the 64-bit pattern.
    AppendLe(m_strWritten, static_cast<uint64_t>(value), static_cast<size_t>(width));
    return true;
}

std::string CSimpleSerialization::Serialization() const { return m_strWritten; }

void CSimpleSerialization::Clear() { m_strWritten.clear(); }
