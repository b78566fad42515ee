/*
 * Walks a token chunk once, copying ordinary tokens to the output and handing digests to the
 * database, with shorter id tokens written in their place. Two flags carry state between tokens:
 * merge lets a digest reuse the previous id, and ownId holds that back for the first digest after
 * a two-digest token. Meanwhile OpenBlockList follows, in input bytes, the blocks still open, so
 * that counts already written to the output can be corrected.
 */
#include "database/md5/md5_token_rewrite.h"

#include <string.h>

#include "database/md5/db_populate.h"
#include "database/manager/driver_tokens.h"

namespace {

u16 Load16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void Store16(u8* p, u32 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
}

}  // namespace

bool OpenBlockList::Push(u8* field, u32 total) {
    if (m_count >= m_capacity) return false;
    m_entries[m_count++] = {field, total, 0};
    return true;
}

bool OpenBlockList::EndsWithin(u32 n) const {
    for (u32 i = 0; i < m_count; ++i)
        if (m_entries[i].consumed + n >= m_entries[i].total) return true;
    return false;
}

bool OpenBlockList::Advance(u32 n) {
    bool removed = false;
    u32 kept = 0;
    for (u32 i = 0; i < m_count; ++i) {
        Entry entry = m_entries[i];
        entry.consumed += n;
        if (entry.consumed >= entry.total) {
            removed = true;
            continue;
        }
        m_entries[kept++] = entry;
    }
    m_count = kept;
    return removed;
}

void OpenBlockList::AdjustLengths(i32 delta, u32 span) {
    for (u32 i = 0; i < m_count; ++i) {
        const Entry& entry = m_entries[i];
        if (entry.consumed + span > entry.total) continue;
        Store16(entry.field, Load16(entry.field) + static_cast<u32>(delta));
    }
}

bool RewriteMd5Tokens(const u8* input, u32 length, u8* output, u32* outLength, OpenBlockList* blocks,
                      IDBPopulate* populate) {
    const u8* end = input + length;
    const u8* p = input;
    u32 out = 0;
    bool merge = false;
    bool ownId = false;
    u32 id = 0;
    bool good = true;
    blocks->Clear();
    while (p < end && *p != DRIVER_TOKEN_END) {
        const u32 tokenLength = DriverTokenLength(p, end);
        if (tokenLength == 0) {
            good = false;
            break;
        }
        if (tokenLength == kDriverDigestTokenSize && memcmp(p, kDriverDigestTokenHead, 5) == 0) {
            // Every block that holds the digest token loses its 21 bytes and
            // gains the id token written in its place, a block that ends right
            // after it included.
            const bool newId = !merge || blocks->EndsWithin(kDriverDigestTokenSize);
            // A digest that ends an open block gets a new id token even in the middle of a run.
            const i32 delta = newId ? static_cast<i32>(kDriverIdTokenSize) - static_cast<i32>(kDriverDigestTokenSize)
                                    : -static_cast<i32>(kDriverDigestTokenSize);
            // Has to come before Advance, which drops the blocks ending with this token and would
            // leave their counts uncorrected. A count of 50 becomes 35 when an id token is written
            // and 29 when the id is shared.
            blocks->AdjustLengths(delta, kDriverDigestTokenSize);
            blocks->Advance(kDriverDigestTokenSize);
            if (newId) {
                id = populate->NewId();
                output[out] = DRIVER_TOKEN_MD5_ID;
                output[out + 1] = 4;
                for (u32 i = 0; i < 4; ++i) output[out + 2 + i] = static_cast<u8>(id >> (8 * i));
                out += kDriverIdTokenSize;
            }
            populate->Add(p + 5, id);
            // After a two-digest token the first digest only clears ownId, so the second gets a
            // new id as well; from then on merge is set and a third shares the second's id.
            if (ownId)
                ownId = false;
            else
                merge = true;
        } else {
            const u32 code = DriverTokenCode(p, tokenLength);
            if (code == DRIVER_TOKEN_ITEM) blocks->Clear();
            ownId = IsDriverTwoDigestCode(code);
            memcpy(output + out, p, tokenLength);
            out += tokenLength;
            blocks->Advance(tokenLength);
            merge = false;
            // Pushed after Advance, so the block does not count its own token. The field is the
            // token's last two bytes in the output, where later corrections must land.
            if (IsDriverBlockCode(code)) blocks->Push(output + out - 2, Load16(output + out - 2));
        }
        p += tokenLength;
    }
    output[out++] = 0;
    *outLength = out;
    return good;
}
