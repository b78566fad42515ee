/*
 * Matches filter code against a table of length and CRC-32 pairs and runs the matching built-in
 * transform over one fixed buffer. A caller turns code into a type with RecogniseFilter, puts the
 * block at offset 0 with CopyIntoMemory, then passes that type to Execute. The result lies either
 * in place or directly behind the block, and the call record tells where; it points into the
 * shared buffer, so it must be used before the next block is loaded.
 */
#include "formats/rar/rar_vm.h"

#include <cstring>

#include "formats/crc32_raw.h"
#include "formats/rar/rar_vm_filters.h"

namespace {

struct StandardFilter {
    u32 length;
    u32 crc;
    u32 type;
};

// Searched in this order.
const StandardFilter kStandardFilters[] = {
    {53, 0xAD576887, VMSF_E8},      {57, 0x3CD7E57E, VMSF_E8E9},  {120, 0x3769893F, VMSF_ITANIUM},
    {29, 0x0E06077D, VMSF_DELTA},   {149, 0x1C2C5DC8, VMSF_RGB},  {216, 0xBC85E701, VMSF_AUDIO},
    {40, 0x46B9C560, VMSF_UPCASE},
};

}  // namespace

RARVM::RARVM() : m_memory(static_cast<u8*>(EngineAlloc(kMemorySize))) {
    // Cleared once, so that what a filter reads never depends on chance.
    if (m_memory) memset(m_memory, 0, kMemorySize);
}

RARVM::~RARVM() { EngineFree(m_memory); }

bool RARVM::RecogniseFilter(const u8* code, u32 length, u32* type) {
    if (type) *type = VMSF_NONE;
    if (!code || !type || length == 0 || length > kMaxCode) return false;
    u8 check = 0;
    // Byte 0 holds the expected result, so the loop starts at 1; a one-byte code passes only if
    // that byte is 0.
    for (u32 i = 1; i < length; ++i) check ^= code[i];
    if (check != code[0]) return false;
    u32 crc = ~UpdateCRC32Raw(0xFFFFFFFF, code, static_cast<i32>(length));
    for (const StandardFilter& filter : kStandardFilters) {
        if (filter.length == length && filter.crc == crc) {
            *type = filter.type;
            return true;
        }
    }
    return false;
}

void RARVM::CopyIntoMemory(u32 offset, const void* source, u32 length) {
    if (!m_memory || !source || offset >= kMemorySize) return;
    // Subtracting from kMemorySize cannot wrap as offset + length could: offset 0x3FFF0 with
    // length 0x20 copies 0x10 bytes.
    if (length > kMemorySize - offset) length = kMemorySize - offset;
    memmove(m_memory + offset, source, length);
}

bool RARVM::Execute(RARVMCall* call) {
    if (!call) return false;
    const u32 length = call->registers[4];
    call->filteredData = m_memory;
    call->filteredLength = length;
    if (!m_memory || length > kMaxBlock) return false;
    const u32 position = call->registers[6];
    u32 outputLength = length;
    bool done = false;
    switch (call->type) {
        case VMSF_E8:
        case VMSF_E8E9:
            return RARFilterE8(m_memory, length, position, call->type == VMSF_E8E9);
        case VMSF_ITANIUM:
            return RARFilterItanium(m_memory, length, position);
        case VMSF_DELTA:
            done = RARFilterDelta(m_memory, length, call->registers[0]);
            break;
        case VMSF_RGB:
            done = RARFilterRGB(m_memory, length, call->registers[0], call->registers[1]);
            break;
        case VMSF_AUDIO:
            done = RARFilterAudio(m_memory, length, call->registers[0]);
            break;
        case VMSF_UPCASE:
            done = RARFilterUpcase(m_memory, length, &outputLength);
            break;
        default:
            return false;
    }
    if (!done) return false;
    // These filters accept at most 0x1DFFF bytes, so block and result together end by 0x3BFFE,
    // inside the memory.
    call->filteredData = m_memory + length;
    call->filteredLength = outputLength;
    return true;
}
