/*
 * Steps through the variable-length tokens of driver records, bounded by a given end.
 * DriverTokenLength supplies the step for both walks, and its result of 0 has to stop them, since
 * adding it would leave the cursor on the same token forever.
 */
#include "database/manager/driver_tokens.h"

const u8 kDriverDigestTokenHead[5] = {0xFF, 0x13, 0x8C, 0x11, 0x00};

u32 DriverTokenLength(const u8* p, const u8* end) {
    if (p >= end) return 0;
    if (*p < 0x80) return 1;
    if (end - p < 2) return 0;
    const u32 length = static_cast<u32>(p[1]) + 2u;
    // FF 13 gives 0x13 + 2 = 21 bytes, a whole digest token; with only 20 bytes left the result is
    // 0.
    return static_cast<u32>(end - p) >= length ? length : 0;
}

u32 DriverTokenCode(const u8* p, u32 length) {
    if (p[0] != DRIVER_TOKEN_ESCAPE) return p[0];
    // FF 13 8C reads as 0x100 + 0x8C = 0x18C.
    return length > 2 ? 0x100u + p[2] : 0x100u;
}

bool IsDriverBlockCode(u32 code) {
    switch (code) {
    case 0xD6: case 0xD7: case 0xD8: case 0xD9: case 0xF1: case 0xF2: case 0xFA: case 0xFB: case 0xFD:
    case 0x1A1: case 0x1A2:
        return true;
    default:
        return false;
    }
}

bool IsDriverTwoDigestCode(u32 code) {
    if (code >= 0x163 && code <= 0x16E) return true;
    switch (code) {
    case 0x08: case 0x09: case 0x46: case 0x47: case 0x5D: case 0x62: case 0x63: case 0x95: case 0x96:
    case 0xE7: case 0xE8: case 0xFC: case 0x171: case 0x180: case 0x18A: case 0x18B: case 0x18D:
    case 0x18E: case 0x1A5: case 0x1A6: case 0x1A7: case 0x1AC: case 0x1AD: case 0x1B6: case 0x1B7:
    case 0x1DA: case 0x1EB: case 0x1EC:
        return true;
    default:
        return false;
    }
}

void CDriverWalker::Visit(u32, const u8*, u32) {}

void CDriverWalker::Walk(const u8* record, const u8* end) {
    const u8* p = record;
    while (p < end && *p != DRIVER_TOKEN_END && *p != DRIVER_TOKEN_RECORD_END) {
        const u32 length = DriverTokenLength(p, end);
        if (length == 0) return;
        Visit(DriverTokenCode(p, length), p, length);
        p += length;
    }
}

bool SkipDriverTokens(u8 token, const u8** cursor, const u8* end) {
    const u8* p = *cursor;
    for (;;) {
        if (p >= end) break;
        // The match is tested before the stop codes, so a search for 0 or 0x81 can succeed. Token
        // 7 is stepped over here, although it ends Walk.
        if (*p == token) {
            *cursor = p;
            return true;
        }
        if (*p == DRIVER_TOKEN_END || *p == DRIVER_TOKEN_ITEM) break;
        const u32 length = DriverTokenLength(p, end);
        if (length == 0) break;
        p += length;
    }
    *cursor = p;
    return false;
}
