// Pages of equal-sized elements and the pools that hold them: the size classes
// of the memory manager and the node page of the thread registry.
#pragma once

#include <pthread.h>

#include "runtime/memory/internal_allocator.h"
#include "runtime/memory/release_record.h"
#include "runtime/types.h"

// One page: `capacity` elements of `elementSize` bytes, each behind a one-word
// header, followed by a stack of free-element pointers. A page that hands out
// blocks to callers names its release record in each header; an internal page
// (records, registry nodes) names itself.
class CPageHeap : public CInternalAllocator {
public:
    // The header word before each element (an address word).
    static const u32 kTagBytes = sizeof(uintptr_t);
    // An element with its header, a whole number of header words.
    static u32 StrideBytes(u32 elementSize) {
        return (elementSize + kTagBytes + kTagBytes - 1) / kTagBytes * kTagBytes;
    }
    // `routine` non-null: the page's elements are caller blocks released
    // through a release record with that routine; null: an internal page.
    CPageHeap(u32 capacity, u32 elementSize, ReleaseRoutine routine, pthread_mutex_t* mutex,
              CMaxMemory* accounting);
    ~CPageHeap() override;

    bool IsValid() const { return m_valid != 0; }
    bool HasRoom() const { return m_inUse < m_capacity; }
    bool IsIdle() const { return m_inUse == 0; }
    u32 InUse() const { return m_inUse; }
    u32 Capacity() const { return m_capacity; }

    // An element, or null when the page is full or the limit is reached.
    void* Take() {
        if (m_inUse == m_capacity) return nullptr;
        if (m_accounting) {
            if (!m_accounting->Allows(m_strideWords)) return nullptr;
            m_accounting->Add(m_strideWords);
        }
        u8* element;
        if (m_freeTop != m_freeBase) {
            element = *--m_freeTop;
        } else {
            element = m_nextUnused;
            m_nextUnused += m_strideBytes;
        }
        *reinterpret_cast<uintptr_t*>(element) = m_tag;
        ++m_inUse;
        return element + kTagBytes;
    }

    // True when `block` is an element of this page that is handed out now.
    bool Holds(const void* block) const {
        const u8* element = static_cast<const u8*>(block) - kTagBytes;
        if (element < m_storage || element >= m_nextUnused) return false;
        // Divisibility of the offset by the stride without a division: the
        // stride's power of two by a mask, its odd part by multiplying with
        // its inverse modulo 2^32, which maps exactly the multiples onto
        // 0..m_oddLimit.
        u32 offset = static_cast<u32>(element - m_storage);
        if (offset & m_strideLowMask) return false;
        if ((offset >> m_strideShift) * m_strideOddInverse > m_oddLimit) return false;
        return *reinterpret_cast<const uintptr_t*>(element) == m_tag;
    }
    // Gives an element back; the caller holds the page's mutex if any.
    void Give(void* block) {
        u8* element = static_cast<u8*>(block) - kTagBytes;
        if (m_accounting) m_accounting->Remove(m_strideWords);
        // A given-back element names no record, so a second release of it is
        // ignored.
        *reinterpret_cast<uintptr_t*>(element) = 0;
        *m_freeTop++ = element;
        --m_inUse;
    }

    // Gives back an element of an internal page (its header names the page).
    static void GiveInternal(void* block);
    // The release routine of caller blocks taken from pages.
    static void ReleaseElement(ReleaseRecord* record, void* block) {
        CPageHeap* page = static_cast<CPageHeap*>(record->owner);
        pthread_mutex_t* mutex = record->mutex;
        if (mutex) pthread_mutex_lock(mutex);
        if (page->Holds(block)) page->Give(block);
        if (mutex) pthread_mutex_unlock(mutex);
    }

private:
    u8 m_valid;
    u8* m_storage;
    u32 m_capacity;
    u8** m_freeBase;
    u8** m_freeTop;
    u8* m_end;
    u8* m_nextUnused;
    u32 m_inUse;
    u32 m_strideWords;
    u32 m_strideBytes;
    u32 m_strideLowMask;
    u32 m_strideShift;
    u32 m_strideOddInverse;
    u32 m_oddLimit;
    ReleaseRecord* m_record;
    uintptr_t m_tag;
    CMaxMemory* m_accounting;
};

// The pages of one element size: a size class of the manager.
class CPageHeapPool : public CInternalAllocator {
public:
    CPageHeapPool(u32 elementSize, u32 elementsPerPage, u32 smallestSize, u32 tableSize,
                  u32 idlePagesKept, ReleaseRoutine routine, pthread_mutex_t* mutex,
                  CMaxMemory* accounting);
    ~CPageHeapPool() override;

    bool IsValid() const { return m_valid != 0; }
    // A page with room (made current), or null.
    CPageHeap* GetPage();
    CPageHeap* CurrentPage() const { return m_pages ? m_pages[m_current] : nullptr; }
    void MarkUsed() { m_usedSinceTrim = 1; }
    bool UsedSinceTrim() const { return m_usedSinceTrim != 0; }
    void ClearUsed() { m_usedSinceTrim = 0; }
    u32 ElementSize() const { return m_elementSize; }
    // Destroys idle pages other than the current one beyond those to keep.
    void Trim();
    // Pages in the table (for tests and statistics).
    u32 PageCount() const;

private:
    CPageHeap** m_pages;
    u32 m_current;
    u32 m_elementsPerPage;
    u32 m_elementSize;
    u8 m_usedSinceTrim;
    u32 m_smallestSize;
    u32 m_largestSize;
    u8 m_valid;
    u32 m_tableSize;
    u32 m_idlePagesKept;
    ReleaseRoutine m_routine;
    pthread_mutex_t* m_mutex;
    CMaxMemory* m_accounting;

    CPageHeap* NewPage();
};
