/*
 * Stores and finds 16-byte digests by file area: a tree walk picks the node for the area's start,
 * then a list walk picks the cell with the matching end. Lookup and insertion must order keys the
 * same way, or stored areas could no longer be reached. Clearing takes the tree apart in a loop
 * and leaves an empty cache that can be filled again.
 */
#include "machine/analyser/md5_cache.h"

#include <cstring>

namespace {

// A start of 0x8000000000000000 becomes negative and so sorts below 0.
inline i64 Signed(u64 key) { return static_cast<i64>(key); }

}  // namespace

bool MD5Cache::Find(u64 start, u64 end, const u8** digest) {
    TreeNode* node = m_root;
    while (node && node->key != start) node = Signed(start) < Signed(node->key) ? node->smaller : node->greater;
    if (!node || !node->list || node->list->IsEmpty()) return false;
    DynamicLIST<AreaDigest>* list = node->list;
    list->Rewind();
    do {
        AreaDigest& cell = list->GetCurrent();
        // Insert puts new cells at the front, so the first match is the newest when an area was
        // stored twice.
        if (cell.end == end) {
            if (digest) *digest = cell.digest;
            return true;
        }
    } while (list->Next());
    return false;
}

bool MD5Cache::Insert(u64 start, u64 end, const u8* digest) {
    if (!digest) return false;
    TreeNode* parent = nullptr;
    TreeNode* node = m_root;
    while (node && node->key != start) {
        parent = node;
        node = Signed(start) < Signed(node->key) ? node->smaller : node->greater;
    }
    if (!node) {
        node = new TreeNode(start);
        if (!node) return false;
        if (!parent)
            m_root = node;
        else if (Signed(start) >= Signed(parent->key))
            parent->greater = node;
        else
            parent->smaller = node;
    }
    // A node whose list could not be made earlier gets one now.
    if (!node->list) {
        node->list = new DynamicLIST<AreaDigest>();
        if (!node->list) return false;
    }
    AreaDigest cell;
    cell.startLow = LowWord(start);
    cell.end = end;
    memcpy(cell.digest, digest, sizeof(cell.digest));
    node->list->Rewind();
    return node->list->InsertBeforeCurrent(cell);
}

void MD5Cache::Clear() {
    // Rotating each smaller child up turns the tree into a chain of greater
    // children, released one node at a time: no recursion, no extra memory.
    TreeNode* node = m_root;
    m_root = nullptr;
    while (node) {
        if (node->smaller) {
            // With 5 above its smaller child 3, whose greater child is 4, this makes 3 the top, 5
            // its greater child and 4 the smaller child of 5.
            TreeNode* left = node->smaller;
            node->smaller = left->greater;
            left->greater = node;
            node = left;
        } else {
            TreeNode* next = node->greater;
            delete node;
            node = next;
        }
    }
}
