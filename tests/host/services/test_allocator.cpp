/*
 * Keeps each block handed out in a map from address to size, which feeds the live counts, catches
 * foreign frees and lets the destructor give back what is left. Blocks return to whichever source
 * m_blocks names at that moment, so it must not change while blocks are live.
 */
#include "host/services/test_allocator.h"

#include <cstdio>
#include <cstdlib>

#include "host/services/kept_blocks.h"

namespace testhost {

TestAllocator::~TestAllocator() {
    for (auto& entry : m_live) {
        if (m_blocks)
            m_blocks->Free(const_cast<void*>(entry.first));
        else
            free(const_cast<void*>(entry.first));
    }
}

void* TestAllocator::Allocate(u32 size) {
    if (size > m_largest) m_largest = size;
    if (m_sizeLimit && size > m_sizeLimit) return nullptr;
    if (m_refusedSize && size == m_refusedSize) return nullptr;
    // Size refusals return before this, so they neither use up the countdown nor count in
    // Refusals().
    if (m_refusal.Refuse()) return nullptr;
    void* block = m_blocks ? m_blocks->Allocate(size) : malloc(size ? size : 1);
    if (!block) return nullptr;
    ++m_allocations;
    m_live[block] = size;
    m_liveBytes += size;
    if (m_liveBytes > m_peakBytes) m_peakBytes = m_liveBytes;
    return block;
}

void TestAllocator::Free(void* block) {
    if (!block) return;
    auto it = m_live.find(block);
    // A second free of one block also ends here, its entry being gone.
    if (it == m_live.end()) {
        fprintf(stderr, "TestAllocator: free of a block it did not hand out: %p\n", block);
        abort();
    }
    m_liveBytes -= it->second;
    m_live.erase(it);
    ++m_frees;
    if (m_blocks)
        m_blocks->Free(block);
    else
        free(block);
}

}  // namespace testhost
