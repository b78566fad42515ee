// The range checksum opcodes 130 and 485 and the extended checksum value
// that the checksum output reports when parameter 501 asks for it.
#include "machine/interpreter/vm_ops_checksum.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "database/tables/detection_name.h"
#include "machine/external/detection_context.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Scan parameters the checksum opcodes ask.
enum ChecksumParameter : u32 {
    // Asked only when PARAM_CHECKSUM_LOG has requested an output; it then chooses ExtendedChecksum
    // over the masked sum.
    PARAM_CHECKSUM_EXTENDED_OUTPUT = 501,
    // Turns a mismatch into a match only after the sum has run and the output is stored, so
    // neither the work charged nor the value logged changes.
    PARAM_CHECKSUM_FORCE_MATCH = 507,
    PARAM_CHECKSUM_LOG = 509,
};

const u32 kExtendedPolynomial = 0x10211021;
const u32 kNameCapacity = 30;
const u32 kLineCapacity = 256;

// The results of Word and Dword are not checked here, so callers may pass only offsets that
// ReadChecksumLayout has already found to lie inside the instruction.
u32 ReadField(const CVirtranInterpreter& vm, u32 at, u32 width) {
    if (width == 2) {
        u16 word = 0;
        vm.Word(at, &word);
        return word;
    }
    u32 dword = 0;
    vm.Dword(at, &dword);
    return dword;
}

// The byte at position + offset of the object; false outside it (a
// position with a negative high word included).
bool ObjectByte(FileBufferPlus* object, u64 position, u64 offset, u8* out) {
    // The offsets come from fields of at most 32 bits, so once negative positions are refused,
    // position + offset cannot wrap in 64 bits.
    if (!object || static_cast<i64>(position) < 0) return false;
    u32 failed = 0;
    *out = object->GetByte(position + offset, &failed);
    return failed == 0;
}

// The bit rotated out at the top comes back as bit 0 before the byte is xored in. For width 2, a
// sum of 0x8001 and the byte 0x41 give 0x0003 ^ 0x41 = 0x0042; the cast drops what the shift
// pushed above bit 15.
u32 RotateIn(u32 sum, u8 byte, u32 width) {
    if (width == 2) {
        u16 s = static_cast<u16>(sum);
        return static_cast<u16>(((s << 1) | (s >> 15)) ^ byte);
    }
    return ((sum << 1) | (sum >> 31)) ^ byte;
}

// The top `bits` bits of the byte shifted into h, most significant first.
u32 ShiftIn(u32 h, u8 byte, u32 bits) {
    // The byte is placed at the top of the word so that its next bit always lines up with bit 31
    // of h. With h = 0 and the byte 0x80, the first step finds a difference and leaves h equal to
    // the polynomial.
    u32 data = static_cast<u32>(byte) << 24;
    for (u32 i = 0; i < bits; ++i) {
        bool differs = ((data ^ h) & 0x80000000u) != 0;
        h <<= 1;
        if (differs) h ^= kExtendedPolynomial;
        data <<= 1;
    }
    return h;
}

// The line "<name> <output in hex>\r\n" for the detection the host has
// under way; nothing without a detection context, a database or a name.
void SendChecksumLine(CVirtranInterpreter& vm, CVirtranState* state, u16 nameId, u32 output) {
    EngineContext* context = vm.context;
    if (!context || !context->callback || !state->detectionContext || !state->database) return;
    u32 driverId = 0;
    if (!state->detectionContext->GetValue(DETECTION_VALUE_DRIVER_ID, &driverId)) return;
    char name[kNameCapacity];
    // Emptied beforehand so that a composition that writes nothing is seen below as having no
    // name; the last byte is set afterwards to keep the text terminated.
    name[0] = 0;
    ComposeDetectionName(state->database, driverId, 0x80000000u + nameId, name, kNameCapacity);
    name[kNameCapacity - 1] = 0;
    if (name[0] == 0) return;
    // The longest line needs 29 name characters, a space, 8 hex digits, CR LF and the terminator,
    // 41 bytes in all, so it is not cut.
    char line[kLineCapacity];
    snprintf(line, sizeof line, "%s %X\r\n", name, output);
    context->callback->NotifyText(EVENT_MESSAGE, 0, line);
}

// Empties the dump file for the bytes of this checksum.
void RestartDump(FILE* dump) {
    // Bytes still held in the stdio buffer must go out before the truncation; flushed later, they
    // would land in the emptied file.
    fflush(dump);
    if (ftruncate(fileno(dump), 0) != 0) {
        // Writing continues at the start; what lay behind stays.
    }
    // ftruncate does not move the file offset. Without the rewind the next bytes would be written
    // at the old offset, behind a gap of zeros.
    rewind(dump);
}

}  // namespace

bool ReadChecksumLayout(const CVirtranInterpreter& vm, u32 fieldWidth, bool extended, ChecksumLayout* out) {
    ChecksumLayout layout = {};
    layout.extended = extended;
    layout.fieldWidth = fieldWidth;
    // Both this size and the offsets below count from the opcode byte. A plain opcode 130 has its
    // name id at 2, expected at 4, count at 6 and ranges from 8, so a size of 16 holds (16 - 8) /
    // 4 = 2 ranges. An extended one with a block of 5 bytes has expected at 8 and ranges from 12.
    u32 end = vm.InstructionSize();
    u32 at = 2;
    if (extended) {
        u8 block = 0;
        if (!vm.Byte(2, &block)) return false;
        layout.blockLength = block;
        at = 3 + block;
    } else {
        if (!vm.Word(2, &layout.nameId)) return false;
        at = 4;
    }
    if (at + 2 * fieldWidth > end) return false;
    layout.expected = ReadField(vm, at, fieldWidth);
    layout.count = ReadField(vm, at + fieldWidth, fieldWidth);
    layout.rangesAt = at + 2 * fieldWidth;
    // The division rounds down, so trailing bytes too few for a whole pair are ignored.
    layout.rangeCount = (end - layout.rangesAt) / (2 * fieldWidth);
    *out = layout;
    return true;
}

bool ChecksumRanges(CVirtranInterpreter& vm, FileBufferPlus* object, u64 position,
                    const ChecksumLayout& layout, FILE* dump, u32* sum) {
    u32 width = layout.fieldWidth;
    u32 s = 0;
    u64 summed = 0;
    // The bytes summed are the instruction's work.
    auto finish = [&](bool complete) {
        vm.ChargeWork(summed);
        *sum = s;
        return complete;
    };
    // The 64-bit index lets the inclusive bound work even for a count of 0xFFFFFFFF, where a
    // 32-bit index would never pass it.
    for (u64 i = 0; i <= layout.count; ++i) {
        u8 byte = 0;
        if (!ObjectByte(object, position, i, &byte)) {
            // Leaves only this loop: the ranges below are still summed.
            if (layout.expected == 0) break;
            return finish(false);
        }
        if (dump) fputc(byte, dump);
        s = RotateIn(s, byte, width);
        ++summed;
    }
    for (u32 r = 0; r < layout.rangeCount; ++r) {
        u32 at = layout.rangesAt + r * 2 * width;
        u64 first = ReadField(vm, at, width);
        u64 last = ReadField(vm, at + width, width);
        // A range whose first lies above its last adds nothing and is no failure.
        for (u64 k = first; k <= last; ++k) {
            u8 byte = 0;
            if (!ObjectByte(object, position, k, &byte)) {
                if (layout.expected == 0) break;
                return finish(false);
            }
            s = RotateIn(s, byte, width);
            ++summed;
        }
    }
    return finish(true);
}

u32 CVirtranInterpreter::ExtendedChecksum(CVirtranFileAnalyser* analyser) {
    ChecksumLayout layout;
    if (!ReadChecksumLayout(*this, 2, true, &layout)) return 0;
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    // Bytes beyond the object count as 0.
    auto byteAt = [&](u64 offset) {
        u8 byte = 0;
        return ObjectByte(object, position, offset, &byte) ? byte : static_cast<u8>(0);
    };
    u32 h = 0;
    u64 summed = layout.count;
    // Unlike ChecksumRanges, this takes count bytes, not count + 1, and only the upper 7 bits of
    // each, so bit 0 of these bytes has no influence. The range bytes go in with all 8 bits.
    for (u64 i = 0; i < layout.count; ++i) h = ShiftIn(h, byteAt(i), 7);
    for (u32 r = 0; r < layout.rangeCount; ++r) {
        u32 at = layout.rangesAt + r * 4;
        u64 first = ReadField(*this, at, 2);
        u64 last = ReadField(*this, at + 2, 2);
        for (u64 k = first; k <= last; ++k) h = ShiftIn(h, byteAt(k), 8);
        // The test keeps the unsigned difference from wrapping for a reversed range: 10 to 4 adds
        // nothing, 5 to 5 adds 1. Offsets beyond the object are charged too, as they are shifted
        // in as zeros.
        if (last >= first) summed += last - first + 1;
    }
    ChargeWork(summed);
    return h;
}

bool ChecksumMatches(CVirtranInterpreter& vm, FileBufferPlus* object, u64 position,
                     const ChecksumLayout& layout, FILE* dump, u32* sum) {
    // Answers without reading a byte or charging work and leaves *sum untouched, so the caller
    // must have set it beforehand.
    if (layout.expected == 0 && layout.count == 1) return true;
    // The mask drops the top bit of the sum only: for opcode 130 a sum of 0x8123 is compared as
    // 0x0123.
    return ChecksumRanges(vm, object, position, layout, dump, sum) &&
           (layout.expected == 0 || (*sum & ChecksumMask(layout)) == layout.expected);
}

VM_HANDLER(OpChecksum) {
    // Counted before the layout is read, so an instruction that then fails is included.
    ++state->checksumCounter;
    u32 width = opcode == 130 ? 2 : 4;
    bool extended = state->extendedChecksum != 0;
    ChecksumLayout layout;
    if (!ReadChecksumLayout(vm, width, extended, &layout)) return OP_FAIL;

    u32 output = 0;
    bool logging = vm.HasParameter(PARAM_CHECKSUM_LOG);
    // Points at a local variable, so it must be set back to null before the handler returns; no
    // return may be added between here and that reset.
    vm.checksumOutput = logging ? &output : nullptr;

    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    const u32 mask = ChecksumMask(layout);
    u32 sum = 0;
    // The same case that ChecksumMatches answers without reading. No dump is used then, so the
    // bytes of the previous checksum stay in the file.
    FILE* dump = layout.expected == 0 && layout.count == 1 ? nullptr : vm.dumpFile;
    if (dump) RestartDump(dump);
    bool matched = ChecksumMatches(vm, object, vm.position, layout, dump, &sum);
    if (dump) fflush(dump);
    if (vm.checksumOutput)
        *vm.checksumOutput = vm.HasParameter(PARAM_CHECKSUM_EXTENDED_OUTPUT) ? vm.ExtendedChecksum(analyser) : sum & mask;
    if (vm.HasParameter(PARAM_CHECKSUM_FORCE_MATCH)) matched = true;
    if (logging && !extended) SendChecksumLine(vm, state, layout.nameId, output);
    vm.checksumOutput = nullptr;

    // A mismatch is not an error: the program goes on with the next instruction, and the result 3
    // is neither the 0 nor the 2 that the result jumps test.
    if (!matched) {
        frame.runResult = 3;
        return OP_CONTINUE;
    }
    if (extended) {
        // An extended instruction has no name id, so its place in the code stands in. The 1 added
        // makes an instruction at the code start give 1, apart from the 0 used for an empty block.
        state->matchedName = layout.blockLength ? static_cast<u16>(vm.current - vm.codeStart + 1) : 0;
        vm.SeekOpcode(20);
    } else {
        state->matchedName = layout.nameId;
        vm.SeekOpcode(7);
    }
    frame.runResult = 1;
    return OP_STOP;
}
