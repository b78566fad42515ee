// A bounded stack of 64-bit cells with the Forth words the signature machine's
// expression opcode runs. The interpreter keeps two small ones (loop marks and
// the subroutine call stack); the expression calculator derives from it.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

// Answers of ForthStack::Push.
enum ForthPushResult : u32 {
    FORTH_PUSHED = 0,
    FORTH_FULL = 2,
};

// Word numbers as the expression opcode names them.
enum ForthWord : u32 {
    FORTH_ADD = 17,
    FORTH_SUBTRACT = 18,
    FORTH_MULTIPLY = 19,
    FORTH_NEGATE = 20,
    FORTH_DIVIDE = 21,
    FORTH_REMAINDER = 22,
    FORTH_NOT = 23,
    FORTH_AND = 24,
    FORTH_OR = 25,
    FORTH_DROP = 27,
    FORTH_SWAP = 28,
    FORTH_NIP = 29,
    FORTH_DUP = 30,
    FORTH_TUCK = 31,
    FORTH_OVER = 32,
    FORTH_EQUAL = 33,
    FORTH_LESS = 34,
    FORTH_GREATER = 35,
    FORTH_NOT_LESS = 36,
    FORTH_NOT_GREATER = 37,
    FORTH_PICK = 39,
    FORTH_SHIFT_LEFT = 40,
    FORTH_SHIFT_RIGHT = 41,
    FORTH_XOR = 140,
};

class ForthStack : public MemoryBase {
public:
    // The cells come from the host allocator, zeroed; without memory the
    // capacity is 0 and every push fails.
    explicit ForthStack(u32 capacity);
    ~ForthStack() override;
    ForthStack(const ForthStack&) = delete;
    ForthStack& operator=(const ForthStack&) = delete;

    // False when empty.
    virtual bool Pop(u64* out);
    // FORTH_PUSHED, or FORTH_FULL when no cell is free.
    virtual u32 Push(const u64* value);
    // Empties the stack.
    virtual void Reset();

    // The base push and pop without the virtual slots, for hot callers.
    u32 PushCell(u64 value) {
        if (m_top >= m_capacity) return FORTH_FULL;
        m_cells[m_top++] = value;
        return FORTH_PUSHED;
    }
    bool PopCell(u64* out) {
        if (m_top == 0) return false;
        *out = m_cells[--m_top];
        return true;
    }

    u32 Depth() const { return m_top; }
    u32 Capacity() const { return m_capacity; }
    // The cell `below` places under the top (0 = the top); false past the
    // bottom.
    bool Peek(u32 below, u64* out) const {
        if (below >= m_top) return false;
        if (out) *out = m_cells[m_top - 1 - below];
        return true;
    }
    // Drops cells until `depth` remain; false when fewer are there already.
    bool TrimTo(u32 depth);
    // Empties the stack without the derived resets (the expression opcode's
    // "empty" word).
    void Clear() { m_top = 0; }

    // The words. Operands are popped and the result pushed; a word that
    // fails leaves the stack as it was and answers false.
    bool Add();
    bool Subtract();
    bool Multiply();
    bool Negate();
    bool Divide();
    bool Remainder();
    bool Not();
    bool And();
    bool Or();
    bool Xor();
    bool Drop();
    bool Swap();
    bool Nip();
    bool Dup();
    bool Tuck();
    bool Over();
    bool Equal();
    bool Less();
    bool Greater();
    bool NotLess();
    bool NotGreater();
    bool Pick();
    bool ShiftLeft();
    bool ShiftRight();
    // Runs the word of that number; false for a failing word and for a
    // number that names no word here.
    __attribute__((always_inline)) bool RunWord(u32 word);

protected:
    // Applies a two-cell operation: N and T replaced by op(N, T).
    template <typename Op>
    bool Binary(Op op);
    template <typename Op>
    bool Unary(Op op);

    u64* m_cells;
    u32 m_top;
    u32 m_capacity;
};

// The words are defined here so that the expression opcode's dispatch runs
// them without a call per word.

template <typename Op>
inline bool ForthStack::Binary(Op op) {
    if (m_top < 2) return false;
    u64 n = m_cells[m_top - 2];
    u64 t = m_cells[m_top - 1];
    u64 result = 0;
    if (!op(n, t, &result)) return false;
    m_cells[m_top - 2] = result;
    --m_top;
    return true;
}

template <typename Op>
inline bool ForthStack::Unary(Op op) {
    if (m_top < 1) return false;
    m_cells[m_top - 1] = op(m_cells[m_top - 1]);
    return true;
}

inline bool ForthStack::Add() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n + t, true; });
}
inline bool ForthStack::Subtract() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n - t, true; });
}
inline bool ForthStack::Multiply() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n * t, true; });
}
inline bool ForthStack::Negate() {
    return Unary([](u64 t) { return ~t + 1; });
}
inline bool ForthStack::Divide() {
    return Binary([](u64 n, u64 t, u64* r) { return t != 0 && (*r = n / t, true); });
}
inline bool ForthStack::Remainder() {
    return Binary([](u64 n, u64 t, u64* r) { return t != 0 && (*r = n % t, true); });
}
inline bool ForthStack::Not() {
    return Unary([](u64 t) { return ~t; });
}
inline bool ForthStack::And() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n & t, true; });
}
inline bool ForthStack::Or() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n | t, true; });
}
inline bool ForthStack::Xor() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n ^ t, true; });
}
inline bool ForthStack::Equal() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n == t ? 1 : 0, true; });
}
inline bool ForthStack::Less() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n < t ? 1 : 0, true; });
}
inline bool ForthStack::Greater() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n > t ? 1 : 0, true; });
}
inline bool ForthStack::NotLess() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n >= t ? 1 : 0, true; });
}
inline bool ForthStack::NotGreater() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n <= t ? 1 : 0, true; });
}

inline bool ForthStack::Drop() {
    if (m_top > 0) --m_top;
    return true;
}

inline bool ForthStack::Swap() {
    if (m_top >= 2) {
        u64 t = m_cells[m_top - 1];
        m_cells[m_top - 1] = m_cells[m_top - 2];
        m_cells[m_top - 2] = t;
    }
    return true;
}

inline bool ForthStack::Nip() {
    if (m_top >= 2) {
        m_cells[m_top - 2] = m_cells[m_top - 1];
        --m_top;
    }
    return true;
}

inline bool ForthStack::Dup() {
    if (m_top == 0) return false;
    u64 t = m_cells[m_top - 1];
    return PushCell(t) == FORTH_PUSHED;
}

inline bool ForthStack::Tuck() {
    if (m_top < 2 || m_top >= m_capacity) return false;
    u64 n = m_cells[m_top - 2];
    u64 t = m_cells[m_top - 1];
    m_cells[m_top - 2] = t;
    m_cells[m_top - 1] = n;
    m_cells[m_top] = t;
    ++m_top;
    return true;
}

inline bool ForthStack::Over() {
    if (m_top < 2) return false;
    u64 n = m_cells[m_top - 2];
    return PushCell(n) == FORTH_PUSHED;
}

inline bool ForthStack::Pick() {
    if (m_top == 0) return false;
    u64 i = m_cells[m_top - 1];
    // i counts the cells below T, so at most depth - 2.
    if (static_cast<i64>(i) < 0 || i + 2 > m_top) return false;
    m_cells[m_top - 1] = m_cells[m_top - 2 - static_cast<u32>(i)];
    return true;
}

inline bool ForthStack::ShiftLeft() {
    if (m_top < 2) return false;
    u64 t = m_cells[m_top - 1];
    if (t >= 64) return true;  // both cells stay
    m_cells[m_top - 2] <<= t;
    --m_top;
    return true;
}

inline bool ForthStack::ShiftRight() {
    if (m_top < 2) return false;
    u64 t = m_cells[m_top - 1];
    if (t >= 64) return true;
    m_cells[m_top - 2] >>= t;
    --m_top;
    return true;
}

inline bool ForthStack::RunWord(u32 word) {
    switch (word) {
    case FORTH_ADD: return Add();
    case FORTH_SUBTRACT: return Subtract();
    case FORTH_MULTIPLY: return Multiply();
    case FORTH_NEGATE: return Negate();
    case FORTH_DIVIDE: return Divide();
    case FORTH_REMAINDER: return Remainder();
    case FORTH_NOT: return Not();
    case FORTH_AND: return And();
    case FORTH_OR: return Or();
    case FORTH_XOR: return Xor();
    case FORTH_DROP: return Drop();
    case FORTH_SWAP: return Swap();
    case FORTH_NIP: return Nip();
    case FORTH_DUP: return Dup();
    case FORTH_TUCK: return Tuck();
    case FORTH_OVER: return Over();
    case FORTH_EQUAL: return Equal();
    case FORTH_LESS: return Less();
    case FORTH_GREATER: return Greater();
    case FORTH_NOT_LESS: return NotLess();
    case FORTH_NOT_GREATER: return NotGreater();
    case FORTH_PICK: return Pick();
    case FORTH_SHIFT_LEFT: return ShiftLeft();
    case FORTH_SHIFT_RIGHT: return ShiftRight();
    default: return false;
    }
}
