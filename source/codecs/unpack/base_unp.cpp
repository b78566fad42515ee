/*
 * Supplies the fallback behaviour of a stream without storage, where seeking, reading and writing
 * fail, plus limit lowering and little-endian integer writes that go through the concrete stream's
 * own Write.
 */
#include "codecs/unpack/base_unp.h"

bool BaseUnp::Seek(u32) { return false; }

bool BaseUnp::Read(void*, u32) { return false; }

bool BaseUnp::Write(const void*, u32) { return false; }

bool BaseUnp::IsOutputFull() { return false; }

bool BaseUnp::ShrinkLimit(u32 newLimit) {
    if (newLimit > limit) return false;
    limit = newLimit;
    return true;
}

bool BaseUnp::WriteU8(u8 value) { return Write(&value, 1); }

bool BaseUnp::WriteU16(u16 value) {
    u8 bytes[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
    return Write(bytes, 2);
}

// All four bytes go in one Write call and so share one range check: 0x11223344 is stored as 44 33
// 22 11.
bool BaseUnp::WriteU32(u32 value) {
    u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                   static_cast<u8>(value >> 24)};
    return Write(bytes, 4);
}
