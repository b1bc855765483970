// The encoders and the socket path rules of the client library (declared in
// client/ZelvoIpcClient.h): pure functions of their arguments and the environment, usable
// without a connection.
#include "client/ClientEncoding.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "host/SimpleSerialization.h"

namespace zelvo {

// Builds the bytes a client sends to the hub, picks the socket path and words a refusal for a
// person. A registration or extended message takes two steps: EncodeRegJson or EncodeDataEx makes
// the payload, then EncodeFrame or EncodeHeader supplies the frame header that goes before it.
// Lengths are narrowed to 32 bits on the way, so callers must bound them first.
const char kSocketEnv[] = "ZELVO_IPC_SOCKET";

namespace {

void PutI32(std::string& out, int32_t value) {
    char bytes[4];
    wire::PutU32LE(static_cast<uint32_t>(value), bytes);
    out.append(bytes, 4);
}

}  // namespace

namespace clientio {

void EncodeHeader(char* header, FrameKind kind, size_t length) {
    wire::EncodeFrameHeader(static_cast<uint8_t>(kind), static_cast<uint32_t>(length), header);
}

std::string RefusalText(const std::string& payload) {
    rapidjson::Document doc;
    // The iterative parser keeps its nesting state on the heap, so a deeply nested payload cannot
    // exhaust the call stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    if (doc.HasParseError() || !doc.IsObject()) return "the hub refused the connection";
    const auto reason = doc.FindMember("refused");
    if (reason == doc.MemberEnd() || !reason->value.IsString()) {
        return "the hub refused the connection";
    }
    const std::string why(reason->value.GetString(), reason->value.GetStringLength());
    const auto uid = doc.FindMember("uid");
    // Without a usable number this falls through: {"refused":"uid"} ends as "the hub refused the
    // connection (uid)".
    if (why == "uid" && uid != doc.MemberEnd() && uid->value.IsUint()) {
        return "the hub does not admit uid " + std::to_string(uid->value.GetUint()) +
               ": ask for --allow-uid or --socket-group";
    }
    // A reason of a newer hub: shown as a word, never as arbitrary bytes.
    for (char c : why) {
        // The cast matters because isalnum is undefined for negative values, which bytes above 127
        // are where char is signed.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            return "the hub refused the connection";
        }
    }
    return "the hub refused the connection (" + why.substr(0, 64) + ")";
}

}  // namespace clientio

std::string SocketPathInDir(const std::string& installDir) {
    // Gives a path relative to the working directory; it also keeps back() below from running on
    // an empty string, which is undefined.
    if (installDir.empty()) return kEndpointName;
    if (installDir.back() == '/') return installDir + kEndpointName;
    return installDir + "/" + kEndpointName;
}

std::string DefaultSocketPath(const std::string& installDir) {
    const char* env = std::getenv(kSocketEnv);
    // This value is the whole socket path, so no file name is appended, and it wins even over a
    // given installDir.
    if (env != nullptr && env[0] != '\0') return env;
    if (!installDir.empty()) return SocketPathInDir(installDir);
    // The runtime directory, where zelvo-hub serves without --install-dir.
    const char* own = std::getenv("ZELVO_RUNTIME_DIR");
    if (own != nullptr && own[0] != '\0') return SocketPathInDir(own);
    // Tested before XDG_RUNTIME_DIR, so root ignores a value inherited from a user's session.
    if (geteuid() == 0) return SocketPathInDir("/run/zelvo");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is skipped; uid 1000 then gets the socket in /run/user/1000/zelvo.
    if (xdg != nullptr && xdg[0] == '/') return SocketPathInDir(std::string(xdg) + "/zelvo");
    return SocketPathInDir("/run/user/" + std::to_string(geteuid()) + "/zelvo");
}

std::string EncodeFrame(FrameKind kind, const std::string& payload) {
    std::string frame(kFrameHeaderSize, '\0');
    clientio::EncodeHeader(&frame[0], kind, payload.size());
    frame += payload;
    return frame;
}

std::string EncodeRegJson(const RegRequest& request) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto writeList = [&writer](const char* key, const std::vector<std::string>& list) {
        writer.Key(key);
        writer.StartArray();
        for (const std::string& entry : list) {
            // Passing the size keeps bytes after an embedded NUL; an empty list still writes its
            // key with [].
            writer.String(entry.data(), static_cast<rapidjson::SizeType>(entry.size()));
        }
        writer.EndArray();
    };
    writer.StartObject();
    writeList("type_list", request.types);
    writeList("client_list", request.senders);
    writer.Key("is_reg");
    writer.Int(request.isReg ? 1 : 0);
    writer.Key("is_black");
    writer.Int(request.isBlack ? 1 : 0);
    // Tests presence, not value: a qps of 0 is written and lifts the limit, while an unset one
    // leaves the key out.
    if (request.qps) {
        writer.Key("qps");
        writer.Int(*request.qps);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string EncodeDataEx(const std::string& type, const std::string& payload,
                         const ExOptions& options) {
    CSimpleSerialization block;
    block.AddString("type", type);
    if (options.ipcMsg) block.AddInteger("ipc_msg", *options.ipcMsg ? 1 : 0, 1);
    if (options.prio) block.AddInteger("prio", *options.prio, 4);
    if (options.objId) block.AddString("obj_id", *options.objId);
    // Serialized before the header is written, because the header carries the block's length.
    const std::string encoded = block.Serialization();

    std::string packet;
    packet.reserve(kDataExHeaderSize + encoded.size() + payload.size());
    PutI32(packet, 1);
    PutI32(packet, static_cast<int32_t>(encoded.size()));
    // Only the field becomes 1 for an empty payload; no filler byte is added, so the packet then
    // ends with the block.
    PutI32(packet, payload.empty() ? 1 : static_cast<int32_t>(payload.size()));
    PutI32(packet, 0);
    packet += encoded;
    packet += payload;
    return packet;
}

}  // namespace zelvo
