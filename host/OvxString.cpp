#include "host/OvxString.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

namespace ovx {

namespace {

// Digits in lower case for bases above 10, a leading '-' for a negative value.
template <typename T>
std::string Digits(T value, int base) {
    char buffer[65];  // base 2: 64 digits and the sign
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value, base);
    return std::string(buffer, r.ptr);
}

bool BaseSupported(int base, bool* error) {
    const bool ok = base >= 2 && base <= 36;
    if (error != nullptr) *error = !ok;
    return ok;
}

// Whether the current LC_CTYPE character set keeps every byte as it is in UTF-8 text:
// UTF-8 itself, and plain ASCII, the set of the C locale, where bytes are passed through
// untouched rather than refused.
bool LocalIsIdentity(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0 ||
           strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0;
}

// Converts all of text; false when a byte sequence is invalid or cannot be represented.
bool Convert(const char* to, const char* from, const std::string& text, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    std::string buffer(std::max<size_t>(text.size() * 2, 64), '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    bool ok = true;
    bool flushing = false;
    while (true) {
        char* outPtr = &buffer[0];
        size_t outLeft = buffer.size();
        // The final call with no input writes any shift sequence a stateful set needs.
        const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                                   : iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (errno == E2BIG) continue;  // output buffer full: drained above, go on
        ok = false;                    // EILSEQ or EINVAL (truncated sequence)
        break;
    }
    iconv_close(cd);
    if (!ok) out.clear();
    return ok;
}

std::string ConvertOrEmpty(bool toUtf8, const std::string& text) {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || LocalIsIdentity(codeset)) return text;
    if (text.empty()) return text;
    std::string out;
    if (toUtf8) {
        Convert("UTF-8", codeset, text, out);
    } else {
        Convert(codeset, "UTF-8", text, out);
    }
    return out;
}

}  // namespace

std::string CStringUtil::IntToString(int64_t value, bool* error, int base) {
    if (!BaseSupported(base, error)) return std::string();
    return Digits(value, base);
}

std::string CStringUtil::UIntToString(uint64_t value, bool* error, int base) {
    if (!BaseSupported(base, error)) return std::string();
    return Digits(value, base);
}

std::string CStringUtil::s2s_utf8(const std::string& text) { return ConvertOrEmpty(true, text); }

std::string CStringUtil::utf8_s2s(const std::string& text) { return ConvertOrEmpty(false, text); }

}  // namespace ovx
