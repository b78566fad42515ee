// The ELF handler: parses the header and program headers of a 32-bit ELF
// file of either byte order held in a scanned object, and converts between
// virtual addresses and file offsets through the program headers. 64-bit
// files are recognised and refused.
#pragma once

#include "formats/identify/format_handler_interfaces.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CFileCache;

// Outcome of the construction; the identifier keeps only a parsed handler.
enum ELFStatus : u32 {
    ELF_STATUS_PARSED = 0,
    ELF_STATUS_NOT_CLASS32 = 1,          // ELFCLASS64 or an invalid class byte
    ELF_STATUS_NOT_PARSED = 3,           // no header, wrong magic, undecidable byte order, no program headers
    ELF_STATUS_NO_MEMORY = 4,
    ELF_STATUS_BAD_PROGRAM_HEADERS = 6,  // outside the object, unreadable or with too small entries
};

// The 32-bit ELF header in host byte order (e_version is not kept).
struct ELFHeader {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};

// One program header in host byte order.
struct ELFProgramHeader {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};

static_assert(sizeof(ELFProgramHeader) == 32, "ELFProgramHeader layout");

// Carries the interface object; every slot forwards to the handler.
class CELFHandlerIF : public MemoryBase {
public:
    class XELFHandler : public IELFHandler {
    public:
        explicit XELFHandler(CELFHandlerIF* outer) : m_outer(outer) {}
        u32 GetEntryPointOffset() override { return m_outer->GetEntryPointOffset(); }
        u32 AddressToOffset(u32 vaddr) override { return m_outer->AddressToOffset(vaddr); }
        u32 OffsetToAddress(u32 offset) override { return m_outer->OffsetToAddress(offset); }

    private:
        CELFHandlerIF* m_outer;
    };

    CELFHandlerIF() : m_xELFHandler(this) {}
    CELFHandlerIF(const CELFHandlerIF&) = delete;
    CELFHandlerIF& operator=(const CELFHandlerIF&) = delete;

    IELFHandler* Interface() { return &m_xELFHandler; }

    virtual u32 GetEntryPointOffset() = 0;
    virtual u32 AddressToOffset(u32 vaddr) = 0;
    virtual u32 OffsetToAddress(u32 offset) = 0;

protected:
    XELFHandler m_xELFHandler;
};

class CELFHandler : public CELFHandlerIF {
public:
    // Parses at once; the creator reads Status() and keeps only a parsed one.
    explicit CELFHandler(IScanObject* object);
    ~CELFHandler() override;

    u32 GetEntryPointOffset() override;
    u32 AddressToOffset(u32 vaddr) override;
    u32 OffsetToAddress(u32 offset) override;

    u32 Status() const { return m_status; }
    u8 Class() const { return m_class; }
    bool IsBigEndian() const { return m_bigEndian != 0; }
    const ELFHeader& Header() const { return m_header; }
    u32 ProgramHeaderCount() const { return m_programHeaderCount; }
    const ELFProgramHeader* ProgramHeaders() const { return m_programHeaders; }

private:
    static const u32 NOT_FOUND = 0xFFFFFFFF;

    void Parse();
    void ConvertHeader(const u8* raw);
    u32 LoadProgramHeaders();
    u32 FindByAddress(u32 vaddr) const;
    u32 FindByOffset(u32 offset) const;
    u16 Read16(const u8* p) const;
    u32 Read32(const u8* p) const;

    IScanObject* m_object;
    CFileCache* m_cache;
    u32 m_status;
    u8 m_class;
    u32 m_bigEndian;
    bool m_entryComputed;
    u32 m_entryOffset;
    ELFHeader m_header;
    ELFProgramHeader* m_programHeaders;
    u32 m_programHeaderCount;
};
