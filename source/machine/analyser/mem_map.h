// A set of 32-bit addresses kept as a sparse bit map, and the sorted list of
// address runs it converts into.
//
// TMemMap allocates only the parts of the address space that hold set bits:
// a top array of 512 middle arrays, each of 512 leaves, each leaf 2048 bytes
// (16384 bits). Address a lives in top slot a >> 23, middle slot
// (a >> 14) & 0x1FF, leaf byte (a >> 3) & 0x7FF, bit a & 7 (bit 0 is the
// lowest address). An absent array means all its bits are 0. One released
// block of each kind is kept as a spare, so a set-clear-set cycle does not
// allocate. Four cursors visit the set bits in ascending order.
//
// The entry-point search marks every candidate address it has examined in a
// map over the whole 32-bit space.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

struct AddressRun {
    u32 start;
    u32 length;  // number of addresses
};
static_assert(sizeof(AddressRun) == 8, "an address run is two words");

// A growable array of runs in strictly ascending order of start. Arrays come
// from the host allocator; one released array is kept for reuse. Lists of up
// to 256 entries use one 2048-byte array, so the spare serves every such list.
class AddressRunList {
public:
    static const u32 kBlockSize = 2048;
    static const u32 kSmallEntries = kBlockSize / sizeof(AddressRun);  // 256

    AddressRunList();
    ~AddressRunList();
    AddressRunList(const AddressRunList&) = delete;
    AddressRunList& operator=(const AddressRunList&) = delete;

    // Adds a run after the last; joined to the current entry when it starts
    // where that entry ends.
    void Append(u32 start, u32 length);
    // Put a run in its place by start; a run whose start is already there
    // replaces that entry's length. False when no room could be made.
    bool Add(u32 length, u32 start);
    bool Insert(const AddressRun& run);
    // 0: an entry with that start exists; 1: one was inserted (its length
    // still to be set); either way it becomes the current entry. -1: no room.
    i32 InsertKey(u32 start);
    // The entry with that start, else the first entry with a larger start;
    // null when there is none.
    AddressRun* Find(u32 start);
    // Opens a slot in front of position (null: after the last entry) and
    // answers it; null when no room could be made. The position must be an
    // entry of this list or null.
    AddressRun* InsertAt(AddressRun* position);
    // Makes room for n entries; 0 releases the array and empties the list.
    // False, with nothing changed, when no array can be allocated.
    bool Reserve(u32 n);

    u32 Count() const { return m_count; }
    const AddressRun* Entries() const { return m_entries; }
    const AddressRun& operator[](u32 i) const { return m_entries[i]; }
    // The entry last found or inserted; null after emptying.
    AddressRun* Current() { return m_current < m_count ? m_entries + m_current : nullptr; }
    // Number of entries the present array holds (0 without one).
    u32 Capacity() const { return m_capacity; }
    u32 SizeClass() const { return m_sizeClass; }

private:
    static const u32 kNoEntry = 0xFFFFFFFFu;

    void ReleaseArray(AddressRun* array, u32 capacity);

    u32 m_count;
    AddressRun* m_entries;
    u32 m_capacity;
    AddressRun* m_spare;
    u32 m_spareCapacity;
    u32 m_blockSize;
    u32 m_current;    // index, kNoEntry for none
    u32 m_sizeClass;  // e: the array holds 2^(e+1) entries; 0 for 256
};

class TMemMap : public MemoryBase {
public:
    enum Operation : u32 { kSet = 0, kClear = 1, kTest = 2 };
    static const u32 kCursors = 4;

    // Addresses 0 to size - 1; 0 gives the whole 32-bit space.
    explicit TMemMap(u32 size);
    ~TMemMap() override;
    TMemMap(const TMemMap&) = delete;
    TMemMap& operator=(const TMemMap&) = delete;

    bool TestBit(u32 address) const;
    // Operation kSet or kClear on [start, start + count - 1] (clamped to the
    // highest address): true on success, false when an allocation fails.
    // kTest: with all false, true when any bit of the range is set; with all
    // true, when every bit is. A count of 0, a start above the highest
    // address, or a clear or test on an empty map answers false.
    bool ChangeRange(u32 start, u32 count, u32 operation, bool all);
    // Releases every array (keeping one of each kind as the spare).
    void Clear();
    // Clear, then addresses 0 to size - 1 (0: the whole space).
    void Resize(u32 size);

    // Starts the cursor at start and answers the first set bit at or above
    // it. False for an empty map or a cursor above 3 (the cursor untouched),
    // or when no bit is set there (the cursor is exhausted).
    bool FindFirst(u32 cursor, u32* address, u32 start);
    // The next set bit above the cursor's last answer. Cursors start
    // exhausted; an exhausted cursor answers false until FindFirst.
    bool FindNext(u32 cursor, u32* address);

    // Replaces the list's content by the maximal runs of set bits.
    void ToRunList(AddressRunList& list) const;

    u32 HighestAddress() const { return m_highest; }
    bool IsEmpty() const { return m_top == nullptr; }

private:
    static const u32 kSlots = 512;
    static const u32 kLeafBytes = 2048;

    typedef u8* Leaf;
    typedef Leaf* Middle;

    // Kinds of block, for the spares.
    enum Kind { kTopKind = 0, kMiddleKind = 1, kLeafKind = 2 };

    // A leaf's bytes, or an array of kSlots pointers (2048 bytes in the
    // product, like a leaf).
    static u32 BlockBytes(Kind kind) { return kind == kLeafKind ? kLeafBytes : kSlots * sizeof(void*); }
    void* TakeBlock(Kind kind);
    void ReleaseBlock(Kind kind, void* block);
    // Releases the middle array of top slot t when it holds no leaf, and the
    // top array when it then holds no middle array.
    void PruneMiddle(u32 t);
    void PruneTop();
    // The first set bit at or above from (a 64-bit address below 2^32).
    bool Search(u64 from, u32* address) const;

    u32 m_highest;
    Middle* m_top;
    void* m_spare[3];
    // Next address each cursor looks at; above 0xFFFFFFFF when exhausted.
    u64 m_cursor[kCursors];
};
