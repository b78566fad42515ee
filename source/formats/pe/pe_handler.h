// The PE header handler: a parsed view of a PE32 or PE32+ image held in a
// scanned object (header fields, data directories, the section table,
// address conversions, the entry point's file offset) and the in-place edits
// of repairs. The identifier builds one, attaches it and hands it out as
// IPEHandler.
#pragma once

#include "formats/identify/format_handler_interfaces.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CFileCache;
class CPEHeader;

// Carries the interface object; every slot forwards to the handler.
class CPEHandlerIF : public MemoryBase {
public:
    class XPEHandler : public IPEHandler {
    public:
        explicit XPEHandler(CPEHandlerIF* outer) : m_outer(outer) {}
        bool Reload() override { return m_outer->Reload(); }
        u32 GetEntryPointOffset() override { return m_outer->GetEntryPointOffset(); }
        u32 GetEntryPointRVA() override { return m_outer->GetEntryPointRVA(); }
        bool SetEntryPointRVA(u32 rva) override { return m_outer->SetEntryPointRVA(rva); }
        u32 GetDirectoryCount() override { return m_outer->GetDirectoryCount(); }
        u32 GetDirectorySize(u32 index) override { return m_outer->GetDirectorySize(index); }
        u32 GetDirectoryRVA(u32 index) override { return m_outer->GetDirectoryRVA(index); }
        u64 GetImageBase() override { return m_outer->GetImageBase(); }
        u32 GetSizeOfImage() override { return m_outer->GetSizeOfImage(); }
        u32 GetSectionAlignment() override { return m_outer->GetSectionAlignment(); }
        bool UpdateSizeOfImage() override { return m_outer->UpdateSizeOfImage(); }
        u32 GetSectionCount() override { return m_outer->GetSectionCount(); }
        u32 GetLastRawSection() override { return m_outer->GetLastRawSection(); }
        u32 GetSectionHeaderOffset(u32 index) override { return m_outer->GetSectionHeaderOffset(index); }
        u32 GetSectionTableOffset() override { return m_outer->GetSectionTableOffset(); }
        i32 FindSectionByOffset(u32 offset) override { return m_outer->FindSectionByOffset(offset); }
        i32 FindSectionByRVA(u32 rva) override { return m_outer->FindSectionByRVA(rva); }
        const PESectionRecord* GetSection(i32 index) override { return m_outer->GetSection(index); }
        u32 GetSectionVirtualSize(i32 index) override { return m_outer->GetSectionVirtualSize(index); }
        u32 GetSectionRVA(i32 index) override { return m_outer->GetSectionRVA(index); }
        u32 GetSectionRawSize(i32 index) override { return m_outer->GetSectionRawSize(index); }
        u32 GetSectionRawOffset(i32 index) override { return m_outer->GetSectionRawOffset(index); }
        u32 GetSectionCharacteristics(i32 index, bool cached) override {
            return m_outer->GetSectionCharacteristics(index, cached);
        }
        bool SetSectionCharacteristics(i32 index, u32 value, bool write) override {
            return m_outer->SetSectionCharacteristics(index, value, write);
        }
        bool RemoveSectionRange(i32 section, u32 offset, u32 length, u32 virtualDecrement, bool whole,
                                bool fixImageSize) override {
            return m_outer->RemoveSectionRange(section, offset, length, virtualDecrement, whole, fixImageSize);
        }
        u32 VAToOffset(u32 va) override { return m_outer->VAToOffset(va); }
        u32 OffsetToVA(u32 offset) override { return m_outer->OffsetToVA(offset); }
        virtual bool Attach(IScanObject* object) { return m_outer->Attach(object); }  // slot 29

    private:
        CPEHandlerIF* m_outer;
    };

    CPEHandlerIF() : m_xPEHandler(this) {}
    CPEHandlerIF(const CPEHandlerIF&) = delete;
    CPEHandlerIF& operator=(const CPEHandlerIF&) = delete;

    // The interface handed out.
    XPEHandler* Interface() { return &m_xPEHandler; }

    virtual bool Attach(IScanObject* object) = 0;
    virtual bool Reload() = 0;
    virtual u32 GetEntryPointOffset() = 0;
    virtual u32 GetEntryPointRVA() = 0;
    virtual bool SetEntryPointRVA(u32 rva) = 0;
    virtual u32 GetDirectoryCount() = 0;
    virtual u32 GetDirectorySize(u32 index) = 0;
    virtual u32 GetDirectoryRVA(u32 index) = 0;
    virtual u64 GetImageBase() = 0;
    virtual u32 GetSizeOfImage() = 0;
    virtual u32 GetSectionAlignment() = 0;
    virtual bool UpdateSizeOfImage() = 0;
    virtual u32 GetSectionCount() = 0;
    virtual u32 GetLastRawSection() = 0;
    virtual u32 GetSectionHeaderOffset(u32 index) = 0;
    virtual u32 GetSectionTableOffset() = 0;
    virtual i32 FindSectionByOffset(u32 offset) = 0;
    virtual i32 FindSectionByRVA(u32 rva) = 0;
    virtual const PESectionRecord* GetSection(i32 index) = 0;
    virtual u32 GetSectionVirtualSize(i32 index) = 0;
    virtual u32 GetSectionRVA(i32 index) = 0;
    virtual u32 GetSectionRawSize(i32 index) = 0;
    virtual u32 GetSectionRawOffset(i32 index) = 0;
    virtual u32 GetSectionCharacteristics(i32 index, bool cached) = 0;
    virtual bool SetSectionCharacteristics(i32 index, u32 value, bool write) = 0;
    virtual bool RemoveSectionRange(i32 section, u32 offset, u32 length, u32 virtualDecrement, bool whole,
                                    bool fixImageSize) = 0;
    virtual u32 VAToOffset(u32 va) = 0;
    virtual u32 OffsetToVA(u32 offset) = 0;

protected:
    XPEHandler m_xPEHandler;
};

const u32 PE_SECTION_HEADER_SIZE = 40;

class CPEHandler : public CPEHandlerIF {
public:
    CPEHandler();
    ~CPEHandler() override;

    bool Attach(IScanObject* object) override;
    bool Reload() override;
    u32 GetEntryPointOffset() override { return m_entryOffset; }
    u32 GetEntryPointRVA() override;
    bool SetEntryPointRVA(u32 rva) override;
    u32 GetDirectoryCount() override;
    u32 GetDirectorySize(u32 index) override;
    u32 GetDirectoryRVA(u32 index) override;
    u64 GetImageBase() override;
    u32 GetSizeOfImage() override;
    u32 GetSectionAlignment() override;
    bool UpdateSizeOfImage() override;
    u32 GetSectionCount() override;
    u32 GetLastRawSection() override;
    u32 GetSectionHeaderOffset(u32 index) override;
    u32 GetSectionTableOffset() override;
    i32 FindSectionByOffset(u32 offset) override;
    i32 FindSectionByRVA(u32 rva) override;
    const PESectionRecord* GetSection(i32 index) override;
    u32 GetSectionVirtualSize(i32 index) override;
    u32 GetSectionRVA(i32 index) override;
    u32 GetSectionRawSize(i32 index) override;
    u32 GetSectionRawOffset(i32 index) override;
    u32 GetSectionCharacteristics(i32 index, bool cached) override;
    bool SetSectionCharacteristics(i32 index, u32 value, bool write) override;
    bool RemoveSectionRange(i32 section, u32 offset, u32 length, u32 virtualDecrement, bool whole,
                            bool fixImageSize) override;
    u32 VAToOffset(u32 va) override;
    u32 OffsetToVA(u32 offset) override;

    // The row's fields go into the raw copy of the section header, which is
    // written back whole; the rows themselves stay as they are.
    bool WriteSectionHeader(i32 index, const PESectionRecord* row);
    // The section with the smallest raw offset above that of `index`; -1
    // when there is none.
    i32 NextSectionByRawOffset(i32 index);
    // Removes a section's row and header; later headers move down a slot.
    bool DeleteSectionHeader(i32 index);

    CPEHeader* Header() const { return m_header; }

private:
    bool LoadHeader();
    bool LoadSections();
    void FreeSections();
    bool InRange(i32 index) { return index >= 0 && static_cast<u32>(index) < GetSectionCount(); }
    u32 ImageBaseLow();
    // Writes a u32 into section header `index` at `field` through the object.
    bool WriteHeaderField(i32 index, u32 field, u32 value);
    // The section's VirtualSize as its header holds it; the table's value
    // may be the last section's stretch to SizeOfImage.
    u32 StoredVirtualSize(i32 index) const;
    // Lowers the header's VirtualSize by decrement and gives the row the
    // result (the last row stretched again as a load would); false when
    // the write fails.
    bool DecrementVirtualSize(i32 index, u32 decrement);
    // The last row reaches to SizeOfImage when it ends below it.
    void StretchLastSection();
    // The last row's sizes from its header again, then stretched.
    void RestretchLastSection();
    // The end of a section cut: SizeOfImage recomputed when update is set,
    // the decremented row (-1: none) stretched again if it is the last.
    bool FinishSizeOfImage(bool update, i32 decremented);
    // Moves [from, end) of the object down to `to` in pieces of the buffer;
    // false when a read or write falls short.
    bool MoveDown(u64 from, u64 end, u64 to, u8* buffer);

    IScanObject* m_object;
    CFileCache* m_cache;
    u32 m_lfanew;
    CPEHeader* m_header;
    u8* m_rawSections;
    PESectionRecord* m_sections;
    u32 m_entryOffset;
    u32 m_loadedSections;
};
