// The dictionary of the RAR 1.5/2.0 decoder: a power of two from 64 KB to
// 1 MB, positions taken modulo the size, held in pages of at most 1 MB (so
// one page for every accepted size), with an optional backup copy for the
// restart point.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class GenCache;

class RARWindow : public MemoryBase {
public:
    enum : u32 {
        kMinSize = 0x10000,
        kMaxSize = 0x100000,
        kMaxPageSize = 0x100000,
        kMaxPages = kMaxSize / kMaxPageSize,
    };

    // A size that is not a power of two in [kMinSize, kMaxSize] leaves the
    // window without pages (not ready). The bytes of a new window are not
    // set: the decoder writes or clears every byte before it reads it.
    explicit RARWindow(u32 size);
    ~RARWindow() override;

    bool IsReady() const { return m_ready; }
    u32 Size() const { return m_size; }
    u32 Mask() const { return m_mask; }
    u32 PageSize() const { return m_pageSize; }
    // The page holding window position 0; the decoder works on it directly
    // (every accepted size has one page). Null when not ready.
    u8* Data() const { return m_ready ? m_pages[0] : nullptr; }

    // The byte at the position (taken modulo the size), or -1 when its page
    // does not exist.
    int GetByte(u32 position) const;
    bool PutByte(u32 position, u8 value);
    void Clear();
    // Copies every page into the backup pages, allocating them on first use.
    // False when they cannot be allocated (none are kept then).
    bool SaveCopy();
    // Copies the backup pages back; false without a complete copy.
    bool RestoreCopy();
    bool HasCopy() const { return m_hasCopy; }
    // Inserts count window bytes starting at the window position into the
    // cache, keyed from the output offset on, as elements that never cross a
    // page end; at most the window size in all.
    void InsertIntoCache(GenCache* cache, u32 outputOffset, u32 count, u32 position) const;

private:
    void FreeBackups();

    u32 m_size;
    u32 m_mask;
    u32 m_pageSize;
    u32 m_pageCount;
    u8* m_pages[kMaxPages];
    u8* m_backups[kMaxPages];
    bool m_ready;
    bool m_hasCopy;
};
