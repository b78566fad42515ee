// Condition opcodes (each sets the skip flag for the next instruction and
// continues) and the run frame slots that the emulation requests and the
// external engine read.
#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_condition.h"
#include "runtime/text/path_routines.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Scan parameters the condition opcodes test.
enum ConditionParameter : u32 {
    PARAM_GATE_400 = 400,
    PARAM_GATE_401 = 401,
    PARAM_GATE_403 = 403,
    PARAM_GATE_504 = 504,
    PARAM_GATE_524 = 524,
    PARAM_GATE_560 = 560,
    PARAM_GATE_561 = 561,
};

// Skip flag for "skip unless C" (unless) or "skip when C".
u32 SkipFlag(bool condition, bool unless) { return condition == unless ? 0 : 1; }

// Without an object the mask is 0 and no bit test can hold: the "skip unless" opcodes then skip
// and the "skip when" opcode does not.
u32 ObjectMask(CVirtranFileAnalyser* analyser) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    return object ? object->typeCode : 0;
}

}  // namespace

// One shared bit is enough: a type code of 0x14 passes opcode 8 (0x10) as well as 9 (0x4). Opcode
// 428 replaces the preset mask with its own dword and fails when that cannot be read.
VM_HANDLER(OpSkipUnlessMask) {
    u32 mask = opcode == 8 ? 0x10 : 0x4;
    if (opcode == 428 && !vm.Dword(2, &mask)) return OP_FAIL;
    frame.skip = SkipFlag((ObjectMask(analyser) & mask) != 0, true);
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipWhenMask) {
    u32 mask = 0;
    if (!vm.Dword(2, &mask)) return OP_FAIL;
    frame.skip = SkipFlag((ObjectMask(analyser) & mask) != 0, false);
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipOnParameter) {
    u32 id = 0;
    bool unless = true;
    switch (opcode) {
        // Leaves unless at true, so opcode 93 skips when the parameter is not set.
        case 93: id = PARAM_GATE_403; break;
        case 149:
        case 150: {
            u16 word = 0;
            if (!vm.Word(2, &word)) return OP_FAIL;
            id = word;
            unless = opcode == 149;
            break;
        }
        case 355: case 356: id = PARAM_GATE_504; unless = opcode == 355; break;
        case 357: case 358: id = PARAM_GATE_400; unless = opcode == 357; break;
        case 359: case 360: id = PARAM_GATE_401; unless = opcode == 359; break;
        case 361: case 362: id = PARAM_GATE_560; unless = opcode == 361; break;
        // The roles are swapped against the pairs around it: here the even opcode 364 skips unless
        // the parameter is set, and 363 skips when it is.
        case 363: case 364: id = PARAM_GATE_524; unless = opcode == 364; break;
        case 365: case 366: id = PARAM_GATE_561; unless = opcode == 365; break;
        default: return OP_FAIL;
    }
    frame.skip = SkipFlag(vm.HasParameter(id), unless);
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipOnName) {
    // The pattern is the whole operand, matched as a terminated copy.
    char pattern[256];
    u32 length = vm.OperandLength();
    memcpy(pattern, vm.current + 2, length);
    pattern[length] = 0;
    // The scanned object's own name, after the names of its containers.
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    // The fallback keeps a null pointer from MatchWildcard when there is no object or no name.
    const char* name = object && object->namePart ? object->namePart : "";
    bool matches = MatchWildcard(name, pattern, true);
    frame.skip = SkipFlag(matches, opcode == 231);
    return OP_CONTINUE;
}

// With an operand of 5 on host major 5, opcode 252 skips and 423 does not. The default branch
// serves 384 and looks at the minor number alone, whatever the major is.
VM_HANDLER(OpSkipOnHostVersion) {
    u32 value = static_cast<u32>(vm.Immediate(0));
    switch (opcode) {
        case 252: frame.skip = vm.hostMajor >= value ? 1 : 0; break;
        case 423: frame.skip = vm.hostMajor < value ? 1 : 0; break;
        default: frame.skip = vm.hostMinor >= value ? 1 : 0; break;
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipUnlessAtStart) {
    frame.skip = vm.position != 0 ? 1 : 0;
    return OP_CONTINUE;
}

// A missing analyser counts as a different product: 394 skips, 395 does not.
VM_HANDLER(OpSkipOnProduct) {
    u16 product = 0;
    if (!vm.Word(2, &product)) return OP_FAIL;
    frame.skip = SkipFlag(analyser && analyser->ProductId() == product, opcode == 394);
    return OP_CONTINUE;
}

// Tests for equality, not order: a level above the operand counts as different just like one below
// it.
VM_HANDLER(OpSkipOnMachineLevel) {
    u8 level = 0;
    if (!vm.Byte(2, &level)) return OP_FAIL;
    frame.skip = SkipFlag(level == state->machineLevel, opcode == 397);
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipOnServiceResult) {
    u32 value = 0;
    if (!vm.Dword(2, &value)) return OP_FAIL;
    // 421 skips when the result differs, 422 when it equals.
    frame.skip = SkipFlag(frame.serviceResult == value, opcode == 421);
    return OP_CONTINUE;
}

// A list without ids contains nothing, so 438 then skips and 439 lets the next instruction run.
VM_HANDLER(OpSkipOnIdList) {
    frame.skip = SkipFlag(vm.IdListContains(), opcode == 438);
    return OP_CONTINUE;
}

VM_HANDLER(OpSetHitSlots) {
    const u32 kWords = 14;
    // One check covers all 28 bytes from offset 2, which is why the reads in the loop ignore their
    // result.
    if (!vm.HasField(2, 2 * kWords)) return OP_FAIL;
    u16 words[kWords];
    for (u32 i = 0; i < kWords; ++i) vm.Word(2 + 2 * i, &words[i]);
    for (u32 i = 0; i < 12; ++i) frame.hitSlots[i] = words[i];
    // The last two words go to slots 14 and 15; slots 12 and 13 keep what they held.
    frame.hitSlots[14] = words[12];
    frame.hitSlots[15] = words[13];
    return OP_CONTINUE;
}

VM_HANDLER(OpSetHitDistance) {
    u16 value = 0;
    if (!vm.Word(2, &value)) return OP_FAIL;
    // 0xFFF0 to 0xFFFF are not distances but name markers 0 to 15 through their low four bits, so
    // 0xFFF3 reads marker 3. Larger plain distances than 0xFFEF cannot be given here.
    if (value < 0xFFF0) {
        frame.hitSlots[14] = value;
        return OP_CONTINUE;
    }
    // The distance from the position to a marker register.
    u64 reg = state->markers[value & 15];
    if (reg == VM_REGISTER_UNSET) return OP_FAIL;
    // Works modulo 2^32, so a marker in front of the position gives a wrapped value: marker 0x100
    // at position 0x180 yields 0xFFFFFF80.
    frame.hitSlots[14] = static_cast<u32>(reg) - static_cast<u32>(vm.position);
    return OP_CONTINUE;
}

VM_HANDLER(OpSetHitSlot) {
    u8 slot = 0;
    u32 value = 0;
    if (!vm.Byte(2, &slot) || !vm.Dword(3, &value)) return OP_FAIL;
    // The slot number wraps at 16 instead of failing: 0x12 writes slot 2.
    frame.hitSlots[slot & 15] = value;
    return OP_CONTINUE;
}

VM_HANDLER(OpSetEngineValue) {
    u32 value = 0;
    if (!vm.Dword(2, &value)) return OP_FAIL;
    frame.engineValue12 = value;
    return OP_CONTINUE;
}

VM_HANDLER(OpAddOperand) {
    u8 slot = 0;
    if (!vm.Byte(2, &slot) || slot >= VM_OPERAND_SLOTS) return OP_FAIL;
    // Stores the address of the instruction, not a copy of its operand, so the code must stay in
    // place for as long as the table is used.
    frame.operandTable[slot] = vm.current;
    if (frame.operandCount < VM_OPERAND_SLOTS) ++frame.operandCount;
    return OP_CONTINUE;
}

bool CVirtranInterpreter::IdListContains() const {
    u32 length = OperandLength();
    if (!idList.ids || idList.count == 0 || length < 2) return false;
    // The operand starts at byte 2 and ends before length + 2. An odd last byte is ignored: a
    // length of 5 tests the ids at 2 and 4 only.
    for (u32 at = 2; at + 2 <= length + 2; at += 2) {
        u16 id = 0;
        Word(at, &id);
        for (u32 i = 0; i < idList.count; ++i)
            if (idList.ids[i] == id) return true;
    }
    return false;
}
