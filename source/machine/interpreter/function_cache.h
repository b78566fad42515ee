// The subroutine cache of the signature machine. Signature programs call
// shared subroutines by number: the rows of database table 16, whose column
// 49 holds each one's byte code. The cache reads the table once into entries
// indexed by row number; each entry remembers the effect of its last complete
// run on the current object (its memo: result, end position and the
// subroutine registers 0-7) so that a repeated call can be answered without
// running the code again.
//
// The cache needs only the run state's database, so it is loaded from an
// IDatabase rather than from the state itself. The register helpers take the
// marker registers (CVMMarkers) the run state derives from.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVMMarkers;
class IDatabase;

const u32 VM_FUNCTION_TABLE = 16;
const u32 VM_FUNCTION_CODE_COLUMN = 49;
// Registers 0-7 are the subroutine registers.
const u32 VM_FUNCTION_REGISTERS = 8;

class CFunctionID : public MemoryBase {
public:
    explicit CFunctionID(u32 index) : index(index) {}

    u32 index;  // row number in table 16, from 0
};

class CVirtranFunctionCacheEntry : public MemoryBase {
public:
    explicit CVirtranFunctionCacheEntry(const u8* code);

    // True when a memo may answer a call: memos are in use (scan parameter
    // 603 absent) and this entry holds one.
    bool CanReplay(bool memosOff) const { return !memosOff && memoFlag != 0; }

    // Entering the subroutine: the caller's registers 0-7 move into the save
    // area and become unset; the stop flag is cleared.
    void SaveCallerRegisters(CVMMarkers* markers);
    // Returning: unless memos are off the memo is stored (flag, end position,
    // result); then each register the subroutine left set is recorded in its
    // slot with mask bit 7-r, and each it left unset gets the caller's saved
    // value back. The dirty byte of registers 0-7 is set when a register
    // changes.
    void StoreMemo(CVMMarkers* markers, u64 position, u16 runResult, bool memosOff);
    // Replaying: the recorded registers are written back (dirty byte of
    // registers 0-7 set), *position and *runResult receive the memo's;
    // answers the stop flag.
    u32 ReplayMemo(CVMMarkers* markers, u64* position, u16* runResult) const;
    void ForgetMemo() { memoFlag = 0; }

    u32 memoFlag;
    u64 endPosition;
    u16 result;          // RunResult of the memo
    u32 stopFlag;        // the last activation ended by a stop
    const u8* code;      // column 49 of the row; owned by the database
    u64 savedRegisters[VM_FUNCTION_REGISTERS];  // all ones = unset
    u16 savedMask;       // bit 7-r: register r recorded
};

class CVirtranFunctionCache : public MemoryBase {
public:
    ~CVirtranFunctionCache() override;
    CVirtranFunctionCache(const CVirtranFunctionCache&) = delete;
    CVirtranFunctionCache& operator=(const CVirtranFunctionCache&) = delete;

    // Reads table 16 of the database: one entry a row. Null without a
    // database, without rows, or when a read or an allocation fails; nothing
    // is kept then and the result set is released.
    static CVirtranFunctionCache* Load(IDatabase* database);

    // Stores the entry (the cache owns it, replacing an older one); false
    // when the index is not below the count, and the caller keeps it.
    bool Set(const CFunctionID& id, CVirtranFunctionCacheEntry* entry);
    // The entry, or null when the index is not below the count or the slot
    // is empty.
    CVirtranFunctionCacheEntry* Get(const CFunctionID& id) const;
    // Every entry's memo flag cleared.
    void ForgetMemos();

    u32 Count() const { return m_count; }
    const u8* MainCodeStart() const { return m_mainCodeStart; }
    void SetMainCodeStart(const u8* start) { m_mainCodeStart = start; }

private:
    CVirtranFunctionCache() : m_entries(nullptr), m_count(0), m_mainCodeStart(nullptr) {}

    CVirtranFunctionCacheEntry** m_entries;
    u32 m_count;
    const u8* m_mainCodeStart;
};
