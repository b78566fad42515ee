// Table-driven CRC-32 without the pre- and post-inversion.
#include "formats/crc32_raw.h"

namespace {

struct Crc32Table {
    u32 entries[256];
    constexpr Crc32Table() : entries() {
        for (u32 i = 0; i < 256; ++i) {
            u32 value = i;
            // Entry 128 shifts down to 1 in seven steps, and the eighth yields 0xEDB88320.
            for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
            entries[i] = value;
        }
    }
};

constexpr Crc32Table kTable;

}  // namespace

// The result can be passed back as `crc` to continue over the next piece; empty or null input
// returns it unchanged.
u32 UpdateCRC32Raw(u32 crc, const void* data, i32 length) {
    if (length <= 0 || !data) return crc;
    const u8* p = static_cast<const u8*>(data);
    const u8* end = p + length;
    while (p < end) crc = kTable.entries[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}
