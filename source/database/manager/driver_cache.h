// The driver cache of a loading set: for each file type the file-type
// identifier knows and for each driver chunk, the drivers whose flag word
// shares a bit with the type's mask. Building walks every chunk once, keeping
// each driver with its flag word, and also runs the unique-id walk over every
// driver. Its memory comes from a private memory manager that is
// released as a whole.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IHostServices;
class CMemoryManager;
class DBStore;
class ChunkStore;
struct CHUNK_STORAGE;

// The drivers of one file type in one chunk.
struct DriverList {
    const u8** items;
    u32 count;
};

enum : u32 {
    // The known-type list used when the file-type identifier cannot tell.
    kDriverCacheFallbackType = 0x00100004,
};

class CDriverCache : public MemoryBase {
public:
    explicit CDriverCache(IHostServices* host);
    ~CDriverCache() override;
    CDriverCache(const CDriverCache&) = delete;
    CDriverCache& operator=(const CDriverCache&) = delete;

    // Sorts the drivers of `chunks` by file type, in one walk of each chunk
    // that also records the unique ids of every driver in `store`.
    bool Build(const CHUNK_STORAGE& chunks, DBStore* store);
    // Frees every list and the private memory manager.
    void Release();

    // The flag word of the current driver item: the u16 at item offset 3;
    // with bit 15 set, 16 more bits from the 0x80 token that follows the item.
    u32 GetDriverFlags();
    // Makes `item` (a 0x81 token inside a chunk that ends at `end`) current.
    void SetCurrentItem(const u8* item, const u8* end) {
        m_item = item;
        m_end = end;
    }

    bool IsBuilt() const { return m_built != 0; }
    bool UsesFallback() const { return m_fallback != 0; }
    u32 TypeCount() const { return m_typeCount; }
    u32 TypeMask(u32 type) const { return m_masks != nullptr && type < m_typeCount ? m_masks[type] : 0; }
    u16 ChunkCount() const { return m_chunkCount; }
    // Null when the cache is not built or an index is out of range.
    const DriverList* List(u32 type, u32 chunk) const;
    // The chunk the drivers of List(type, `chunk`) lie in; null when the
    // cache is not built, the index is out of range or the chunk was absent.
    const ChunkStore* Chunk(u32 chunk) const;

private:
    void* Allocate(u32 size);
    void Free(void* block);
    bool AppendScratch(const u8* item, u32 flags);

    u32* m_masks;
    u32 m_typeCount;
    DriverList** m_lists;
    const ChunkStore** m_chunks;
    u16 m_chunkCount;
    u8 m_fallback;
    // The drivers of the chunk being sorted and their flag words.
    const u8** m_scratch;
    u32* m_scratchFlags;
    u32 m_scratchCount;
    u32 m_scratchCapacity;
    const u8* m_walk;
    const u8* m_item;
    const u8* m_end;
    u8 m_built;
    IHostServices* m_host;
    CMemoryManager* m_manager;
};
