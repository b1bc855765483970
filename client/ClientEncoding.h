// The byte-level piece of a frame that the encoders (ClientEncoding.cpp) and the
// connection's writer (ClientConn.cpp) share. Internal to client/; not installed.
#pragma once

#include <cstddef>

#include "client/ZelvoIpcClient.h"

namespace zelvo {
namespace clientio {

// Writes the kFrameHeaderSize bytes of the header of a frame of kind whose payload has
// length bytes to header.
void EncodeHeader(char* header, FrameKind kind, size_t length);

}  // namespace clientio
}  // namespace zelvo
