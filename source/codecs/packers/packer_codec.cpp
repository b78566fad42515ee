/*
 * Gives the packer decoders their byte reads, wide bit reads and checked back-references, each
 * reporting failure by returning false.
 */
#include "codecs/packers/packer_codec.h"

#include "codecs/unpack/base_unp.h"

bool PackerCodec::ReadByte(u32* value) {
    if (!m_input->Read(&m_currentByte, 1)) return false;
    *value = m_currentByte;
    return true;
}

bool PackerCodec::ReadU32(u32* value) {
    u8 bytes[4];
    if (!m_input->Read(bytes, 4)) return false;
    *value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
    return true;
}

bool PackerCodec::CopyFar(u64 distance, u64 count) {
    // The check must precede the cast to 32 bits, which would turn a distance of 2^32 + 1 into 1.
    if (distance == 0 || distance > GetOutputPosition()) return false;
    // A count past 32 bits cannot be written anyway: the output ends first.
    while (count > 0xFFFFFFFFull) {
        if (!CopyMatch(static_cast<u32>(distance), 0x80000000u)) return false;
        count -= 0x80000000u;
    }
    return CopyMatch(static_cast<u32>(distance), static_cast<u32>(count));
}

bool PackerCodec::RepeatByte(u64 distance) {
    if (distance == 0 || distance > GetOutputPosition()) return false;
    return CopyByteAt(static_cast<u32>(distance), nullptr);
}

bool PackerCodec::ReadWide(u32 count, u64* value) {
    *value = 0;
    // The first bit read ends up highest: 1, 0, 1 give 5. A count of 0 reads nothing and gives 0.
    for (u32 i = 0; i < count; ++i) {
        u8 bit;
        if (!GetBit(&bit)) return false;
        *value = *value * 2 + bit;
    }
    return true;
}
