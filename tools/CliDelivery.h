// What zelvo-ipc listen makes of one PACKET from the hub: a packet of a message type or a
// disconnection notice, and the line it prints for it.
//
// The hub's deliveries carry no kind: a plain packet is JSON with a "type" member, an
// extended packet or a host message arrives as the JSON envelope {"type":T,"data":"..."}
// (or the net-format envelope {"type":T,"data":{"data":...}}), and a disconnection notice
// is the bare bytes of the name of the client that went. So a delivery that is a JSON
// object with a string "type" member is taken for a packet, anything else for a notice.
#pragma once

#include <string>

namespace zelvocli {

struct stDelivery {
    bool bNotice = false;
    std::string strType;  // packets: the "type" member's value (may hold any bytes)
    // Packets: the envelope's "data" string when the delivery is exactly
    // {"type":string,"data":string}, else the delivery's whole text. Notices: the name.
    std::string strData;
};

stDelivery ClassifyDelivery(const std::string& bytes);

// One JSON object, without a newline:
//   {"kind":"packet","type":T,"data":D,"bytes":N}  or  {"kind":"notice","name":D,"bytes":N}
// where N is the byte length of D (strData). A value that is not valid UTF-8 is written as
// "<key>_base64" with its bytes in base64 instead of "<key>", so the line is always valid
// JSON in UTF-8 whatever the bytes.
std::string DeliveryJsonLine(const stDelivery& delivery);

// The text form: the delivery's bytes as they are; with verbose, "TYPE " before a packet
// and "(notice) " before a notice.
std::string DeliveryTextLine(const stDelivery& delivery, const std::string& bytes, bool verbose);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(const std::string& text);
// Standard base64 with padding.
std::string Base64(const std::string& bytes);

}  // namespace zelvocli
