// Paged memory that grows only contiguously: pages come into being on first
// write, bytes are readable up to the written extent.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class PageMemStorage : public MemoryBase {
public:
    // Valid when the page table could be had (and both numbers are nonzero).
    PageMemStorage(u32 pageSize, u32 pageCount);
    ~PageMemStorage() override;

    bool IsValid() const { return m_valid != 0; }
    // Makes offset (at most the written extent) the current place.
    bool Locate(u32 offset);
    // Fails past the capacity or when offset lies beyond the written extent.
    bool Write(u32 offset, const void* data, u32 length);
    bool Fill(u32 offset, u8 value, u32 length);
    // Fails unless [offset, offset + length) lies inside the written extent.
    bool Read(u32 offset, void* out, u32 length);

    u64 Extent() const { return static_cast<u64>(m_lastPage) * m_pageSize + m_lastUsed; }
    u64 Capacity() const { return static_cast<u64>(m_pageSize) * m_pageCount; }

private:
    // Copies data (or value, when data is null) page by page.
    bool Store(u32 offset, const u8* data, u8 value, u32 length);

    u32 m_valid;
    u8** m_pages;
    u32 m_pageSize;
    u32 m_lastPage;
    u32 m_lastUsed;
    u32 m_pageCount;
    u32 m_currentPage;
    u32 m_offsetInPage;
};
