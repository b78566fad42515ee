/*
 * Gives the interpreter's instructions their view of the scanned object: jump targets, sampling
 * tables, SWF records, PE sections, address conversion, Palm code resources, and moving values
 * between file or region and the calculator. The constructor ties the object to the program state,
 * and ResetForProgram clears what one program may leave behind for the next. Many methods take a
 * raw instruction, with its operand length at [1] and operands from [2], and move the caller's
 * position. Offsets are file offsets; those into the region buffer are first reduced by
 * regionBase.
 */
#include "machine/analyser/virtran_file_analyser.h"

#include <cstring>

#include "formats/identify/format_handler_interfaces.h"
#include "formats/swf/swf_handler_interface.h"
#include "formats/identify/type_identify.h"
#include "machine/search/oep_searcher.h"
#include "machine/analyser/palm_resource.h"
#include "machine/analyser/resource_signature.h"
#include "machine/interpreter/rpn_calculator.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

CFileCache* CacheOf(FileBufferPlus* object) {
    if (!object || !object->object) return nullptr;
    return object->object->GetFileCache();
}

// Goes from the highest byte down, so bytes 34 12 give 0x1234; k of 0 gives 0. Above 8 bytes the
// top ones would be shifted out, so callers keep k at 8 or less.
u64 LoadLittleEndian(const u8* bytes, u32 k) {
    u64 value = 0;
    for (u32 i = k; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

void StoreLittleEndian(u8* bytes, u32 k, u64 value) {
    for (u32 i = 0; i < k; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
}

const u32 kPEBits = TYPE_BIT_PE | TYPE_BIT_PE_LIBRARY;
const u32 kSWFBit = 0x4000;
const u32 kResourceDirectory = 2;
const u32 kSectionExecutable = 0x20000000;
const u32 kSectionWritable = 0x80000000;

// FileTypeMask groups and the sampling-table row each selects, in the order
// they are taken.
struct TypeClassRow {
    // A row applies when at least one of its bits is set. Types 0x1 and 0x2 share row 4, which is
    // therefore tested once even if both are present.
    u32 bits;
    u16 row;
};
const TypeClassRow kTypeClassRows[] = {
    {0x4, 0},      {0x10, 1},      {0x20, 2},      {0x40, 3},      {0x400000, 9}, {0x1 | 0x2, 4},
    {0x20000, 5},  {0x40000, 6},   {0x80000, 7},   {0x100000, 8},  {0x2000000, 10},
};

// The SWF walk opcodes by the low byte after their prefix.
enum SWFWalkOp : u8 {
    // The trailing numbers are the full opcodes, 256 more than the low byte: 256 + 210 = 466.
    // WalkSWF switches on the low byte.
    SWF_NEXT_TAG = 210,     // 466
    SWF_ABC_SECTION = 211,  // 467
    SWF_NEXT_ACTION = 212,  // 468
    SWF_STEP = 213,         // 469
};

}  // namespace

// Check m_error after construction: both early returns leave the object unregistered with the
// program buffers. For a PE object the handler must exist before BuildResourceSignature, which
// uses it without a check.
CVirtranFileAnalyser::CVirtranFileAnalyser(FileBufferPlus* object, EngineContext* context, u16 productId,
                                           CVirtranState* state)
    : m_object(object),
      m_jumpLimit(VM_JUMP_WRAP_LIMIT),
      m_callLimit(VM_CALL_WRAP_LIMIT),
      m_palmState(0),
      m_calculator(nullptr),
      m_entrySearcher(nullptr),
      m_productId(productId),
      m_search(context, CacheOf(object), VM_PATTERN_MASK),
      m_state(state),
      m_resources(nullptr),
      m_context(context),
      m_callout(object, state) {
    m_fingerprint.Attach(context);  // code fingerprints
    // Only a search set-up without memory ends construction: an object
    // without content (no cache) is still scanned.
    if (m_search.error.IsSet() && m_search.error.code == ERR_OUT_OF_MEMORY) {
        m_error.CopyFrom(m_search.error);
        return;
    }
    if (m_object && IsPE()) {
        if (!m_object->GetPEHandler()) {
            m_error.SetError(ERR_OUT_OF_MEMORY);
            return;
        }
        BuildResourceSignature();
    }
    if (m_state) m_state->buffers.SetScannedObject(object);
}

CVirtranFileAnalyser::~CVirtranFileAnalyser() {
    delete m_calculator;
    delete m_entrySearcher;
    delete m_resources;
    // Unregisters only if the buffers still refer to this object, since another analyser may have
    // registered its own meanwhile. The state is read here, so it must outlive the analyser.
    if (m_state && m_state->buffers.ScannedObject() == m_object) m_state->buffers.SetScannedObject(nullptr);
}

// Restores the wrap limits, region, calculator, entry searcher, SWF walk and fingerprints. The
// resource signature and the Palm result stay, as they depend on the object and not on the
// program.
void CVirtranFileAnalyser::ResetForProgram() {
    m_jumpLimit = VM_JUMP_WRAP_LIMIT;
    m_callLimit = VM_CALL_WRAP_LIMIT;
    if (m_object) {
        m_object->ClearRegion();
        m_object->regionBase = 0;
        m_object->regionLength = 0;
        m_object->ReserveRegionBuffer(VM_REGION_RESERVE);
    }
    if (m_calculator) m_calculator->Reset();
    delete m_entrySearcher;
    m_entrySearcher = nullptr;
    // For an object that is not SWF this does nothing, and its false result is of no interest
    // here.
    RewindSWF();
    m_fingerprint.ResetForProgram();  // code fingerprints
}

bool CVirtranFileAnalyser::IsPE() const { return m_object && (m_object->typeCode & kPEBits) != 0; }

void CVirtranFileAnalyser::BuildResourceSignature() {
    IPEHandler* pe = m_object->GetPEHandler();
    if (pe->GetDirectorySize(kResourceDirectory) == 0) return;
    // The directory gives an address relative to the image base, while VAToOffset wants the full
    // one: 0x3000 with base 0x400000 becomes 0x403000. Only the low 32 bits of the base take part.
    u32 va = pe->GetDirectoryRVA(kResourceDirectory) + static_cast<u32>(pe->GetImageBase());
    u32 offset = pe->VAToOffset(va);
    if (offset == 0) return;
    delete m_resources;
    m_resources = new ResourceSignature(m_object, offset);
    // An invalid signature is dropped at once, so a non-null m_resources can be used without
    // asking again.
    if (m_resources && !m_resources->IsValid()) {
        delete m_resources;
        m_resources = nullptr;
    }
    RegisterResourceBuffers();
}

void CVirtranFileAnalyser::RegisterResourceBuffers() {
    if (m_resources && m_state) m_resources->RegisterBuffers(m_state->buffers);
}

bool CVirtranFileAnalyser::CompareResourceSignature(const u8* record) const {
    return m_resources && m_resources->Compare(record);
}

// ---- jumps ----

bool CVirtranFileAnalyser::FollowJump(u32 programMask, u64& position) {
    if (!m_object) return false;
    u8 code[5];
    if (m_object->ReadBytes(position, code, 1) != 1) return false;
    const u8 b = code[0];
    // The operand bytes must be there too.
    auto operand = [&](u32 bytes) { return m_object->ReadBytes(position + 1, code + 1, bytes) == bytes; };
    if (b == 0x9A) {
        if (!operand(2)) return false;
        // Only the offset word of the far call is used, not its segment. The sum is right when
        // position is the file offset that matches dosIP: at 0x200 with dosIP 0x100, a word of
        // 0x50 leads to 0x150.
        position += static_cast<u64>(code[1] | (code[2] << 8)) - m_object->dosIP;
        return true;
    }
    if (b == 0xE8 || b == 0xE9) {
        if (programMask & kPEBits) {
            IPEHandler* pe = m_object->GetPEHandler();
            // The PE handler works with 32-bit offsets, so a position beyond that range is refused
            // rather than cut.
            if (!pe || (position >> 32) != 0 || !operand(4)) return false;
            u32 displacement = static_cast<u32>(LoadLittleEndian(code + 1, 4));
            // The displacement counts from the end of the 5-byte instruction in memory, so the sum
            // is made on virtual addresses and mapped back to the file. Adding the raw offset
            // would go wrong when the target lies in a section with a different shift. 32-bit
            // wrapping handles negative displacements.
            position = pe->VAToOffset(displacement + pe->OffsetToVA(static_cast<u32>(position)) + 5);
            return true;
        }
        if (!operand(2)) return false;
        // The 3 is the instruction's length. The sum wraps at 16 bits and counts as forward unless
        // it exceeds the limit for calls or jumps: E9 F0 FF gives 0xFFF3, and taking off 0x10000
        // makes it 13 bytes back.
        u16 w = static_cast<u16>((code[1] | (code[2] << 8)) + 3);
        position += w;
        if ((b == 0xE8 && w > m_callLimit) || (b == 0xE9 && w > m_jumpLimit)) position -= 0x10000;
        return true;
    }
    if (b == 0xEB || (b >= 0x70 && b <= 0x7F)) {
        if (!operand(1)) return false;
        // The signed byte counts from the end of the 2-byte instruction: EB 10 moves 18 on, and EB
        // FE stays in place. Conditional jumps are followed as if taken.
        position += static_cast<u64>(static_cast<i64>(static_cast<i8>(code[1])) + 2);
        return true;
    }
    // At the very start of the file a first byte of 'M' or 'Z' is taken as a DOS header, and its
    // entry point is the target.
    if (position == 0 && (b == 'M' || b == 'Z')) {
        u64 entry = 0;
        if (!m_object->ComputeDosEntryOffset(&entry)) return false;
        position = entry;
        return true;
    }
    return false;
}

// ---- sampling tables ----

bool CVirtranFileAnalyser::TestTypeClassSample(const u8* instruction) {
    // Seven operand bytes are needed: the column, a 4-byte type mask and a 2-byte value.
    if (!m_object || !instruction || instruction[1] < 7) return false;
    const u8 column = instruction[2];
    u32 mask = m_object->typeCode & static_cast<u32>(LoadLittleEndian(instruction + 3, 4));
    const i16 value = static_cast<i16>(LoadLittleEndian(instruction + 7, 2));
    // Takes one group per pass and clears its bits. With 0x14 left in the mask, row 0 is tested
    // for 0x4, then row 1 for 0x10. Bits that no row covers end the search with false.
    for (u32 pass = 0; pass < 32 && mask; ++pass) {
        const TypeClassRow* taken = nullptr;
        for (const TypeClassRow& row : kTypeClassRows) {
            if (mask & row.bits) {
                taken = &row;
                break;
            }
        }
        if (!taken) return false;
        mask &= ~taken->bits;
        if (TestSampleEntry(column, taken->row, value)) return true;
    }
    return false;
}

bool CVirtranFileAnalyser::TestSampleEntry(u8 column, u16 row, i16 value) {
    if (!m_object || row >= m_object->SampleTableRows() || column >= m_object->SampleTableColumns()) return false;
    // A sample counts only where the flag of the same cell is set. Both sides are compared as
    // signed 16-bit values.
    return m_object->flagRows[row][column] != 0 && static_cast<i16>(m_object->sampleRows[row][column]) == value;
}

// Moves position to the first byte that is not in the instruction's list. If reading fails first
// it returns false, but position keeps the steps already made. After VM_SKIP_LIMIT bytes it
// returns true wherever it stands, which bounds the work on long runs.
bool CVirtranFileAnalyser::SkipListedBytes(const u8* instruction, u64& position) {
    if (!m_object || !instruction || position >= m_object->size) return false;
    bool listed[256] = {};
    for (u32 i = 0; i < instruction[1]; ++i) listed[instruction[2 + i]] = true;
    for (u32 moved = 0; moved < VM_SKIP_LIMIT; ++moved) {
        u32 failed = 0;
        u8 b = m_object->GetByte(position, &failed);
        if (failed & 1) return false;
        if (!listed[b]) return true;
        ++position;
    }
    return true;
}

// ---- SWF ----

ISWFHandler* CVirtranFileAnalyser::GetSWFHandler() {
    if (!m_object || !(m_object->typeCode & kSWFBit)) return nullptr;
    ITypeIdentify* types = m_object->GetTypeIdentify();
    if (!types) return nullptr;
    void* second = nullptr;
    if (types->QueryInterface(IID_TYPE_IDENTIFY2, &second) != 0 || !second) return nullptr;
    ITypeIdentify2* identify2 = static_cast<ITypeIdentify2*>(second);
    void* handler = nullptr;
    if (!identify2->GetHandler(HANDLER_SWF, &handler)) handler = nullptr;
    identify2->Release();
    return static_cast<ISWFHandler*>(handler);
}

bool CVirtranFileAnalyser::RewindSWF() {
    ISWFHandler* swf = GetSWFHandler();
    return swf && swf->Rewind();
}

// Moves position to the record's data and sets registers 1 to 3 to its end, code and start. The
// end is cut to the file size, as the record's own lengths may reach beyond it; a start beyond the
// file is refused before anything changes.
bool CVirtranFileAnalyser::TakeSWFRecord(const SWFTagRecord& record, u64& position) {
    if (!m_object || record.dataStart > m_object->size) return false;
    u64 end = record.dataEnd < m_object->size ? record.dataEnd : m_object->size;
    position = record.dataStart;
    if (m_state) {
        m_state->SetRegister(1, end);
        m_state->SetRegister(2, record.code);
        m_state->SetRegister(3, record.recordStart);
    }
    return true;
}

// False means that the step could not be carried out, and found is then not set. A walk that
// merely comes to nothing returns true with found at 0.
bool CVirtranFileAnalyser::WalkSWF(const u8* instruction, u32& found, u64& position) {
    ISWFHandler* swf = GetSWFHandler();
    if (!swf || !instruction) return false;
    const u32 length = instruction[1];
    SWFTagRecord record = {};
    bool have = false;
    switch (instruction[0]) {
        case SWF_NEXT_TAG: {
            // Tag codes take two bytes each, so an odd last byte is ignored. They are copied into
            // an array of their own because NextTag takes 16-bit values; action codes are single
            // bytes and are passed straight from the instruction.
            const u16 count = static_cast<u16>(length / 2);
            u16* codes = nullptr;
            if (count) {
                codes = static_cast<u16*>(EngineAlloc(count * sizeof(u16)));
                if (!codes) return false;
                for (u32 i = 0; i < count; ++i) codes[i] = static_cast<u16>(LoadLittleEndian(instruction + 2 + 2 * i, 2));
            }
            have = swf->NextTag(codes, count, &record);
            EngineFree(codes);
            break;
        }
        case SWF_ABC_SECTION: {
            if (length < 1) return false;
            u64 first = 0, end = 0;
            if (!swf->GetABCSection(instruction[2], &first, &end)) {
                found = 0;
                return true;
            }
            if (!m_object || first > m_object->size) return false;
            if (end > m_object->size) end = m_object->size;
            position = first;
            if (m_state) m_state->SetRegister(1, end);
            found = 1;
            return true;
        }
        case SWF_NEXT_ACTION:
            have = swf->NextAction(length ? instruction + 2 : nullptr, static_cast<u16>(length), &record);
            break;
        case SWF_STEP:
            if (length < 1) return false;
            if (instruction[2] == 0) {
                // Position 0 stands for the start of the walk, so it rewinds instead of seeking a
                // tag there.
                bool placed = position != 0 ? swf->SeekTag(position) : swf->Rewind();
                if (!placed) {
                    found = 0;
                    return true;
                }
                have = swf->NextTag(nullptr, 0, &record);
            } else if (instruction[2] == 1) {
                if (!swf->SeekAction(position)) {
                    found = 0;
                    return true;
                }
                have = swf->NextAction(nullptr, 0, &record);
            } else {
                return false;
            }
            break;
        default:
            return false;
    }
    found = have ? (TakeSWFRecord(record, position) ? 1 : 0) : 0;
    return true;
}

// ---- PE sections ----

bool CVirtranFileAnalyser::TestSectionProperty(u8 test, i32 selector, u32 address) {
    IPEHandler* pe = m_object ? m_object->GetPEHandler() : nullptr;
    if (!pe) return false;
    const i32 section = m_object->ResolveSection(selector, address);
    switch (test) {
        case 0: return section < 0 || !(pe->GetSectionCharacteristics(section, true) & kSectionExecutable);
        case 1: return section < 0 || !(pe->GetSectionCharacteristics(section, true) & kSectionWritable);
        case 2: {
            const i32 holder = m_object->ResolveSection(0, address);
            return holder >= 0 && holder != section;
        }
        case 3: {
            const u32 count = pe->GetSectionCount();
            if (count == 0) return false;
            // In this test the selector is a size, not a section: it is compared unsigned with the
            // raw size of the last section.
            return pe->GetSectionRawSize(static_cast<i32>(count - 1)) < static_cast<u32>(selector);
        }
        default: return false;
    }
}

// True when the distance from address to the raw end of its section falls outside minimum
// (included) to maximum (excluded), or when no section holds the address. With raw offset 0x400
// and size 0x200 the end is 0x600, so address 0x5F0 has distance 0x10, and a range of 0x10 to 0x20
// gives false.
bool CVirtranFileAnalyser::TestSectionDistance(u64 minimum, u64 maximum, u32 address) {
    IPEHandler* pe = m_object ? m_object->GetPEHandler() : nullptr;
    if (!pe) return false;
    const i32 section = m_object->ResolveSection(0, address);
    if (section < 0) return true;
    const u64 end = static_cast<u64>(pe->GetSectionRawOffset(section)) + pe->GetSectionRawSize(section);
    const u64 distance = end - address;
    return distance < minimum || distance >= maximum;
}

bool CVirtranFileAnalyser::ConvertRegionDword(u64 position, u8 kind) {
    // The result is written into the buffer's own storage, so a view onto other memory is refused.
    if (!m_object || !m_object->IsRegionLoaded() || !m_object->region.ViewIsOwn()) return false;
    u32 usable = m_object->regionLength;
    if (m_object->region.Length() < usable) usable = m_object->region.Length();
    // The order matters: position is compared with regionBase before the subtraction, and the
    // difference with usable before the second one, so neither wraps. Four full bytes must remain.
    if (position < m_object->regionBase || position - m_object->regionBase > usable ||
        usable - (position - m_object->regionBase) < 4)
        return false;
    u8* at = m_object->region.Own() + (position - m_object->regionBase);
    const u32 x = static_cast<u32>(LoadLittleEndian(at, 4));
    IPEHandler* pe = IsPE() ? m_object->GetPEHandler() : nullptr;
    IELFHandler* elf = (m_object->typeCode & TYPE_BIT_ELF) ? m_object->elfHandler : nullptr;
    const u32 base = pe ? static_cast<u32>(pe->GetImageBase()) : 0;
    u32 result = 0;
    switch (kind) {
        // Kinds 0 to 3 need a PE object: 0 and 1 take off or add the image base, 2 turns a file
        // offset into a base-relative address and 3 goes the other way. Kinds 4 and 5 convert
        // between offsets and full addresses, for ELF as well.
        case 0: if (!pe) return false; result = x - base; break;
        case 1: if (!pe) return false; result = x + base; break;
        case 2: if (!pe) return false; result = pe->OffsetToVA(x) - base; break;
        case 3: if (!pe) return false; result = pe->VAToOffset(x + base); break;
        case 4:
            if (pe) result = pe->OffsetToVA(x);
            else if (elf) result = elf->OffsetToAddress(x);
            else return false;
            break;
        case 5:
            if (pe) result = pe->VAToOffset(x);
            else if (elf) result = elf->AddressToOffset(x);
            else return false;
            break;
        case 6:
            // Swaps just the two low bytes, 34 12 to 12 34, and returns before the common store,
            // so the upper two are not rewritten.
            at[0] = static_cast<u8>(x >> 8);
            at[1] = static_cast<u8>(x);
            return true;
        case 7: result = __builtin_bswap32(x); break;
        default: return false;
    }
    StoreLittleEndian(at, 4, result);
    return true;
}

u32 CVirtranFileAnalyser::GetELFEntryOffset() {
    // 0 stands for "no entry offset", so callers cannot tell a non-ELF object from an entry at 0.
    if (!m_object || !(m_object->typeCode & TYPE_BIT_ELF) || !m_object->elfHandler) return 0;
    return m_object->elfHandler->GetEntryPointOffset();
}

// ---- Palm ----

bool CVirtranFileAnalyser::GetPalmCodeOffset(u64& out, u16 resource) {
    if (!m_object || m_palmState == VM_PALM_NOT_DATABASE) return false;
    if (resource == 1 && m_palmState != VM_PALM_UNEXAMINED) {
        if (m_palmState == VM_PALM_NO_CODE_1) return false;
        out = static_cast<u32>(m_palmState);
        return true;
    }
    PalmResource* palm = new PalmResource(m_object);
    if (!palm) return false;
    if (!palm->IsReady()) {
        delete palm;
        m_palmState = VM_PALM_NOT_DATABASE;
        return false;
    }
    // Done for any resource number, so the first successful parse settles resource 1 as well.
    if (m_palmState == VM_PALM_UNEXAMINED) {
        // An offset that does not fit the cache stays unexamined and is
        // looked up again.
        const u32 first = palm->GetCodeOffset(1);
        if (first == 0) m_palmState = VM_PALM_NO_CODE_1;
        else if (first <= 0x7FFFFFFF) m_palmState = static_cast<i32>(first);
    }
    const u32 offset = palm->GetCodeOffset(resource);
    delete palm;
    if (offset == 0) return false;
    out = offset;
    return true;
}

bool CVirtranFileAnalyser::CompareMaskedBytes(const u8* instruction, u64 position) {
    u32 n = instruction[1];
    if (n == 0) return true;
    // Testing position against the size first keeps the subtraction from wrapping. A length of 0
    // has already matched above, even without an object.
    if (!m_object || position > m_object->size || n > m_object->size - position) return false;
    u8 bytes[255];
    if (m_object->ReadBytes(position, bytes, n) != n) return false;
    for (u32 i = 0; i < n; ++i) {
        // The pattern is stored XORed with VM_PATTERN_MASK, and the wildcard is recognised only
        // after unmasking. That value therefore matches whatever the file holds and cannot be
        // asked for literally.
        u8 stored = static_cast<u8>(instruction[2 + i] ^ VM_PATTERN_MASK);
        if (stored != VM_PATTERN_WILDCARD && stored != bytes[i]) return false;
    }
    return true;
}

// Creates the calculator on first use; reset matters only for one that already exists. A capacity
// of 0 counts as a failed creation, so the result can be null, and the next call tries again.
RPNcalculator* CVirtranFileAnalyser::MakeCalculator(bool reset) {
    if (!m_calculator) {
        m_calculator = new RPNcalculator();
        if (m_calculator && m_calculator->Capacity() == 0) {
            delete m_calculator;
            m_calculator = nullptr;
        }
    } else if (reset) {
        m_calculator->Reset();
    }
    return m_calculator;
}

bool CVirtranFileAnalyser::PushFromFile(u64 offset, u32 k) {
    u8 bytes[8];
    // The limit of 8 protects the local array as well as the 64-bit value. A short read pushes
    // nothing.
    if (!m_object || k > 8 || m_object->ReadBytes(offset, bytes, k) != k) return false;
    return PushValue(LoadLittleEndian(bytes, k));
}

bool CVirtranFileAnalyser::PushFromMemory(const u8* data, u32 capacity, u64 offset, u32 k) {
    // Written without offset + k, which could overflow: capacity 10, offset 8 and k 4 fail because
    // 4 exceeds the 2 bytes left.
    if (!data || k > 8 || offset > capacity || k > capacity - offset) return false;
    return PushValue(LoadLittleEndian(data + offset, k));
}

bool CVirtranFileAnalyser::PopIntoMemory(u8* data, u32 capacity, u64 offset, u32 k) {
    // The range is checked before the pop, so a refused store leaves the value on the calculator.
    // Only the low k bytes are stored.
    if (!data || k > 8 || offset > capacity || k > capacity - offset) return false;
    u64 value = 0;
    if (!PopValue(&value)) return false;
    StoreLittleEndian(data + offset, k, value);
    return true;
}

bool CVirtranFileAnalyser::PushFromRegion(u64 offset, u32 k) {
    if (!m_object || !m_object->IsRegionLoaded() || offset < m_object->regionBase) return false;
    // Reads stop at the smaller of the loaded length and the view's length, after the file offset
    // has been reduced by regionBase.
    u32 usable = m_object->regionLength;
    if (m_object->region.Length() < usable) usable = m_object->region.Length();
    return PushFromMemory(m_object->region.View(), usable, offset - m_object->regionBase, k);
}

bool CVirtranFileAnalyser::PopIntoRegion(u64 offset, u32 k) {
    if (!m_object || !m_object->IsRegionLoaded() || offset < m_object->regionBase) return false;
    // The region buffer's own storage bounds the write, not the loaded length.
    if (!m_object->region.ViewIsOwn()) return false;
    // A value stored beyond the loaded length is accepted here, but PushFromRegion will not read
    // it back, because its limit is the loaded length.
    return PopIntoMemory(m_object->region.Own(), m_object->region.OwnCapacity(), offset - m_object->regionBase, k);
}
