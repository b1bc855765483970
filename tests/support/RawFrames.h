// Raw access to a Unix-socket frame server for tests: connect, write bytes, build frames by
// hand from wire/WireFormat.h's header layout, and read frames or the end of the stream
// with a timeout. Every function works on a plain descriptor that the caller owns and
// closes; none of them raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// The 8 header bytes of a frame of this payload length and kind (reserved bytes zero).
std::string FrameHeader(uint32_t length, uint8_t kind);
// A whole frame: header and payload.
std::string Frame(uint8_t kind, const std::string& payload);
// The little-endian int32 at offset in bytes (an extended packet's header fields); bytes
// must hold offset + 4 bytes.
int32_t I32At(const std::string& bytes, size_t offset);

// A connected Unix stream socket to path (close-on-exec; non-blocking when asked), or -1
// with errno set.
int RawConnect(const std::string& path, bool nonBlocking = false);

// Writes all of bytes; false when the peer is gone or another error stops the write.
bool SendAll(int fd, const std::string& bytes);

// Reads one whole frame within timeoutMs into kind and payload; no byte past its end is
// taken from the socket. pending holds the part of a frame read before a timeout, for the
// next call (start with an empty string and keep it per socket). False on timeout, end of
// stream or error.
bool ReadFrame(int fd, uint8_t& kind, std::string& payload, int timeoutMs, std::string& pending);

// Reads until the peer closes (true; a reset counts as closed) or timeoutMs pass (false).
// Bytes read meanwhile are appended to *got when given, dropped otherwise.
bool WaitPeerClosed(int fd, int timeoutMs, std::string* got = nullptr);

// Connects, sends HELLO with name and waits for WELCOME: the socket, or -1 (closed) when
// any step fails.
int RawHello(const std::string& path, const std::string& name, int timeoutMs = 5000);

}  // namespace testsupport
