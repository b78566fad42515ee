/*
 * Stores bytes in fixed-size pages that are allocated when a write first reaches them. Write and
 * Fill share Store, which asks Locate for the page of each piece; since Locate refuses offsets
 * beyond the extent, pages appear in order and without gaps. The extent follows from m_lastPage
 * and m_lastUsed, which Store moves forward as it goes.
 */
#include "codecs/unpack/page_mem_storage.h"

#include <cstring>

PageMemStorage::PageMemStorage(u32 pageSize, u32 pageCount)
    : m_valid(0), m_pages(nullptr), m_pageSize(pageSize), m_lastPage(0), m_lastUsed(0), m_pageCount(pageCount),
      m_currentPage(0), m_offsetInPage(0) {
    if (pageSize == 0 || pageCount == 0) return;
    u64 tableBytes = static_cast<u64>(pageCount) * sizeof(u8*);
    if (tableBytes > 0xFFFFFFFFull) return;
    m_pages = static_cast<u8**>(EngineAlloc(static_cast<u32>(tableBytes)));
    if (!m_pages) return;
    // A null entry marks a page not yet allocated, which both Store and Read test for.
    memset(m_pages, 0, static_cast<size_t>(tableBytes));
    m_valid = 1;
}

PageMemStorage::~PageMemStorage() {
    if (!m_pages) return;
    for (u32 i = 0; i < m_pageCount; ++i) EngineFree(m_pages[i]);
    EngineFree(m_pages);
}

bool PageMemStorage::Locate(u32 offset) {
    // An offset equal to the extent is allowed, because that is where the next byte is appended.
    if (!m_valid || offset > Extent()) return false;
    m_currentPage = offset / m_pageSize;
    m_offsetInPage = offset % m_pageSize;
    return true;
}

bool PageMemStorage::Store(u32 offset, const u8* data, u8 value, u32 length) {
    if (!m_valid) return false;
    if (static_cast<u64>(offset) + length > Capacity()) return false;
    u32 at = offset;
    u32 rest = length;
    while (rest > 0) {
        if (!Locate(at) || m_currentPage >= m_pageCount) return false;
        u8*& page = m_pages[m_currentPage];
        if (!page) {
            page = static_cast<u8*>(EngineAlloc(m_pageSize));
            // Pieces stored before a failed allocation remain and count towards the extent.
            if (!page) return false;
            m_lastPage = m_currentPage;
            // Starting the new page at 0 used bytes leaves the extent unchanged: with 4-byte pages
            // and page 0 full, it is 4 before and 1 * 4 + 0 after.
            m_lastUsed = 0;
        }
        u32 piece = m_pageSize - m_offsetInPage;
        if (piece > rest) piece = rest;
        if (data) {
            memcpy(page + m_offsetInPage, data, piece);
            data += piece;
        } else {
            memset(page + m_offsetInPage, value, piece);
        }
        // Rewriting earlier pages or bytes already used must not change the extent. Writing 6
        // bytes at 0 into empty 4-byte pages takes pieces of 4 and 2, ending with last page 1, 2
        // bytes used and extent 6.
        if (m_currentPage == m_lastPage && m_offsetInPage + piece > m_lastUsed) m_lastUsed = m_offsetInPage + piece;
        at += piece;
        rest -= piece;
    }
    return true;
}

bool PageMemStorage::Write(u32 offset, const void* data, u32 length) {
    if (length && !data) return false;
    return Store(offset, static_cast<const u8*>(data), 0, length);
}

bool PageMemStorage::Fill(u32 offset, u8 value, u32 length) { return Store(offset, nullptr, value, length); }

bool PageMemStorage::Read(u32 offset, void* out, u32 length) {
    if (!m_valid || static_cast<u64>(offset) + length > Extent()) return false;
    if (length && !out) return false;
    u8* bytes = static_cast<u8*>(out);
    u32 at = offset;
    u32 rest = length;
    while (rest > 0) {
        u32 pageIndex = at / m_pageSize;
        u32 inPage = at % m_pageSize;
        if (pageIndex >= m_pageCount || !m_pages[pageIndex]) return false;
        u32 piece = m_pageSize - inPage;
        if (piece > rest) piece = rest;
        memcpy(bytes, m_pages[pageIndex] + inPage, piece);
        bytes += piece;
        at += piece;
        rest -= piece;
    }
    return true;
}
