/*
 * Keeps one bit per address of a 32-bit space in a sparse three-level table and turns the set bits
 * into a sorted list of address runs. A top array leads to middle arrays, and these to leaves of
 * 0x4000 bits; a null pointer at either level means that the area below it is clear. Setting bits
 * creates blocks on the way down, and clearing releases those that become empty, from the leaf
 * upwards. Searches and the export to runs walk the levels in ascending order and skip absent
 * blocks. Both classes hold back released memory in spare places for later requests.
 */
#include "machine/analyser/mem_map.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"

namespace {

// One past the last 32-bit address: 64-bit positions can step beyond 0xFFFFFFFF without wrapping
// to 0.
const u64 kSpaceEnd = 0x100000000ull;
// Lies above kSpaceEnd, so FindNext refuses such a cursor until FindFirst gives it a start.
const u64 kExhausted = ~0ull;

// An address splits into nine bits for the top slot, nine for the middle slot, eleven for the leaf
// byte and three for the bit. 0x01234567 gives top slot 2, middle slot 141, byte 172 and bit 7.
inline u32 TopSlot(u64 a) { return static_cast<u32>(a >> 23); }
inline u32 MiddleSlot(u64 a) { return static_cast<u32>(a >> 14) & 0x1FF; }
inline u32 LeafByte(u64 a) { return static_cast<u32>(a >> 3) & 0x7FF; }

bool AllBytes(const u8* p, u32 n, u8 value) {
    for (u32 i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

template <class T>
bool AllNull(T* const* p, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Lowest set bit number of a non-zero byte.
inline u32 LowestBit(u8 b) { return static_cast<u32>(__builtin_ctz(b)); }

}  // namespace

// ---------------------------------------------------------------- AddressRunList

AddressRunList::AddressRunList()
    : m_count(0),
      m_entries(nullptr),
      m_capacity(0),
      m_spare(nullptr),
      m_spareCapacity(0),
      m_blockSize(kBlockSize),
      m_current(kNoEntry),
      m_sizeClass(0) {}

AddressRunList::~AddressRunList() {
    EngineFree(m_entries);
    EngineFree(m_spare);
}

// Holds back one array for Reserve; while that place is taken, further arrays are freed.
void AddressRunList::ReleaseArray(AddressRun* array, u32 capacity) {
    if (!array) return;
    if (!m_spare) {
        m_spare = array;
        m_spareCapacity = capacity;
    } else {
        EngineFree(array);
    }
}

void AddressRunList::Append(u32 start, u32 length) {
    AddressRun* current = Current();
    // A run that begins where the current one ends extends it: with start 0x100 and length 8,
    // appending 4 addresses at 0x108 gives length 12. Other runs are not joined, so callers append
    // in ascending order.
    if (current && static_cast<u32>(current->start + current->length) == start) {
        current->length += length;
        return;
    }
    Add(length, start);
}

bool AddressRunList::Add(u32 length, u32 start) { return Insert(AddressRun{start, length}); }

// A run with an existing start replaces that entry's length, because InsertKey then selects the
// entry instead of adding one.
bool AddressRunList::Insert(const AddressRun& run) {
    if (InsertKey(run.start) < 0) return false;
    AddressRun* current = Current();
    current->start = run.start;
    current->length = run.length;
    return true;
}

// Answers 1 for a new entry, 0 for an existing one and -1 when no entry could be made. On success
// the entry is the current one, which Insert relies on to fill it.
i32 AddressRunList::InsertKey(u32 start) {
    AddressRun* e = Find(start);
    if (e && e->start == start) {
        m_current = static_cast<u32>(e - m_entries);
        return 0;
    }
    AddressRun* slot = InsertAt(e);
    if (!slot) return -1;
    slot->start = start;
    slot->length = 0;
    m_current = static_cast<u32>(slot - m_entries);
    return 1;
}

// Yields the entry with this start or else the first one with a greater start, which is where a
// new entry belongs. Null means the end of the list. The halving search needs the entries sorted
// by start.
AddressRun* AddressRunList::Find(u32 start) {
    if (m_count == 0) return nullptr;
    AddressRun* current = Current();
    if (current && current->start == start) return current;
    u32 low = 0;
    u32 high = m_count;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (m_entries[mid].start < start)
            low = mid + 1;
        else
            high = mid;
    }
    return low < m_count ? m_entries + low : nullptr;
}

AddressRun* AddressRunList::InsertAt(AddressRun* position) {
    // The position is an index from here on: Reserve may move the array.
    u32 index = position ? static_cast<u32>(position - m_entries) : m_count;
    if (index > m_count || m_count == 0xFFFFFFFFu) return nullptr;
    if (!Reserve(m_count + 1)) return nullptr;
    if (index < m_count) {
        memmove(m_entries + index + 1, m_entries + index, (m_count - index) * sizeof(AddressRun));
        // The current entry moved up with the others, so its index must follow it.
        if (m_current != kNoEntry && m_current >= index) ++m_current;
    }
    ++m_count;
    return m_entries + index;
}

bool AddressRunList::Reserve(u32 n) {
    // The array is kept while old and new counts are both small, or while a large n stays within
    // the same power of two as the array's size class.
    if (m_entries && n >= 1 && n <= kSmallEntries && m_count >= 1 && m_count <= kSmallEntries) return true;
    if (m_entries && n > kSmallEntries && m_count > kSmallEntries && (n >> m_sizeClass) == 1) return true;
    if (n == 0) {
        ReleaseArray(m_entries, m_capacity);
        m_entries = nullptr;
        m_capacity = 0;
        m_current = kNoEntry;
        // Without an array the list holds nothing.
        m_count = 0;
        return true;
    }
    u32 sizeClass = 0;
    u64 needed = kBlockSize;
    if (n > kSmallEntries) {
        sizeClass = 31u - static_cast<u32>(__builtin_clz(n));
        // Leaves room for the next power of two. When n is 1000 and above kSmallEntries, the class
        // is 9 and the array holds 1024 entries.
        needed = static_cast<u64>(sizeof(AddressRun)) << (sizeClass + 1);
        if (needed > 0x7FFFFFFFu) return false;
    }
    AddressRun* array = nullptr;
    u32 capacity = 0;
    if (m_blockSize >= needed && m_spare && m_spareCapacity * sizeof(AddressRun) >= needed) {
        array = m_spare;
        capacity = m_spareCapacity;
        // The spare place must be empty before ReleaseArray runs below, so that the old array can
        // move into it.
        m_spare = nullptr;
        m_spareCapacity = 0;
    } else {
        u32 bytes = m_blockSize >= needed ? m_blockSize : static_cast<u32>(needed);
        array = static_cast<AddressRun*>(EngineAlloc(bytes));
        // The old array has not been touched yet, so a failure leaves the list as it was.
        if (!array) return false;
        capacity = bytes / static_cast<u32>(sizeof(AddressRun));
    }
    u32 keep = m_count < n ? m_count : n;
    if (keep && m_entries) memcpy(array, m_entries, keep * sizeof(AddressRun));
    if (!m_entries) keep = 0;
    ReleaseArray(m_entries, m_capacity);
    m_entries = array;
    m_capacity = capacity;
    m_sizeClass = sizeClass;
    // A smaller array keeps only the entries it holds.
    m_count = keep;
    if (m_current != kNoEntry && m_current >= keep) m_current = kNoEntry;
    return true;
}

// ---------------------------------------------------------------- TMemMap

TMemMap::TMemMap(u32 size) : m_highest(size - 1), m_top(nullptr) {
    for (void*& s : m_spare) s = nullptr;
    for (u64& c : m_cursor) c = kExhausted;
}

TMemMap::~TMemMap() {
    // Clear may move blocks into the spare places, so these are emptied after it.
    Clear();
    for (void*& s : m_spare) {
        EngineFree(s);
        s = nullptr;
    }
}

void* TMemMap::TakeBlock(Kind kind) {
    void* block = m_spare[kind];
    if (block)
        m_spare[kind] = nullptr;
    else
        block = EngineAlloc(BlockBytes(kind));
    // A spare block still has its old contents. Zero bytes stand for null pointers in the arrays
    // and clear bits in a leaf.
    if (block) memset(block, 0, BlockBytes(kind));
    return block;
}

void TMemMap::ReleaseBlock(Kind kind, void* block) {
    if (!block) return;
    if (!m_spare[kind])
        m_spare[kind] = block;
    else
        EngineFree(block);
}

void TMemMap::PruneTop() {
    if (m_top && AllNull(m_top, kSlots)) {
        ReleaseBlock(kTopKind, m_top);
        m_top = nullptr;
    }
}

// Releases the middle array if its slots are all null, then the top array likewise. Afterwards
// m_top may be null and a middle pointer held by the caller may be stale.
void TMemMap::PruneMiddle(u32 t) {
    if (!m_top) return;
    Middle middle = m_top[t];
    if (middle && AllNull(middle, kSlots)) {
        m_top[t] = nullptr;
        ReleaseBlock(kMiddleKind, middle);
    }
    PruneTop();
}

void TMemMap::Clear() {
    if (!m_top) return;
    for (u32 t = 0; t < kSlots; ++t) {
        Middle middle = m_top[t];
        if (!middle) continue;
        for (u32 m = 0; m < kSlots; ++m) ReleaseBlock(kLeafKind, middle[m]);
        ReleaseBlock(kMiddleKind, middle);
    }
    ReleaseBlock(kTopKind, m_top);
    m_top = nullptr;
}

void TMemMap::Resize(u32 size) {
    Clear();
    // A size of 0 wraps to 0xFFFFFFFF, which covers the full 32-bit space.
    m_highest = size - 1;
}

bool TMemMap::TestBit(u32 address) const {
    if (!m_top) return false;
    Middle middle = m_top[TopSlot(address)];
    if (!middle) return false;
    Leaf leaf = middle[MiddleSlot(address)];
    if (!leaf) return false;
    return (leaf[LeafByte(address)] >> (address & 7)) & 1;
}

// Sets, clears or tests count addresses from start, cutting the range off at m_highest. A test
// asks whether all bits are set or, with all false, whether at least one is. False also answers an
// empty range, a start beyond m_highest, and a clear or test on an empty map.
bool TMemMap::ChangeRange(u32 start, u32 count, u32 operation, bool all) {
    if (operation > kTest) return false;
    if (!m_top && operation != kSet) return false;
    if (start > m_highest || count == 0) return false;
    // The inclusive end is computed in 64 bits, as start plus count may pass 0xFFFFFFFF.
    u64 end = static_cast<u64>(start) + count - 1;
    if (end > m_highest) end = m_highest;
    if (operation == kTest && end == start) return TestBit(start);

    if (operation == kSet && !m_top) {
        m_top = static_cast<Middle*>(TakeBlock(kTopKind));
        if (!m_top) return false;
    }
    u64 a = start;
    while (a <= end) {
        // A clear may have released the top array: nothing is left to clear.
        if (!m_top) break;
        // Looked up again in each round, because pruning may have released the arrays used in the
        // last one.
        u32 t = TopSlot(a);
        Middle middle = m_top[t];
        if (!middle) {
            if (operation == kSet) {
                middle = static_cast<Middle>(TakeBlock(kMiddleKind));
                if (!middle) {
                    // Drops the top array if nothing hangs below it. Bits set in earlier leaves by
                    // this call stay set.
                    PruneTop();
                    return false;
                }
                m_top[t] = middle;
            } else if (operation == kTest && all) {
                return false;
            } else {
                // An absent area is already clear, so clearing and the any-bit test go on at the
                // next 0x800000 boundary.
                a = (static_cast<u64>(t) + 1) << 23;
                continue;
            }
        }
        u32 m = MiddleSlot(a);
        Leaf leaf = middle[m];
        if (!leaf) {
            if (operation == kSet) {
                leaf = static_cast<Leaf>(TakeBlock(kLeafKind));
                if (!leaf) {
                    PruneMiddle(t);
                    return false;
                }
                middle[m] = leaf;
            } else if (operation == kTest && all) {
                return false;
            } else {
                a = (a | 0x3FFF) + 1;
                continue;
            }
        }
        u64 leafLast = a | 0x3FFF;
        u64 last = end < leafLast ? end : leafLast;
        bool wholeLeaf = (a & 0x3FFF) == 0 && last == leafLast;
        if (wholeLeaf && operation == kClear) {
            // The slot must be null before PruneMiddle looks for an empty array.
            middle[m] = nullptr;
            ReleaseBlock(kLeafKind, leaf);
            PruneMiddle(t);
            a = last + 1;
            continue;
        }
        if (wholeLeaf && operation == kSet) {
            memset(leaf, 0xFF, kLeafBytes);
            a = last + 1;
            continue;
        }
        // Notes that a byte became zero; otherwise the scan of the leaf for emptiness below is not
        // needed.
        bool zeroed = false;
        while (a <= last) {
            // Start 5 with count 16 covers 5 to 20: bits 5 to 7 of byte 0 by mask 0xE0, byte 1 as
            // a whole, and bits 0 to 4 of byte 2 by mask 0x1F.
            u32 b = LeafByte(a);
            u32 firstBit = static_cast<u32>(a & 7);
            u64 byteLast = a | 7;
            u32 lastBit = byteLast <= last ? 7 : static_cast<u32>(last & 7);
            if (firstBit == 0 && lastBit == 7) {
                // Whole bytes up to the end of the range or of the leaf.
                u32 bytes = static_cast<u32>((last + 1 - a) >> 3);
                if (operation == kSet) {
                    memset(leaf + b, 0xFF, bytes);
                } else if (operation == kClear) {
                    memset(leaf + b, 0, bytes);
                    zeroed = true;
                } else if (all) {
                    if (!AllBytes(leaf + b, bytes, 0xFF)) return false;
                } else {
                    if (!AllBytes(leaf + b, bytes, 0)) return true;
                }
                a += static_cast<u64>(bytes) << 3;
                continue;
            }
            u8 mask = static_cast<u8>((0xFFu << firstBit) & (0xFFu >> (7 - lastBit)));
            if (operation == kSet) {
                leaf[b] |= mask;
            } else if (operation == kClear) {
                leaf[b] &= static_cast<u8>(~mask);
                if (leaf[b] == 0) zeroed = true;
            } else if (all) {
                if ((leaf[b] & mask) != mask) return false;
            } else {
                if (leaf[b] & mask) return true;
            }
            a = (a & ~7ull) + lastBit + 1;
        }
        if (zeroed && AllBytes(leaf, kLeafBytes, 0)) {
            middle[m] = nullptr;
            ReleaseBlock(kLeafKind, leaf);
            PruneMiddle(t);
        }
    }
    // No early return means that no clear bit was met when all is true, and no set bit when it is
    // false, so the flag itself is the answer.
    if (operation == kTest) return all;
    return true;
}

// Finds the lowest set bit at or after from, which may be kSpaceEnd itself; then nothing is found.
bool TMemMap::Search(u64 from, u32* address) const {
    if (!m_top) return false;
    u64 a = from;
    while (a < kSpaceEnd) {
        u32 t = TopSlot(a);
        Middle middle = m_top[t];
        if (!middle) {
            a = (static_cast<u64>(t) + 1) << 23;
            continue;
        }
        u32 m = MiddleSlot(a);
        Leaf leaf = middle[m];
        if (!leaf) {
            a = (a | 0x3FFF) + 1;
            continue;
        }
        u32 b = LeafByte(a);
        // Masks out the bits below the starting address: from address 13, bits 5 to 7 of byte 1
        // count. The bytes after it are checked whole.
        u8 first = static_cast<u8>(leaf[b] & (0xFFu << (a & 7)));
        if (first) {
            *address = static_cast<u32>((a & ~7ull) + LowestBit(first));
            return true;
        }
        for (++b; b < kLeafBytes; ++b) {
            if (leaf[b]) {
                *address = static_cast<u32>((a & ~0x3FFFull) + (static_cast<u64>(b) << 3) + LowestBit(leaf[b]));
                return true;
            }
        }
        a = (a | 0x3FFF) + 1;
    }
    return false;
}

bool TMemMap::FindFirst(u32 cursor, u32* address, u32 start) {
    if (!m_top || cursor >= kCursors) return false;
    m_cursor[cursor] = start;
    return FindNext(cursor, address);
}

// The cursor stores just the next address, and each call searches the table anew from there, so
// changes to the map between calls are taken into account.
bool TMemMap::FindNext(u32 cursor, u32* address) {
    if (cursor >= kCursors) return false;
    u64& next = m_cursor[cursor];
    if (next >= kSpaceEnd) return false;
    u32 found = 0;
    if (!Search(next, &found)) {
        next = kExhausted;
        return false;
    }
    // After 0xFFFFFFFF this becomes kSpaceEnd, which ends the walk instead of starting again at 0.
    next = static_cast<u64>(found) + 1;
    if (address) *address = found;
    return true;
}

void TMemMap::ToRunList(AddressRunList& list) const {
    // Empties the list and its current entry, so that the first Append cannot extend an old run.
    list.Reserve(0);
    if (!m_top) return;
    for (u32 t = 0; t < kSlots; ++t) {
        u64 topBase = static_cast<u64>(t) << 23;
        if (topBase > m_highest) return;
        Middle middle = m_top[t];
        if (!middle) continue;
        for (u32 m = 0; m < kSlots; ++m) {
            u64 leafBase = topBase + (static_cast<u64>(m) << 14);
            if (leafBase > m_highest) return;
            Leaf leaf = middle[m];
            if (!leaf) continue;
            // A full leaf is added in one step; Append still joins it to a run that ends at its
            // base.
            if (AllBytes(leaf, kLeafBytes, 0xFF)) {
                list.Append(static_cast<u32>(leafBase), 0x4000);
                continue;
            }
            for (u32 b = 0; b < kLeafBytes; ++b) {
                u8 v = leaf[b];
                if (!v) continue;
                u32 byteBase = static_cast<u32>(leafBase) + (b << 3);
                if (v == 0xFF) {
                    list.Append(byteBase, 8);
                    continue;
                }
                u32 bit = 0;
                while (bit < 8) {
                    if (!((v >> bit) & 1)) {
                        ++bit;
                        continue;
                    }
                    // A byte of 0x6C has bits 2, 3, 5 and 6 set and gives two runs of length 2, at
                    // offsets 2 and 5. A run reaching bit 7 goes on in the next byte through
                    // Append.
                    u32 runStart = bit;
                    while (bit < 8 && ((v >> bit) & 1)) ++bit;
                    list.Append(byteBase + runStart, bit - runStart);
                }
            }
        }
    }
}
