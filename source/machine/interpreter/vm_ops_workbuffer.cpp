// Work-buffer opcodes: the key register, reading object bytes into the
// 8192-byte work buffer, arithmetic on its first byte or word, the keyed
// transforms over its bytes, words or dwords, and the text test.
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_workbuffer.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

FileBufferPlus* ObjectOf(CVirtranFileAnalyser* analyser) { return analyser ? analyser->Object() : nullptr; }

u32 LoadLE(const u8* p, u32 width) {
    u32 value = 0;
    for (u32 i = width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

void StoreLE(u8* p, u32 width, u32 value) {
    for (u32 i = 0; i < width; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// Bytes a text line may hold besides 0x20-0x7F: tab, line feed, carriage
// return.
bool IsTextByte(u8 b) { return (b >= 0x20 && b <= 0x7F) || b == 9 || b == 10 || b == 13; }

}  // namespace

VM_HANDLER(OpKeyFromObject) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object) return OP_FAIL;
    state->keyRegister = object->GetDword(vm.position);
    return OP_CONTINUE;
}

VM_HANDLER(OpKeyFromWorkBuffer) {
    state->keyRegister = LoadLE(state->workBuffer, 4);
    return OP_CONTINUE;
}

VM_HANDLER(OpKeyFromImmediate) {
    state->keyRegister = static_cast<u32>(vm.Immediate(0));
    return OP_CONTINUE;
}

VM_HANDLER(OpReadIntoWorkBuffer) {
    FileBufferPlus* object = ObjectOf(analyser);
    u32 n = static_cast<u16>(vm.Immediate(2));
    if (!object || n > VM_WORK_BUFFER_SIZE) return OP_FAIL;
    vm.ChargeWork(n);
    return object->ReadBytes(vm.position, state->workBuffer, n) == n ? OP_CONTINUE : OP_FAIL;
}

// 138 subtracts byte 2 from the work buffer's first byte, 153 adds it.
VM_HANDLER(OpWorkByteArithmetic) {
    u8 b = 0;
    if (!vm.Byte(2, &b)) return OP_FAIL;
    state->workBuffer[0] = static_cast<u8>(opcode == 138 ? state->workBuffer[0] - b : state->workBuffer[0] + b);
    return OP_CONTINUE;
}

// 139 subtracts the immediate from the work buffer's first word, 154 adds it.
VM_HANDLER(OpWorkWordArithmetic) {
    u32 value = static_cast<u32>(vm.Immediate(16));
    u32 word = LoadLE(state->workBuffer, 2);
    StoreLE(state->workBuffer, 2, opcode == 139 ? word - value : word + value);
    return OP_CONTINUE;
}

// 172-174 bytes, 233-235 words, 236-238 dwords; in each group xor, add,
// subtract the key in the unit's width.
VM_HANDLER(OpWorkBufferWithKey) {
    u16 count = 0;
    if (!vm.Word(2, &count)) return OP_FAIL;
    u32 width = opcode <= 174 ? 1 : opcode <= 235 ? 2 : 4;
    u32 operation = opcode <= 174 ? opcode - 172 : (opcode - 233) % 3;
    u32 units = count;
    if (units * width > VM_WORK_BUFFER_SIZE) units = VM_WORK_BUFFER_SIZE / width;
    u32 key = state->keyRegister;
    for (u32 i = 0; i < units; ++i) {
        u8* at = state->workBuffer + i * width;
        u32 value = LoadLE(at, width);
        value = operation == 0 ? value ^ key : operation == 1 ? value + key : value - key;
        StoreLE(at, width, value);
    }
    vm.ChargeWork(units * width);
    return OP_CONTINUE;
}

VM_HANDLER(OpTextTest) {
    FileBufferPlus* object = ObjectOf(analyser);
    u8 n = 0;
    if (!object || !vm.Byte(2, &n)) return OP_FAIL;
    u64 size = vm.ObjectSize(analyser);
    u32 wanted = n;
    if (!vm.PositionInObject(analyser))
        wanted = 0;
    else if (size - vm.position < wanted)
        wanted = static_cast<u32>(size - vm.position);
    if (object->ReadBytes(vm.position, state->workBuffer, wanted) != wanted) return OP_CONTINUE;
    for (u32 i = 0; i < wanted; ++i)
        if (!IsTextByte(state->workBuffer[i])) return OP_STOP;
    return OP_CONTINUE;
}
