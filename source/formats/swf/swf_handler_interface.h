// The SWF movie walker the file-type identifier hands out: a plain interface
// without counting, owned by the identifier, and the record it fills for a tag
// or an action.
#pragma once

#include "runtime/types.h"

// One tag or one action record. 64-bit fields sit on 4-byte boundaries as
// everywhere in the i386 ABI; the layout is shared with callers.
struct SWFTagRecord {
    u16 code;         // tag code, or action code
    u64 recordStart;  // offset of the tag header or of the action code byte
    u64 dataStart;    // first byte after the header
    u64 dataEnd;      // data start + length
};

HOST_LAYOUT_ASSERT(sizeof(SWFTagRecord) == 28, "SWFTagRecord layout");
static_assert(offsetof(SWFTagRecord, code) == 0, "SWFTagRecord layout");
HOST_LAYOUT_ASSERT(offsetof(SWFTagRecord, recordStart) == 4, "SWFTagRecord layout");
HOST_LAYOUT_ASSERT(offsetof(SWFTagRecord, dataStart) == 12, "SWFTagRecord layout");
HOST_LAYOUT_ASSERT(offsetof(SWFTagRecord, dataEnd) == 20, "SWFTagRecord layout");

// Sections of an ActionScript 3 block that GetABCSection answers.
enum ABCSectionKind : u32 {
    ABC_SECTION_STRINGS = 0,
    ABC_SECTION_METHOD_BODIES = 1,
};

// Slots 0 to 5 are the operations; 6 and 7 the destructors.
class ISWFHandler {
public:
    virtual bool Rewind() = 0;                                                   // slot 0
    virtual bool SeekTag(u64 offset) = 0;                                        // slot 1
    virtual bool NextTag(const u16* codes, u16 count, SWFTagRecord* out) = 0;    // slot 2
    virtual bool SeekAction(u64 offset) = 0;                                     // slot 3
    virtual bool NextAction(const u8* codes, u16 count, SWFTagRecord* out) = 0;  // slot 4
    virtual bool GetABCSection(u32 which, u64* first, u64* end) = 0;             // slot 5
    virtual ~ISWFHandler() {}                                                    // slots 6, 7
};
