// Packet encodings that the broker writes (envelopes) and reads (extended packets, the
// "type" of plain JSON packets). None of these functions keeps state between calls.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

#include "ipc/IpcExport.h"
#include "ipc/IpcRecords.h"

// JSON envelope {"type":TYPE,"data":DATA}, both values as escaped JSON strings. Returns 1
// when out was assigned the envelope; 0 (out untouched) when type or data is empty.
ZELVO_IPC_API int SerializeIpcMsg(const std::string& type, const std::string& data,
                                  std::string& out);

// Net-format envelope {"type":TYPE,"data":{"data":DATA}}, written by ovx::SimpleJson: a
// value that begins with '{' or '[' and is one complete JSON value (IsOneJsonValue,
// ipc/JsonText.h) is spliced unquoted (so
// JSON payloads nest as structure); any other value is a JSON string, escaped as in the JSON
// envelope. Whatever type and data hold, the envelope keeps its structure and each of them
// is one value. Returns 1 when out is non-empty afterwards; 0 with out untouched when type
// or data is empty.
ZELVO_IPC_API int SerializeIpcMsgAsNetFormat(const std::string& type, const std::string& data,
                                             std::string& out);

// Extended packet: 16-byte header (version, block length, data length, reserved; signed
// 32-bit little-endian), key/value block, payload. Fills msg's strType, bIpcMsg, nPrio,
// strObjId, strData and bDataEx. Codes: 0 parsed; 1 version above 1; 2 the lengths do not
// fit the packet; 3 no non-empty string under "type". With 1 and 2 msg is untouched, with 3
// only strType may have changed.
ZELVO_IPC_API int ParseIpcDataEx(const std::string& packet, stIpcClientMsg& msg);

// Parse flags for every JSON text that comes from a client (plain packets, registration
// packets): strict JSON as with the default flags, read by rapidjson's iterative parser,
// whose state lives on the heap. Nesting depth therefore costs memory bounded by the packet
// size, never the calling thread's stack: no packet can overflow the worker's or the
// transport's stack. The inputs accepted and the documents built are those of the default
// (recursive) parser.
constexpr unsigned kClientJsonParseFlags = rapidjson::kParseIterativeFlag;

class ZELVO_IPC_API CJsonHelper {
public:
    // The string value of member key of the object doc, cut at its first zero character;
    // empty for a parse error, a root that is not an object, a missing member or a value
    // that is not a string. With repeated names the first member counts.
    static std::string GetStringByKey(const rapidjson::Document& doc, const std::string& key);
    // Parses json strictly over its whole length (kClientJsonParseFlags), then as above.
    static std::string GetStringByKey(const std::string& json, const std::string& key);
};

namespace ovx {

// Small JSON text builder used for the net-format envelope. Keys and values are written as
// JSON strings, escaped as in the JSON envelope (the double quote, the backslash and every
// byte below 0x20); a value that begins with '{' or '[' and is one complete JSON value is
// spliced in unquoted instead. The text grows in steps of 1000 bytes with 10 bytes of
// headroom.
class ZELVO_IPC_API SimpleJson {
public:
    enum Type : int32_t { kObject = 0, kArray = 1 };

    SimpleJson(unsigned long capacity, Type type);
    ~SimpleJson();

    // Appends a member name; assigning to the result appends its value.
    SimpleJson& operator[](const std::string& key);
    // Appends a text value and a comma.
    SimpleJson& operator=(const std::string& value);
    // Appends other's closed text (closing other in place) and a comma.
    SimpleJson& operator=(SimpleJson& other);
    // Closes the text in place (the last comma becomes the closing bracket) and returns a
    // copy; calling it again returns the same text.
    std::string GetString();

    unsigned long __align(unsigned long n);
    void __resize(unsigned long n);
    void __mem_resize(unsigned long n);

    std::string m_strText;
    Type m_eType;
    uint64_t m_nCapacity;
};

}  // namespace ovx
