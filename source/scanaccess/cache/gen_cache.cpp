#include "scanaccess/cache/gen_cache.h"

#include <cstring>

namespace {
const u64 kStreamEnd = 1ull << 32;
}  // namespace

GenCache::GenCache(u32 budget) : m_used(0), m_budget(budget) {}

GenCache::~GenCache() { Clear(); }

bool GenCache::EvictLast(u32* freed) {
    if (m_list.IsEmpty()) return false;
    m_list.ToLast();
    CACHE_ELEMENT& element = m_list.GetCurrent();
    EngineFree(element.data);
    m_used -= element.length;
    if (freed) *freed = element.length;
    m_list.RemoveCurrent();
    return true;
}

bool GenCache::Insert(u32 offset, u32 length, const u8* data) {
    Remove(offset, length);
    while (static_cast<u64>(m_used) + length > m_budget && m_used > 0) {
        if (!EvictLast(nullptr)) break;
    }
    u8* copy = static_cast<u8*>(EngineAlloc(length));
    if (!copy && length > 0) {
        u64 freedTotal = 0;
        u32 freed = 0;
        while (freedTotal < length && EvictLast(&freed)) freedTotal += freed;
        copy = static_cast<u8*>(EngineAlloc(length));
        if (!copy) return false;
    }
    if (length && data) memcpy(copy, data, length);
    CACHE_ELEMENT element = {offset, length, copy};
    for (;;) {
        m_list.Rewind();
        if (m_list.InsertBeforeCurrent(element)) break;
        if (!EvictLast(nullptr)) {
            EngineFree(copy);
            return false;
        }
    }
    m_used += length;
    return true;
}

bool GenCache::Lookup(u32* offset, u32* length, u8* dst) {
    for (;;) {
        if (m_list.IsEmpty()) return false;
        m_list.Rewind();
        bool found = false;
        do {
            CACHE_ELEMENT& element = m_list.GetCurrent();
            if (element.offset <= *offset &&
                static_cast<u64>(*offset) < static_cast<u64>(element.offset) + element.length) {
                found = true;
                break;
            }
        } while (m_list.Next());
        if (!found) return false;
        CACHE_ELEMENT element = m_list.GetCurrent();
        u32 inBlock = *offset - element.offset;
        // Offsets are 32-bit: nothing of a block lies at or past 4 GiB.
        u64 blockEnd = static_cast<u64>(element.offset) + element.length;
        if (blockEnd > kStreamEnd) blockEnd = kStreamEnd;
        u64 available = blockEnd - *offset;
        u32 n = available < *length ? static_cast<u32>(available) : *length;
        if (dst) {
            memcpy(dst, element.data + inBlock, n);
            dst += n;
        }
        m_list.MoveCurrentToFront();
        bool whole = n == *length;
        bool atTop = static_cast<u64>(*offset) + n == kStreamEnd;
        *offset += n;
        *length -= n;
        if (whole) return true;
        // The rest would lie past the top of the stream.
        if (atTop) return false;
    }
}

bool GenCache::Remove(u32 offset, u32 length) {
    if (m_list.IsEmpty()) return false;
    m_list.Rewind();
    do {
        CACHE_ELEMENT& element = m_list.GetCurrent();
        if (element.offset == offset && element.length == length) {
            EngineFree(element.data);
            m_used -= element.length;
            m_list.RemoveCurrent();
            return true;
        }
    } while (m_list.Next());
    return false;
}

void GenCache::Clear() {
    while (EvictLast(nullptr)) {
    }
}

void GenCache::RebaseOffsets(u32 delta) {
    if (m_list.IsEmpty()) return;
    m_list.Rewind();
    do {
        m_list.GetCurrent().offset += delta;
    } while (m_list.Next());
}
