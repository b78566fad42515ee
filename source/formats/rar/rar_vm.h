// The executor of RAR 2.9 filters. An archive attaches filters to blocks of
// the decoded output as code for the format's virtual machine; the code is
// not interpreted here. The seven standard filters that the format's own
// compressor emits are recognised by the length and CRC-32 of their code and
// run as built-in transforms; any other code is refused, and the decoder
// then writes its block out as decoded.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

// The standard filter types; 0 is a filter that is none of them.
enum RARFilterType : u32 {
    VMSF_NONE = 0,
    VMSF_E8 = 1,
    VMSF_E8E9 = 2,
    VMSF_ITANIUM = 3,
    VMSF_DELTA = 4,
    VMSF_RGB = 5,
    VMSF_AUDIO = 6,
    VMSF_UPCASE = 7,
};

// One run of a filter: the filter's type and its eight initial registers
// (R4 the block length, R6 the count of bytes the member wrote out before
// the block, R0 and R1 the filter's parameters). Execute sets the filtered
// data pointer and length; they start as the memory start and R4.
struct RARVMCall {
    u32 type;
    u32 registers[8];
    u8* filteredData;
    u32 filteredLength;
};

class RARVM : public MemoryBase {
public:
    enum : u32 {
        kMemorySize = 0x40000,
        // Blocks must stay below the global area of the machine's memory.
        kMaxBlock = 0x3BFFF,
        // Filters that write their output behind the block take at most this.
        kMaxOutputBlock = 0x1DFFF,
        // The longest filter code a caller keeps; longer code is never standard.
        kMaxCode = 0x8000,
        kMaxChannels = 1024,
    };

    // Takes the memory from the engine allocator; without it every filter fails.
    RARVM();
    ~RARVM() override;
    RARVM(const RARVM&) = delete;
    RARVM& operator=(const RARVM&) = delete;

    bool HasMemory() const { return m_memory != nullptr; }
    // The kMemorySize bytes of the machine, or null.
    u8* Memory() { return m_memory; }

    // Stores the standard type of the filter code in *type and answers true
    // when the code is one of the standard filters; otherwise *type is 0.
    // The code's first byte must be the exclusive-or of all the others.
    static bool RecogniseFilter(const u8* code, u32 length, u32* type);

    // Copies into the memory at offset, up to the memory's end at most;
    // nothing when the offset lies beyond it or there is no memory.
    void CopyIntoMemory(u32 offset, const void* source, u32 length);

    // Runs the call's filter over the R4 bytes at the memory start. False
    // when there is no memory, the block is longer than kMaxBlock, the type
    // is not a standard one or the filter refuses its block or registers;
    // the block is then unchanged.
    bool Execute(RARVMCall* call);

private:
    u8* m_memory;
};
