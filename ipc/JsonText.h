// A check of JSON text by its grammar alone (RFC 8259), without building anything.
#pragma once

#include <string_view>

// Whether text is exactly one complete JSON value, with nothing around it but JSON white
// space (blank, tab, line feed, carriage return). Strict: no comments, no trailing commas,
// no single quotes, no raw byte below 0x20 (the zero byte included) inside a string, only
// the escapes \" \\ \/ \b \f \n \r \t and \u with four hexadecimal digits. Numbers are
// checked by their grammar, not their range (a 2000-digit integer is a number); bytes from
// 0x80 up are not checked as UTF-8. Any depth of nesting is checked with memory bounded
// by the text's length and no recursion.
bool IsOneJsonValue(std::string_view text);
