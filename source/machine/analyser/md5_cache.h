// The digests of file areas computed during the scan of one object, so that a
// repeated request for the same area [start, end) is answered without
// reading the file again.
//
// An unbalanced binary search tree keyed by the area start (compared as a
// signed 64-bit value); each node keeps a list of the digests of the areas
// that begin there, most recent first. Nothing is evicted; everything goes
// with the cache. The tree is released without recursion: areas requested in
// ascending order of start make a chain as deep as the requests.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/cache_list.h"

struct AreaDigest {
    u32 startLow;  // low word of the area start
    u64 end;
    u8 digest[16];
};

template <class T>
class DynamicLIST : public BASICLIST<T> {};

class TreeNode : public MemoryBase {
public:
    explicit TreeNode(u64 start) : greater(nullptr), smaller(nullptr), list(nullptr), key(start) {}
    // Releases the node's list; the children are released by the cache.
    ~TreeNode() override { delete list; }
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    TreeNode* greater;
    TreeNode* smaller;
    DynamicLIST<AreaDigest>* list;  // null when it could not be allocated
    u64 key;                        // area start
};

class MD5Cache : public MemoryBase {
public:
    MD5Cache() : m_root(nullptr) {}
    ~MD5Cache() override { Clear(); }
    MD5Cache(const MD5Cache&) = delete;
    MD5Cache& operator=(const MD5Cache&) = delete;

    // The newest digest of [start, end): *digest points at the cached copy.
    bool Find(u64 start, u64 end, const u8** digest);
    // Caches a copy of the 16-byte digest of [start, end) in front of the
    // start's older ones. False when nothing could be cached (no memory).
    bool Insert(u64 start, u64 end, const u8* digest);
    // Releases every node, iteratively.
    void Clear();

    const TreeNode* Root() const { return m_root; }

private:
    TreeNode* m_root;
};
