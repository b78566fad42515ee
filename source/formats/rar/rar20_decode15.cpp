// The 1.5 method of RAR20Decode: fixed codes, adaptive byte, distance and
// flag tables, short and long matches.
#include <cstring>

#include "formats/rar/rar20_decode.h"

namespace {

// Number of codes of each length 1 to 12 in the seven fixed codes.
enum { kL1, kL2, kHF0, kHF1, kHF2, kHF3, kHF4 };
// Each row fills its 4096 lookup entries exactly, so every 12-bit value decodes to something. The
// two length rows hold 256 symbols, but the five place rows hold 257, so a decoded place can be
// 256 and has to be checked or masked before it indexes a table.
constexpr u8 kFixedCounts[7][12] = {
    {0, 2, 1, 2, 2, 4, 5, 4, 4, 8, 0, 224},     // L1: lengths
    {0, 0, 5, 2, 2, 4, 5, 4, 4, 8, 2, 220},     // L2: lengths
    {0, 0, 0, 8, 8, 8, 9, 0, 0, 0, 0, 224},     // HF0: places
    {0, 0, 0, 0, 4, 40, 16, 16, 4, 0, 47, 130},  // HF1
    {0, 0, 0, 0, 2, 5, 46, 64, 116, 24, 0, 0},  // HF2
    {0, 0, 0, 0, 0, 2, 14, 202, 33, 6, 0, 0},   // HF3
    {0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0},     // HF4
};

// Short match length codes (top 8 bits of the input): patterns and lengths
// of the two sets, chosen by the average short length.
const u8 kShortMask1[15] = {0x00, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE,
                            0xFF, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};
// Entry 1 (0xA0) takes 3 bits, or 4 while buf60 is 1. At 3 bits it also matches 0xB0 and, being
// scanned first, hides entry 14; at 4 bits the pattern 1011 reaches entry 14.
const u8 kShortLen1[15] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4};
const u8 kShortMask2[15] = {0x00, 0x40, 0x60, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8,
                            0xFC, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};
// Here entry 3 (0xA0) is the one that grows with buf60 and uncovers entry 14.
const u8 kShortLen2[15] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4};

// The seven fixed codes as 12-bit lookups, (length << 12) | symbol, the
// same for every decoder: made when the library is built.
struct FixedCodes15 {
    u16 entry[7][4096];
};

// Codes are handed out in order of length, symbols counting up. A code of length len owns 1 << (12
// - len) neighbouring entries: in L1, symbol 0 has 2 bits and fills entries 0 to 1023 with 0x2000,
// symbol 1 the next 1024 with 0x2001.
constexpr FixedCodes15 MakeFixedCodes15() {
    FixedCodes15 out{};
    for (u32 t = 0; t < 7; ++t) {
        u32 start = 0;
        u32 symbol = 0;
        for (u32 len = 1; len <= 12; ++len) {
            const u32 count = kFixedCounts[t][len - 1];
            for (u32 c = 0; c < count; ++c, ++symbol) {
                const u32 span = 1u << (12 - len);
                for (u32 k = 0; k < span && start < 4096; ++k)
                    out.entry[t][start++] = static_cast<u16>((len << 12) | symbol);
            }
        }
    }
    return out;
}

constexpr FixedCodes15 kFixedCodes15 = MakeFixedCodes15();

}  // namespace

// Looks up the top 12 bits but consumes just the code's own length: entry 0x2001 skips 2 bits and
// returns 1.
u32 RAR20Decode::DecodeFixed(u32 table) {
    u32 entry = kFixedCodes15.entry[table][Peek16() >> 4];
    SkipBits(entry >> 12);
    return entry & 0xFFF;
}

// Keeps the value in each high byte and renews the class in the low byte: places 0 to 31 get class
// 7, the last 32 class 0. next[c] becomes the first place of class c, so next[6] is 32 and next[0]
// is 224; next[7] stays 0 from the memset.
void RAR20Decode::Rebalance15(u16* table, u8* next) {
    for (u32 place = 0; place < 256; ++place)
        table[place] = static_cast<u16>((table[place] & 0xFF00) | (7 - place / 32));
    memset(next, 0, 256);
    for (u32 c = 0; c < 7; ++c) next[c] = static_cast<u8>((7 - c) * 32);
}

void RAR20Decode::Reset15() {
    Method15& s = m_core.m15;
    memset(&s, 0, sizeof(s));
    for (u32 i = 0; i < 256; ++i) {
        // Literals start in class 0 with all counters at 0; only distHigh is spread over classes
        // at once, by the call below.
        s.literals[i] = s.distHigh[i] = static_cast<u16>(i << 8);
        s.shortDist[i] = static_cast<u16>(i);
        s.flags[i] = static_cast<u16>(((256 - i) & 0xFF) << 8);
    }
    Rebalance15(s.distHigh, s.nextDistHigh);
    s.avrPlc = 0x3500;
    s.maxDist3 = 0x2001;
    // Equal weights make a first flag bit of 1 mean a literal, since Step15 tests for strictly
    // greater.
    s.nhfb = s.nlzb = 0x80;
}

// Leaves the adaptive tables and averages as they are; only Reset15 renews them.
void RAR20Decode::StartMember15() {
    Method15& s = m_core.m15;
    s.flagsCnt = 0;
    s.flagBuf = s.stMode = s.lCount = 0;
    if (!GetFlags15()) {
        m_error = true;
        return;
    }
    // Eight bits are still unused here. TakeFlagBit15 sets 7 instead, because it is already taking
    // one.
    s.flagsCnt = 8;
}

bool RAR20Decode::GetFlags15() {
    Method15& s = m_core.m15;
    u32 place = DecodeFixed(kHF2);
    // HF2 can yield 256, one past the flag table.
    if (place > 255) return false;
    for (;;) {
        u32 entry = s.flags[place];
        s.flagBuf = entry >> 8;
        u32 target = s.nextFlags[entry & 0xFF]++;
        ++entry;
        if ((entry & 0xFF) == 0) {
            // The class byte wrapped from 255 to 0. After the rebalance the same place is tried
            // again with its new class of at most 7, so the loop ends.
            Rebalance15(s.flags, s.nextFlags);
            continue;
        }
        // The used entry moves to the front of its class and the one there takes its place. With
        // place equal to target, the second write must win to keep the raised class.
        s.flags[place] = s.flags[target];
        s.flags[target] = static_cast<u16>(entry);
        return true;
    }
}

bool RAR20Decode::TakeFlagBit15() {
    Method15& s = m_core.m15;
    if (--s.flagsCnt < 0) {
        if (!GetFlags15()) {
            m_error = true;
            return false;
        }
        s.flagsCnt = 7;
    }
    bool bit = (s.flagBuf & 0x80) != 0;
    s.flagBuf = (s.flagBuf << 1) & 0xFF;
    return bit;
}

// Bit 1 picks the kind with the greater weight, 01 the other kind and 00 a short match. In stMode
// no flag bits are read.
void RAR20Decode::Step15() {
    Method15& s = m_core.m15;
    if (s.stMode) {
        Literal15();
        return;
    }
    if (TakeFlagBit15()) {
        if (s.nlzb > s.nhfb)
            LongLZ15();
        else
            Literal15();
        return;
    }
    // A failed flag read also returns false, so it must not pass for a 0 bit.
    if (m_error) return;
    if (TakeFlagBit15()) {
        if (s.nlzb > s.nhfb)
            Literal15();
        else
            LongLZ15();
        return;
    }
    if (m_error) return;
    ShortLZ15();
}

void RAR20Decode::Literal15() {
    Method15& s = m_core.m15;
    u32 table = s.avrPlc > 0x75FF   ? kHF4
                : s.avrPlc > 0x5DFF ? kHF3
                : s.avrPlc > 0x35FF ? kHF2
                : s.avrPlc > 0x0DFF ? kHF1
                                    : kHF0;
    u32 place = DecodeFixed(table);
    if (s.stMode) {
        // In stMode place 0 is an escape, to leave the mode or copy 3 or 4 bytes; the other places
        // are shifted down by one.
        if (place == 0) {
            if (GetBits(1)) {
                s.stMode = 0;
                s.numHuf = 0;
                return;
            }
            u32 length = GetBits(1) ? 4 : 3;
            u32 distance = (DecodeFixed(kHF2) << 5) | GetBits(5);
            StartCopy(length, distance);
            return;
        }
        --place;
    } else {
        // numHuf counts literals since the last match, so the 17th is the first that can switch
        // the mode on, and only with the flag byte used up.
        if (s.numHuf >= 16 && s.flagsCnt == 0) s.stMode = 1;
        s.numHuf++;
    }
    place &= 0xFF;
    s.avrPlc += place;
    // A decaying average that settles near 256 times the usual place, which selects the next code
    // table.
    s.avrPlc -= s.avrPlc >> 8;
    s.nhfb += 16;
    if (s.nhfb > 0xFF) {
        s.nhfb = 0x90;
        s.nlzb >>= 1;
    }
    PutLiteral(static_cast<u8>(s.literals[place] >> 8));
    for (;;) {
        u32 entry = s.literals[place];
        u32 target = s.nextLiteral[entry & 0xFF]++;
        ++entry;
        if ((entry & 0xFF) > 0xA1) {
            Rebalance15(s.literals, s.nextLiteral);
            continue;
        }
        s.literals[place] = s.literals[target];
        s.literals[target] = static_cast<u16>(entry);
        break;
    }
}

void RAR20Decode::ShortLZ15() {
    Method15& s = m_core.m15;
    s.numHuf = 0;
    // After two repeats in a row, a single 1 bit repeats the last match again.
    if (s.lCount == 2) {
        if (GetBits(1)) {
            StartCopy(s.lastLength, s.lastDist);
            return;
        }
        s.lCount = 0;
    }
    u32 bits = Peek16() >> 8;
    const u8* masks = s.avrLn1 < 37 ? kShortMask1 : kShortMask2;
    const u8* lengths = s.avrLn1 < 37 ? kShortLen1 : kShortLen2;
    u32 variable = s.avrLn1 < 37 ? 1 : 3;  // the entry whose length grows with buf60
    u32 n = 15;
    u32 codeLength = 0;
    for (u32 i = 0; i < 15; ++i) {
        u32 len = lengths[i] + (i == variable ? s.buf60 : 0);
        // Keeps the top len bits: len 3 gives 0xE0.
        u32 keep = (0xFF00u >> len) & 0xFF;
        if (((bits ^ masks[i]) & keep) == 0) {
            n = i;
            codeLength = len;
            break;
        }
    }
    if (n == 15) {
        m_error = true;
        return;
    }
    SkipBits(codeLength);
    if (n == 9) {
        s.lCount++;
        StartCopy(s.lastLength, s.lastDist);
        return;
    }
    s.lCount = 0;
    if (n == 14) {
        u32 length = DecodeFixed(kL2) + 5;
        u32 distance = 0x8000 + GetBits(15);
        s.lastLength = length;
        s.lastDist = distance;
        StartCopy(length, distance);
        return;
    }
    if (n >= 10) {
        // Entries 10 to 13 reach 1 to 4 slots behind oldDistPtr, wrapping in the ring of four.
        u32 distance = s.oldDist[(s.oldDistPtr - (n - 9)) & 3];
        u32 length = DecodeFixed(kL1) + 2;
        // Symbol 255 plus 2 is no length here: it toggles buf60 and copies nothing.
        if (n == 10 && length == 0x101) {
            s.buf60 ^= 1;
            return;
        }
        if (distance > 256) ++length;
        if (distance >= s.maxDist3) ++length;
        PushDistance(s, length, distance);
        return;
    }
    s.avrLn1 += n;
    s.avrLn1 -= s.avrLn1 >> 4;
    u32 place = DecodeFixed(kHF2) & 0xFF;
    u32 distance = s.shortDist[place] + 1u;
    // A used distance moves one place forward.
    if (place > 0) {
        u16 t = s.shortDist[place];
        s.shortDist[place] = s.shortDist[place - 1];
        s.shortDist[place - 1] = t;
    }
    PushDistance(s, n + 2, distance);
}

void RAR20Decode::LongLZ15() {
    Method15& s = m_core.m15;
    s.numHuf = 0;
    s.nlzb += 16;
    if (s.nlzb > 0xFF) {
        s.nlzb = 0x90;
        s.nhfb >>= 1;
    }
    u32 oldAvr2 = s.avrLn2;
    u32 length;
    if (s.avrLn2 >= 122) {
        length = DecodeFixed(kL2);
    } else if (s.avrLn2 >= 64) {
        length = DecodeFixed(kL1);
    } else {
        u32 bits = Peek16();
        if (bits < 0x100) {
            length = bits;
            SkipBits(16);
        } else {
            // Counts leading zeros: 0x1000 gives length 3 and uses 4 bits.
            length = 0;
            while (!(bits & 0x8000)) {
                bits <<= 1;
                ++length;
            }
            SkipBits(length + 1);
        }
    }
    s.avrLn2 += length;
    s.avrLn2 -= s.avrLn2 >> 5;
    u32 table = s.avrPlcB > 0x28FF ? kHF2 : s.avrPlcB > 0x6FF ? kHF1 : kHF0;
    u32 place = DecodeFixed(table);
    s.avrPlcB += place;
    s.avrPlcB -= s.avrPlcB >> 8;
    place &= 0xFF;
    // Taken before the loop moves the entry elsewhere.
    u32 high = s.distHigh[place] >> 8;
    for (;;) {
        u32 entry = s.distHigh[place];
        u32 target = s.nextDistHigh[entry & 0xFF]++;
        ++entry;
        if ((entry & 0xFF) == 0) {
            Rebalance15(s.distHigh, s.nextDistHigh);
            continue;
        }
        s.distHigh[place] = s.distHigh[target];
        s.distHigh[target] = static_cast<u16>(entry);
        break;
    }
    u32 distance = (high << 7) | GetBits(7);
    u32 oldAvr3 = s.avrLn3;
    if (length != 1 && length != 4) {
        if (length == 0 && distance <= s.maxDist3) {
            s.avrLn3++;
            s.avrLn3 -= s.avrLn3 >> 8;
        } else if (s.avrLn3 > 0) {
            s.avrLn3--;
        }
    }
    length += 3;
    if (distance >= s.maxDist3) ++length;
    if (distance <= 256) length += 8;
    // Set last, since the length corrections above need the limit that held before this match.
    s.maxDist3 = (oldAvr3 > 0xB0 || (s.avrPlc >= 0x2A00 && oldAvr2 < 0x40)) ? 0x7F00 : 0x2001;
    PushDistance(s, length, distance);
}
