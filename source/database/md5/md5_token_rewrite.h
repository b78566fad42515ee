// The MD5 token rewrite of detection chunks: every MD5 digest token (21
// bytes) is filed with the MD5 database under a numeric id and replaced by a
// 6-byte id token A2 04 <u32 id>. A run of digest tokens after an ordinary
// token shares one id token; after a two-digest token the first digest keeps
// an id of its own. The 16-bit counts of the blocks that hold rewritten
// tokens are corrected so each still counts the bytes that follow it.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IDBPopulate;

enum : u32 {
    // The largest chunk a chunk header can describe.
    kMd5RewriteAreaSize = 65535,
    // Every block token takes at least two bytes of its chunk.
    kOpenBlockLimit = kMd5RewriteAreaSize / 2 + 1,
};

// The blocks open at the current point of the output, in opening order.
class OpenBlockList {
public:
    struct Entry {
        u8* field;     // the block's u16 count in the output
        u32 total;     // the count as read
        u32 consumed;  // input bytes walked since the block token
    };

    OpenBlockList(Entry* entries, u32 capacity) : m_entries(entries), m_capacity(capacity), m_count(0) {}

    void Clear() { m_count = 0; }
    // False when the list is full.
    bool Push(u8* field, u32 total);
    // Adds n to every consumed count and removes the blocks whose count it
    // reached; answers whether one was removed.
    bool Advance(u32 n);
    // Whether Advance(n) would remove a block.
    bool EndsWithin(u32 n) const;
    // Adds delta (modulo 2^16) to the count of every block that holds at
    // least the next `span` input bytes (including one that ends right after
    // them).
    void AdjustLengths(i32 delta, u32 span = 0);
    u32 Count() const { return m_count; }

private:
    Entry* m_entries;
    u32 m_capacity;
    u32 m_count;
};

// The work areas of the rewrite, allocated once and reused chunk after chunk.
struct Md5RewriteArea {
    u8 input[kMd5RewriteAreaSize];
    u8 output[kMd5RewriteAreaSize + 1];
    OpenBlockList::Entry blocks[kOpenBlockLimit];
};

// Rewrites `length` input bytes (up to a 0 byte or their end) into `output`,
// which must hold length + 1 bytes, and ends it with a 0 byte. False when a
// token runs past the input's end; *outLength then holds what was written.
bool RewriteMd5Tokens(const u8* input, u32 length, u8* output, u32* outLength, OpenBlockList* blocks,
                      IDBPopulate* populate);
