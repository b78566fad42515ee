// Opcodes that hand their work to the file analyser.
#include "machine/analyser/vm_ops_analyser.h"

#include "formats/identify/format_handler_interfaces.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// After a move: 1 while the position is inside the object or at its end,
// else 3.
u32 Bounded(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser) {
    return vm.PositionInObject(analyser) ? OP_CONTINUE : OP_FAIL;
}

// A little-endian unsigned number over the operand bytes from `at` to the
// instruction's end (at most eight); 0 without bytes.
u64 TrailingUnsigned(const CVirtranInterpreter& vm, u32 at) {
    // Runs from the last byte down, so the byte at the lowest offset ends up lowest. With bytes 34
    // 12 at offsets 6 and 7 and an instruction size of 8, the value goes 0x12, then 0x1234.
    u64 value = 0;
    u32 end = vm.InstructionSize();
    if (end > at + 8) end = at + 8;
    for (u32 i = end; i-- > at;) value = (value << 8) | vm.current[i];
    return value;
}

// Without an object no type bit is set, so type tests fail without a null check of their own.
u32 TypeMask(CVirtranFileAnalyser* analyser) { return analyser->Object() ? analyser->Object()->typeCode : 0; }

IPEHandler* PEHandler(CVirtranFileAnalyser* analyser) {
    return analyser->Object() ? analyser->Object()->GetPEHandler() : nullptr;
}

}  // namespace

VM_HANDLER(OpFollowJump) {
    // The analyser works on a copy, so a jump that can't be followed leaves the machine's position
    // where it was.
    u64 position = vm.position;
    if (!analyser->FollowJump(state->programMask, position)) return OP_FAIL;
    vm.position = position;
    return Bounded(vm, analyser);
}

VM_HANDLER(OpFollowJumpIgnoringFailure) {
    u64 position = vm.position;
    // A failed jump keeps the old position, but the bounds check still runs and can end the
    // program if that position lies outside the object.
    if (analyser->FollowJump(state->programMask, position)) vm.position = position;
    return Bounded(vm, analyser);
}

VM_HANDLER(OpELFEntry) {
    if (!(TypeMask(analyser) & TYPE_BIT_ELF)) return OP_FAIL;
    u32 offset = analyser->GetELFEntryOffset();
    // Offset 0 stands for no entry point, so an entry at the very start of the object can't be
    // expressed.
    if (offset == 0) return OP_FAIL;
    vm.position = offset;
    return OP_CONTINUE;
}

VM_HANDLER(OpPalmCode1) {
    u64 offset = 0;
    if (!analyser->GetPalmCodeOffset(offset, 1)) return OP_FAIL;
    // The position is stored before it is checked, so it stays at the new offset even when the
    // opcode then fails.
    vm.position = offset;
    return Bounded(vm, analyser);
}

VM_HANDLER(OpPalmCode) {
    u16 resource = 0;
    u64 offset = 0;
    // The resource number comes from the operand word here, where OpPalmCode1 always passes 1.
    if (!vm.Word(2, &resource) || !analyser->GetPalmCodeOffset(offset, resource)) return OP_FAIL;
    vm.position = offset;
    return Bounded(vm, analyser);
}

VM_HANDLER(OpSectionPosition) {
    u8 kind = 0;
    if (!vm.Byte(2, &kind)) return OP_FAIL;
    IPEHandler* pe = PEHandler(analyser);
    // An object that is no PE file is not an error: the program goes on with its position
    // unchanged.
    if (!pe) return OP_CONTINUE;
    // The number starts after the kind byte, hence one operand byte fewer and offset 3.
    i32 number = DecodeOperand(vm.OperandLength() - 1, vm.current + 3, 0);
    i32 section = analyser->Object()->ResolveSection(number, static_cast<u32>(vm.position));
    // An unresolved section sends the position to the object's start and the program continues, so
    // later opcodes must expect position 0.
    if (section < 0) {
        vm.position = 0;
        return OP_CONTINUE;
    }
    switch (kind) {
        case 0: vm.position = pe->GetSectionHeaderOffset(static_cast<u32>(section)); break;
        case 1: vm.position = pe->GetSectionRawOffset(section); break;
        // Gives the first offset after the section's raw data: offset 0x400 with size 0x200 gives
        // 0x600. Widening before the addition keeps the sum from being cut to 32 bits.
        case 2: vm.position = static_cast<u64>(pe->GetSectionRawOffset(section)) + pe->GetSectionRawSize(section); break;
        default: break;
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipUnlessInSection) {
    bool inside = false;
    if (PEHandler(analyser)) {
        FileBufferPlus* object = analyser->Object();
        const u32 address = static_cast<u32>(vm.position);
        i32 chosen = object->ResolveSection(vm.Immediate(1), address);
        i32 holder = object->ResolveSection(0, address);
        // The address was cut to 32 bits, so the high half must be zero, or position 0x100000400
        // would pass for 0x400. Both lookups must succeed, as two equal failure values would
        // otherwise count as the same section.
        inside = (vm.position >> 32) == 0 && chosen >= 0 && holder >= 0 && chosen == holder;
    }
    // Written in both cases, so a skip left by an earlier instruction does not survive. Without a
    // PE handler the answer is to skip.
    frame.skip = inside ? 0 : 1;
    return OP_CONTINUE;
}

VM_HANDLER(OpSectionProperty) {
    u8 kind = 0;
    if (!vm.Byte(2, &kind)) return OP_FAIL;
    i32 selector = DecodeOperand(vm.OperandLength() - 1, vm.current + 3, -1);
    // A property that holds ends the run; one that does not lets it continue. The run result is
    // left alone in both cases.
    return analyser->TestSectionProperty(kind, selector, static_cast<u32>(vm.position)) ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpSectionDistance) {
    u32 low = 0;
    if (!vm.Dword(2, &low)) return OP_FAIL;
    // The limit takes the bytes after the first dword, so an instruction that ends there has a
    // limit of 0.
    u64 limit = TrailingUnsigned(vm, 6);
    return analyser->TestSectionDistance(low, limit, static_cast<u32>(vm.position)) ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpWalkSWF) {
    // The service result is input as well as output. It and the position are worked on as copies
    // and stored only after a successful walk.
    u32 found = frame.serviceResult;
    u64 position = vm.position;
    if (!analyser->WalkSWF(vm.current, found, position)) return OP_FAIL;
    frame.serviceResult = found;
    vm.position = position;
    return OP_CONTINUE;
}

VM_HANDLER(OpConvertRegionDword) {
    u8 kind = 0;
    if (!vm.Byte(2, &kind) || !analyser->ConvertRegionDword(vm.position, kind)) return OP_FAIL;
    return OP_CONTINUE;
}

VM_HANDLER(OpSetJumpWrapLimits) {
    u16 limit = 0;
    if (!vm.Word(2, &limit)) return OP_FAIL;
    analyser->SetJumpWrapLimits(limit);
    return OP_CONTINUE;
}
