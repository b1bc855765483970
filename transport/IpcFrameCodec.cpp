#include "transport/IpcFrameCodec.h"

#include <algorithm>
#include <cstring>

namespace ipcframe {

namespace {

// Payload buffers above this size are released once their frame has been delivered, so an
// idle connection does not keep the memory of its largest frame.
constexpr size_t kKeepCapacity = 64 * 1024;
// The first reservation for a payload that arrives in pieces.
constexpr size_t kFirstReserve = 4096;
// The most a payload buffer grows by at once beyond the bytes that have arrived: the
// server's read size, so that one read adds at most that much to the memory held.
constexpr size_t kGrowStep = 256 * 1024;

const char kEmpty[1] = {0};

}  // namespace

const char* FrameErrorText(enFrameError error) {
    switch (error) {
        case enFrameError::eNone:
            return "no error";
        case enFrameError::eReservedNotZero:
            return "reserved header bytes not zero";
        case enFrameError::eUnknownKind:
            return "unknown frame kind";
        case enFrameError::eServerKind:
            return "server frame kind sent by a client";
        case enFrameError::eHelloExpected:
            return "first frame is not HELLO";
        case enFrameError::eSecondHello:
            return "second HELLO";
        case enFrameError::eHelloTooLarge:
            return "HELLO too large";
        case enFrameError::eFrameTooLarge:
            return "frame too large";
        case enFrameError::eQueryTooLarge:
            return "QUERY too large";
    }
    return "unknown error";
}

void AppendFrame(std::string& out, uint8_t kind, const char* payload, uint32_t length) {
    char header[kHeaderSize];
    EncodeFrameHeader(kind, length, header);
    out.append(header, kHeaderSize);
    if (length > 0) out.append(payload, length);
}

const char* CIpcFrameDecoder::Payload() const {
    if (m_pExternal != nullptr) return m_pExternal;
    return m_vecPayload.empty() ? kEmpty : m_vecPayload.data();
}

enFrameError CIpcFrameDecoder::CheckHeader() {
    const auto* h = reinterpret_cast<const unsigned char*>(m_header);
    m_nDeclared = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                  (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
    m_nKind = h[4];
    if (h[5] != 0 || h[6] != 0 || h[7] != 0) return enFrameError::eReservedNotZero;
    switch (m_nKind) {
        case eKindHello:
            if (m_bHelloSeen) return enFrameError::eSecondHello;
            if (m_nDeclared > kMaxHelloPayload) return enFrameError::eHelloTooLarge;
            return enFrameError::eNone;
        case eKindData:
        case eKindDataEx:
        case eKindReg:
            if (!m_bHelloSeen) return enFrameError::eHelloExpected;
            if (m_nDeclared > kMaxPacketPayload) return enFrameError::eFrameTooLarge;
            return enFrameError::eNone;
        case eKindQuery:
            if (!m_bHelloSeen) return enFrameError::eHelloExpected;
            if (m_nDeclared > kMaxQueryPayload) return enFrameError::eQueryTooLarge;
            return enFrameError::eNone;
        case eKindWelcome:
        case eKindPacket:
        case eKindReply:
        case eKindRefused:
            return enFrameError::eServerKind;
        default:
            return enFrameError::eUnknownKind;
    }
}

size_t CIpcFrameDecoder::Consume(const char* data, size_t length) {
    if (m_bReady || Failed()) return 0;
    size_t used = 0;
    if (m_nHeaderHave < kHeaderSize) {
        size_t take = std::min(kHeaderSize - m_nHeaderHave, length);
        if (take == 0) return 0;
        std::memcpy(m_header + m_nHeaderHave, data, take);
        m_nHeaderHave += take;
        used += take;
        if (m_nHeaderHave < kHeaderSize) return used;
        m_eError = CheckHeader();
        if (Failed()) return used;
        if (m_nKind == eKindHello) m_bHelloSeen = true;
        m_vecPayload.clear();
        m_pExternal = nullptr;
        if (m_nDeclared == 0) {
            m_bReady = true;
            ++m_nFrames;
            return used;
        }
    }
    size_t have = m_vecPayload.size();
    size_t left = length - used;
    if (have == 0 && left >= m_nDeclared) {
        // The whole payload is in the caller's bytes: hand it out without a copy.
        m_pExternal = data + used;
        used += m_nDeclared;
        m_bReady = true;
        ++m_nFrames;
        return used;
    }
    size_t take = std::min<size_t>(m_nDeclared - have, left);
    size_t need = have + take;
    if (need > m_vecPayload.capacity()) {
        // Grow with what has arrived (at most doubling, and by at most kGrowStep beyond
        // it), never past the declared length: a peer that announces a large frame and
        // sends little gets little memory, and one read adds at most its own size.
        const size_t cap = m_vecPayload.capacity();
        size_t want = std::max({need, std::min(2 * cap, cap + kGrowStep), kFirstReserve});
        m_vecPayload.reserve(std::min<size_t>(want, m_nDeclared));
    }
    m_vecPayload.insert(m_vecPayload.end(), data + used, data + used + take);
    used += take;
    if (m_vecPayload.size() == m_nDeclared) {
        m_bReady = true;
        ++m_nFrames;
    }
    return used;
}

void CIpcFrameDecoder::NextFrame() {
    if (!m_bReady) return;
    m_bReady = false;
    m_pExternal = nullptr;
    m_nHeaderHave = 0;
    m_nDeclared = 0;
    if (m_vecPayload.capacity() > kKeepCapacity) {
        std::vector<char>().swap(m_vecPayload);
    } else {
        m_vecPayload.clear();
    }
}

void CIpcFrameDecoder::Reset() { *this = CIpcFrameDecoder(); }

}  // namespace ipcframe
