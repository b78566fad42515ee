// Position opcodes: the object's end and start, the position saved in and
// restored from marker registers, the entry points of DOS programs,
// executables and device drivers, moves by values read at the position or
// given by the instruction, and address conversion through the PE handler.
//
// A bounded move answers 1 when the new position lies inside the object
// (the object's size included) and 3 otherwise; the position keeps the
// value it was moved to either way. Positions are signed in their high word
// and wrap as 64-bit values, so a move that overflows lands negative.
#include "formats/identify/format_handler_interfaces.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_hot.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

u32 BoundedMove(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, u64 to) {
    vm.position = to;
    return vm.PositionInObject(analyser) ? OP_CONTINUE : OP_FAIL;
}

FileBufferPlus* ObjectOf(CVirtranFileAnalyser* analyser) { return analyser ? analyser->Object() : nullptr; }

// Bytes that opcode 59 passes over: one-byte instructions and prefixes that
// fill space in front of code.
bool IsFillerByte(u8 b) {
    return (b >= 0x3F && b <= 0x6F) || (b >= 0x90 && b <= 0x99) || (b >= 0x9B && b <= 0x9F) ||
           (b >= 0xEC && b <= 0xF5) || (b >= 0xF8 && b <= 0xFD);
}

const u64 kFillerLimit = 0x4000;

}  // namespace

VM_HANDLER(OpPositionToEnd) { return vmhot::HotPositionToEnd(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpPositionToStart) { return vmhot::HotPositionToStart(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpSavePosition) { return vmhot::HotSavePosition(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpRestorePosition) { return vmhot::HotRestorePosition(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpPositionFromRegister) { return vmhot::HotPositionFromRegister(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpRegisterFromPosition) { return vmhot::HotRegisterFromPosition(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpSaveSecondPosition) {
    state->secondPosition = vm.position;
    return OP_CONTINUE;
}

// 2 fails without a DOS entry point; 6 keeps the position then.
VM_HANDLER(OpPositionToDosEntry) {
    FileBufferPlus* object = ObjectOf(analyser);
    u64 entry = vm.position;
    if (!object || !object->ComputeDosEntryOffset(&entry)) {
        if (opcode == 2) return OP_FAIL;
        entry = vm.position;
    }
    return BoundedMove(vm, analyser, entry);
}

VM_HANDLER(OpPositionToParagraph) { return BoundedMove(vm, analyser, (vm.position + 15) & ~static_cast<u64>(15)); }

// 34 adds the word, 38 the word less 256, 36 sixteen times the word; 39
// moves to the word, 41 to the word less 256.
VM_HANDLER(OpPositionFromWord) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u64 word = object->GetWord(vm.position);
    switch (opcode) {
        case 34: return BoundedMove(vm, analyser, vm.position + word);
        case 36: return BoundedMove(vm, analyser, vm.position + 16 * word);
        case 38: return BoundedMove(vm, analyser, vm.position + word - 256);
        case 39: return BoundedMove(vm, analyser, word);
        default: return BoundedMove(vm, analyser, word - 256);
    }
}

VM_HANDLER(OpPositionPlusByte) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u32 failed = 0;
    u8 b = object->GetByte(vm.position, &failed);
    if (failed) return OP_FAIL;
    return BoundedMove(vm, analyser, vm.position + b);
}

VM_HANDLER(OpPositionFromDword) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    return BoundedMove(vm, analyser, object->GetDword(vm.position));
}

VM_HANDLER(OpPositionOverNops) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u64 at = vm.position;
    for (;;) {
        u32 failed = 0;
        u8 b = object->GetByte(at, &failed);
        if (failed || b != 0x90) break;
        ++at;
    }
    return BoundedMove(vm, analyser, at);
}

VM_HANDLER(OpPositionOverFiller) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u64 at = vm.position;
    for (u64 moved = 0; moved < kFillerLimit; ++moved, ++at) {
        u32 failed = 0;
        u8 b = object->GetByte(at, &failed);
        if (failed || !IsFillerByte(b)) break;
    }
    return BoundedMove(vm, analyser, at);
}

VM_HANDLER(OpPositionToExeEntry) {
    FileBufferPlus* object = ObjectOf(analyser);
    u64 entry = vm.position;
    if (!object || !object->GetExeEntryOffset(&entry)) return OP_FAIL;
    return BoundedMove(vm, analyser, entry);
}

// A DOS device driver starts with the link dword FF FF FF FF; its strategy
// entry is the word at 6 (65), its interrupt entry the word at 8 (66).
VM_HANDLER(OpPositionToDriverEntry) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u8 head[4] = {0, 0, 0, 0};
    if (object->ReadBytes(0, head, 4) != 4) return OP_STOP;
    for (u8 b : head)
        if (b != 0xFF) return OP_STOP;
    return BoundedMove(vm, analyser, object->GetWord(opcode == 65 ? 6 : 8));
}

// The dword at the position is an address relative to the image base.
VM_HANDLER(OpPositionFromRVA) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u32 d = object->GetDword(vm.position);
    if (d == 0) return OP_STOP;
    IPEHandler* pe = object->GetPEHandler();
    if (!pe) {
        vm.position = d;
        return OP_CONTINUE;
    }
    return BoundedMove(vm, analyser, pe->VAToOffset(static_cast<u32>(d + pe->GetImageBase())));
}

// The dword at the position is an address in the loaded image.
VM_HANDLER(OpPositionFromVA) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    u32 d = object->GetDword(vm.position);
    IPEHandler* pe = object->GetPEHandler();
    if (!pe) {
        vm.position = d;
        return OP_CONTINUE;
    }
    if (d < pe->GetImageBase()) return OP_FAIL;
    return BoundedMove(vm, analyser, pe->VAToOffset(d));
}

VM_HANDLER(OpPositionForward) {
    u16 step = static_cast<u16>(vm.Immediate(1));
    return BoundedMove(vm, analyser, vm.position + step);
}

VM_HANDLER(OpPositionBack) {
    u16 step = static_cast<u16>(vm.Immediate(1));
    vm.position -= step;
    return static_cast<i64>(vm.position) < 0 ? OP_FAIL : OP_CONTINUE;
}

VM_HANDLER(OpPositionAdd) {
    i64 step = vm.Immediate(1);
    return BoundedMove(vm, analyser, vm.position + static_cast<u64>(step));
}

// 176 takes the immediate's low 16 bits, 182 all 32.
VM_HANDLER(OpPositionSet) {
    u32 value = static_cast<u32>(vm.Immediate(0));
    if (opcode == 176) value &= 0xFFFF;
    return BoundedMove(vm, analyser, value);
}
