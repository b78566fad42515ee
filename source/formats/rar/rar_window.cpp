/*
 * Holds a dictionary in heap pages and addresses it as a ring. A position wraps through the mask,
 * then splits into a page index and an offset. m_ready is set only once the constructor has got
 * its pages, and the reads, writes and copies depend on it. SaveCopy and RestoreCopy move whole
 * pages to and from a second set, with m_hasCopy marking that set as complete.
 */
#include "formats/rar/rar_window.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/gen_cache.h"

RARWindow::RARWindow(u32 size)
    : m_size(0), m_mask(0), m_pageSize(0), m_pageCount(0), m_ready(false), m_hasCopy(false) {
    // The destructor visits these slots even after an early return below, so none may stay unset.
    for (u32 i = 0; i < kMaxPages; ++i) m_pages[i] = m_backups[i] = nullptr;
    // A power of two shares no bit with the number below it: 0x18000 & 0x17FFF leaves 0x10000 and
    // is refused.
    if (size < kMinSize || size > kMaxSize || (size & (size - 1)) != 0) return;
    m_size = size;
    m_mask = size - 1;
    m_pageSize = size < kMaxPageSize ? size : kMaxPageSize;
    m_pageCount = size / m_pageSize;
    for (u32 i = 0; i < m_pageCount; ++i) {
        m_pages[i] = static_cast<u8*>(EngineAlloc(m_pageSize));
        if (!m_pages[i]) return;
    }
    m_ready = true;
}

RARWindow::~RARWindow() {
    for (u32 i = 0; i < kMaxPages; ++i) EngineFree(m_pages[i]);
    FreeBackups();
}

void RARWindow::FreeBackups() {
    for (u32 i = 0; i < kMaxPages; ++i) {
        EngineFree(m_backups[i]);
        m_backups[i] = nullptr;
    }
    m_hasCopy = false;
}

int RARWindow::GetByte(u32 position) const {
    if (!m_ready) return -1;
    position &= m_mask;
    const u8* page = m_pages[position / m_pageSize];
    return page ? page[position % m_pageSize] : -1;
}

bool RARWindow::PutByte(u32 position, u8 value) {
    if (!m_ready) return false;
    position &= m_mask;
    u8* page = m_pages[position / m_pageSize];
    if (!page) return false;
    page[position % m_pageSize] = value;
    return true;
}

void RARWindow::Clear() {
    for (u32 i = 0; i < m_pageCount; ++i)
        if (m_pages[i]) memset(m_pages[i], 0, m_pageSize);
}

bool RARWindow::SaveCopy() {
    if (!m_ready) return false;
    for (u32 i = 0; i < m_pageCount; ++i) {
        if (!m_backups[i]) {
            m_backups[i] = static_cast<u8*>(EngineAlloc(m_pageSize));
            if (!m_backups[i]) {
                // Drops the partial set, so a later call starts again from nothing.
                FreeBackups();
                return false;
            }
        }
        memcpy(m_backups[i], m_pages[i], m_pageSize);
    }
    m_hasCopy = true;
    return true;
}

bool RARWindow::RestoreCopy() {
    if (!m_ready || !m_hasCopy) return false;
    for (u32 i = 0; i < m_pageCount; ++i) memcpy(m_pages[i], m_backups[i], m_pageSize);
    return true;
}

void RARWindow::InsertIntoCache(GenCache* cache, u32 outputOffset, u32 count, u32 position) const {
    if (!cache || !m_ready) return;
    if (count > m_size) count = m_size;
    position &= m_mask;
    while (count > 0) {
        // Each piece ends at the page end at the latest. In a 1 MB window, 0x20 bytes from 0xFFFF0
        // go in as 0x10 bytes there and 0x10 from position 0.
        u32 inPage = position % m_pageSize;
        u32 n = m_pageSize - inPage;
        if (n > count) n = count;
        const u8* page = m_pages[position / m_pageSize];
        if (!page) return;
        cache->Insert(outputOffset, n, page + inPage);
        outputOffset += n;
        count -= n;
        position = (position + n) & m_mask;
    }
}
