// A multi-pattern matcher over a stored prefix tree: answers whether some
// pattern of the tree is a prefix of the input, with an XOR key on the
// stored bytes, one input value taken as another and a wildcard stored
// value. It also builds such a tree from patterns and writes it out in the
// stored form.
//
// Stored form, from offset 0: a group is a count N (1..255) of alternatives,
// each the chain length minus one, the chain (1..256 stored bytes) and a u16
// little-endian distance from that field to the child group (0: a pattern
// ends). A group's alternatives have strictly ascending first bytes.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class MultiVFIND : public MemoryBase {
public:
    struct STR_NODE_DATA : public MemoryBase {
        STR_NODE_DATA(u8 value) : byte(value), next(nullptr), child(nullptr) {}
        ~STR_NODE_DATA() override {}
        u8 byte;
        STR_NODE_DATA* next;   // next sibling, larger byte
        STR_NODE_DATA* child;  // first node of what follows; none where a pattern ends
    };

    struct WORK_STACK_ITEM {
        u16 field;  // output offset of the child field to fill; 0 for the root group
        STR_NODE_DATA* group;
    };
    static const u32 WORK_STACK_CAPACITY = 100;

    MultiVFIND(u8 key, u8 replaced, u8 replacement, u8 wildcard);
    ~MultiVFIND() override;
    MultiVFIND(const MultiVFIND&) = delete;
    MultiVFIND& operator=(const MultiVFIND&) = delete;

    // Adds one pattern in stored (key-masked) form. False, with the tree as
    // it was, when it is a prefix of a stored pattern or has one as prefix,
    // or a node cannot be allocated. A count of 0 adds nothing.
    bool AddPattern(const u8* bytes, u32 count);
    // Writes the tree in the stored form; false when the tree is empty, it
    // does not fit the form or does not fit `size` bytes.
    bool Serialize(u8* output, u32 size, u32* written);
    // Drops the tree and the trie data.
    void Clear();
    u8 MapPatternByte(const u8* bytes, i32 index) const;
    // Releases a node, its child subtree and its later siblings.
    static void ReleaseNodes(STR_NODE_DATA* node);
    bool SetPatternData(const u8* data, u32 length);
    // Whether some pattern of the trie is a prefix of input[position..].
    bool Match(const u8* input, u32 length, u32 group, u32 position) const;

    // Alternatives one match examines at most: a stored tree whose groups
    // break the ascending order could otherwise branch on every byte.
    static const u32 MATCH_STEP_BUDGET = 1u << 16;

private:
    bool MatchFrom(const u8* input, u32 length, u32 group, u32 position, u32* budget) const;
    u8 MapInput(u8 x) const { return static_cast<u8>(m_key ^ (x == m_replaced ? m_replacement : x)); }

    u8 m_key;
    u8 m_replaced;
    u8 m_replacement;
    u8 m_wildcard;
    const u8* m_trie;
    u32 m_trieLength;
    STR_NODE_DATA* m_root;
};
