/*
 * Keeps 64-bit cells in one zeroed heap block, with m_top as the next free index; popping and
 * trimming only lower it, so old values stay in memory until overwritten.
 */
#include "machine/interpreter/forth_stack.h"

#include <cstring>

ForthStack::ForthStack(u32 capacity) : m_cells(nullptr), m_top(0), m_capacity(0) {
    // The upper bound keeps the byte count within u32: 0x10000000 cells take 0x80000000 bytes.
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
