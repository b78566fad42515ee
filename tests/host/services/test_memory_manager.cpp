/*
 * Tracks each live block by address and size to keep usage and peak current. Free uses the source
 * set at that moment, so KeepBlocksIn must not change while blocks are live.
 */
#include "host/services/test_memory_manager.h"

#include <cstdio>
#include <cstdlib>

#include "host/services/kept_blocks.h"

namespace testhost {

TestMemoryManager::~TestMemoryManager() {
    for (auto& entry : m_live) {
        if (m_blocks)
            m_blocks->Free(const_cast<void*>(entry.first));
        else
            free(const_cast<void*>(entry.first));
    }
}

void* TestMemoryManager::Allocate(u32 size) {
    if (m_refusal.Refuse()) return nullptr;
    // Size 0 still asks malloc for one byte, so null means failure only.
    void* block = m_blocks ? m_blocks->Allocate(size) : malloc(size ? size : 1);
    if (!block) return nullptr;
    ++m_allocations;
    m_live[block] = size;
    m_usage += size;
    if (m_usage > m_peak) m_peak = m_usage;
    return block;
}

void TestMemoryManager::Free(void* block) {
    if (!block) return;
    auto it = m_live.find(block);
    // A second free of the same block also ends here.
    if (it == m_live.end()) {
        fprintf(stderr, "TestMemoryManager: free of a block it did not hand out: %p\n", block);
        abort();
    }
    m_usage -= it->second;
    m_live.erase(it);
    if (m_blocks)
        m_blocks->Free(block);
    else
        free(block);
}

}  // namespace testhost
