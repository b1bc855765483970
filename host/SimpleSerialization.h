// Key/value block reader and writer (the block inside an extended data packet).
//
// Encoding: a block is a sequence of entries, nothing before, between or after them:
//   u8  kind          1 = string, 2 = integer
//   u16 key length    little-endian, 1 to 65535
//   key bytes
//   u32 value length  little-endian; for an integer 1, 2, 4 or 8
//   value bytes       a string's bytes as they are; an integer little-endian two's
//                     complement of that width
// docs/protocol.md gives a byte-level example.
//
// The reader checks every length against the block and never reads past it: a block that
// is truncated, has an unknown kind, an empty key or an integer of another width loads
// nothing (Deserialization returns false and every getter answers false). When a key occurs
// more than once, the first entry counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "host/Export.h"

class ZELVO_HOST_API CSimpleSerialization {
public:
    // Reader. Replaces whatever was loaded before.
    bool Deserialization(const char* data, size_t length);
    // True and out = the value when key holds a string; false and out untouched otherwise.
    bool GetString(const std::string& key, std::string& out) const;
    // True when key holds an integer stored with exactly width bytes (1, 2, 4 or 8): the
    // value is written to out as a width-byte integer in host order. False and out
    // untouched otherwise.
    bool GetMemberForInteger(const std::string& key, int width, void* out) const;
    // GetMemberForInteger(key, sizeof(T), &out); defined by libzelvoIpc for bool and int.
    template <typename T>
    bool GetInt(const std::string& key, T& out) const;

    // Writer. Entries are written in the order they were added. An entry that cannot be
    // encoded is refused: false and nothing is added (a key of 0 or more than 65535 bytes,
    // a string of more than 4294967295 bytes, a width other than 1, 2, 4 or 8, or a value
    // outside the signed range of that width).
    bool AddString(const std::string& key, const std::string& value);
    bool AddInteger(const std::string& key, int64_t value, int width);
    // The encoded block of every entry added since construction or Clear().
    std::string Serialization() const;
    void Clear();

private:
    struct stEntry {
        uint8_t nKind = 0;
        std::string strValue;  // string bytes, or the integer's little-endian bytes
    };
    std::map<std::string, stEntry> m_mapLoaded;  // reader: first entry of each key
    std::string m_strWritten;                    // writer: encoded entries so far
};
