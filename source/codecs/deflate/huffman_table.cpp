/*
 * Turns a list of code lengths into a lookup table indexed with raw input bits. BuildHuffmanTable
 * checks the set, assigns canonical codes and goes over the values twice: first to size the
 * sub-tables so that one allocation holds everything, then to write each code into the slots whose
 * low bits match it. Nothing is allocated until the checks have passed, and FreeHuffmanTable
 * releases what successive builds have chained together.
 */
#include "codecs/deflate/huffman_table.h"

#include "runtime/memory/host_allocator.h"

// Link equals literal without a clash: a sub-table is at least 1 bit wide, so link entries start
// at 33.
const HuffmanOps kInflateHuffmanOps = {31, 32, 32};

namespace {

// Deflate codes have at most 15 bits, implode codes up to 16.
const u32 kMaxLength = 16;

struct ByteReversal {
    u8 table[256];
    constexpr ByteReversal() : table() {
        for (u32 i = 0; i < 256; ++i) {
            u32 reversed = 0;
            for (u32 b = 0; b < 8; ++b) reversed |= ((i >> b) & 1) << (7 - b);
            table[i] = static_cast<u8>(reversed);
        }
    }
};
constexpr ByteReversal kByteReversal;

// The low `length` bits of code (below 2^16) in reverse order.
inline u32 Reverse(u32 code, u32 length) {
    const u32 reversed =
        (static_cast<u32>(kByteReversal.table[code & 0xFF]) << 8) | kByteReversal.table[(code >> 8) & 0xFF];
    // Code 110 of length 3: the swapped bytes give 0x6000, and dropping 13 bits leaves 011.
    return reversed >> (kMaxLength - length);
}

}  // namespace

u32 BuildHuffmanTable(const u32* lengths, u32 n, u32 simple, const u16* base, const u16* extra, HuffmanTable** list,
                      u32* bits, const HuffmanOps& ops) {
    u32 count[kMaxLength + 1] = {};
    for (u32 i = 0; i < n; ++i) {
        if (lengths[i] > kMaxLength) return HUFFMAN_BAD;
        ++count[lengths[i]];
    }
    if (count[0] == n) {
        *bits = 0;
        // The list is left as it was, so InflateDynamic ends up with no distance table and a
        // length code then fails at its distance.
        return HUFFMAN_OK;
    }
    u32 minLength = 1, maxLength = kMaxLength;
    while (count[minLength] == 0) ++minLength;
    while (count[maxLength] == 0) --maxLength;
    // Asked for 10 bits with lengths 3 to 7, the first level gets 7 bits and needs no sub-table.
    u32 root = *bits;
    if (root < minLength) root = minLength;
    if (root > maxLength) root = maxLength;

    // Codes still free at each length: lengths 1, 2, 2 leave 1, then 0, a complete set; lengths 1,
    // 1, 1 give -1 and are refused.
    i32 left = 1;
    for (u32 l = 1; l <= kMaxLength; ++l) {
        left <<= 1;
        left -= static_cast<i32>(count[l]);
        if (left < 0) return HUFFMAN_BAD;
    }
    // Values past the simple ones need both lists.
    if (!base || !extra)
        for (u32 i = simple; i < n; ++i)
            if (lengths[i]) return HUFFMAN_INCOMPLETE;

    // Canonical codes in (length, value) order.
    u32 next[kMaxLength + 2] = {};
    u32 code = 0;
    count[0] = 0;
    for (u32 l = 1; l <= kMaxLength; ++l) {
        // Lengths 2, 1, 3, 3 give first codes 0 for length 1, 10 for length 2 and 110 for length
        // 3.
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }

    // First pass, for codes longer than the first level: the sub-table width
    // of each first-level slot they pass through. subBits[slot] holds a width
    // only where the slot's bit in `linked` is set; the sub-tables follow the
    // first level in slot order.
    const u32 rootSize = 1u << root;
    u8 subBits[1u << kMaxLength];
    u32 linked[(1u << kMaxLength) / 32];
    const u32 linkedWords = (rootSize + 31) / 32;
    for (u32 i = 0; i < linkedWords; ++i) linked[i] = 0;
    u32 total = rootSize;
    if (maxLength > root) {
        u32 probe[kMaxLength + 2];
        // A copy, because the second pass must hand out the same codes again from next, in the
        // same value order.
        for (u32 l = 0; l <= kMaxLength; ++l) probe[l] = next[l];
        for (u32 v = 0; v < n; ++v) {
            const u32 l = lengths[v];
            if (l <= root) continue;
            const u32 slot = Reverse(probe[l]++, l) & (rootSize - 1);
            const u32 bit = 1u << (slot & 31);
            if (!(linked[slot >> 5] & bit)) {
                linked[slot >> 5] |= bit;
                subBits[slot] = static_cast<u8>(l - root);
            } else if (l - root > subBits[slot]) {
                subBits[slot] = static_cast<u8>(l - root);
            }
        }
        for (u32 w = 0; w < linkedWords; ++w)
            for (u32 word = linked[w]; word; word &= word - 1)
                total += 1u << subBits[w * 32 + static_cast<u32>(__builtin_ctz(word))];
    }

    HuffmanTable* table =
        static_cast<HuffmanTable*>(EngineAllocOpaque(nullptr, sizeof(HuffmanTable) + total * sizeof(HuffmanEntry)));
    if (!table) return HUFFMAN_NO_MEMORY;
    table->entryCount = total;
    HuffmanEntry* entries = table->Entries();
    // A complete code fills every entry below; an incomplete one leaves
    // entries that no code reaches, which stay invalid.
    const bool complete = left == 0;
    if (!complete)
        for (u32 i = 0; i < rootSize; ++i) entries[i] = HuffmanEntry{static_cast<u8>(root), kHuffmanInvalid, 0};
    u32 offset = rootSize;
    for (u32 w = 0; w < linkedWords; ++w)
        for (u32 word = linked[w]; word; word &= word - 1) {
            const u32 slot = w * 32 + static_cast<u32>(__builtin_ctz(word));
            const u32 width = subBits[slot];
            entries[slot] =
                HuffmanEntry{static_cast<u8>(root), static_cast<u8>(ops.link + width), static_cast<u16>(offset)};
            if (!complete)
                for (u32 k = 0; k < (1u << width); ++k)
                    entries[offset + k] = HuffmanEntry{static_cast<u8>(root + width), kHuffmanInvalid, 0};
            offset += 1u << width;
        }

    // Second pass: every code into its slots.
    for (u32 v = 0; v < n; ++v) {
        const u32 l = lengths[v];
        if (!l) continue;
        HuffmanEntry e;
        e.bits = static_cast<u8>(l);
        if (v < simple) {
            e.op = v < 256 ? ops.literal : ops.end;
            e.value = static_cast<u16>(v);
        } else {
            // The extra value becomes the operation unchanged, so a list can mark a value invalid
            // with 99, as inflate does for length codes 286 and 287.
            e.op = static_cast<u8>(extra[v - simple]);
            e.value = base[v - simple];
        }
        const u32 reversed = Reverse(next[l]++, l);
        if (l <= root) {
            // The bits above a short code belong to whatever follows it, so each slot ending in
            // the code gets the entry: reversed 01 with a 3-bit root fills slots 1 and 5.
            for (u32 slot = reversed; slot < rootSize; slot += 1u << l) entries[slot] = e;
        } else {
            const u32 slot = reversed & (rootSize - 1);
            const u32 width = subBits[slot];
            HuffmanEntry* sub = entries + entries[slot].value;
            for (u32 index = reversed >> root; index < (1u << width); index += 1u << (l - root)) sub[index] = e;
        }
    }
    // An incomplete table is linked too, so the caller has to free the list on that result as
    // well.
    table->next = *list;
    *list = table;
    *bits = root;
    return (left > 0 && maxLength > 1) ? HUFFMAN_INCOMPLETE : HUFFMAN_OK;
}

void FreeHuffmanTable(HuffmanTable** list) {
    HuffmanTable* table = *list;
    while (table) {
        // The link lies inside the block about to be freed, so it is read first.
        HuffmanTable* following = table->next;
        EngineFreeOpaque(nullptr, table);
        table = following;
    }
    *list = nullptr;
}
