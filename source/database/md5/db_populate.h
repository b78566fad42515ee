// The face through which the MD5 database is filled while DAT sets load, and
// through which its protected store saves and restores the database's state.
// Plain interface: eight operations, no destructor slots.
#pragma once

#include "runtime/memory/checked_array.h"
#include "runtime/types.h"

class IDBPopulate {
public:
    // The next detection id: 1 for the first call, one more for each later one.
    virtual u32 NewId() = 0;                                        // slot 0
    // Files {16-byte digest, value}; false once the database is unusable.
    virtual bool Add(const u8* digest, u32 value) = 0;              // slot 1
    // Ends population: sorts and stores what was added.
    virtual bool Finalize() = 0;                                    // slot 2
    // Starts population once; later calls change nothing.
    virtual void BeginPopulate(bool persistent) = 0;                // slot 3
    // True once population has begun with a usable store or in memory.
    virtual bool IsReady() = 0;                                     // slot 4
    // Takes a saved state of exactly GetStateSize() bytes.
    virtual bool LoadState(const u8* state, u32 length) = 0;        // slot 5
    // Appends the state (GetStateSize() bytes) to the array.
    virtual void SaveState(TCheckedArray<u8>* out) = 0;             // slot 6
    // 1024: 256 little-endian u32 bucket offsets into the stored content.
    virtual u32 GetStateSize() = 0;                                 // slot 7

protected:
    ~IDBPopulate() = default;
};

enum : u32 { DB_POPULATE_STATE_SIZE = 1024 };
