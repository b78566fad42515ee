// Large blocks kept from one fuzz input for the next. A decoder's window, a
// model's memory or a dictionary of megabytes is mapped, faulted in and
// unmapped by the sanitizer's allocator for every input; a host that hands
// its large blocks out of a KeptBlocks keeps what an input gives back and
// hands it to the next input instead.
//
// Every large block handed out, fresh or kept, reads as zeros throughout,
// whatever a last owner wrote, so an input sees the same bytes whichever
// inputs ran before it. While kept, a block is poisoned for the address
// sanitizer: a read or write through a pointer kept past its free is reported
// as for any freed block. A block
// handed out for a smaller request has the rest of it poisoned likewise.
//
// What is kept is bounded (a few blocks, a few tens of megabytes), so the
// fuzzing engine's resident-memory limit still holds; a block that does not
// fit goes back to the heap at once. Blocks below kMinKept are plain malloc
// and free. Not thread-safe: one fuzzing process, one thread.
#pragma once

#include <cstddef>
#include <vector>

namespace testhost {

class KeptBlocks {
public:
    // Requests from this size up are kept (below it the heap is quick).
    static const size_t kMinKept = 64u << 10;

    // At most `maxBlocks` blocks and `maxBytes` bytes kept at once; blocks
    // above `largest` are never kept.
    explicit KeptBlocks(size_t maxBlocks = 8, size_t maxBytes = 48u << 20, size_t largest = 20u << 20);
    ~KeptBlocks();
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;

    // `size` bytes (at least one), zero-filled when they come from a kept
    // block; null when the heap has none.
    void* Allocate(size_t size);
    // Gives back a block from Allocate (null is ignored).
    void Free(void* block);

    // Returns every kept block to the heap.
    void Release();

    size_t KeptCount() const { return m_kept.size(); }
    size_t KeptBytes() const { return m_keptBytes; }
    // How many requests a kept block answered.
    unsigned long Reuses() const { return m_reuses; }

private:
    struct Block {
        void* address;
        size_t size;  // what malloc was asked for
    };
    void Keep(const Block& block);
    static void ReturnToHeap(const Block& block);

    size_t m_maxBlocks;
    size_t m_maxBytes;
    size_t m_largest;
    std::vector<Block> m_kept;   // oldest first
    std::vector<Block> m_handed;  // large blocks out now
    size_t m_keptBytes = 0;
    unsigned long m_reuses = 0;
};

// The process's KeptBlocks for the fuzz hosts (never destroyed).
KeptBlocks& FuzzKeptBlocks();

}  // namespace testhost
