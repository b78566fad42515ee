// Two-level lookup tables for prefix codes read least significant bit first,
// shared by the inflate decoder and the legacy ZIP decoders, which differ
// only in their operation numbers.
//
// Layout: one allocation per code holds the first-level table (2^bits
// entries) followed by its sub-tables, behind a hidden header whose link lets
// several codes form one list freed together. A first-level entry holds a
// code of at most `bits` bits, or links to a sub-table indexed by the code's
// next (op - link) bits; every entry of a code records the code's whole length.
#pragma once

#include "runtime/types.h"

// The length comes first: read as a little-endian word, the entry's low byte
// is the shift that drops its code.
struct HuffmanEntry {
    u8 bits;    // whole length of the code; for a link, the first level's bits
    u8 op;      // base with that many extra bits (0-16), or the decoder's end, literal, link or invalid numbers
    u16 value;  // base, literal or symbol value; for a link, the sub-table's first entry
};
static_assert(sizeof(HuffmanEntry) == 4, "HuffmanEntry layout");

// A decoder's operation numbers.
struct HuffmanOps {
    u8 end;      // value at or above 256 below the simple count
    u8 literal;  // value below 256 below the simple count
    u8 link;     // link + n: sub-table of n more bits
};
// The inflate decoder's numbers: 31 end of block, 32 literal, 33-48 link.
extern const HuffmanOps kInflateHuffmanOps;
const u8 kHuffmanInvalid = 99;

enum HuffmanBuildResult : u32 {
    HUFFMAN_OK = 0,
    HUFFMAN_INCOMPLETE = 1,  // also: a value past the simple ones without base and extra lists
    HUFFMAN_BAD = 2,         // oversubscribed, or a length above 16
    HUFFMAN_NO_MEMORY = 3,
};

struct HuffmanTable {
    HuffmanTable* next;  // the hidden link
    u32 entryCount;
    HuffmanEntry* Entries() { return reinterpret_cast<HuffmanEntry*>(this + 1); }
};

// Builds the table of n code lengths (0 = unused). Values below `simple` are
// literals (below 256) or the end; value v from `simple` on takes
// op = extra[v - simple] and value = base[v - simple]. *bits is the asked
// first-level width on entry, raised to the shortest and lowered to the
// longest length on return (0 with no table when every length is 0). The new
// table goes to the front of *list. An incomplete set is built and answered
// 1, unless its longest code has 1 bit; unreached entries are invalid.
u32 BuildHuffmanTable(const u32* lengths, u32 n, u32 simple, const u16* base, const u16* extra, HuffmanTable** list,
                      u32* bits, const HuffmanOps& ops);
// Frees every table of the list and empties it.
void FreeHuffmanTable(HuffmanTable** list);
