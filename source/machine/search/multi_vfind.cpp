// The multi-pattern matcher, its tree builder and the writer of the stored
// form.
#include "machine/search/multi_vfind.h"

MultiVFIND::MultiVFIND(u8 key, u8 replaced, u8 replacement, u8 wildcard)
    : m_key(key),
      m_replaced(replaced),
      m_replacement(replacement),
      m_wildcard(wildcard),
      m_trie(nullptr),
      m_trieLength(0),
      m_root(nullptr) {}

MultiVFIND::~MultiVFIND() { ReleaseNodes(m_root); }

void MultiVFIND::Clear() {
    // Only the built tree is owned. The trie pointer is just forgotten, as its bytes belong to the
    // caller.
    ReleaseNodes(m_root);
    m_root = nullptr;
    m_trie = nullptr;
    m_trieLength = 0;
}

void MultiVFIND::ReleaseNodes(STR_NODE_DATA* node) {
    // Without recursion: a long pattern is a chain as deep as its length.
    // Each child list is spliced in front of the remaining siblings, so
    // every node is reached once.
    while (node) {
        if (node->child) {
            STR_NODE_DATA* last = node->child;
            while (last->next) last = last->next;
            // The tail must take over node->next before the next line overwrites it, or the
            // remaining siblings would be lost.
            last->next = node->next;
            node->next = node->child;
            node->child = nullptr;
        }
        STR_NODE_DATA* next = node->next;
        delete node;
        node = next;
    }
}

bool MultiVFIND::SetPatternData(const u8* data, u32 length) {
    if (!data || !length) return false;
    // The bytes are not copied, so the caller must keep them alive for as long as Match may run.
    m_trie = data;
    m_trieLength = length;
    return true;
}

u8 MultiVFIND::MapPatternByte(const u8* bytes, i32 index) const {
    // The swap works on the unmasked byte and the key is put back afterwards. With key 0x10,
    // replaced 0x61 and replacement 0x41, stored 0x51 unmasks to 0x41, becomes 0x61 and returns as
    // 0x71, and 0x71 returns as 0x51. Being one-to-one, it keeps different pattern bytes
    // different.
    u8 t = static_cast<u8>(m_key ^ bytes[index]);
    if (t == m_replacement)
        t = m_replaced;
    else if (t == m_replaced)
        t = m_replacement;
    return static_cast<u8>(m_key ^ t);
}

bool MultiVFIND::AddPattern(const u8* bytes, u32 count) {
    if (count == 0) return true;
    if (!bytes) return false;
    // Holding the address of the pointer, not the node, lets the new chain go in at the head,
    // middle or end of a sibling list with the same two assignments.
    STR_NODE_DATA** link = &m_root;
    u32 i = 0;
    for (; i < count; ++i) {
        u8 v = MapPatternByte(bytes, static_cast<i32>(i));
        while (*link && (*link)->byte < v) link = &(*link)->next;
        if (!*link || (*link)->byte != v) break;
        // A stored pattern ends here, or the new one ends inside a stored one.
        if (!(*link)->child || i == count - 1) return false;
        link = &(*link)->child;
    }
    // The rest of the pattern becomes a chain, put in at `link`.
    STR_NODE_DATA* first = nullptr;
    STR_NODE_DATA* last = nullptr;
    for (u32 j = i; j < count; ++j) {
        STR_NODE_DATA* node = new STR_NODE_DATA(MapPatternByte(bytes, static_cast<i32>(j)));
        if (!node) {
            // The chain is not linked into the tree yet, so dropping it leaves the tree as it was.
            ReleaseNodes(first);
            return false;
        }
        if (last)
            last->child = node;
        else
            first = node;
        last = node;
    }
    // The walk gets here only through its break, because a match on the last byte returns, so i is
    // below count and first is set.
    first->next = *link;
    *link = first;
    return true;
}

// Groups wait on a stack and each is written whole when popped. A child field is written as zero
// and filled in once its group's place is known. Mapped patterns "ab" and "ac" give a root group
// with the chain "a", its field at offset 3 and the child group at 5, so the field gets 2. On
// failure the output may be partly written and `written` is not set.
bool MultiVFIND::Serialize(u8* output, u32 size, u32* written) {
    if (!m_root || !output || size == 0) return false;
    WORK_STACK_ITEM stack[WORK_STACK_CAPACITY];
    u32 depth = 0;
    stack[depth++] = {0, m_root};
    u32 p = 0;
    while (depth) {
        WORK_STACK_ITEM item = stack[--depth];
        // A real field lies at offset 3 or later, after a count, a length byte and at least one
        // chain byte, so 0 can stand for the root.
        if (item.field) {
            u32 d = p - item.field;
            if (d > 0xFFFF) return false;
            output[item.field] = static_cast<u8>(d);
            output[item.field + 1] = static_cast<u8>(d >> 8);
        }
        u32 n = 0;
        for (STR_NODE_DATA* node = item.group; node; node = node->next) ++n;
        if (n > 255 || p + 1 > size) return false;
        output[p++] = static_cast<u8>(n);
        for (STR_NODE_DATA* node = item.group; node; node = node->next) {
            // The chain: this byte and every only child after it.
            u32 length = 1;
            STR_NODE_DATA* end = node;
            while (end->child && !end->child->next) {
                end = end->child;
                // The stored byte holds the length minus one, so 256 is the longest chain; a
                // longer one is refused, not split.
                if (++length > 256) return false;
            }
            if (static_cast<u64>(p) + 1 + length + 2 > size) return false;
            output[p++] = static_cast<u8>(length - 1);
            STR_NODE_DATA* walk = node;
            for (u32 k = 0; k < length; ++k) {
                output[p++] = walk->byte;
                walk = walk->child;
            }
            if (end->child) {
                // The work item keeps the field's offset in 16 bits, so a field past 0xFFFF could
                // not be found again for filling.
                if (depth == WORK_STACK_CAPACITY || p > 0xFFFF) return false;
                stack[depth++] = {static_cast<u16>(p), end->child};
            }
            output[p++] = 0;
            output[p++] = 0;
        }
    }
    *written = p;
    return true;
}

bool MultiVFIND::Match(const u8* input, u32 length, u32 group, u32 position) const {
    // One budget is shared by all the recursive calls of a match. Running out counts as no match.
    u32 budget = MATCH_STEP_BUDGET;
    return MatchFrom(input, length, group, position, &budget);
}

bool MultiVFIND::MatchFrom(const u8* input, u32 length, u32 group, u32 position, u32* budget) const {
    if (!input || !length || !m_trie) return false;
    u32 g = group;
    u32 p = position;
    for (;;) {
        // Input that ends before the pattern does is no match; this also catches a descent that
        // used up the last input byte.
        if (g >= m_trieLength || p >= length) return false;
        u32 n = m_trie[g];
        if (n == 0) return false;
        u32 at = g + 1;
        bool descended = false;
        for (u32 a = 0; a < n && !descended; ++a) {
            // Every alternative must lie inside the trie: length byte, chain
            // and child field.
            if (at >= m_trieLength || *budget == 0) return false;
            --*budget;
            u32 chain = static_cast<u32>(m_trie[at]) + 1;
            if (static_cast<u64>(at) + 1 + chain + 2 > m_trieLength) return false;
            const u8* stored = m_trie + at + 1;
            u32 field = at + 1 + chain;
            u32 next = field + 2;
            // First bytes ascend, so once the mapped input byte is smaller no later alternative is
            // tried: input 0x40 ends the search at an alternative starting with 0x70.
            if (MapInput(input[p]) < stored[0]) return false;
            bool same = static_cast<u64>(p) + chain <= length;
            for (u32 k = 0; same && k < chain; ++k)
                same = stored[k] == m_wildcard || stored[k] == MapInput(input[p + k]);
            if (same) {
                u32 d = m_trie[field] | (m_trie[field + 1] << 8);
                if (d == 0) return true;
                // A literal first byte commits to this branch and the siblings are not revisited.
                // A wildcard one is tried by recursion, so that the loop can go on to the next
                // alternative if the branch fails.
                if (stored[0] != m_wildcard) {
                    // The distance counts from the field itself and is not zero here, so the
                    // search moves forward through the trie.
                    g = field + d;
                    p += chain;
                    descended = true;
                    break;
                }
                if (MatchFrom(input, length, field + d, p + chain, budget)) return true;
            }
            at = next;
        }
        if (!descended) return false;
    }
}
