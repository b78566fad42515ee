#include "formats/pe/pe_field_codec.h"

#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

u32 PEFieldByteCount(u32 sizeClass) {
    switch (sizeClass) {
        case PE_FIELD_SIZE_8: return 8;
        case PE_FIELD_SIZE_4: return 4;
        case PE_FIELD_SIZE_2: return 2;
        default: return 0;
    }
}

u64 PEFieldDecode(u32 sizeClass, const u8* bytes) {
    u64 value = 0;
    for (u32 i = PEFieldByteCount(sizeClass); i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

void PEFieldEncode(u32 sizeClass, u64 value, u8* bytes) {
    u32 count = PEFieldByteCount(sizeClass);
    // A field has at most 8 bytes (said so that -O3 sees the bound too).
    for (u32 i = 0; i < count && i < 8; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
}

u64 CPEFieldCodecObject::Read() {
    u32 count = PEFieldByteCount(m_sizeClass);
    u8 bytes[8];
    u64 done = 0;
    if (!m_object || count == 0) return 0;
    if (!m_object->Read(Position(), bytes, count, &done) || done != count) return 0;
    return PEFieldDecode(m_sizeClass, bytes);
}

bool CPEFieldCodecObject::Write(u64 value) {
    u32 count = PEFieldByteCount(m_sizeClass);
    u8 bytes[8];
    u64 done = 0;
    u64 size = 0;
    if (!m_object || count == 0) return false;
    // A field of a header cut short by the end of the file is not there to
    // be written; writing it would extend the file.
    if (!m_object->GetSize(&size) || Position() > size || size - Position() < count) return false;
    PEFieldEncode(m_sizeClass, value, bytes);
    return m_object->Write(Position(), bytes, count, &done) && done == count;
}

u64 CPEFieldCodecCache::Read() {
    u32 count = PEFieldByteCount(m_sizeClass);
    u8 bytes[8];
    u64 done = 0;
    if (!m_cache || count == 0) return 0;
    if (!m_cache->Read(Position(), bytes, count, &done) || done != count) return 0;
    return PEFieldDecode(m_sizeClass, bytes);
}
