/*
 * Carries registers 0-7 across a subroutine call and keeps the entries that remember its effect.
 * An entry's save area serves two purposes in turn: SaveCallerRegisters fills it with the caller's
 * values on entry, and StoreMemo turns it into a record of what the subroutine set on return.
 * ReplayMemo then applies that record without running code. Load builds the entries from the
 * database, and the cache owns them from then on.
 */
#include "machine/interpreter/function_cache.h"

#include <cstring>

#include "database/query/query_interfaces.h"
#include "machine/interpreter/vm_markers.h"

namespace {

const u64 kUnset = ~0ull;

}  // namespace

CVirtranFunctionCacheEntry::CVirtranFunctionCacheEntry(const u8* code)
    : memoFlag(0), endPosition(0), result(0), stopFlag(0), code(code), savedMask(0) {
    for (u64& r : savedRegisters) r = kUnset;
}

void CVirtranFunctionCacheEntry::SaveCallerRegisters(CVMMarkers* markers) {
    stopFlag = 0;
    if (!markers) return;
    // Unset registers are saved as unset, so no value of an earlier
    // activation can come back to the caller.
    for (u32 r = 0; r < VM_FUNCTION_REGISTERS; ++r) {
        savedRegisters[r] = markers->markers[r];
        markers->markers[r] = kUnset;
    }
    markers->dirtyGroups |= VM_GROUP_0_7;
}

void CVirtranFunctionCacheEntry::StoreMemo(CVMMarkers* markers, u64 position, u16 runResult, bool memosOff) {
    if (!memosOff) {
        memoFlag = 1;
        endPosition = position;
        result = runResult;
    }
    if (!markers) return;
    // The mask moves left once per register, so register 0 ends in bit 7 and register 7 in bit 0.
    // With registers 0 and 3 set, the mask becomes 0x90.
    u16 mask = 0;
    for (u32 r = 0; r < VM_FUNCTION_REGISTERS; ++r) {
        mask = static_cast<u16>(mask << 1);
        u64 value = markers->markers[r];
        if (value != kUnset) {
            // The caller's value is given up here: a register the subroutine set keeps its new
            // value after the return.
            savedRegisters[r] = value;
            mask |= 1;
        } else if (savedRegisters[r] != kUnset) {
            markers->markers[r] = savedRegisters[r];
            markers->dirtyGroups |= VM_GROUP_0_7;
            savedRegisters[r] = kUnset;
        }
    }
    savedMask = mask;
}

u32 CVirtranFunctionCacheEntry::ReplayMemo(CVMMarkers* markers, u64* position, u16* runResult) const {
    if (position) *position = endPosition;
    if (runResult) *runResult = result;
    if (markers) {
        bool any = false;
        for (u32 r = 0; r < VM_FUNCTION_REGISTERS; ++r) {
            // 0x80 >> r is the bit StoreMemo gave register r. A register without its bit keeps the
            // caller's present value, as it would after a real return.
            if (!(savedMask & (0x80u >> r))) continue;
            markers->markers[r] = savedRegisters[r];
            any = true;
        }
        if (any) markers->dirtyGroups |= VM_GROUP_0_7;
    }
    return stopFlag;
}

CVirtranFunctionCache::~CVirtranFunctionCache() {
    if (!m_entries) return;
    for (u32 i = 0; i < m_count; ++i) delete m_entries[i];
    EngineFree(m_entries);
}

CVirtranFunctionCache* CVirtranFunctionCache::Load(IDatabase* database) {
    if (!database) return nullptr;
    IResultSet* rows = nullptr;
    if (!database->Query(VM_FUNCTION_TABLE, VM_FUNCTION_CODE_COLUMN, nullptr, &rows) || !rows) return nullptr;
    u32 count = 0;
    addr_word value = 0;
    // The first pass only counts, so that the pointer array can be allocated once at its full
    // size.
    for (bool more = rows->First(VM_FUNCTION_CODE_COLUMN, &value); more;
         more = rows->Next(VM_FUNCTION_CODE_COLUMN, &value)) {
        // Each slot is a pointer: the count stays far below what the
        // allocation size can express.
        if (++count >= 0x10000000) break;
    }
    CVirtranFunctionCache* cache = count ? new CVirtranFunctionCache() : nullptr;
    if (cache) {
        cache->m_entries = static_cast<CVirtranFunctionCacheEntry**>(
            EngineAlloc(count * static_cast<u32>(sizeof(CVirtranFunctionCacheEntry*))));
        if (cache->m_entries) {
            memset(cache->m_entries, 0, count * sizeof(CVirtranFunctionCacheEntry*));
            // The destructor walks m_count slots, so the count is set after the slots are zeroed.
            // A cache deleted half filled then meets null pointers, which delete ignores.
            cache->m_count = count;
        }
        for (u32 i = 0; cache->m_entries && i < count; ++i) {
            // First starts the second pass from the top again, so slot i receives the row that was
            // counted as i + 1.
            bool read = i == 0 ? rows->First(VM_FUNCTION_CODE_COLUMN, &value)
                               : rows->Next(VM_FUNCTION_CODE_COLUMN, &value);
            CVirtranFunctionCacheEntry* entry =
                read ? new CVirtranFunctionCacheEntry(WordAddress<const u8>(value))
                     : nullptr;
            if (!entry) {
                delete cache;
                cache = nullptr;
                break;
            }
            cache->m_entries[i] = entry;
        }
        if (cache && !cache->m_entries) {
            delete cache;
            cache = nullptr;
        }
    }
    rows->Release();
    return cache;
}

bool CVirtranFunctionCache::Set(const CFunctionID& id, CVirtranFunctionCacheEntry* entry) {
    if (id.index >= m_count) return false;
    // Storing the entry that is already in the slot must not delete it, or the slot would keep a
    // dangling pointer.
    if (m_entries[id.index] != entry) delete m_entries[id.index];
    m_entries[id.index] = entry;
    return true;
}

CVirtranFunctionCacheEntry* CVirtranFunctionCache::Get(const CFunctionID& id) const {
    if (id.index >= m_count) return nullptr;
    return m_entries[id.index];
}

void CVirtranFunctionCache::ForgetMemos() {
    for (u32 i = 0; i < m_count; ++i)
        if (m_entries[i]) m_entries[i]->ForgetMemo();
}
