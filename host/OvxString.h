// String helpers of the host runtime.
#pragma once

#include <cstdint>
#include <string>

#include "host/Export.h"

namespace ovx {

class ZELVO_HOST_API CStringUtil {
public:
    // Decimal (or other base from 2 to 36) text of a value: no leading zeros, no separators,
    // a minus sign only for negative signed values. *error, when given, is set to true for
    // an unsupported base (the result is then empty) and to false otherwise.
    static std::string IntToString(int64_t value, bool* error = nullptr, int base = 10);
    static std::string UIntToString(uint64_t value, bool* error = nullptr, int base = 10);

    // Conversion between the local encoding (the character set of the current LC_CTYPE
    // locale) and UTF-8. Where that character set is UTF-8 or plain ASCII (the C locale in
    // which daemons usually run) both are the identity, so no byte is lost. Otherwise iconv
    // converts, and text that cannot be converted gives an empty result.
    static std::string s2s_utf8(const std::string& text);
    static std::string utf8_s2s(const std::string& text);
};

}  // namespace ovx
