// The one decimal integer reader of the tools and the bridge (option values, report values).
//
// Grammar: the whole text is decimal digits, led by one '-' only when T is signed. Nothing
// else is taken: no blanks, no '+', no base prefix, no suffix (a caller that allows a suffix
// such as "K" removes it first). The value must lie in [min, max]; a value that does not
// fit T at all is refused like any other out-of-range value. Locale-independent.
//
// Header-only: any layer may use it.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace ovx {

// The value of text, or nothing when text breaks the grammar or leaves [min, max].
template <typename T>
std::optional<T> ParseInteger(std::string_view text, T min = std::numeric_limits<T>::min(),
                              T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a '-' for a signed T only, and no '+' or blank at all.
    const std::from_chars_result r = std::from_chars(first, last, value, 10);
    if (text.empty() || r.ec != std::errc() || r.ptr != last || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// A byte count's optional binary suffix, K, M or G in either case, as the last character of
// text: text without it, and in shift the power of two it stands for (10, 20, 30; 0 when
// there is none). The view points into text.
inline std::string_view StripBinarySuffix(std::string_view text, unsigned& shift) {
    shift = 0;
    switch (text.empty() ? '\0' : text.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            return text;
    }
    return text.substr(0, text.size() - 1);
}

// An option's integer value in [min, max], or throws Error{text} with the tools' one
// message: "OPTION needs an integer from MIN to MAX, not \"TEXT\"". Error is an aggregate
// whose only member is the message.
template <typename Error>
long long ParseIntegerOption(const std::string& option, const std::string& text, long long min,
                             long long max) {
    if (const std::optional<long long> value = ParseInteger<long long>(text, min, max)) {
        return *value;
    }
    throw Error{option + " needs an integer from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not \"" + text + "\""};
}

}  // namespace ovx
