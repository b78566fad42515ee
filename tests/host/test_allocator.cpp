/*
 * Serves blocks from malloc and tracks each live one in a set, which lets Free abort on a foreign
 * or repeated pointer and the destructor release leftovers.
 */
#include "host/test_allocator.h"

#include <cstdio>
#include <cstdlib>

namespace testhost {

TestAllocator::~TestAllocator() {
    for (const void* block : m_live) free(const_cast<void*>(block));
}

void* TestAllocator::Allocate(u32 size) {
    // Recorded before the refusals, so refused sizes count too.
    if (size > m_largest) m_largest = size;
    if (m_sizeLimit && size > m_sizeLimit) return nullptr;
    if (m_refusal.Refuse()) return nullptr;
    // A zero size still gets a real block.
    void* block = malloc(size ? size : 1);
    if (!block) return nullptr;
    ++m_allocations;
    m_live.insert(block);
    return block;
}

void TestAllocator::Free(void* block) {
    if (!block) return;
    auto it = m_live.find(block);
    if (it == m_live.end()) {
        fprintf(stderr, "TestAllocator: free of a block it did not hand out: %p\n", block);
        abort();
    }
    m_live.erase(it);
    ++m_frees;
    free(block);
}

}  // namespace testhost
