/*
 * Turns each literal, match or repeat into flag bits, gathered eight to a byte, and code bits
 * queued as pieces. A flag byte stands in the stream before the codes its bits govern, yet its
 * value is known only once its last bit is chosen. The queue therefore holds a slot for it and is
 * written out when the next flag byte opens or the stream is finished. Codes are picked from the
 * state left by earlier calls, so the order in which tables and averages change is part of the
 * format.
 */
#include "host/rar/rar15_writer.h"

#include <cstring>

namespace testhost {

namespace {

// The seven fixed canonical codes: number of codes of each length 1 to 12.
enum { kL1, kL2, kHF0, kHF1, kHF2, kHF3, kHF4 };
// The two length codes have 256 symbols and the five place codes 257, because run mode shifts
// places up by one to free symbol 0 for the escape.
const uint8_t kCounts[7][12] = {
    {0, 2, 1, 2, 2, 4, 5, 4, 4, 8, 0, 224},    {0, 0, 5, 2, 2, 4, 5, 4, 4, 8, 2, 220},
    {0, 0, 0, 8, 8, 8, 9, 0, 0, 0, 0, 224},    {0, 0, 0, 0, 4, 40, 16, 16, 4, 0, 47, 130},
    {0, 0, 0, 0, 2, 5, 46, 64, 116, 24, 0, 0}, {0, 0, 0, 0, 0, 2, 14, 202, 33, 6, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0},
};

struct Code {
    uint16_t value;
    uint8_t bits;
};

// Canonical assignment: shorter codes first, symbols in order.
struct FixedCodes {
    Code codes[7][257];
    FixedCodes() {
        memset(codes, 0, sizeof(codes));
        for (int t = 0; t < 7; ++t) {
            uint32_t code = 0, symbol = 0;
            for (uint32_t len = 1; len <= 12; ++len) {
                for (uint32_t i = 0; i < kCounts[t][len - 1]; ++i, ++code, ++symbol)
                    codes[t][symbol] = {static_cast<uint16_t>(code), static_cast<uint8_t>(len)};
                // Doubling the running code at each length keeps the codes prefix-free. In row 0
                // the 2-bit codes are 00 and 01, the running code 2 becomes 4, and the single
                // 3-bit code is 100.
                code <<= 1;
            }
        }
    }
};

const FixedCodes& Codes() {
    static const FixedCodes codes;
    return codes;
}

// The place code of literals by the average literal place, of long-match
// distance places by the average distance place.
int LiteralTable(uint32_t avrPlc) {
    // A low average means that places near the front are in use, so a code with short front
    // entries is picked: kHF0 starts at 4 bits, kHF4 at 8. The initial average 0x3500 selects
    // kHF1.
    return avrPlc > 0x75FF ? kHF4 : avrPlc > 0x5DFF ? kHF3 : avrPlc > 0x35FF ? kHF2 : avrPlc > 0x0DFF ? kHF1 : kHF0;
}
int DistanceTable(uint32_t avrPlcB) { return avrPlcB > 0x28FF ? kHF2 : avrPlcB > 0x6FF ? kHF1 : kHF0; }

const uint32_t kRepeatCode = 0xC, kRepeatBits = 4;  // short-match entry 9: the last match again

}  // namespace

Rar15Writer::Rar15Writer(bool keepOutput) : m_keep(keepOutput) {
    // The high byte of an entry is its value, the low byte its use counter. Flag values start in
    // negated order, so place 1 holds 255.
    for (uint32_t i = 0; i < 256; ++i) {
        m_literals[i] = m_distHigh[i] = static_cast<uint16_t>(i << 8);
        m_flags[i] = static_cast<uint16_t>(((256 - i) & 0xFF) << 8);
    }
    memset(m_nextLiteral, 0, sizeof(m_nextLiteral));
    memset(m_nextFlags, 0, sizeof(m_nextFlags));
    Rebalance(m_distHigh, m_nextDistHigh);
    // A member starts with a flag byte, eight bits of it to take.
    m_flagBytes.push_back(0);
    m_pieces.push_back({0, 0, 0});
    m_flagsCnt = 8;
}

// Resets the counters but leaves the order of the values alone: places 0 to 31 get 7, places 32 to
// 63 get 6, down to 0 for the last 32. next[c] becomes the first place of group c, such as 32 for
// counter 6.
void Rar15Writer::Rebalance(uint16_t* table, uint8_t* next) {
    for (uint32_t place = 0; place < 256; ++place)
        table[place] = static_cast<uint16_t>((table[place] & 0xFF00) | (7 - place / 32));
    memset(next, 0, 256);
    for (uint32_t c = 0; c < 7; ++c) next[c] = static_cast<uint8_t>((7 - c) * 32);
}

// Swaps the entry with the one at the next target place of its counter group and raises its
// counter, so frequent values move towards the low places, which have the shorter codes.
void Rar15Writer::Promote(uint16_t* table, uint8_t* next, uint32_t place, uint32_t limit) {
    for (;;) {
        uint32_t entry = table[place];
        uint32_t counter = entry & 0xFF;
        uint32_t target = next[counter];
        next[counter] = static_cast<uint8_t>(next[counter] + 1);
        uint32_t raised = counter + 1;
        // A raised counter of 256 would spill into the value byte, hence the separate test. After
        // a rebalance the same place is tried again with a counter of at most 7, so the second
        // round succeeds.
        if (limit == 256 ? raised == 256 : raised > limit) {
            Rebalance(table, next);
            continue;
        }
        table[place] = table[target];
        table[target] = static_cast<uint16_t>((entry & 0xFF00) | raised);
        return;
    }
}

uint32_t Rar15Writer::PlaceOf(const uint16_t* table, uint32_t high) {
    for (uint32_t place = 0; place < 256; ++place)
        if ((table[place] >> 8) == high) return place;
    return 0;  // unreachable: every table is a permutation of 0-255
}

void Rar15Writer::Bits(uint32_t value, uint32_t count) {
    if (count) m_pieces.push_back({value, static_cast<uint8_t>(count), -1});
}

void Rar15Writer::Fixed(int table, uint32_t symbol) {
    const Code& c = Codes().codes[table][symbol];
    Bits(c.value, c.bits);
}

// Bits fill the byte from the top: m_flagsCnt is 7 for mask 0x80 and 0 for mask 0x01. A new byte
// opens only when a ninth bit is asked for, which fixes its position in the stream.
void Rar15Writer::FlagBit(bool bit) {
    if (--m_flagsCnt < 0) {
        // A new flag byte is read here; every earlier one is complete, so
        // everything before this point can be written out.
        m_pieces.push_back({0, 0, static_cast<int32_t>(m_flagBytes.size())});
        m_flagBytes.push_back(0);
        m_flagsCnt = 7;
        Flush(m_pieces.size() - 1);
    }
    if (bit) m_flagBytes.back() |= static_cast<uint8_t>(0x80 >> (7 - m_flagsCnt));
}

void Rar15Writer::Flush(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Piece& p = m_pieces[i];
        uint32_t value = p.value, bits = p.bits;
        if (p.flagSlot >= 0) {
            // The place can be looked up only now that the byte is final. Nothing but flag bytes
            // uses m_flags, and they are flushed in order, so coding them late does not disturb
            // the table.
            uint32_t place = PlaceOf(m_flags, m_flagBytes[p.flagSlot]);
            Promote(m_flags, m_nextFlags, place, 256);
            const Code& c = Codes().codes[kHF2][place];
            value = c.value;
            bits = c.bits;
        }
        for (uint32_t b = bits; b-- > 0;) {
            m_acc = (m_acc << 1) | ((value >> b) & 1);
            if (++m_fill == 8) {
                m_bytes.push_back(static_cast<uint8_t>(m_acc));
                m_acc = m_fill = 0;
            }
        }
    }
    m_pieces.erase(m_pieces.begin(), m_pieces.begin() + count);
}

void Rar15Writer::LeaveRunMode() {
    if (!m_runMode) return;
    Fixed(LiteralTable(m_avrPlc), 0);  // place 0 escapes
    Bits(1, 1);                        // 1: back to flags
    m_runMode = 0;
    m_numHuf = 0;
}

void Rar15Writer::Copy(uint32_t length, uint32_t distance) {
    m_lastLength = length;
    m_lastDist = distance;
    m_produced += length;
    if (!m_keep) return;
    // Goes byte by byte because a match may overlap its own output: length 5 at distance 2 after
    // AB adds ABABA. Positions before the start count as zero.
    for (uint32_t i = 0; i < length; ++i) {
        size_t at = m_output.size();
        m_output.push_back(at >= distance ? m_output[at - distance] : 0);
    }
}

void Rar15Writer::Literal(uint8_t value) {
    if (!m_runMode) {
        // "1" is a literal while matches are not the more frequent, else "01".
        if (m_nlzb > m_nhfb) FlagBit(false);
        FlagBit(true);
    }
    uint32_t place = PlaceOf(m_literals, value);
    int table = LiteralTable(m_avrPlc);
    if (m_runMode) {
        Fixed(table, place + 1);
    } else {
        Fixed(table, place);
        // Tested before the count goes up, so the 17th literal in a row is the earliest that can
        // start run mode, and only if it took the last bit of its flag byte.
        if (m_numHuf >= 16 && m_flagsCnt == 0) m_runMode = 1;
        ++m_numHuf;
    }
    m_avrPlc += place;
    m_avrPlc -= m_avrPlc >> 8;
    m_nhfb += 16;
    // From the initial 0x80 the eighth literal reaches 256; m_nhfb then drops to 0x90 and m_nlzb
    // is halved.
    if (m_nhfb > 0xFF) {
        m_nhfb = 0x90;
        m_nlzb >>= 1;
    }
    Promote(m_literals, m_nextLiteral, place, 0xA1);
    ++m_produced;
    if (m_keep) m_output.push_back(value);
}

bool Rar15Writer::LongMatch(uint32_t length, uint32_t distance) {
    if (distance == 0 || distance > 0x7FFF) return false;
    // The part of the length implied by the distance, left out of the code. Distance 1000 gives 3,
    // so lengths 3 to 258 fit; distance 100 gives 11, so 11 to 266 fit. A refusal comes before any
    // state changes.
    uint32_t bonus = 3 + (distance >= m_maxDist3 ? 1 : 0) + (distance <= 256 ? 8 : 0);
    if (length < bonus || length - bonus > 255) return false;
    uint32_t raw = length - bonus;
    LeaveRunMode();
    if (m_nlzb <= m_nhfb) FlagBit(false);
    FlagBit(true);
    m_numHuf = 0;
    m_nlzb += 16;
    if (m_nlzb > 0xFF) {
        m_nlzb = 0x90;
        m_nhfb >>= 1;
    }
    uint32_t oldAvr2 = m_avrLn2;
    // With a low average, raw 3 is written as 0001 and raw 8 as 0000000000001000; the eight
    // leading zeros tell the second form from the first.
    if (m_avrLn2 >= 122)
        Fixed(kL2, raw);
    else if (m_avrLn2 >= 64)
        Fixed(kL1, raw);
    else if (raw < 8)
        Bits(1, raw + 1);  // as many zeros, then a one
    else
        Bits(raw, 16);  // eight zeros or more: the length in 16 bits
    m_avrLn2 += raw;
    m_avrLn2 -= m_avrLn2 >> 5;
    // The upper eight bits of the distance go through the adaptive table and the lower seven are
    // written plain: 1000 is 7 * 128 + 104.
    uint32_t place = PlaceOf(m_distHigh, distance >> 7);
    Fixed(DistanceTable(m_avrPlcB), place);
    m_avrPlcB += place;
    m_avrPlcB -= m_avrPlcB >> 8;
    Promote(m_distHigh, m_nextDistHigh, place, 256);
    Bits(distance & 0x7F, 7);
    uint32_t oldAvr3 = m_avrLn3;
    if (raw != 1 && raw != 4) {
        if (raw == 0 && distance <= m_maxDist3) {
            ++m_avrLn3;
            m_avrLn3 -= m_avrLn3 >> 8;
        } else if (m_avrLn3 > 0) {
            --m_avrLn3;
        }
    }
    // Takes effect with the next match, since the bonus above used the old limit. It depends on
    // the averages from before this match, hence the saved copies.
    m_maxDist3 = (oldAvr3 > 0xB0 || (m_avrPlc >= 0x2A00 && oldAvr2 < 0x40)) ? 0x7F00 : 0x2001;
    Copy(length, distance);
    return true;
}

bool Rar15Writer::RepeatLast() {
    if (m_lastLength == 0) return false;
    LeaveRunMode();
    FlagBit(false);
    FlagBit(false);  // "00": a short match
    m_numHuf = 0;
    // m_lCount is never reset, so repeats add up even with literals or long matches between them,
    // and the third and later ones take the one-bit form.
    if (m_lCount == 2) {
        Bits(1, 1);  // after two repeats one bit says "again"
    } else {
        Bits(kRepeatCode, kRepeatBits);
        ++m_lCount;
    }
    Copy(m_lastLength, m_lastDist);
    return true;
}

// Has to end the stream: the open flag byte is coded here with its unused bits zero, and bits
// added to it afterwards would not reach the output.
std::vector<uint8_t> Rar15Writer::Finish() {
    Flush(m_pieces.size());
    std::vector<uint8_t> out = m_bytes;
    if (m_fill) out.push_back(static_cast<uint8_t>(m_acc << (8 - m_fill)));
    for (int i = 0; i < 8; ++i) out.push_back(0);
    return out;
}

}  // namespace testhost
