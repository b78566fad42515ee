// The analyser's requests to the host's external scanner: emulation of the
// scanned program into the region, scans and repairs by the host, its list
// of found items, counts and region fills, and the trace text of a program.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "machine/external/external_scanner.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/virtual_file.h"
#include "runtime/little_endian.h"

namespace {

// Emulation instruction fields.
const u32 kLengthAt = 2;
const u32 kStartAt = 4;
const u32 kByteAt = 6;
const u32 kWordAt = 7;
const u32 kFlagsAt = 11;
const u32 kStepLimitAt = 13;
// Used when the opcode carries no step limit of its own.
const u32 kDefaultStepLimit = 500;

// Emulation flags.
const u32 kFlagCopyByCount = 0x40;
// Leaves out slots 8 to 13 and, like kFlagExecutableMode, asks for the mode to be chosen from the
// object's type.
const u32 kFlagNoExtraRegisters = 0x100;
const u32 kFlagExecutableMode = 0x8;
const u32 kFlagPrefix = 0x4000;
const u32 kPrefixBytes = 8;

const u32 kModePE = 5;
const u32 kModeELF = 6;
// Either of the two bits is enough.
const u32 kTypePE = 0x40 | 0x400000;
const u32 kTypeELF = 0x10000;

const u32 kSlotUnset = 0xFFFF;
const u32 kTraceTextLimit = 32;
const u32 kTraceMaskBit = 0x40000;
const u32 kFileNotice = 13;
const u32 kNoticeCapacity = 4224;
const char kTraceLabel[] = " at offset ";
const char kBufferPrefix[] = "BUFFER";


// Only the low 16 bits decide, so the 0xFFFFFFFF that Emulate writes into used slots reads as
// unset too.
bool SlotSet(u32 slot) { return (slot & 0xFFFF) != kSlotUnset; }

}  // namespace

IExternalScanner* CVirtranFileAnalyser::Scanner() const { return m_state ? m_state->externalScanner : nullptr; }

bool CVirtranFileAnalyser::EmulateIntoRegion(const u8* instruction, u32 size, u64 position, CVirtranState* state,
                                             u32* slots, IExternalScanner* scanner, bool stepLimited) {
    return Emulate(instruction, size, position, state, slots, scanner, stepLimited, false);
}

// Works on the bytes already in the region, so a loaded region is a precondition;
// EmulateIntoRegion starts from the file instead.
bool CVirtranFileAnalyser::EmulateOnRegion(const u8* instruction, u32 size, u64 position, CVirtranState* state,
                                           u32* slots, IExternalScanner* scanner, bool stepLimited) {
    if (!m_object || !m_object->IsRegionLoaded()) return false;
    return Emulate(instruction, size, position, state, slots, scanner, stepLimited, true);
}

// Common body of both emulations: checks the instruction, fills the block for the scanner, runs
// it, then copies the outcome into the region and records its base and length. On success the hit
// slots are used up. False means that no new region was completed.
bool CVirtranFileAnalyser::Emulate(const u8* instruction, u32 size, u64 position, CVirtranState* state, u32* slots,
                                   IExternalScanner* scanner, bool stepLimited, bool onRegion) {
    if (!scanner || !m_object || !state || !slots || !instruction) return false;
    // The flags word ends at byte 13, and a step limit ends at byte 17; shorter instructions are
    // refused before any field is read.
    if (size < kFlagsAt + 2 || (stepLimited && size < kStepLimitAt + 4)) return false;
    u32 flags = LoadLE16(instruction + kFlagsAt);
    u32 length = LoadLE16(instruction + kLengthAt);
    if (length > REGION_MAX_LENGTH) length = REGION_MAX_LENGTH;

    EmulationBlock block;
    memset(&block, 0, sizeof block);
    block.object = m_object;
    block.state = state;
    block.operandByte = instruction[kByteAt];
    block.operandWord = LoadLE32(instruction + kWordAt);
    block.stepLimit = stepLimited ? LoadLE32(instruction + kStepLimitAt) : kDefaultStepLimit;
    // On the region these fields keep the zeros of the memset: fromPosition, mode, position,
    // length and start.
    if (!onRegion) {
        // The emulated bytes end at the end of the file.
        u64 fileSize = m_object->size;
        // Tested first because fileSize - position would wrap behind the end. In a file of 1000
        // bytes, position 900 cuts a length of 200 to 100.
        if (position >= fileSize)
            length = 0;
        else if (static_cast<u64>(length) > fileSize - position)
            length = static_cast<u32>(fileSize - position);
        u16 startOperand = LoadLE16(instruction + kStartAt);
        u64 start = 0;
        // 0xFFF0 to 0xFFFF name markers 0 to 15, so 0xFFF3 starts at the value of marker 3.
        // Relative starts of -16 to -1 therefore cannot be written.
        if ((startOperand & 0xFFF0) == 0xFFF0) {
            start = state->markers[startOperand & 0xF];
            if (start == VM_REGISTER_UNSET) return false;
        } else {
            // A signed distance from the position: at 1000, an operand of 0xFF00 gives 744.
            start = position + static_cast<i64>(static_cast<i16>(startOperand));
        }
        block.fromPosition = 1;
        if (flags & (kFlagNoExtraRegisters | kFlagExecutableMode)) {
            u32 type = m_object->typeCode;
            // The ELF bit is tested first and wins when both kinds are marked; an object with
            // neither gets mode 0.
            block.mode = (type & kTypeELF) ? kModeELF : (type & kTypePE) ? kModePE : 0;
        }
        block.position = position;
        block.length = length;
        block.start = start;
    }
    bool anySet = false;
    // Slots 0 to 7 fill the registers and 8 to 13 the extra ones, cut to 16 bits. One set slot
    // among them is enough for registersSet.
    for (u32 i = 0; i < 8; ++i) {
        block.registers[i] = SlotSet(slots[i]) ? (slots[i] & 0xFFFF) : kSlotUnset;
        anySet = anySet || SlotSet(slots[i]);
    }
    for (u32 i = 0; i < 6; ++i) {
        bool set = SlotSet(slots[8 + i]) && !(flags & kFlagNoExtraRegisters);
        block.extraRegisters[i] = set ? (slots[8 + i] & 0xFFFF) : kSlotUnset;
        anySet = anySet || set;
    }
    block.registersSet = anySet ? 1 : 0;
    // Slots 14 and 15 go over with all 32 bits and a set mark of their own; they do not count for
    // registersSet.
    block.slot15 = slots[15];
    block.slot15Set = SlotSet(slots[15]) ? 1 : 0;
    block.slot14 = slots[14];
    block.slot14Set = SlotSet(slots[14]) ? 1 : 0;

    EngineContext* context = m_object->context;
    scanner->SetupEmulation(context, block);
    // The count returned here is what the copies by count below refer to. On the region the
    // scanner is given length 0, while the instruction's length still decides how much is copied
    // back.
    u32 count = scanner->RunEmulation(static_cast<u32>(position), flags, onRegion ? 0 : length);
    scanner->EndRequest();

    CManagedBuffer& region = m_object->region;
    // The emulation has already run, but the region's base and length and the slots are not yet
    // rewritten here when one of the next checks returns false.
    if (region.OwnCapacity() < length && !m_object->ReserveRegionBuffer(length)) return false;
    if (!m_object->EnsureRegionBuffer()) return false;
    region.UseOwnData();
    u8* data = region.Own();
    u32 capacity = region.OwnCapacity();
    if (!data || capacity < length) return false;

    // A position of at least 8 keeps position - kPrefixBytes from wrapping.
    bool prefix = (flags & kFlagPrefix) && position > 7;
    if (prefix && capacity < kPrefixBytes) return false;  // no room for the bytes in front
    u32 regionLength = length;
    m_object->regionBase = position;
    if (prefix) {
        m_object->regionBase = position - kPrefixBytes;
        // The prefix takes its room from the data when space is short. With capacity 512 and
        // length 512, 504 data bytes remain and regionLength is 512.
        if (length > capacity - kPrefixBytes) length = capacity - kPrefixBytes;
        regionLength = length + kPrefixBytes;
        // The eight bytes that end at count go in front, and the data follows at byte 8. For
        // position 4096 the region base becomes 4088.
        scanner->CopyByCount(data, count - kPrefixBytes, kPrefixBytes);
        data += kPrefixBytes;
    }
    m_object->regionLength = regionLength;
    // Chooses how the scanner finds the bytes: by the count of the run or by the address of the
    // position.
    if (flags & kFlagCopyByCount)
        scanner->CopyByCount(data, count, length);
    else
        scanner->CopyAtAddress(data, static_cast<u32>(position), length);

    // Includes the prefix, so foundLength and regionLength agree.
    state->foundLength = regionLength;
    m_object->regionLoaded = 1;
    // The bytes in front belong to the region as much as the data.
    region.SetLength(regionLength);
    // The slots were input to this run; clearing them keeps old hits out of the next one.
    for (u32 i = 0; i < VM_HIT_SLOTS; ++i) slots[i] = 0xFFFFFFFF;

    EmulationResult result;
    memset(&result, 0, sizeof result);
    scanner->GetEmulationResult(&result);
    // Kept on the object, where OpPositionToEmulationEnd picks it up later.
    m_object->emulationEnd = result.words[EMULATION_RESULT_END_WORD];
    return true;
}

// Common end of the requests that fill the region. A count of 0 empties and unloads it; any other
// count is adopted as the region's length, and a failed adoption answers 0. Callers must have
// checked m_object.
u32 CVirtranFileAnalyser::TakeScannerRegion(u32 count) {
    m_object->region.UseOwnData();
    if (count == 0) {
        if (m_state) m_state->foundLength = 0;
        m_object->regionLength = 0;
        m_object->regionLoaded = 0;
        return 0;
    }
    return AdoptRegionBuffer(m_state, count) ? count : 0;
}

namespace {

// The slot-14 request: the object and the state, then words 2 to 6 as
// given, the rest 0; sent and ended. Answers the scanner's answer.
u32 AskWithObject(IExternalScanner* scanner, FileBufferPlus* object, CVirtranState* state, const u32 (&words)[5]) {
    ScannerObjectRequest request;
    memset(&request, 0, sizeof request);
    request.words[0] = AddressWord(object);
    request.words[1] = AddressWord(state);
    // Lands in request words 2 to 6. The answer is read after EndRequest, and callers check
    // scanner and object first.
    for (u32 i = 0; i < 5; ++i) request.words[2 + i] = words[i];
    scanner->RequestWithObject(object->context, request);
    scanner->EndRequest();
    return scanner->GetAnswer();
}

}  // namespace

u32 CVirtranFileAnalyser::ScanFoundItem(u16 index) {
    IExternalScanner* scanner = Scanner();
    // The 1 lands in request word 4 and the index in word 5.
    return scanner && m_object ? AskWithObject(scanner, m_object, m_state, {0, 0, 1, index, 0}) : 0;
}

u32 CVirtranFileAnalyser::ExternalRepair() {
    IExternalScanner* scanner = Scanner();
    // Differs from ScanFoundItem by its words alone: the 1 is in request word 3 and the index is
    // left 0.
    return scanner && m_object ? AskWithObject(scanner, m_object, m_state, {0, 1, 0, 0, 0}) : 0;
}

// Steps the scanner's list by one item. item and word go in as the place reached and come back as
// the new one, so a caller that loops has to keep both between calls.
u32 CVirtranFileAnalyser::NextExternalItem(CVirtranState* state, u32* item, u32 value, u16* word) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object || !state) return 0;
    ScannerObjectRequest request;
    memset(&request, 0, sizeof request);
    request.words[0] = AddressWord(m_object);
    request.words[1] = AddressWord(state);
    request.words[2] = value;
    request.words[5] = state->foundIndex;
    request.words[6] = 1;
    request.words[7] = *word;
    request.words[8] = 1;
    request.words[9] = *item;
    scanner->RequestWithObject(m_object->context, request);
    ScannerItemCursor cursor;
    // The cursor is the request from word 3 on, so foundIndex is cursor word 2, word is cursor
    // word 4 and item is cursor word 6. The reads after the request use the same places.
    memcpy(cursor.words, request.words + 3, sizeof cursor.words);
    scanner->SetItemCursor(cursor);
    scanner->EndRequest();
    // Read back after EndRequest. The values are taken over even when the answer is 0, so callers
    // must go by the answer and not by a changed item.
    scanner->GetItemCursor(&cursor);
    *item = static_cast<u32>(cursor.words[6]);
    *word = static_cast<u16>(cursor.words[4]);
    state->foundLength = static_cast<u32>(cursor.words[7]);
    state->foundIndex = static_cast<u32>(cursor.words[2]);
    return scanner->GetAnswer();
}

namespace {

// The slot-13 request: the state first, the object at word 5.
ScannerStateRequest StateRequest(CVirtranState* state, FileBufferPlus* object, u32 w1, u32 w2, u32 w3, u32 kind) {
    ScannerStateRequest request;
    memset(&request, 0, sizeof request);
    request.words[0] = AddressWord(state);
    request.words[1] = w1;
    request.words[2] = w2;
    request.words[3] = w3;
    request.words[4] = kind;
    request.words[5] = AddressWord(object);
    return request;
}

}  // namespace

u32 CVirtranFileAnalyser::ExternalNotifyRegion() {
    IExternalScanner* scanner = Scanner();
    // Without own bytes in the region there is nothing to report, and the scanner is not asked.
    if (!scanner || !m_object || !m_object->region.Own()) return 0;
    scanner->RequestWithState(m_object->context, StateRequest(m_state, m_object, 0, 0, 0, 0));
    scanner->EndRequest();
    return scanner->GetAnswer();
}

bool CVirtranFileAnalyser::ExternalCountAbove(u32 value) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object) return false;
    scanner->RequestWithState(m_object->context, StateRequest(m_state, m_object, value, 0, 0, 4));
    scanner->EndRequest();
    // Signed and strict: for value 100 an answer of 100 is false and 101 is true, while 0xFFFFFFFF
    // counts as -1 and lies below an answer of 0.
    return static_cast<i32>(value) < static_cast<i32>(scanner->GetAnswer());
}

u32 CVirtranFileAnalyser::ExternalLoadRegion() {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object) return 0;
    scanner->RequestWithState(m_object->context, StateRequest(m_state, m_object, 0, 0, 0, 3));
    scanner->EndRequest();
    ScannerResult result;
    // Zeroed, so that a result the scanner does not fill reads as count 0 and empties the region.
    memset(&result, 0, sizeof result);
    scanner->GetResult(&result);
    return TakeScannerRegion(result.words[1]);
}

u32 CVirtranFileAnalyser::ExternalFillRegion(u32 flags, u32 value) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object) return 0;
    // Bit 0x4 lets the request go out without a region buffer being ensured first.
    if (!(flags & 0x4) && !m_object->EnsureRegionBuffer()) return 0;
    // The old contents stop counting as loaded before the scanner is asked; TakeScannerRegion
    // settles the new state.
    m_object->regionLoaded = 0;
    scanner->RequestWithState(m_object->context, StateRequest(m_state, m_object, 100, flags, value, 1));
    scanner->EndRequest();
    ScannerResult result;
    memset(&result, 0, sizeof result);
    scanner->GetResult(&result);
    return TakeScannerRegion(result.words[1]);
}

u32 CVirtranFileAnalyser::ExternalReadItem(u16 value) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object || !m_object->EnsureRegionBuffer()) return 0;
    m_object->regionLoaded = 0;
    ScannerItemRequest request;
    memset(&request, 0, sizeof request);
    // Words 2 and 3 are the ones set here; the object is not part of this request.
    request.words[2] = 1;
    request.words[3] = value;
    scanner->RequestItem(request);
    ScannerResult result;
    memset(&result, 0, sizeof result);
    scanner->GetResult(&result);
    return TakeScannerRegion(result.words[1]);
}

void CVirtranFileAnalyser::TraceMessage(const u8* counted, u64 position) {
    if (!counted) return;
    char text[kTraceTextLimit + 1];
    // The text is counted, not terminated: counted[1] is its length and anything after 32 bytes is
    // dropped. The extra byte of the array holds the closing zero.
    u32 length = counted[1] < kTraceTextLimit ? counted[1] : kTraceTextLimit;
    memcpy(text, counted + 2, length);
    text[length] = 0;
    CCallBack* callback = m_context ? m_context->callback : nullptr;
    if (callback) callback->NotifyTrace(text, position);

    IHostServices* host = m_object ? m_object->host : nullptr;
    ILogSink* sink = host ? host->GetLogSink() : nullptr;
    if (sink && (sink->GetTraceMask() & kTraceMaskBit)) {
        // Room for the longest case: 32 text bytes, 11 of label, 11 for a signed 32-bit number and
        // the closing zero make 55 of the 56 bytes.
        char line[kTraceTextLimit + sizeof kTraceLabel + 12];
        snprintf(line, sizeof line, "%s%s%d", text, kTraceLabel, static_cast<int>(static_cast<u32>(position)));
        sink->Write(kTraceMaskBit, line);
    }
    // A text that begins with the prefix in either case, such as "buffer 1", also saves the loaded
    // region. This does not depend on a callback or a log sink.
    if (length >= sizeof kBufferPrefix - 1 && strncasecmp(text, kBufferPrefix, sizeof kBufferPrefix - 1) == 0 &&
        m_object && m_object->IsRegionLoaded())
        SaveRegionToFile();
}

void CVirtranFileAnalyser::SaveRegionToFile() {
    const CManagedBuffer& region = m_object->region;
    // The smaller length is used, so the write stays within what the buffer itself reports.
    u32 length = m_object->regionLength < region.Length() ? m_object->regionLength : region.Length();
    const u8* bytes = region.View();
    if (!bytes) return;
    VirtualFile* file = VirtualFile::Create(m_context, 1);
    if (!file) return;
    u64 written = 0;
    const char* name = nullptr;
    // Each step runs only if the one before succeeded, and a short write counts as failure.
    bool saved = !file->GetError()->IsSet() && file->OpenWrite() && file->Write(0, bytes, length, &written) &&
                 written == length;
    // The file is closed for writing before its name is asked for, and without a name there is no
    // notice.
    if (saved) saved = file->CloseWrite() && file->GetName(&name) && name;
    if (saved && m_context && m_context->callback) {
        char* notice = static_cast<char*>(EngineAlloc(kNoticeCapacity + 1));
        if (notice) {
            // Built before the file object is deleted, since the name was obtained from it. A
            // longer text is cut at the capacity.
            snprintf(notice, kNoticeCapacity + 1, "Emu Buffer written to %s\r\n", name);
            m_context->callback->NotifyText(kFileNotice, 0, notice);
            EngineFree(notice);
        }
    }
    delete file;
}

// The verdict on the object: {object, state, first, second, third, position
// low, position high, 0...}.
u32 CVirtranFileAnalyser::ExternalVerdict(u64 position, u32 first, u32 second, u32 third) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object) return 0;
    // The position is split over two words: 0x100000010 goes out as 16 and 1.
    return AskWithObject(scanner, m_object, m_state,
                         {first, second, third, static_cast<u32>(position), static_cast<u32>(position >> 32)});
}
