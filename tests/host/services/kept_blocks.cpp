#include "host/services/kept_blocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEPT_BLOCKS_POISON 1
#endif
#endif
#if !defined(KEPT_BLOCKS_POISON) && defined(__SANITIZE_ADDRESS__)
#define KEPT_BLOCKS_POISON 1
#endif
#if defined(KEPT_BLOCKS_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace testhost {

namespace {

void Poison(void* address, size_t size) {
#if defined(KEPT_BLOCKS_POISON)
    if (size) __asan_poison_memory_region(address, size);
#else
    (void)address;
    (void)size;
#endif
}

void Unpoison(void* address, size_t size) {
#if defined(KEPT_BLOCKS_POISON)
    if (size) __asan_unpoison_memory_region(address, size);
#else
    (void)address;
    (void)size;
#endif
}

// Zero-fills a block. The whole pages inside a large one are handed back to
// the system instead (malloc's memory is private and anonymous, so they read
// as zeros again): only the pages the next owner touches are filled, where a
// fill would write all of a model's megabytes every time.
void Clear(void* address, size_t size) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = begin + size;
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t last = end & ~(page - 1);
    if (page > 1 && last > first && last - first >= (256u << 10) &&
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
        memset(address, 0, first - begin);
        memset(reinterpret_cast<void*>(last), 0, end - last);
        return;
    }
    memset(address, 0, size);
}

}  // namespace

// A block the heap takes back whole, poisoned parts and all.
void KeptBlocks::ReturnToHeap(const Block& block) {
    Unpoison(block.address, block.size);
    free(block.address);
}

KeptBlocks::KeptBlocks(size_t maxBlocks, size_t maxBytes, size_t largest)
    : m_maxBlocks(maxBlocks), m_maxBytes(maxBytes), m_largest(largest) {}

KeptBlocks::~KeptBlocks() {
    Release();
    for (const Block& block : m_handed) free(block.address);
}

void* KeptBlocks::Allocate(size_t size) {
    if (size == 0) size = 1;
    if (size < kMinKept) return malloc(size);
    // The smallest kept block that holds the request without wasting more
    // than the request again.
    size_t best = m_kept.size();
    for (size_t i = 0; i < m_kept.size(); ++i) {
        const size_t have = m_kept[i].size;
        if (have >= size && have / 2 <= size && (best == m_kept.size() || have < m_kept[best].size)) best = i;
    }
    Block block;
    if (best != m_kept.size()) {
        block = m_kept[best];
        m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(best));
        m_keptBytes -= block.size;
        ++m_reuses;
        Unpoison(block.address, size);
        Clear(block.address, size);
        // Past the request stays out of reach, as past a fresh block's end.
        Poison(static_cast<char*>(block.address) + size, block.size - size);
    } else {
        block.address = malloc(size);
        block.size = size;
        if (!block.address) return nullptr;
        // Fresh ones too: what an input reads must not depend on whether its
        // block is fresh or kept.
        Clear(block.address, size);
    }
    m_handed.push_back(block);
    return block.address;
}

void KeptBlocks::Free(void* address) {
    if (!address) return;
    for (size_t i = m_handed.size(); i-- > 0;) {
        if (m_handed[i].address != address) continue;
        const Block block = m_handed[i];
        m_handed.erase(m_handed.begin() + static_cast<std::ptrdiff_t>(i));
        Keep(block);
        return;
    }
    free(address);
}

void KeptBlocks::Keep(const Block& block) {
    if (block.size > m_largest || block.size > m_maxBytes || m_maxBlocks == 0) {
        ReturnToHeap(block);
        return;
    }
    // The oldest go back to the heap until this one fits.
    while (!m_kept.empty() && (m_kept.size() >= m_maxBlocks || m_keptBytes + block.size > m_maxBytes)) {
        const Block oldest = m_kept.front();
        m_kept.erase(m_kept.begin());
        m_keptBytes -= oldest.size;
        ReturnToHeap(oldest);
    }
    Poison(block.address, block.size);
    m_kept.push_back(block);
    m_keptBytes += block.size;
}

void KeptBlocks::Release() {
    for (const Block& block : m_kept) ReturnToHeap(block);
    m_kept.clear();
    m_keptBytes = 0;
}

KeptBlocks& FuzzKeptBlocks() {
    static KeptBlocks* blocks = new KeptBlocks();
    return *blocks;
}

}  // namespace testhost
