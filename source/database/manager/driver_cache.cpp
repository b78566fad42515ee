/*
 * Sorts the driver records of a set of chunks into lists by file type, so that finding the drivers
 * for a type and chunk takes two array steps. The constructor fixes the type masks, Build walks
 * the chunks and fills the lists, and List and Chunk answer only once Build has finished. The
 * scratch arrays carry one chunk's drivers and flag words from the walk to the sorting. The lists
 * store pointers into the chunks' own bytes, so the chunks must outlive them. The blocks come from
 * m_manager, which has to exist until Release has freed them.
 */
#include "database/manager/driver_cache.h"

#include <string.h>

#include "database/manager/db_store.h"
#include "database/manager/driver_tokens.h"
#include "formats/identify/type_identify.h"
#include "runtime/component/create_component.h"
#include "runtime/memory/memory_manager.h"
#include "runtime/host/runtime_check.h"

namespace {

const u32 kFallbackTypes[1] = {kDriverCacheFallbackType};
const u32 kFirstScratchCapacity = 256;

u32 Load16(const u8* p) { return static_cast<u32>(p[0] | (p[1] << 8)); }

}  // namespace

// Without a usable memory manager the object stays empty: it has no masks and no lists, and Build
// returns false for a set that holds chunks.
CDriverCache::CDriverCache(IHostServices* host)
    : m_masks(nullptr), m_typeCount(0), m_lists(nullptr), m_chunks(nullptr), m_chunkCount(0), m_fallback(0), m_scratch(nullptr),
      m_scratchFlags(nullptr), m_scratchCount(0), m_scratchCapacity(0), m_walk(nullptr), m_item(nullptr), m_end(nullptr), m_built(0),
      m_host(host), m_manager(nullptr) {
    m_manager = new CMemoryManager(&kMemoryManagerConfig, nullptr);
    if (m_manager != nullptr && !m_manager->IsValid()) {
        delete m_manager;
        m_manager = nullptr;
    }
    if (m_manager == nullptr) return;

    // The identifier's known types; our own identifier and a host without one
    // leave the outputs as they were, so they start null and 0.
    const u32* table = nullptr;
    u32 count = 0;
    void* object = nullptr;
    if (host != nullptr && CreateComponent(&object, 68, IID_TYPE_IDENTIFY, host, nullptr) == 0 && object) {
        ITypeIdentify* identify = static_cast<ITypeIdentify*>(object);
        identify->GetKnownFileTypes(&table, &count);
        // The table is copied because the identifier that supplied it is released below. The size
        // is checked in 64 bits, since count * 4 in u32 would wrap to 0 for a count of 0x40000000.
        if (table != nullptr && count != 0 && static_cast<u64>(count) * 4 <= 0x7FFFFFFF) {
            m_masks = static_cast<u32*>(Allocate(count * 4));
            if (m_masks != nullptr) {
                memcpy(m_masks, table, count * 4);
                m_typeCount = count;
            }
        }
        identify->Release();
    }
    if (m_masks == nullptr) {
        // This points at a static constant, so m_fallback must be set along with it: Release uses
        // the flag to keep the array away from Free.
        m_masks = const_cast<u32*>(kFallbackTypes);
        m_typeCount = 1;
        m_fallback = 1;
    }
    m_lists = static_cast<DriverList**>(Allocate(m_typeCount * static_cast<u32>(sizeof(DriverList*))));
    // Null rows let Release skip the types whose lists were not allocated.
    if (m_lists != nullptr) memset(m_lists, 0, m_typeCount * sizeof(DriverList*));
}

CDriverCache::~CDriverCache() { Release(); }

void* CDriverCache::Allocate(u32 size) { return m_manager != nullptr ? m_manager->Allocate(size ? size : 1) : nullptr; }

void CDriverCache::Free(void* block) {
    if (m_manager != nullptr && block != nullptr) m_manager->Free(block);
}

// Inner blocks go before the arrays that point to them, and the manager goes last. Pointers and
// counts are reset, so the destructor's call after an explicit Release finds nothing left to free.
void CDriverCache::Release() {
    if (m_lists != nullptr) {
        for (u32 t = 0; t < m_typeCount; ++t) {
            DriverList* lists = m_lists[t];
            if (lists == nullptr) continue;
            for (u32 c = 0; c < m_chunkCount; ++c) Free(lists[c].items);
            Free(lists);
        }
        Free(m_lists);
    }
    Free(m_chunks);
    if (!m_fallback) Free(m_masks);
    Free(m_scratch);
    Free(m_scratchFlags);
    delete m_manager;
    m_manager = nullptr;
    m_lists = nullptr;
    m_chunks = nullptr;
    m_masks = nullptr;
    m_typeCount = 0;
    m_chunkCount = 0;
    m_scratch = nullptr;
    m_scratchFlags = nullptr;
    m_scratchCount = 0;
    m_scratchCapacity = 0;
    m_built = 0;
}

u32 CDriverCache::GetDriverFlags() {
    const u8* item = m_item;
    if (item == nullptr || m_end - item < 5) return 0;
    const u32 first = Load16(item + 3);
    if ((first & 0x8000) == 0) return first;
    const u32 next = static_cast<u32>(item[1]) + 2u;
    // The extension must be the very next token, and its flag bytes sit at next + 2 and next + 3,
    // hence the room for 4. A first word of 0x8004 with an extension word of 0x0010 gives
    // 0x00100000 | 0x0004 = 0x00100004; bit 15 is only a marker and is masked out.
    if (static_cast<u32>(m_end - item) >= next + 4 && item[next] == DRIVER_TOKEN_FLAGS)
        return (Load16(item + next + 2) << 16) | (first & 0x7FFF);
    ReportRuntimeCheck(m_host, "!\"rtc1\"", "source/database/db_drvrcach", 214);
    return first;
}

bool CDriverCache::AppendScratch(const u8* item, u32 flags) {
    if (m_scratchCount == m_scratchCapacity) {
        // Capacity goes 256, 512, 1024 and so on, and the arrays are kept for the next chunk. Both
        // new arrays are obtained before either old one is freed, so a failure leaves the
        // collected entries intact.
        const u32 capacity = m_scratchCapacity ? m_scratchCapacity * 2 : kFirstScratchCapacity;
        if (capacity > 0x7FFFFFFFu / sizeof(u8*)) return false;
        const u8** grown = static_cast<const u8**>(Allocate(capacity * static_cast<u32>(sizeof(u8*))));
        u32* grownFlags = static_cast<u32*>(Allocate(capacity * static_cast<u32>(sizeof(u32))));
        if (grown == nullptr || grownFlags == nullptr) {
            Free(grown);
            Free(grownFlags);
            return false;
        }
        if (m_scratchCount != 0) {
            memcpy(grown, m_scratch, m_scratchCount * sizeof(u8*));
            memcpy(grownFlags, m_scratchFlags, m_scratchCount * sizeof(u32));
        }
        Free(m_scratch);
        Free(m_scratchFlags);
        m_scratch = grown;
        m_scratchFlags = grownFlags;
        m_scratchCapacity = capacity;
    }
    m_scratch[m_scratchCount] = item;
    m_scratchFlags[m_scratchCount] = flags;
    ++m_scratchCount;
    return true;
}

bool CDriverCache::Build(const CHUNK_STORAGE& chunks, DBStore* store) {
    if (m_built) return true;
    const u16 chunkCount = chunks.built;
    // An empty set succeeds without setting m_built, so List and Chunk go on returning null.
    if (chunkCount == 0) return true;
    if (m_lists == nullptr || m_masks == nullptr || chunks.stores == nullptr) return false;
    // The count is stored before the lists exist because Release needs it to free the item arrays
    // of a build that stopped halfway.
    m_chunkCount = chunkCount;
    m_chunks = static_cast<const ChunkStore**>(Allocate(chunkCount * static_cast<u32>(sizeof(ChunkStore*))));
    if (m_chunks == nullptr) return false;
    for (u32 c = 0; c < chunkCount; ++c) m_chunks[c] = chunks.stores[c];
    for (u32 t = 0; t < m_typeCount; ++t) {
        DriverList* lists = static_cast<DriverList*>(Allocate(chunkCount * static_cast<u32>(sizeof(DriverList))));
        if (lists == nullptr) return false;
        memset(lists, 0, chunkCount * sizeof(DriverList));
        m_lists[t] = lists;
    }
    // Each chunk is walked once: its drivers and their flag words are kept,
    // then sorted out by file type.
    for (u32 c = 0; c < chunkCount; ++c) {
        const ChunkStore* chunk = chunks.stores[c];
        m_scratchCount = 0;
        if (chunk == nullptr) continue;
        const u8* end = chunk->End();
        for (const u8* p = chunk->Data(); p < end && *p != DRIVER_TOKEN_END;) {
            const u32 length = DriverTokenLength(p, end);
            // A cut-off token ends this chunk's walk, but the drivers collected before it are
            // still sorted.
            if (length == 0) break;
            if (*p == DRIVER_TOKEN_ITEM) {
                // GetDriverFlags reads the current item, so it is set first. The limit is the
                // chunk's end, not the token's, because the extra flag bits lie in the following
                // token.
                SetCurrentItem(p, end);
                m_walk = p + length;
                if (!AppendScratch(p, GetDriverFlags())) return false;
                if (store != nullptr) store->CollectUniqueIds(p, end);
            }
            p += length;
        }
        for (u32 t = 0; t < m_typeCount && m_scratchCount != 0; ++t) {
            const u32 mask = m_masks[t];
            u32 count = 0;
            // One pass counts and a second fills an array of exactly that size. With mask
            // 0x00100004, flag words 0x4, 0x8 and 0x00100000 give a count of 2 and keep the first
            // and third drivers, in chunk order. A driver that shares bits with several masks
            // lands in several lists.
            for (u32 i = 0; i < m_scratchCount; ++i) count += (m_scratchFlags[i] & mask) != 0;
            if (count == 0) continue;
            const u8** items = static_cast<const u8**>(Allocate(count * static_cast<u32>(sizeof(u8*))));
            if (items == nullptr) return false;
            u32 at = 0;
            for (u32 i = 0; i < m_scratchCount; ++i)
                if ((m_scratchFlags[i] & mask) != 0) items[at++] = m_scratch[i];
            m_lists[t][c].items = items;
            m_lists[t][c].count = count;
        }
    }
    m_item = nullptr;
    m_end = nullptr;
    m_built = 1;
    return true;
}

const DriverList* CDriverCache::List(u32 type, u32 chunk) const {
    if (!m_built || m_lists == nullptr || type >= m_typeCount || chunk >= m_chunkCount || m_lists[type] == nullptr)
        return nullptr;
    return &m_lists[type][chunk];
}

const ChunkStore* CDriverCache::Chunk(u32 chunk) const {
    if (!m_built || m_chunks == nullptr || chunk >= m_chunkCount) return nullptr;
    return m_chunks[chunk];
}
