// ParseIpcDataEx over arbitrary packets.
//
// Besides running under ASan/UBSan (no read outside the packet, whatever its header
// claims), every answer is checked against the packet: the result code follows from the
// header alone for codes 1 and 2, codes 1 and 2 leave the record untouched, code 3 touches
// only strType, and code 0 fills the record from the block and the payload exactly as a
// direct read of the block gives them.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "host/SimpleSerialization.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcRecords.h"

namespace {

int32_t ReadI32(const std::string& p, size_t at) {
    int32_t v;
    std::memcpy(&v, p.data() + at, 4);  // little-endian host
    return v;
}

stIpcClientMsg FreshRecord() {
    stIpcClientMsg msg;
    msg.msgInfo.strSender = "fuzz-sender";
    return msg;
}

bool SameRecord(const stIpcClientMsg& a, const stIpcClientMsg& b) {
    return a.msgInfo.bDataEx == b.msgInfo.bDataEx && a.msgInfo.nPrio == b.msgInfo.nPrio &&
           a.msgInfo.strSender == b.msgInfo.strSender && a.msgInfo.strType == b.msgInfo.strType &&
           a.msgInfo.strData == b.msgInfo.strData && a.msgInfo.strObjId == b.msgInfo.strObjId &&
           a.strRawData == b.strRawData && a.strTarget == b.strTarget &&
           a.nDataType == b.nDataType && a.bIpcMsg == b.bIpcMsg &&
           a.bSkipQpsLimit == b.bSkipQpsLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // the receive path never passes an empty packet
    // An exact-size heap copy, so that ASan sees any read past the packet's end.
    const std::string packet(reinterpret_cast<const char*>(data), size);
    const stIpcClientMsg fresh = FreshRecord();
    stIpcClientMsg msg = FreshRecord();
    const int rc = ParseIpcDataEx(packet, msg);

    int expected = -1;  // -1: decided by the block
    int32_t blockLen = 0;
    if (size < 16) {
        expected = 2;
    } else if (ReadI32(packet, 0) > 1) {
        expected = 1;
    } else {
        blockLen = ReadI32(packet, 4);
        const int32_t dataLen = ReadI32(packet, 8);
        const bool fits = blockLen > 0 && 16 + static_cast<uint64_t>(blockLen) <= size &&
                          dataLen > 0 && static_cast<uint64_t>(dataLen) < size;
        if (!fits) expected = 2;
    }
    if (expected != -1) {
        FUZZ_CHECK(rc == expected, "size %zu: code %d, header says %d", size, rc, expected);
        FUZZ_CHECK(SameRecord(msg, fresh), "code %d but the record changed", rc);
        return 0;
    }

    // The header fits: what the block holds decides between 0 and 3.
    CSimpleSerialization block;
    block.Deserialization(packet.data() + 16, static_cast<size_t>(blockLen));
    std::string type;
    const bool hasType = block.GetString("type", type) && !type.empty();
    if (!hasType) {
        FUZZ_CHECK(rc == 3, "block without a type: code %d", rc);
        stIpcClientMsg typeOnly = msg;
        typeOnly.msgInfo.strType = fresh.msgInfo.strType;
        FUZZ_CHECK(SameRecord(typeOnly, fresh), "code 3 changed more than strType");
        return 0;
    }
    FUZZ_CHECK(rc == 0, "block with type \"%s\": code %d", type.c_str(), rc);
    stIpcClientMsg want = FreshRecord();
    want.msgInfo.strType = type;
    uint8_t flag = 0;
    if (block.GetMemberForInteger("ipc_msg", 1, &flag)) want.bIpcMsg = flag != 0;
    block.GetMemberForInteger("prio", 4, &want.msgInfo.nPrio);
    block.GetString("obj_id", want.msgInfo.strObjId);
    want.msgInfo.strData = packet.substr(16 + static_cast<size_t>(blockLen));
    want.msgInfo.bDataEx = true;
    FUZZ_CHECK(SameRecord(msg, want), "record differs from the packet (type \"%s\")", type.c_str());
    return 0;
}
