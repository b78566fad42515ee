// The opcodes the run loop executes in place, without a call through the
// dispatcher: the position and marker moves, the result conditions and the
// expression opcode's common sub-operations. Their handlers in the common
// dispatcher run these same bodies, so an opcode does the same whichever
// way it is reached; vm_dispatch.cpp checks that the dispatcher still maps
// each of these opcodes to its handler.
//
// The run loop keeps `next` and the step count in locals: a body reads its
// instruction through `current`, which the loop keeps written through, and
// reads or writes neither `next` nor the step count. The one exception is
// the expression body, whose loops read and move `next`: the loop stores
// `next` before it and reads it back after.
#pragma once

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/rpn_calculator.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops.h"

namespace vmhot {

#define VM_HOT_BODY(name)                                                                                 \
    __attribute__((always_inline)) inline u32 name(                                                       \
        [[maybe_unused]] CVirtranInterpreter& vm, [[maybe_unused]] u32 opcode,                            \
        [[maybe_unused]] CVirtranFileAnalyser* analyser, [[maybe_unused]] CVirtranState* state,           \
        [[maybe_unused]] RunFrame& frame)

// Opcodes the run loop executes in place.
enum VMHotOpcodes : u32 {
    VM_OP_POSITION_TO_END = 4,
    VM_OP_POSITION_TO_START = 5,
    VM_OP_SAVE_POSITION = 24,
    VM_OP_RESTORE_POSITION = 27,
    VM_OP_SKIP_WHEN_NOTHING = 70,
    VM_OP_SKIP_WHEN_DETECTED = 71,
    VM_OP_CLEAR_RESULT = 85,
    VM_OP_POSITION_FROM_REGISTER = 218,
    VM_OP_REGISTER_FROM_POSITION = 219,
    VM_OP_EXPRESSION = 431,
};

// ---- position and marker registers ----

VM_HOT_BODY(HotPositionToEnd) {
    vm.position = vm.ObjectSize(analyser);
    return OP_CONTINUE;
}

VM_HOT_BODY(HotPositionToStart) {
    vm.position = 0;
    return OP_CONTINUE;
}

VM_HOT_BODY(HotSavePosition) {
    state->SetRegister(1, vm.position);
    return OP_CONTINUE;
}

VM_HOT_BODY(HotRestorePosition) {
    if (state->markers[1] == VM_REGISTER_UNSET) return OP_FAIL;
    vm.position = state->markers[1];
    return OP_CONTINUE;
}

VM_HOT_BODY(HotPositionFromRegister) {
    u8 n = 0;
    if (!vm.Byte(2, &n) || state->markers[n] == VM_REGISTER_UNSET) return OP_FAIL;
    vm.position = state->markers[n];
    return OP_CONTINUE;
}

VM_HOT_BODY(HotRegisterFromPosition) {
    u8 n = 0;
    if (!vm.Byte(2, &n)) return OP_FAIL;
    state->SetRegister(n, vm.position);
    return OP_CONTINUE;
}

// ---- result conditions ----

VM_HOT_BODY(HotSkipWhenNothing) {
    frame.skip = frame.runResult == 0 ? 1 : 0;
    return OP_CONTINUE;
}

VM_HOT_BODY(HotSkipWhenDetected) {
    frame.skip = frame.runResult == 2 ? 1 : 0;
    return OP_CONTINUE;
}

VM_HOT_BODY(HotClearResult) {
    frame.runResult = 0;
    return OP_CONTINUE;
}

// ---- the expression opcode ----

enum ExpressionOp : u8 {
    EXPR_PUSH = 15,
    EXPR_POP = 16,
    EXPR_FAILS = 26,
    EXPR_EMPTY = 38,
    EXPR_ROTATE_LEFT = 42,
    EXPR_ROTATE_RIGHT = 43,
    EXPR_BEGIN = 44,
    EXPR_UNTIL = 45,
    EXPR_STEP_LIMIT = 46,
};

enum TransferKind : u8 {
    TRANSFER_IMMEDIATE = 0x40,
    TRANSFER_REGISTER = 'A',
    TRANSFER_RESULT = 'B',
    TRANSFER_FILE = 'D',
    TRANSFER_SERVICE = 'I',
    TRANSFER_BUFFER_READ = 'J',
    TRANSFER_REGION = 'K',
    TRANSFER_BUFFER_WRITE = 'L',
};

// Every sub-operation, out of line (vm_ops_expression.cpp): the body below
// runs the hot ones itself and enters this for the rest.
u32 ExpressionSubOperation(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, CVirtranState* state,
                           RunFrame& frame, RPNcalculator* calculator, u8 sub);
// The first expression instruction of an analyser makes its calculator and
// runs as any other.
u32 ExpressionWithNewCalculator(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, CVirtranState* state,
                                RunFrame& frame, u8 sub);

// `end` is the code's end when known already, else null (the jump back then
// finds it).
__attribute__((always_inline)) inline bool ExpressionUntil(CVirtranInterpreter& vm, RPNcalculator* calculator,
                                                           const u8* end) {
    u64 flag = 0, mark = 0;
    if (!calculator->PopCell(&flag) || !vm.valueStack.Peek(0, &mark)) return false;
    if (flag != 0) return vm.valueStack.PopCell(&mark);
    return end ? vm.JumpToOffsetBefore(end, mark) : vm.JumpToOffset(mark);
}

// In the 32-bit build a 64-bit division is a library call: divide and
// remainder run out of line there.
#if defined(__i386__) && !defined(__clang__)
const bool kExpressionDivisionOutOfLine = true;
#else
const bool kExpressionDivisionOutOfLine = false;
#endif

// The sub-operation is read once, and the instruction's size once for the
// fields the hot sub-operations read; a 32-bit immediate push, begin, until
// and the Forth words run here, the rest out of line.
VM_HOT_BODY(HotExpression) {
    const u8* code = vm.current;
    const u32 size = vm.InstructionSize();
    if (size < 3) return OP_FAIL;
    const u8 sub = code[2];
    RPNcalculator* calculator = analyser->Calculator();
    if (!calculator) return ExpressionWithNewCalculator(vm, analyser, state, frame, sub);
    if (!calculator->CountStep()) return OP_FAIL;
    bool done;
    switch (sub) {
        case EXPR_PUSH:
            if (size < 9 || code[3] != TRANSFER_IMMEDIATE || code[4] == 'H')
                return ExpressionSubOperation(vm, analyser, state, frame, calculator, sub);
            done = calculator->PushCell(static_cast<u32>(code[5]) | (static_cast<u32>(code[6]) << 8) |
                                        (static_cast<u32>(code[7]) << 16) | (static_cast<u32>(code[8]) << 24)) ==
                   FORTH_PUSHED;
            break;
        case EXPR_BEGIN: done = vm.valueStack.PushCell(static_cast<u64>(vm.next - vm.codeStart)) == FORTH_PUSHED; break;
        case EXPR_UNTIL: {
            // A jump back before the code's end is known walks the code:
            // out of line.
            const u8* end = vm.KnownCodeEnd();
            if (!end) return ExpressionSubOperation(vm, analyser, state, frame, calculator, sub);
            done = ExpressionUntil(vm, calculator, end);
            break;
        }
        case EXPR_POP:
        case EXPR_FAILS:
        case EXPR_EMPTY:
        case EXPR_ROTATE_LEFT:
        case EXPR_ROTATE_RIGHT:
        case EXPR_STEP_LIMIT: return ExpressionSubOperation(vm, analyser, state, frame, calculator, sub);
        default:
            if (kExpressionDivisionOutOfLine && (sub == FORTH_DIVIDE || sub == FORTH_REMAINDER))
                return ExpressionSubOperation(vm, analyser, state, frame, calculator, sub);
            done = calculator->RunWord(sub);
            break;
    }
    return done ? OP_CONTINUE : OP_FAIL;
}

#undef VM_HOT_BODY

}  // namespace vmhot
