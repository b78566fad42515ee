// The file analyser's PE edits: section characteristics cleared and section
// ranges removed, the entry point set from a program's operand, masked bytes
// appended to the work buffer and the image size recomputed. Every edit goes
// through the object's PE handler; the byte view is refreshed around the
// section edits, which move and cut file bytes underneath it.
#include <cstring>

#include "formats/identify/format_handler_interfaces.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/text/char_array.h"
#include "runtime/little_endian.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kKeepAllCharacteristics = 0xFFFFFFFF;
const u32 kNameBytes = 8;

struct SectionNamePrefix {
    u32 length;
    const char* text;
};

// Sections whose names start with one of these keep their characteristics:
// the packers that made them need them as they are.
const SectionNamePrefix PackerSectionNames[] = {
    {7, ".petite"}, {3, "pcs"},     {4, ".WWP"},   {3, "UPX"},    {7, ".tlsdir"}, {7, ".neolit"},
    {7, ".avp-md"}, {7, ".ficken"}, {6, ".BJFnt"}, {6, "pepack"}, {7, ".pklstb"}, {0, nullptr},
};

bool NamedByPacker(const u8* name) {
    for (const SectionNamePrefix* p = PackerSectionNames; p->length; ++p)
        if (CompareNoCaseN(reinterpret_cast<const char*>(name), p->text, p->length) == 0) return true;
    return false;
}

// ".data" with its terminator, followed by a nonzero seventh byte.
bool DataWithTail(const u8* name) {
    return name[6] != 0 && CompareNoCaseN(reinterpret_cast<const char*>(name), ".data", 6) == 0;
}

enum EntrySource : u8 {
    ENTRY_OPERAND = 0,
    ENTRY_FILE_VA = 1,
    ENTRY_FILE_RVA = 2,
    ENTRY_WORK_BUFFER = 3,
    ENTRY_REGION_VA = 4,
    ENTRY_REGISTER_VA = 5,
    ENTRY_REGISTER_POSITION_VA = 6,
};

}  // namespace

bool CVirtranFileAnalyser::EditPESections(i32 selector, u32 offset, u32 rawLength, u32 virtualDecrement, u32 mask,
                                          bool wholeSection, bool fixImageSize) {
    if (!m_object) return false;
    m_object->Refresh();
    IPEHandler* pe = m_object->GetPEHandler();
    const i32 section = m_object->ResolveSection(selector, offset);
    if (!pe || section < 0) {
        m_object->Refresh();
        return false;
    }
    bool done = true;
    if (mask != kKeepAllCharacteristics) {
        u8 name[kNameBytes] = {};
        const PESectionRecord* row = pe->GetSection(section);
        if (row) memcpy(name, row->Name, kNameBytes);
        const u32 entryRVA = pe->GetEntryPointRVA();
        const i32 entrySection = entryRVA == 0 ? 0 : pe->FindSectionByRVA(entryRVA);
        const u32 count = pe->GetSectionCount();
        const bool lastHoldsEntry = count != 0 && static_cast<u32>(section) == count - 1 && entrySection == section;
        const bool keep = NamedByPacker(name) || entrySection < 0 || lastHoldsEntry || DataWithTail(name);
        if (!keep) {
            const u32 characteristics = pe->GetSectionCharacteristics(section, false);
            if (!pe->SetSectionCharacteristics(section, characteristics & mask, true)) done = false;
        }
    }
    if (!pe->RemoveSectionRange(section, offset, rawLength, virtualDecrement, wholeSection, fixImageSize))
        done = false;
    m_object->Refresh();
    return done;
}

bool CVirtranFileAnalyser::SetPEEntryPoint(u8 source, u32 operand, u64 position, CVirtranState* state) {
    IPEHandler* pe = m_object ? m_object->GetPEHandler() : nullptr;
    if (!pe || !state) return false;
    const u64 base = pe->GetImageBase();
    // A dword of the file (or of the loaded region where it covers it).
    auto fileDword = [&](u64 at, u32* out) {
        u8 bytes[4];
        if (m_object->ReadBytes(at, bytes, 4) != 4) return false;
        *out = LoadLE32(bytes);
        return true;
    };
    auto registerValue = [&](u64* out) {
        if (operand >= VM_MARKER_COUNT || state->markers[operand] == VM_REGISTER_UNSET) return false;
        *out = state->markers[operand];
        return true;
    };
    u32 value = 0;
    u64 held = 0;
    switch (source) {
        case ENTRY_OPERAND:
            value = operand;
            break;
        case ENTRY_FILE_VA:
        case ENTRY_FILE_RVA:
            if (!fileDword(position + operand, &value)) return false;
            if (source == ENTRY_FILE_VA) value = static_cast<u32>(value - base);
            break;
        case ENTRY_WORK_BUFFER:
            if (operand > VM_WORK_BUFFER_SIZE - 4) return false;
            value = LoadLE32(state->workBuffer + operand);
            break;
        case ENTRY_REGION_VA:
            if (!fileDword(m_object->regionBase, &value)) return false;
            value = static_cast<u32>(operand + value - base);
            break;
        case ENTRY_REGISTER_VA:
            if (!registerValue(&held)) return false;
            value = static_cast<u32>(held - base);
            break;
        case ENTRY_REGISTER_POSITION_VA:
            if (!registerValue(&held) || !fileDword(held, &value)) return false;
            value = static_cast<u32>(value - base);
            break;
        default:
            return false;
    }
    const bool set = pe->SetEntryPointRVA(value);
    m_object->Refresh();
    return set;
}

bool CVirtranFileAnalyser::AppendUnmaskedBytes(const u8* instruction, u8* buffer, u32& length) {
    const u32 n = instruction[1];
    if (length > VM_WORK_BUFFER_SIZE || n > VM_WORK_BUFFER_SIZE - length) return false;
    for (u32 i = 0; i < n; ++i) buffer[length + i] = static_cast<u8>(instruction[2 + i] ^ VM_PATTERN_MASK);
    length += n;
    return true;
}

u8 CVirtranFileAnalyser::UpdatePEImageSize() {
    IPEHandler* pe = m_object ? m_object->GetPEHandler() : nullptr;
    return pe && pe->UpdateSizeOfImage() ? 1 : 0;
}
