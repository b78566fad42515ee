// Detection test opcodes: a hit sets RunResult 2; the second code of a pair
// also stops on a hit where it has one.
#include "machine/detection/vm_ops_detection_tests.h"

#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_checksum.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/search/masked_pattern.h"

namespace {

// Tests bytes, patterns, sizes and checksums around the position and steers the program by the
// outcome. Pattern and checksum tests add a hit through Hit and continue on a miss, leaving the
// result as it was. The byte list and size tests act as gates instead: passing changes nothing,
// and failing stops the run. Stream and entry searches also move the position, but only on a hit.
const u32 kSavedWindow = 512;
const u32 kSignatureLength = 16;
const u32 kParamNoPatternSkip = 502;
const u32 kSampleGroup = 147;

u32 Hit(RunFrame& frame, bool stops) {
    frame.runResult = 2;
    return stops ? OP_STOP : OP_CONTINUE;
}

bool ByteAtPosition(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, u8* out) {
    FileBufferPlus* object = analyser->Object();
    // The end of the object counts as inside it but has no byte to read, hence the second test.
    if (!object || !vm.PositionInObject(analyser) || vm.position >= vm.ObjectSize(analyser)) return false;
    return object->ReadBytes(vm.position, out, 1) == 1;
}

bool InList(CVirtranInterpreter& vm, u8 value) {
    const u8* list = vm.current + 2;
    for (u32 i = 0; i < vm.OperandLength(); ++i)
        if (list[i] == value) return true;
    return false;
}

}  // namespace

VM_HANDLER(OpPatternList) {
    u16 operand = 0;
    if (!vm.Word(2, &operand)) return OP_FAIL;
    // The operand is read as signed before the length is worked out, so 0xFFFE arrives as -2.
    u16 range = vm.ComputeLength(static_cast<i16>(operand), state);
    bool found = false;
    // 171 and 405 share one search, 181 and 452 another, and the remaining opcodes take the
    // first-pattern search. The higher code of each named pair is the one that stops on a hit.
    if (opcode == 171 || opcode == 405)
        found = analyser->FindAnyPatterns(vm.current, vm.position, range);
    else if (opcode == 181 || opcode == 452)
        found = analyser->FindPatternSequence(vm.current, vm.position, range);
    else
        found = analyser->FindFirstPattern(vm.current, vm.position, range);
    return found ? Hit(frame, opcode == 405 || opcode == 452) : OP_CONTINUE;
}

VM_HANDLER(OpMaskedInLength) {
    u16 operand = 0;
    if (!vm.Word(2, &operand)) return OP_FAIL;
    u32 length = vm.ComputeLength(static_cast<i16>(operand), state);
    // A zero length fails even after an earlier hit, because the result is only looked at
    // afterwards.
    if (length == 0) return OP_FAIL;
    if (frame.runResult != 0) return OP_CONTINUE;
    u32 n = vm.OperandLength() - 2;
    // A pattern over the limit fails the program, while a range over its limit is merely
    // shortened.
    if (n == 0 || n > VM_SIZED_PATTERN_LIMIT) return OP_FAIL;
    if (length > VM_SIZED_RANGE_LIMIT) length = VM_SIZED_RANGE_LIMIT;
    u64 hit = 0;
    if (!analyser->FindMaskedPatternAt(vm.current + 4, n, vm.position, length, false, nullptr, hit, false))
        return OP_CONTINUE;
    return Hit(frame, opcode == 453);
}

VM_HANDLER(OpPatternInStreams) {
    u32 minimum = 0, maximum = 0;
    const u8* pattern = vm.current + 2;
    u32 n = vm.OperandLength();
    if (opcode == 244 || opcode == 411) {
        if (!vm.Dword(2, &minimum) || !vm.Dword(6, &maximum)) return OP_FAIL;
        // The two dwords take eight operand bytes, so 12 operand bytes leave a pattern of 4
        // starting at offset 10. The other opcodes search with both limits at 0.
        pattern = vm.current + 10;
        n -= 8;
    }
    if (n == 0) return OP_FAIL;
    u64 position = vm.position;
    if (!analyser->FindInStreams(state, pattern, n, position, minimum, maximum)) return OP_CONTINUE;
    vm.position = position;
    return Hit(frame, false);
}

VM_HANDLER(OpPatternInEntries) {
    u32 n = vm.OperandLength();
    if (n == 0) return OP_FAIL;
    u64 position = vm.position;
    if (!analyser->FindInEntries(state, vm.current + 2, n, position)) return OP_CONTINUE;
    vm.position = position;
    return Hit(frame, false);
}

VM_HANDLER(OpPatternNearSaved) {
    u32 n = vm.OperandLength();
    FileBufferPlus* object = analyser->Object();
    if (n == 0 || !object) return OP_CONTINUE;
    u8 window[kSavedWindow];
    // The search covers all 512 bytes, so those not filled by a short or omitted read must have a
    // defined value.
    memset(window, 0, sizeof window);
    // The signed test keeps out saved positions with the top bit set, and the size test those at
    // or past the end.
    if (static_cast<i64>(state->savedPosition) >= 0 && state->savedPosition < object->size)
        object->ReadBytes(state->savedPosition, window, kSavedWindow);
    return FindMaskedPattern(window, kSavedWindow, vm.current + 2, n) ? Hit(frame, false) : OP_CONTINUE;
}

VM_HANDLER(OpByteInList) {
    u8 value = 0;
    // A byte that can't be read fails this test and OpByteNotInList alike, so at the object's end
    // both stop with result 0.
    if (ByteAtPosition(vm, analyser, &value) && InList(vm, value)) return OP_CONTINUE;
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpByteNotInList) {
    u8 value = 0;
    if (ByteAtPosition(vm, analyser, &value) && !InList(vm, value)) return OP_CONTINUE;
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpByteMask) {
    u8 mask = 0, value = 0;
    if (vm.OperandLength() != 1 || !vm.Byte(2, &mask) || !ByteAtPosition(vm, analyser, &value)) return OP_FAIL;
    // One shared bit is enough: value 0x41 with mask 0x03 hits through bit 0. A mask of 0 never
    // hits.
    return (value & mask) ? Hit(frame, false) : OP_CONTINUE;
}

VM_HANDLER(OpSizeWindow) {
    u64 size = vm.ObjectSize(analyser);
    u64 position = vm.position;
    // With the top bit excluded, adding a 32-bit bound to the position can't wrap.
    if (static_cast<i64>(position) < 0) return OP_STOP;
    // Both bounds are inclusive distances from the position to the object's end. At position 256,
    // bounds 16 and 128 accept sizes 272 to 384.
    auto inside = [&](u64 low, u64 high) { return position + low <= size && size <= position + high; };
    if (vm.OperandLength() == 4) {
        u16 low = 0, high = 0;
        vm.Word(2, &low);
        vm.Word(4, &high);
        return inside(low, high) ? OP_CONTINUE : OP_STOP;
    }
    // Longer operands hold pairs of dwords, and one fitting pair is enough. Trailing bytes short
    // of a pair are ignored, and an operand without a whole pair stops the run.
    for (u32 at = 2; vm.HasField(at, 8); at += 8) {
        u32 low = 0, high = 0;
        vm.Dword(at, &low);
        vm.Dword(at + 4, &high);
        if (inside(low, high)) return OP_CONTINUE;
    }
    return OP_STOP;
}

VM_HANDLER(OpResourceSignature) {
    if (frame.runResult != 0) return OP_CONTINUE;
    if (vm.OperandLength() != kSignatureLength) return OP_FAIL;
    return analyser->CompareResourceSignature(vm.current + 2) ? Hit(frame, opcode == 481) : OP_CONTINUE;
}

VM_HANDLER(OpScannerRegion) { return analyser->ExternalLoadRegion() ? OP_CONTINUE : OP_FAIL; }

VM_HANDLER(OpSkipListed) {
    u64 position = vm.position;
    bool moved = analyser->SkipListedBytes(vm.current, position);
    // Stored whether or not the skip succeeded, so a failure can still leave the position changed.
    vm.position = position;
    return moved ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpSampleGroup) {
    // The run of consecutive 147 instructions is one OR group: a hit sets
    // the result and goes on after the run, no hit stops with the result
    // as it was.
    bool hit = false;
    for (;;) {
        // After the first hit the remaining tests are passed over, but the loop still walks the
        // group to find where it ends.
        if (!hit && analyser->TestTypeClassSample(vm.current)) hit = true;
        const u8* following = vm.next;
        if (!vm.InCode(following) || *following != kSampleGroup) break;
        vm.current = following;
        // An instruction is an opcode byte, a length byte and its operands, so a length of 4 puts
        // the next one 6 bytes further on.
        vm.next = following + 2 + following[1];
        // A group that runs up to the end of the code stops here, even when one of its samples has
        // hit.
        if (!vm.InCode(vm.next)) return OP_STOP;
    }
    if (!hit) return OP_STOP;
    frame.runResult = 2;
    return OP_CONTINUE;
}

VM_HANDLER(OpStopUnlessParameter) {
    // The run stops, with its result cleared, when parameter 502 is present; without it the
    // instruction has no effect.
    if (!vm.HasParameter(kParamNoPatternSkip)) return OP_CONTINUE;
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpStopRun) { return OP_STOP; }

VM_HANDLER(OpClearAndStop) {
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpExtendedChecksum) {
    // Opcodes 210 and 454 use 2-byte sums and the others 4-byte sums. The width has to be known
    // before the layout is read.
    u32 width = opcode == 210 || opcode == 454 ? 2 : 4;
    ChecksumLayout layout;
    if (!ReadChecksumLayout(vm, width, true, &layout)) return OP_FAIL;
    u32 sum = 0;
    bool matched = ChecksumMatches(vm, analyser->Object(), vm.position, layout, nullptr, &sum);
    // Opcodes 454 and 487 are the stopping ones, the first with 2-byte and the second with 4-byte
    // sums.
    return matched ? Hit(frame, opcode == 454 || opcode == 487) : OP_CONTINUE;
}
