// A file-type identifier double with its PE and ELF handler doubles: the type
// mask, the handlers and the document storage it answers are set per test;
// every request is counted.
#pragma once

#include <utility>
#include <vector>

#include "formats/identify/format_handler_interfaces.h"
#include "formats/identify/type_identify.h"

namespace testhost {

// Sections are (raw offset, raw size) pairs in section-table order.
class TestPEHandler : public IPEHandler {
public:
    // Only the entry offset, the section count and the two raw-offset lookups depend on the fields
    // below; the other answers are fixed.
    bool Reload() override { return true; }
    u32 GetEntryPointOffset() override { return entryOffset; }
    u32 GetEntryPointRVA() override { return 0; }
    bool SetEntryPointRVA(u32) override { return false; }
    u32 GetDirectoryCount() override { return 0; }
    u32 GetDirectorySize(u32) override { return 0; }
    u32 GetDirectoryRVA(u32) override { return 0; }
    u64 GetImageBase() override { return 0; }
    u32 GetSizeOfImage() override { return 0; }
    u32 GetSectionAlignment() override { return 0; }
    bool UpdateSizeOfImage() override { return false; }
    u32 GetSectionCount() override { return static_cast<u32>(sections.size()); }
    // Index of the section with the highest raw offset, which need not be the last in the table; 0
    // when there are no sections.
    u32 GetLastRawSection() override;
    u32 GetSectionHeaderOffset(u32) override { return 0; }
    u32 GetSectionTableOffset() override { return 0; }
    // Index of the first section whose raw range holds the offset, the end excluded, or -1.
    i32 FindSectionByOffset(u32 offset) override;
    i32 FindSectionByRVA(u32) override { return -1; }
    // Null even for an index that GetSectionCount covers, so code under test gets section data
    // only through the count and the lookups.
    const PESectionRecord* GetSection(i32) override { return nullptr; }
    u32 GetSectionVirtualSize(i32) override { return 0; }
    u32 GetSectionRVA(i32) override { return 0; }
    u32 GetSectionRawSize(i32) override { return 0; }
    u32 GetSectionRawOffset(i32) override { return 0; }
    u32 GetSectionCharacteristics(i32, bool) override { return 0; }
    bool SetSectionCharacteristics(i32, u32, bool) override { return false; }
    bool RemoveSectionRange(i32, u32, u32, u32, bool, bool) override { return false; }
    u32 VAToOffset(u32) override { return 0; }
    u32 OffsetToVA(u32) override { return 0; }

    u32 entryOffset = 0;
    // With {0x400, 0x200} and {0x600, 0x100}, offset 0x5FF is in section 0, 0x600 in section 1 and
    // 0x700 in none.
    std::vector<std::pair<u32, u32>> sections;
};

class TestELFHandler : public IELFHandler {
public:
    // The entry offset is the one settable answer; both address conversions give 0.
    u32 GetEntryPointOffset() override { return entryOffset; }
    u32 AddressToOffset(u32) override { return 0; }
    u32 OffsetToAddress(u32) override { return 0; }
    u32 entryOffset = 0;
};

class TestTypeIdentify : public ITypeIdentify {
public:
    // Refuses every interface number and clears the out pointer, so no stale pointer is left with
    // the caller.
    u32 QueryInterface(u32, void** out) override {
        if (out) *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    u32 GetClassId() override { return 68; }
    // Fixed answers, no counting: a Release never destroys the double, whose lifetime belongs to
    // whoever created it.
    u32 Release() override { return 1; }
    u32 AddRef() override { return 1; }
    ErrorRecord* GetError() override { return &m_record; }
    // Hands back the same record as GetError without resetting it.
    ErrorRecord* ClearError() override { return &m_record; }
    // Succeeds without looking at the object; what was "identified" is whatever the test put in
    // the fields below.
    bool Identify(IScanObject*, u32, EngineContext*) override { return true; }
    bool Reidentify() override { return true; }
    ErrorRecord CopyError() override { return m_record; }
    u32 GetFileTypeMask() override { return mask; }
    // No known types by default; each out pointer may be null.
    void GetKnownFileTypes(const u32** table, u32* count) override {
        if (table) *table = nullptr;
        if (count) *count = 0;
    }
    // Counted even when the storage is null, so a test can tell that it was asked for. No
    // reference is added for the caller.
    IDocumentStorage* GetStorage() override {
        ++storageRequests;
        return storage;
    }
    IPEHandler* GetPEHandler() override { return pe; }
    IELFHandler* GetELFHandler() override { return elf; }
    TextHandler* GetTextHandler() override { return nullptr; }

    u32 mask = 0;
    // The handlers and the storage are borrowed: the test keeps them alive while the double is in
    // use. Null stands for a file without that part.
    IPEHandler* pe = nullptr;
    IELFHandler* elf = nullptr;
    IDocumentStorage* storage = nullptr;
    int storageRequests = 0;

private:
    ErrorRecord m_record;
};

}  // namespace testhost
