/*
 * Adds the step counter's reset and the bit rotations to the Forth stack; both rotations go
 * through Rotate, which changes the top cell in place.
 */
#include "machine/interpreter/rpn_calculator.h"

RPNcalculator::RPNcalculator()
    : ForthStack(RPN_CAPACITY), m_owner(0), m_stepLimit(RPN_DEFAULT_STEP_LIMIT), m_executions(0) {}

u32 RPNcalculator::Push(const u64* value) { return ForthStack::Push(value); }

void RPNcalculator::Reset() {
    ForthStack::Reset();
    m_executions = 0;
    m_stepLimit = RPN_DEFAULT_STEP_LIMIT;
}


bool RPNcalculator::Rotate(u32 width, u32 count, bool left) {
    if (width != 8 && width != 16 && width != 32 && width != 64) return false;
    if (count >= width || m_top == 0) return false;
    u64 cell = m_cells[m_top - 1];
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    u64 mask = width == 64 ? ~0ull : (1ull << width) - 1;
    u64 low = cell & mask;
    // A count of 0 would shift by the full width. Rotating 0x1281 left by 1 in width 8 gives
    // 0x1203.
    if (count != 0) {
        u64 rotated = left ? (low << count) | (low >> (width - count)) : (low >> count) | (low << (width - count));
        low = rotated & mask;
    }
    m_cells[m_top - 1] = (cell & ~mask) | low;
    return true;
}

bool RPNcalculator::RotateLeft(u32 width, u32 count) { return Rotate(width, count, true); }

bool RPNcalculator::RotateRight(u32 width, u32 count) { return Rotate(width, count, false); }
