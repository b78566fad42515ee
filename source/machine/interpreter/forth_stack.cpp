#include "machine/interpreter/forth_stack.h"

#include <cstring>

ForthStack::ForthStack(u32 capacity) : m_cells(nullptr), m_top(0), m_capacity(0) {
    if (capacity == 0 || capacity > 0x10000000) return;
    m_cells = static_cast<u64*>(EngineAlloc(capacity * static_cast<u32>(sizeof(u64))));
    if (!m_cells) return;
    memset(m_cells, 0, capacity * sizeof(u64));
    m_capacity = capacity;
}

ForthStack::~ForthStack() {
    if (m_cells) EngineFree(m_cells);
}

bool ForthStack::Pop(u64* out) {
    if (m_top == 0) return false;
    --m_top;
    if (out) *out = m_cells[m_top];
    return true;
}

u32 ForthStack::Push(const u64* value) {
    if (m_top >= m_capacity || !value) return FORTH_FULL;
    m_cells[m_top++] = *value;
    return FORTH_PUSHED;
}

void ForthStack::Reset() { m_top = 0; }

bool ForthStack::TrimTo(u32 depth) {
    if (depth > m_top) return false;
    m_top = depth;
    return true;
}

template <typename Op>
bool ForthStack::Binary(Op op) {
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
bool ForthStack::Unary(Op op) {
    if (m_top < 1) return false;
    m_cells[m_top - 1] = op(m_cells[m_top - 1]);
    return true;
}

bool ForthStack::Add() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n + t, true; });
}
bool ForthStack::Subtract() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n - t, true; });
}
bool ForthStack::Multiply() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n * t, true; });
}
bool ForthStack::Negate() {
    return Unary([](u64 t) { return ~t + 1; });
}
bool ForthStack::Divide() {
    return Binary([](u64 n, u64 t, u64* r) { return t != 0 && (*r = n / t, true); });
}
bool ForthStack::Remainder() {
    return Binary([](u64 n, u64 t, u64* r) { return t != 0 && (*r = n % t, true); });
}
bool ForthStack::Not() {
    return Unary([](u64 t) { return ~t; });
}
bool ForthStack::And() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n & t, true; });
}
bool ForthStack::Or() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n | t, true; });
}
bool ForthStack::Xor() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n ^ t, true; });
}
bool ForthStack::Equal() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n == t ? 1 : 0, true; });
}
bool ForthStack::Less() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n < t ? 1 : 0, true; });
}
bool ForthStack::Greater() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n > t ? 1 : 0, true; });
}
bool ForthStack::NotLess() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n >= t ? 1 : 0, true; });
}
bool ForthStack::NotGreater() {
    return Binary([](u64 n, u64 t, u64* r) { return *r = n <= t ? 1 : 0, true; });
}

bool ForthStack::Drop() {
    if (m_top > 0) --m_top;
    return true;
}

bool ForthStack::Swap() {
    if (m_top >= 2) {
        u64 t = m_cells[m_top - 1];
        m_cells[m_top - 1] = m_cells[m_top - 2];
        m_cells[m_top - 2] = t;
    }
    return true;
}

bool ForthStack::Nip() {
    if (m_top >= 2) {
        m_cells[m_top - 2] = m_cells[m_top - 1];
        --m_top;
    }
    return true;
}

bool ForthStack::Dup() {
    if (m_top == 0) return false;
    u64 t = m_cells[m_top - 1];
    return Push(&t) == FORTH_PUSHED;
}

bool ForthStack::Tuck() {
    if (m_top < 2 || m_top >= m_capacity) return false;
    u64 n = m_cells[m_top - 2];
    u64 t = m_cells[m_top - 1];
    m_cells[m_top - 2] = t;
    m_cells[m_top - 1] = n;
    m_cells[m_top] = t;
    ++m_top;
    return true;
}

bool ForthStack::Over() {
    if (m_top < 2) return false;
    u64 n = m_cells[m_top - 2];
    return Push(&n) == FORTH_PUSHED;
}

bool ForthStack::Pick() {
    if (m_top == 0) return false;
    u64 i = m_cells[m_top - 1];
    // i counts the cells below T, so at most depth - 2.
    if (static_cast<i64>(i) < 0 || i + 2 > m_top) return false;
    m_cells[m_top - 1] = m_cells[m_top - 2 - static_cast<u32>(i)];
    return true;
}

bool ForthStack::ShiftLeft() {
    if (m_top < 2) return false;
    u64 t = m_cells[m_top - 1];
    if (t >= 64) return true;  // both cells stay
    m_cells[m_top - 2] <<= t;
    --m_top;
    return true;
}

bool ForthStack::ShiftRight() {
    if (m_top < 2) return false;
    u64 t = m_cells[m_top - 1];
    if (t >= 64) return true;
    m_cells[m_top - 2] >>= t;
    --m_top;
    return true;
}

bool ForthStack::RunWord(u32 word) {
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
