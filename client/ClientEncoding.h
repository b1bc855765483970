// The byte-level piece of a frame that the encoders (ClientEncoding.cpp) and the
// connection's writer (ClientConn.cpp) share. Internal to client/; not installed.
#pragma once

#include <cstddef>
#include <string>

#include "client/ZelvoIpcClient.h"

namespace zelvo {
namespace clientio {

// Writes the kFrameHeaderSize bytes of the header of a frame of kind whose payload has
// length bytes to header.
void EncodeHeader(char* header, FrameKind kind, size_t length);

// What a REFUSED frame's payload means for a person: {"refused":"uid","uid":N} is "the hub
// does not admit uid N: ask for --allow-uid or --socket-group"; any other payload
// "the hub refused the connection" with the reason it names, if any.
std::string RefusalText(const std::string& payload);

}  // namespace clientio
}  // namespace zelvo
