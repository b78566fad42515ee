#include "scanaccess/cache/gen_cache.h"

#include <cstring>

namespace {
const u64 kStreamEnd = 1ull << 32;
}  // namespace

// A treap node: ordered by (offset, length), which no two blocks share (Insert
// drops the same block first); heap-ordered by priority.
struct GenCacheIndexNode {
    u32 offset;
    u32 length;
    u64 maxEnd;  // the largest offset + length in this subtree
    u64 stamp;   // when the block was last put first in the list
    u32 priority;
    GenCacheIndexNode* left;
    GenCacheIndexNode* right;
    FixedLIST<CACHE_ELEMENT>::Cell* cell;
};

namespace {

typedef GenCacheIndexNode Node;

bool KeyBefore(u32 offset, u32 length, const Node* node) {
    return offset < node->offset || (offset == node->offset && length < node->length);
}

u64 EndOf(const Node* node) { return static_cast<u64>(node->offset) + node->length; }

void Update(Node* node) {
    u64 end = EndOf(node);
    if (node->left && node->left->maxEnd > end) end = node->left->maxEnd;
    if (node->right && node->right->maxEnd > end) end = node->right->maxEnd;
    node->maxEnd = end;
}

Node* Merge(Node* low, Node* high) {
    if (!low) return high;
    if (!high) return low;
    if (low->priority >= high->priority) {
        low->right = Merge(low->right, high);
        Update(low);
        return low;
    }
    high->left = Merge(low, high->left);
    Update(high);
    return high;
}

// Splits `tree` into the keys before (offset, length) and the rest.
void Split(Node* tree, u32 offset, u32 length, Node** low, Node** high) {
    if (!tree) {
        *low = *high = nullptr;
        return;
    }
    if (KeyBefore(offset, length, tree)) {
        Split(tree->left, offset, length, low, &tree->left);
        *high = tree;
    } else {
        Split(tree->right, offset, length, &tree->right, high);
        *low = tree;
    }
    Update(tree);
}

// Puts `node` in `tree`: where its priority places it, the subtree found
// there is split around it.
Node* Join(Node* tree, Node* node) {
    if (!tree || node->priority > tree->priority) {
        Split(tree, node->offset, node->length, &node->left, &node->right);
        Update(node);
        return node;
    }
    if (KeyBefore(node->offset, node->length, tree)) tree->left = Join(tree->left, node);
    else tree->right = Join(tree->right, node);
    if (EndOf(node) > tree->maxEnd) tree->maxEnd = EndOf(node);
    return tree;
}

// Takes `node` (present in `tree`) out of it.
Node* Unjoin(Node* tree, Node* node) {
    if (tree == node) return Merge(node->left, node->right);
    if (KeyBefore(node->offset, node->length, tree)) tree->left = Unjoin(tree->left, node);
    else tree->right = Unjoin(tree->right, node);
    Update(tree);
    return tree;
}

Node* Find(Node* tree, u32 offset, u32 length) {
    while (tree && (tree->offset != offset || tree->length != length))
        tree = KeyBefore(offset, length, tree) ? tree->left : tree->right;
    return tree;
}

// The most recently used block holding `offset` into *best. Subtrees that
// end at or before it, or start after it, are not entered.
void Holding(Node* tree, u32 offset, Node** best) {
    if (!tree || tree->maxEnd <= offset) return;
    Holding(tree->left, offset, best);
    if (tree->offset > offset) return;
    if (EndOf(tree) > offset && (!*best || tree->stamp > (*best)->stamp)) *best = tree;
    Holding(tree->right, offset, best);
}

// Lays the nodes of `tree` in a chain through their right links, ahead of
// `rest`.
Node* Chain(Node* tree, Node* rest) {
    while (tree) {
        Node* left = tree->left;
        tree->left = nullptr;
        tree->right = Chain(tree->right, rest);
        rest = tree;
        tree = left;
    }
    return rest;
}

}  // namespace

GenCache::GenCache(u32 budget) : m_used(0), m_budget(budget), m_root(nullptr), m_clock(0), m_seed(0x9E3779B9u) {}

GenCache::~GenCache() { Clear(); }

void GenCache::Drop(IndexNode* node) {
    m_list.SetCurrentCell(node->cell);
    CACHE_ELEMENT& element = m_list.GetCurrent();
    EngineFree(element.data);
    m_used -= element.length;
    m_list.RemoveCurrent();
    m_root = Unjoin(m_root, node);
    EngineFree(node);
}

bool GenCache::EvictLast(u32* freed) {
    if (m_list.IsEmpty()) return false;
    m_list.ToLast();
    const CACHE_ELEMENT& element = m_list.GetCurrent();
    if (freed) *freed = element.length;
    Drop(Find(m_root, element.offset, element.length));
    return true;
}

bool GenCache::Insert(u32 offset, u32 length, const u8* data) {
    Remove(offset, length);
    while (static_cast<u64>(m_used) + length > m_budget && m_used > 0) {
        if (!EvictLast(nullptr)) break;
    }
    u8* copy = static_cast<u8*>(EngineAlloc(length));
    if (!copy && length > 0) {
        u64 freedTotal = 0;
        u32 freed = 0;
        while (freedTotal < length && EvictLast(&freed)) freedTotal += freed;
        copy = static_cast<u8*>(EngineAlloc(length));
        if (!copy) return false;
    }
    if (length && data) memcpy(copy, data, length);
    CACHE_ELEMENT element = {offset, length, copy};
    IndexNode* node;
    for (;;) {
        // The block's cell and its index node are had together, or neither.
        node = static_cast<IndexNode*>(EngineAlloc(sizeof(IndexNode)));
        if (node) {
            m_list.Rewind();
            if (m_list.InsertBeforeCurrent(element)) break;
            EngineFree(node);
        }
        if (!EvictLast(nullptr)) {
            EngineFree(copy);
            return false;
        }
    }
    m_seed ^= m_seed << 13;
    m_seed ^= m_seed >> 17;
    m_seed ^= m_seed << 5;
    *node = IndexNode{offset, length, 0, ++m_clock, m_seed, nullptr, nullptr, m_list.CurrentCell()};
    m_root = Join(m_root, node);
    m_used += length;
    return true;
}

bool GenCache::Lookup(u32* offset, u32* length, u8* dst) {
    for (;;) {
        IndexNode* hit = nullptr;
        Holding(m_root, *offset, &hit);
        if (!hit) return false;
        m_list.SetCurrentCell(hit->cell);
        CACHE_ELEMENT element = m_list.GetCurrent();
        u32 inBlock = *offset - element.offset;
        // Offsets are 32-bit: nothing of a block lies at or past 4 GiB.
        u64 blockEnd = static_cast<u64>(element.offset) + element.length;
        if (blockEnd > kStreamEnd) blockEnd = kStreamEnd;
        u64 available = blockEnd - *offset;
        u32 n = available < *length ? static_cast<u32>(available) : *length;
        if (dst) {
            memcpy(dst, element.data + inBlock, n);
            dst += n;
        }
        m_list.MoveCurrentToFront();
        hit->stamp = ++m_clock;
        bool whole = n == *length;
        bool atTop = static_cast<u64>(*offset) + n == kStreamEnd;
        *offset += n;
        *length -= n;
        if (whole) return true;
        // The rest would lie past the top of the stream.
        if (atTop) return false;
    }
}

bool GenCache::Remove(u32 offset, u32 length) {
    IndexNode* node = Find(m_root, offset, length);
    if (!node) return false;
    Drop(node);
    return true;
}

void GenCache::Clear() {
    if (m_list.IsEmpty()) return;
    m_list.Rewind();
    do {
        EngineFree(m_list.GetCurrent().data);
    } while (m_list.Next());
    m_list.RemoveAll();
    m_used = 0;
    for (IndexNode* chain = Chain(m_root, nullptr); chain;) {
        IndexNode* next = chain->right;
        EngineFree(chain);
        chain = next;
    }
    m_root = nullptr;
}

void GenCache::RebaseOffsets(u32 delta) {
    if (m_list.IsEmpty()) return;
    m_list.Rewind();
    do {
        m_list.GetCurrent().offset += delta;
    } while (m_list.Next());
    // Every key moves alike, but the ones carried past 4 GiB change places:
    // the index is laid anew from its own nodes.
    IndexNode* chain = Chain(m_root, nullptr);
    m_root = nullptr;
    while (chain) {
        IndexNode* next = chain->right;
        chain->offset += delta;
        m_root = Join(m_root, chain);
        chain = next;
    }
}
