// Byte helpers shared by the format tests.
#pragma once

#include <cstdint>
#include <string>

namespace formats_test {

inline std::string Bytes(const char* text, size_t length) { return std::string(text, length); }

inline void PutI32Le(std::string& out, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Printable form of arbitrary bytes for failure messages.
inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

}  // namespace formats_test
