// The file analyser's expression calculator: a Forth stack of 256 cells with
// a step counter that bounds how often the expression opcode may run, and
// rotations within 8, 16, 32 or 64 bits.
#pragma once

#include "machine/interpreter/forth_stack.h"

const u32 RPN_CAPACITY = 256;
const u32 RPN_DEFAULT_STEP_LIMIT = 0xFFFF;

class RPNcalculator final : public ForthStack {
public:
    RPNcalculator();

    u32 Push(const u64* value) override;
    // Empty stack, counter 0, step limit back to its default.
    void Reset() override;

    // Counts one execution of the expression opcode; false once the counter
    // reaches the step limit.
    bool CountStep() {
        if (m_executions != 0xFFFFFFFF) ++m_executions;
        return m_executions < m_stepLimit;
    }
    void SetStepLimit(u32 limit) { m_stepLimit = limit; }
    u32 StepLimit() const { return m_stepLimit; }
    u32 Executions() const { return m_executions; }
    u32 Owner() const { return m_owner; }

    // Rotate the low `width` bits (8, 16, 32 or 64) of the top cell by
    // `count` (below the width); the bits above keep their value. False for
    // another width, a count not below it or an empty stack.
    bool RotateLeft(u32 width, u32 count);
    bool RotateRight(u32 width, u32 count);

private:
    bool Rotate(u32 width, u32 count, bool left);

    u32 m_owner;
    u32 m_stepLimit;
    u32 m_executions;
};
