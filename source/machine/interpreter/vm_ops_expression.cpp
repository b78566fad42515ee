// The expression opcode: a small stack program on the analyser's
// calculator, with transfers from and to the file, registers, the run
// result, buffers and the region, and begin ... until loops.
#include "machine/interpreter/vm_ops_hot.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace vmhot {

namespace {

// Bytes of a width letter; 0 for another letter.
u32 WidthBytes(u8 letter) {
    switch (letter) {
        case '#': return 1;
        case 'F': return 2;
        case 'G': return 4;
        case 'H': return 8;
        default: return 0;
    }
}

// The buffer operand at bytes 5-12: its data, length and capacity and the
// offset inside it. An offset with the immediate bit is that value;
// otherwise it names a buffer or register whose value is the offset, which
// must fit in 32 bits and lie below the buffer's length.
bool ResolveBufferOperand(CVirtranInterpreter& vm, CVirtranState* state, u8** data, u32* length, u32* capacity,
                          u64* offset) {
    u32 id = 0, word = 0;
    if (!vm.Dword(5, &id) || !vm.Dword(9, &word)) return false;
    if (!state->buffers.GetBufferData(id, data, length)) return false;
    *capacity = state->buffers.GetBufferCapacity(id);
    if (word & VM_BUFFER_IMMEDIATE) {
        *offset = word & ~static_cast<u32>(VM_BUFFER_IMMEDIATE);
        return true;
    }
    u64 value = 0;
    if (!state->buffers.GetBufferValue(word, &value) || (value >> 32) != 0 || value >= *length) return false;
    *offset = value;
    return true;
}

bool Push(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame) {
    u8 source = 0, letter = 0;
    if (!vm.Byte(3, &source) || !vm.Byte(4, &letter)) return false;
    u32 k = WidthBytes(letter);
    switch (source) {
        case TRANSFER_IMMEDIATE: {
            if (k == 8) {
                u64 value = 0;
                return vm.Qword(5, &value) && analyser->PushValue(value);
            }
            u32 value = 0;
            return vm.Dword(5, &value) && analyser->PushValue(value);
        }
        case TRANSFER_REGISTER: {
            u32 reg = 0;
            if (!vm.Dword(5, &reg) || reg >= VM_MARKER_COUNT || state->markers[reg] == VM_REGISTER_UNSET) return false;
            return analyser->PushValue(state->markers[reg]);
        }
        case TRANSFER_RESULT:
            return analyser->PushValue(frame.runResult != 0 ? 1 : 0);
        case TRANSFER_FILE:
            return k && vm.PositionInObject(analyser) && analyser->PushFromFile(vm.position, k);
        case TRANSFER_SERVICE:
            return analyser->PushValue(frame.serviceResult);
        case TRANSFER_BUFFER_READ: {
            u8* data = nullptr;
            u32 length = 0, capacity = 0;
            u64 offset = 0;
            // The value must lie wholly inside the buffer's content.
            return k && ResolveBufferOperand(vm, state, &data, &length, &capacity, &offset) &&
                   analyser->PushFromMemory(data, length < capacity ? length : capacity, offset, k);
        }
        case TRANSFER_REGION:
            return k && analyser->PushFromRegion(vm.position, k);
        default:
            return false;
    }
}

bool Pop(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame) {
    u8 destination = 0, letter = 0;
    if (!vm.Byte(3, &destination) || !vm.Byte(4, &letter)) return false;
    u32 k = WidthBytes(letter);
    u64 value = 0;
    switch (destination) {
        case TRANSFER_REGISTER: {
            u8 reg = 0;
            if (!vm.Byte(5, &reg) || !analyser->PopValue(&value)) return false;
            state->SetRegister(reg, value);
            return true;
        }
        case TRANSFER_RESULT:
            if (!analyser->PopValue(&value)) return false;
            frame.runResult = value != 0 ? 2 : 0;
            return true;
        case TRANSFER_SERVICE:
            if (!analyser->PopValue(&value)) return false;
            frame.serviceResult = static_cast<u32>(value);
            return true;
        case TRANSFER_REGION:
            return k && analyser->PopIntoRegion(vm.position, k);
        case TRANSFER_BUFFER_WRITE: {
            u8* data = nullptr;
            u32 length = 0, capacity = 0;
            u64 offset = 0;
            return k && ResolveBufferOperand(vm, state, &data, &length, &capacity, &offset) &&
                   analyser->PopIntoMemory(data, capacity, offset, k);
        }
        default:
            return false;
    }
}

bool Rotate(CVirtranInterpreter& vm, RPNcalculator* calculator, bool left) {
    u8 letter = 0, count = 0;
    if (!vm.Byte(3, &letter) || !vm.Byte(4, &count)) return false;
    u32 bits = WidthBytes(letter) * 8;
    return left ? calculator->RotateLeft(bits, count) : calculator->RotateRight(bits, count);
}

}  // namespace

// Entered as a tail call from the expression body, so that the handler needs
// no frame of its own.
__attribute__((noinline)) u32 ExpressionSubOperation(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser,
                                                      CVirtranState* state, RunFrame& frame,
                                                      RPNcalculator* calculator, u8 sub) {
    bool done = false;
    switch (sub) {
        case EXPR_PUSH: done = Push(vm, analyser, state, frame); break;
        case EXPR_POP: done = Pop(vm, analyser, state, frame); break;
        case EXPR_FAILS: break;
        case EXPR_EMPTY:
            calculator->Clear();
            done = true;
            break;
        case EXPR_ROTATE_LEFT: done = Rotate(vm, calculator, true); break;
        case EXPR_ROTATE_RIGHT: done = Rotate(vm, calculator, false); break;
        case EXPR_BEGIN: done = vm.valueStack.PushCell(static_cast<u64>(vm.next - vm.codeStart)) == FORTH_PUSHED; break;
        case EXPR_UNTIL: done = ExpressionUntil(vm, calculator, nullptr); break;
        case EXPR_STEP_LIMIT: {
            u32 limit = 0;
            if (!vm.Dword(3, &limit)) break;
            calculator->SetStepLimit(limit);
            done = true;
            break;
        }
        default:
            // The Forth words answer false for a number that names none.
            done = calculator->RunWord(sub);
            break;
    }
    return done ? OP_CONTINUE : OP_FAIL;
}

__attribute__((noinline)) u32 ExpressionWithNewCalculator(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser,
                                                          CVirtranState* state, RunFrame& frame, u8 sub) {
    RPNcalculator* calculator = analyser->EnsureCalculator(false);
    if (!calculator || !calculator->CountStep()) return OP_FAIL;
    return ExpressionSubOperation(vm, analyser, state, frame, calculator, sub);
}

}  // namespace vmhot

// In the 32-bit position-independent build a jump table needs the PIC base,
// fetched by a call on every entry: there the handler's switch is a compare
// tree. (The run loop runs the same body in place, where the base is at hand.)
#if defined(__i386__) && !defined(__clang__)
#define VM_EXPRESSION_DISPATCH __attribute__((optimize("no-jump-tables")))
#else
#define VM_EXPRESSION_DISPATCH
#endif

VM_EXPRESSION_DISPATCH VM_HANDLER(OpExpression) { return vmhot::HotExpression(vm, opcode, analyser, state, frame); }
