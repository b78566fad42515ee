#include "host/services/kept_blocks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Whether a page of private anonymous memory that is not in memory always
// reads as zeros. It does unless the system swaps: a page written out to swap
// is not in memory and still holds its bytes.
bool NonResidentPagesReadZero() {
    static const bool answer = [] {
        FILE* swaps = fopen("/proc/swaps", "r");
        if (!swaps) return false;
        char line[512];
        int lines = 0;
        while (fgets(line, sizeof(line), swaps)) ++lines;
        fclose(swaps);
        return lines <= 1;  // the heading only
    }();
    return answer;
}

// Zero-fills a block. malloc's memory is private and anonymous, so a page of
// it that is not in memory (never touched, or given back) already reads as
// zeros, and only the pages in memory are filled. Those pages stay in memory:
// giving them back with madvise would cost the next owner a page fault for
// every page it touches, which is several times the cost of the fill.
void Clear(void* address, size_t size) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    static std::vector<unsigned char> resident;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = begin + size;
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t last = end & ~(page - 1);
    if (page <= 1 || last <= first || !NonResidentPagesReadZero()) {
        memset(address, 0, size);
        return;
    }
    const size_t pages = (last - first) / page;
    resident.resize(pages);
    if (mincore(reinterpret_cast<void*>(first), last - first, resident.data()) != 0) {
        memset(address, 0, size);
        return;
    }
    memset(address, 0, first - begin);
    memset(reinterpret_cast<void*>(last), 0, end - last);
    for (size_t i = 0; i < pages;) {
        if (!(resident[i] & 1)) {
            ++i;
            continue;
        }
        size_t run = i + 1;
        while (run < pages && (resident[run] & 1)) ++run;
        memset(reinterpret_cast<void*>(first + i * page), 0, (run - i) * page);
        i = run;
    }
}

}  // namespace

// Returns a kept block to the heap, unpoisoned first so the heap may use all
// of it.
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
        // The bytes past the request stay out of reach, as past the end of a
        // fresh block.
        Poison(static_cast<char*>(block.address) + size, block.size - size);
    } else {
        block.address = malloc(size);
        block.size = size;
        if (!block.address) return nullptr;
        // Fresh blocks are cleared too, so that what an input reads does not
        // depend on whether its block is fresh or kept.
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
        // A block too large to keep was handed out fresh and never poisoned,
        // so it goes straight back to the heap. Unpoisoning it first would
        // clear megabytes of shadow for a block of tens of megabytes.
        free(block.address);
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
