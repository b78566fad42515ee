// The header handlers the file-type identifier hands out: the PE handler and
// the ELF handler. Both are plain interfaces without counting, owned by the
// identifier; their implementations live beside this file.
#pragma once

#include "runtime/types.h"

class IScanObject;

// One row of the PE handler's section table, in section-table order. Other
// parts read it through IPEHandler::GetSection.
struct PESectionRecord {
    u8 Name[8];
    u32 VirtualSize;           // for the last section possibly stretched to SizeOfImage
    u32 VirtualAddress;
    u32 SizeOfRawData;
    u32 PointerToRawData;
    u32 Characteristics;
    u32 EffectiveVirtualSize;  // VirtualSize limited by the gap to the next section
};

static_assert(sizeof(PESectionRecord) == 32, "PESectionRecord layout");
static_assert(offsetof(PESectionRecord, VirtualSize) == 8, "PESectionRecord layout");
static_assert(offsetof(PESectionRecord, VirtualAddress) == 12, "PESectionRecord layout");
static_assert(offsetof(PESectionRecord, SizeOfRawData) == 16, "PESectionRecord layout");
static_assert(offsetof(PESectionRecord, PointerToRawData) == 20, "PESectionRecord layout");
static_assert(offsetof(PESectionRecord, Characteristics) == 24, "PESectionRecord layout");
static_assert(offsetof(PESectionRecord, EffectiveVirtualSize) == 28, "PESectionRecord layout");

// PE header handler. Slots 0 to 26 in table order, destructors at 27 and 28;
// the handler's own interface object adds Attach at slot 29. Section indexes
// are signed: below 0 or not below the section count is out of range.
class IPEHandler {
public:
    virtual bool Reload() = 0;                                                  // slot 0
    virtual u32 GetEntryPointOffset() = 0;                                      // slot 1
    virtual u32 GetEntryPointRVA() = 0;                                         // slot 2
    virtual bool SetEntryPointRVA(u32 rva) = 0;                                 // slot 3
    virtual u32 GetDirectoryCount() = 0;                                        // slot 4
    virtual u32 GetDirectorySize(u32 index) = 0;                                // slot 5
    virtual u32 GetDirectoryRVA(u32 index) = 0;                                 // slot 6
    virtual u64 GetImageBase() = 0;                                             // slot 7
    virtual u32 GetSizeOfImage() = 0;                                           // slot 8
    virtual u32 GetSectionAlignment() = 0;                                      // slot 9
    virtual bool UpdateSizeOfImage() = 0;                                       // slot 10
    virtual u32 GetSectionCount() = 0;                                          // slot 11
    virtual u32 GetLastRawSection() = 0;                                        // slot 12
    virtual u32 GetSectionHeaderOffset(u32 index) = 0;                          // slot 13
    virtual u32 GetSectionTableOffset() = 0;                                    // slot 14
    virtual i32 FindSectionByOffset(u32 offset) = 0;                            // slot 15
    virtual i32 FindSectionByRVA(u32 rva) = 0;                                  // slot 16
    virtual const PESectionRecord* GetSection(i32 index) = 0;                   // slot 17
    virtual u32 GetSectionVirtualSize(i32 index) = 0;                           // slot 18
    virtual u32 GetSectionRVA(i32 index) = 0;                                   // slot 19
    virtual u32 GetSectionRawSize(i32 index) = 0;                               // slot 20
    virtual u32 GetSectionRawOffset(i32 index) = 0;                             // slot 21
    virtual u32 GetSectionCharacteristics(i32 index, bool cached) = 0;          // slot 22
    virtual bool SetSectionCharacteristics(i32 index, u32 value, bool write) = 0;  // slot 23
    virtual bool RemoveSectionRange(i32 section, u32 offset, u32 length, u32 virtualDecrement, bool whole,
                                    bool fixImageSize) = 0;                     // slot 24
    virtual u32 VAToOffset(u32 va) = 0;                                         // slot 25
    virtual u32 OffsetToVA(u32 offset) = 0;                                     // slot 26

protected:
    // The interface lives inside its handler and is never deleted through.
    virtual ~IPEHandler() {}                                                    // slots 27, 28
};

// ELF handler: slots 0 to 2, destructors at 3 and 4. The lookups answer 0
// when no program header covers the value.
class IELFHandler {
public:
    virtual u32 GetEntryPointOffset() = 0;         // slot 0
    virtual u32 AddressToOffset(u32 vaddr) = 0;    // slot 1
    virtual u32 OffsetToAddress(u32 offset) = 0;   // slot 2

protected:
    virtual ~IELFHandler() {}                      // slots 3, 4
};
