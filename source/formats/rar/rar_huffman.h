// The canonical codes of the RAR 1.5/2.0 and 2.9 methods: left-aligned
// 16-bit upper limits per length, the symbols ordered by length and then
// number, and a lookup of the codes up to kRARQuickBits long
// ((length << 12) | symbol; 0 when longer, 0xF000 when no code matches).
#pragma once

#include "runtime/types.h"

const u32 kRARQuickBits = 10;

template <u32 Symbols>
struct RARHuffTable {
    u32 limit[16];
    u16 first[16];
    u16 codes;
    u16 symbols[Symbols];
    u16 quick[1u << kRARQuickBits];
};

// Builds the code of `count` lengths (low four bits; 0 for no code), at most
// Symbols of them.
template <u32 Symbols>
void BuildRARHuffTable(const u8* lengths, u32 count, RARHuffTable<Symbols>* table) {
    u32 lengthCount[16] = {0};
    if (count > Symbols) count = Symbols;
    for (u32 i = 0; i < count; ++i) lengthCount[lengths[i] & 15]++;
    lengthCount[0] = 0;
    u32 upper = 0;
    u32 position = 0;
    u16 next[16];
    table->limit[0] = 0;
    table->first[0] = 0;
    next[0] = 0;
    for (u32 len = 1; len < 16; ++len) {
        upper += lengthCount[len];
        table->limit[len] = upper << (16 - len);
        upper <<= 1;
        table->first[len] = static_cast<u16>(position);
        next[len] = static_cast<u16>(position);
        position += lengthCount[len];
    }
    table->codes = static_cast<u16>(position);
    for (u32 i = 0; i < count; ++i) {
        u32 len = lengths[i] & 15;
        if (len) table->symbols[next[len]++] = static_cast<u16>(i);
    }
    // Each entry takes the shortest length whose limit lies above its bits:
    // the lengths' ranges of entries follow one another.
    const u32 kShift = 16 - kRARQuickBits;
    u32 q = 0;
    for (u32 len = 1; len <= kRARQuickBits; ++len) {
        u32 end = (table->limit[len] + (1u << kShift) - 1) >> kShift;
        if (end > (1u << kRARQuickBits)) end = 1u << kRARQuickBits;
        for (; q < end; ++q) {
            u32 index = table->first[len] + (((q << kShift) - table->limit[len - 1]) >> (16 - len));
            if (index < table->codes)
                table->quick[q] = static_cast<u16>((len << 12) | table->symbols[index]);
            else
                table->quick[q] = 0xF000;  // no code: an error either way
        }
    }
    for (; q < (1u << kRARQuickBits); ++q) table->quick[q] = 0;
}

// The symbol whose code starts the 16 bits `bits` (left-aligned), with its
// code length; 0xFFFF when no code matches.
template <u32 Symbols>
u32 LookupRARSymbol(const RARHuffTable<Symbols>& table, u32 bits, u32* length) {
    u32 entry = table.quick[bits >> (16 - kRARQuickBits)];
    if (entry) {
        if (entry == 0xF000) return 0xFFFF;
        *length = entry >> 12;
        return entry & 0xFFF;
    }
    for (u32 len = kRARQuickBits + 1; len < 16; ++len) {
        if (bits < table.limit[len]) {
            u32 index = table.first[len] + ((bits - table.limit[len - 1]) >> (16 - len));
            if (index >= table.codes) return 0xFFFF;
            *length = len;
            return table.symbols[index];
        }
    }
    return 0xFFFF;
}
