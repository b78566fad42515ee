// Repair opcodes that edit the scanned object's bytes. The first position is
// marker register 1, the second position the state's second saved position,
// W the state's work buffer. A repair that ends with a cut sets RunResult 0
// when the cut succeeds and stops the run either way; a failed edit of the
// analyser leaves RepairOutcome 1 for the host.
#include "machine/repair/vm_ops_file_edits.h"

#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/little_endian.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kFirstPosition = 1;
const u32 kCopyBlock = VM_WORK_BUFFER_SIZE;
const u8 kSkipTarget = 25;
// DOS EXE header words the entry restore writes.
const u64 kHeaderIP = 20;
const u64 kHeaderCS = 22;
const u32 kEventTextLimit = 255;
const u32 kEventTextAt = 5;

FileBufferPlus* ObjectOf(CVirtranFileAnalyser* analyser) { return analyser ? analyser->Object() : nullptr; }

u32 Width(u32 opcode) { return opcode & 1 ? 1 : 2; }

bool ReadValue(FileBufferPlus* object, u64 at, u32 width, u32* value) {
    u8 bytes[2];
    if (object->Read(at, bytes, width) != width) return false;
    *value = width == 1 ? bytes[0] : LoadLE16(bytes);
    return true;
}

u32 WorkValue(const CVirtranState* state, u32 width) {
    return width == 1 ? state->workBuffer[0] : LoadLE16(state->workBuffer);
}

void SetWorkValue(CVirtranState* state, u32 width, u32 value) {
    if (width == 1)
        state->workBuffer[0] = static_cast<u8>(value);
    else
        StoreLE16(state->workBuffer, static_cast<u16>(value));
}

// The word at `position` + `offset`; false outside the object.
bool ReadWordAt(FileBufferPlus* object, u64 position, i64 offset, u16* out) {
    const i64 at = static_cast<i64>(position) + offset;
    u8 bytes[2];
    if (at < 0 || object->Read(static_cast<u64>(at), bytes, 2) != 2) return false;
    *out = LoadLE16(bytes);
    return true;
}

// Copies `count` bytes from `source` to `destination` in blocks, read then
// write. A destination inside the source area is copied from the end back,
// so that no block is read after it was overwritten.
bool CopyArea(FileBufferPlus* object, u64 source, u64 destination, u64 count) {
    if (count == 0) return true;
    u8* block = static_cast<u8*>(EngineAlloc(kCopyBlock));
    if (!block) return false;
    const bool backward = destination > source && destination - source < count;
    bool copied = true;
    for (u64 done = 0; done < count;) {
        const u32 n = count - done < kCopyBlock ? static_cast<u32>(count - done) : kCopyBlock;
        const u64 offset = backward ? count - done - n : done;
        if (object->Read(source + offset, block, n) != n || object->Write(destination + offset, block, n) != n) {
            copied = false;
            break;
        }
        done += n;
    }
    EngineFree(block);
    return copied;
}

// Finishes a repair with a cut of `count` bytes.
u32 FinishWithLength(CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame, u64 count) {
    if (count <= 0xFFFFFFFF &&
        analyser->CutFileTail(static_cast<u32>(count), state->markers[kFirstPosition], state->secondPosition))
        frame.runResult = 0;
    else
        state->repairOutcome = REPAIR_OUTCOME_FAILED;
    return OP_STOP;
}

bool FirstPosition(const CVirtranState* state, u64* out) {
    *out = state->markers[kFirstPosition];
    return *out != VM_REGISTER_UNSET;
}

}  // namespace

// 45-54: v at the position, combined with W's first byte (odd) or word
// (even), goes back through W to the file.
VM_HANDLER(OpFileArithmetic) {
    FileBufferPlus* object = ObjectOf(analyser);
    const u32 width = Width(opcode);
    u32 v = 0;
    if (!object || !ReadValue(object, vm.position, width, &v)) return OP_FAIL;
    const u32 w = WorkValue(state, width);
    switch ((opcode - 45) / 2) {
        case 0: v += w; break;
        case 1: v -= w; break;
        case 2: v = 0u - v; break;
        case 3: v = ~v; break;
        default: v ^= w; break;
    }
    SetWorkValue(state, width, v);
    return object->Write(vm.position, state->workBuffer, width) == width ? OP_CONTINUE : OP_FAIL;
}

// 79-84: W's first byte or word less v, plus v, or negated; the file stays.
VM_HANDLER(OpWorkFromFile) {
    const u32 width = Width(opcode);
    const u32 w = WorkValue(state, width);
    if (opcode >= 83) {
        SetWorkValue(state, width, 0u - w);
        return OP_CONTINUE;
    }
    FileBufferPlus* object = ObjectOf(analyser);
    u32 v = 0;
    if (!object || !ReadValue(object, vm.position, width, &v)) return OP_FAIL;
    SetWorkValue(state, width, opcode <= 80 ? w - v : w + v);
    return OP_CONTINUE;
}

VM_HANDLER(OpClearWorkBuffer) {
    memset(state->workBuffer, 0, sizeof state->workBuffer);
    return OP_CONTINUE;
}

// 72: the second position from the dword at the position.
VM_HANDLER(OpSecondFromDword) {
    FileBufferPlus* object = ObjectOf(analyser);
    u8 bytes[4];
    if (!object || object->Read(vm.position, bytes, 4) != 4) return OP_FAIL;
    const u64 second = LoadLE32(bytes);
    if (second == 0 || second > object->size) return OP_FAIL;
    state->secondPosition = second;
    return OP_CONTINUE;
}

// 73, 207: the second position is the object size with its low word taken
// from the word at the position (207: plus an offset).
VM_HANDLER(OpSecondFromWord) {
    FileBufferPlus* object = ObjectOf(analyser);
    const i64 offset = opcode == 207 ? vm.Immediate(0) : 0;
    u16 word = 0;
    if (!object || !ReadWordAt(object, vm.position, offset, &word)) return OP_FAIL;
    const u64 second = (static_cast<u32>(object->size) & 0xFFFF0000u) | word;
    if (second == 0 || second > object->size) return OP_FAIL;
    state->secondPosition = second;
    return OP_CONTINUE;
}

// 134: the first n bytes of W written at the position.
VM_HANDLER(OpWriteWorkBuffer) {
    FileBufferPlus* object = ObjectOf(analyser);
    const u32 n = static_cast<u32>(vm.Immediate(2));
    if (!object || n > VM_WORK_BUFFER_SIZE || !vm.PositionInObject(analyser)) return OP_FAIL;
    if (n == 0) return OP_CONTINUE;
    return object->Write(vm.position, state->workBuffer, n) == n ? OP_CONTINUE : OP_FAIL;
}

// 136, 183 copy the bytes from a start to the end of the object to offset 0;
// 137, 189 to the position. A start of -1 (136, 137: 0xFFFF) names the
// first position.
VM_HANDLER(OpCopyTail) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    const i32 immediate = vm.Immediate(0);
    const bool wide = opcode == 183 || opcode == 189;
    u64 start = wide ? static_cast<u32>(immediate) : static_cast<u16>(immediate);
    if (wide ? immediate == -1 : static_cast<u16>(immediate) == 0xFFFF) {
        if (!FirstPosition(state, &start)) return OP_FAIL;
    }
    u64 destination = 0;
    if (opcode == 137 || opcode == 189) {
        if (!vm.PositionInObject(analyser)) return OP_FAIL;
        destination = vm.position;
    }
    const u64 size = object->size;
    if (start >= size) return OP_CONTINUE;
    return CopyArea(object, start, destination, size - start) ? OP_CONTINUE : OP_FAIL;
}

// 197: the bytes from a start (-1: the first position) to the end move to
// offset 0 and the start's count of bytes is cut.
VM_HANDLER(OpMoveTailToStart) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    const i32 immediate = vm.Immediate(-1);
    u64 start = static_cast<u32>(immediate);
    if (immediate == -1 && !FirstPosition(state, &start)) return OP_FAIL;
    const u64 size = object->size;
    if (start < size && !CopyArea(object, start, 0, size - start)) return OP_FAIL;
    return FinishWithLength(analyser, state, frame, start);
}

// 185, 190: the last n bytes move to offset 0 and n bytes are cut; nothing
// while the object is shorter than 2 x n.
VM_HANDLER(OpMoveLastToStart) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    const i32 immediate = vm.Immediate(-1);
    u64 n = static_cast<u32>(immediate);
    if (immediate == -1 && !FirstPosition(state, &n)) return OP_FAIL;
    n = opcode == 185 ? static_cast<u16>(n) : static_cast<u32>(n);
    const u64 size = object->size;
    if (size < 2 * n) return OP_CONTINUE;
    if (!CopyArea(object, size - n, 0, n)) return OP_FAIL;
    return FinishWithLength(analyser, state, frame, n);
}

// 141, 175, 204, 206: a COM file (or 175) gets `length` bytes from the
// position + delta copied to its start and `new length` bytes cut; an EXE
// file gets its header restored and its tail cut.
VM_HANDLER(OpCopyAreaOrFixExe) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    if (opcode == 175 || (object->typeCode & TYPE_BIT_COM)) {
        u16 delta = 0, length = 0, cut = 0;
        if (!vm.Word(2, &delta) || !vm.Word(4, &length) || !vm.Word(6, &cut)) return OP_FAIL;
        const i64 at = static_cast<i64>(vm.position) + static_cast<i16>(delta);
        if (at < 0 || static_cast<u64>(at) > object->size) return OP_FAIL;
        vm.position = static_cast<u64>(at);
        if (!CopyArea(object, vm.position, 0, length)) return OP_FAIL;
        return FinishWithLength(analyser, state, frame, cut);
    }
    if (analyser->FixExeHeaderAndCut(vm.current, vm.InstructionSize(), vm.position, state->secondPosition))
        frame.runResult = 0;
    else
        state->repairOutcome = REPAIR_OUTCOME_FAILED;
    return OP_STOP;
}

// 135 (a 16-bit count), 164: cut that many bytes.
VM_HANDLER(OpCutTail) {
    const i32 immediate = vm.Immediate(0);
    const u32 count = opcode == 135 ? static_cast<u16>(immediate) : static_cast<u32>(immediate);
    if (!ObjectOf(analyser)) return OP_FAIL;
    return FinishWithLength(analyser, state, frame, count);
}

// 186: the EXE header's CS and IP from words at the position + a and + b;
// the header must be there.
VM_HANDLER(OpRestoreExeEntry) {
    FileBufferPlus* object = ObjectOf(analyser);
    u16 a = 0, b = 0, cs = 0, ip = 0;
    if (!object || !vm.Word(2, &a) || !vm.Word(4, &b) || object->size < kHeaderCS + 2) return OP_FAIL;
    if (!ReadWordAt(object, vm.position, static_cast<i16>(a), &cs) ||
        !ReadWordAt(object, vm.position, static_cast<i16>(b), &ip))
        return OP_FAIL;
    u8 bytes[2];
    StoreLE16(bytes, cs);
    if (object->Write(kHeaderCS, bytes, 2) != 2) return OP_FAIL;
    StoreLE16(bytes, ip);
    return object->Write(kHeaderIP, bytes, 2) == 2 ? OP_CONTINUE : OP_FAIL;
}

// 249: from the start of the position's line, the text from `count` lines
// further on moves up to it and the lines between are cut off the end.
VM_HANDLER(OpMoveLinesDown) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    const i32 count = vm.Immediate(1);
    u64 lineStart = 0;
    if (!analyser->FindLineEnd(0, lineStart, vm.position)) return OP_CONTINUE;
    vm.position = lineStart;
    u64 h = 0;
    if (!analyser->FindLineEnd(count, h, lineStart)) return OP_CONTINUE;
    const u64 size = object->size;
    if (h < lineStart || h > size) return OP_FAIL;
    if (!CopyArea(object, h, lineStart, size - h)) return OP_FAIL;
    return FinishWithLength(analyser, state, frame, h - lineStart);
}

// 482: the bytes between the offsets in registers a and b are taken out.
VM_HANDLER(OpRemoveRange) {
    FileBufferPlus* object = ObjectOf(analyser);
    u8 ra = 0, rb = 0;
    if (!object || !vm.Byte(2, &ra) || !vm.Byte(3, &rb)) return OP_FAIL;
    const u64 a = state->markers[ra], b = state->markers[rb];
    if (a == VM_REGISTER_UNSET || b == VM_REGISTER_UNSET) return OP_FAIL;
    const u32 low = static_cast<u32>(a), high = static_cast<u32>(b);
    const u64 size = object->size;
    if (static_cast<i32>(low) < 0 || static_cast<i32>(high - low) < 0 || high > size) return OP_FAIL;
    const u32 gap = high - low;
    const u64 tail = size - high;
    if (gap == 0) return OP_CONTINUE;
    if (tail > 0xFFFFFFFF) return OP_FAIL;
    if (object->MoveRange(high, static_cast<u32>(tail), -static_cast<i32>(gap)) != tail) return OP_FAIL;
    return object->SetSize(size - gap) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpFixExeSize) {
    if (!ObjectOf(analyser)) return OP_FAIL;
    if (analyser->FixExeHeaderSize(vm.current, vm.InstructionSize())) return OP_CONTINUE;
    state->repairOutcome = REPAIR_OUTCOME_FAILED;
    return OP_FAIL;
}

// 158: on when the checksum counter is one of the listed bytes, else on at
// the next instruction of opcode 25.
VM_HANDLER(OpChecksumBranch) {
    const u32 length = vm.OperandLength();
    for (u32 i = 0; i < length; ++i)
        if (vm.current[2 + i] == state->checksumCounter) return OP_CONTINUE;
    vm.SeekOpcode(kSkipTarget);
    return OP_CONTINUE;
}

// 435: option 0 of the object's option store.
VM_HANDLER(OpSetObjectOption) {
    FileBufferPlus* object = ObjectOf(analyser);
    u16 value = 0;
    if (!vm.Word(2, &value)) return OP_FAIL;
    EngineContext* context = object && object->context ? object->context : vm.context;
    IOptionStore* options = context ? context->optionStore : nullptr;
    if (!options) return OP_FAIL;
    options->SetOption(0, value);
    return OP_CONTINUE;
}

// 440: an event to the host with the object's name and the instruction's
// text.
VM_HANDLER(OpReportObjectEvent) {
    FileBufferPlus* object = ObjectOf(analyser);
    u8 kind = 0, value = 0, withText = 0;
    if (!object || !vm.Byte(2, &kind) || !vm.Byte(3, &value) || !vm.Byte(4, &withText)) return OP_FAIL;
    char text[kEventTextLimit + 1];
    u32 available = vm.InstructionSize() > kEventTextAt ? vm.InstructionSize() - kEventTextAt : 0;
    if (available > kEventTextLimit) available = kEventTextLimit;
    u32 length = 0;
    while (length < available && vm.current[kEventTextAt + length] != 0) {
        text[length] = static_cast<char>(vm.current[kEventTextAt + length]);
        ++length;
    }
    text[length] = 0;
    char* name = object->fullName;
    if ((kind == 1 && value == 3) || value == 4)
        object->ReportEvent(kind, value, true, name, withText != 0, withText ? text : nullptr);
    else
        object->ReportEvent(kind, value, true, withText ? text : name, false, nullptr);
    return OP_CONTINUE;
}
