/*
 * Presents a run of bytes through a view pointer that targets either foreign memory or a block the
 * object owns. Copying, upper-casing and zeroing write only to the owned block, within its
 * capacity. A mark remembers how far that block still has to be cleared, so shortening the content
 * wipes just the stale tail. Storage comes from the context's memory manager, so the context must
 * be set before Allocate and stay the same until Free.
 */
#include "scanaccess/cache/managed_buffer.h"

#include <cstring>

#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"

namespace {

struct UpperCaseTableBuilder {
    u8 table[256];
    constexpr UpperCaseTableBuilder() : table() {
        for (int i = 0; i < 256; ++i) table[i] = static_cast<u8>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
    }
};

constexpr UpperCaseTableBuilder kUpper;

}  // namespace

// The values are compile-time constants, so the table is ready before any constructor of a static
// object runs. The header's extern declaration gives this const array external linkage.
const u8 g_upperCaseTable[256] = {
#define ROW(n) kUpper.table[n], kUpper.table[n + 1], kUpper.table[n + 2], kUpper.table[n + 3], \
               kUpper.table[n + 4], kUpper.table[n + 5], kUpper.table[n + 6], kUpper.table[n + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

CManagedBuffer::CManagedBuffer()
    : m_context(nullptr), m_view(nullptr), m_own(nullptr), m_zeroMark(0), m_length(0),
      m_ownCapacity(0), m_wantedCapacity(10000), m_reserved(0), m_upper(0) {}

CManagedBuffer::~CManagedBuffer() { Free(true); }

void CManagedBuffer::SetView(const u8* data, u32 length) {
    m_view = data;
    m_length = length;
    // The case flag belongs to the previous bytes; a caller that wants the new ones in upper case
    // asks again after setting the view.
    m_upper = 0;
}

void CManagedBuffer::Assign(u8* data, u32 ownCapacity, u32 wantedCapacity) {
    m_view = data;
    m_ownCapacity = ownCapacity;
    m_wantedCapacity = wantedCapacity;
}

u8* CManagedBuffer::PrepareFill(u32 length) {
    if (length > m_ownCapacity) length = m_ownCapacity;
    ZeroFrom(length);
    m_length = length;
    m_view = m_own;
    return m_own;
}

void CManagedBuffer::SetLength(u32 length) {
    m_length = length < m_ownCapacity ? length : m_ownCapacity;
    m_upper = 0;
    ZeroFrom(m_length);
}

void CManagedBuffer::ZeroFrom(u32 from) {
    // Nothing beyond the own storage is ever marked, so nothing beyond it is
    // ever zeroed.
    if (from > m_ownCapacity) from = m_ownCapacity;
    // The mark is the exclusive end of the range still to be cleared. With capacity 200 and mark
    // 100, ZeroFrom(40) clears bytes 40 to 99 and leaves the mark at 40, while ZeroFrom(120)
    // clears nothing and raises it to 120.
    u32 end = m_zeroMark < m_ownCapacity ? m_zeroMark : m_ownCapacity;
    if (m_own && from < end) memset(m_own + from, 0, end - from);
    m_zeroMark = from;
}

void CManagedBuffer::CopyViewToOwn() {
    if (m_length > m_ownCapacity) m_length = m_ownCapacity;
    // The view may point into the own storage at an offset, so the copy must tolerate overlap.
    if (m_own && m_view && m_view != m_own && m_length) memmove(m_own, m_view, m_length);
    ZeroFrom(m_length);
    if (m_upper) UpperCase();
}

void CManagedBuffer::UseOwnData() {
    if (!m_own) return;
    if (m_view != m_own) CopyViewToOwn();
    // The view moves only after the copy, which still reads through the old pointer.
    m_view = m_own;
}

void CManagedBuffer::UseOwnDataAgain() { UseOwnData(); }

void CManagedBuffer::SetUpperCase(bool on) {
    m_upper = on ? 1 : 0;
    // Foreign bytes are never changed; they are converted once CopyViewToOwn has copied them.
    // Switching the flag off does not bring lower case back.
    if (on && m_own && m_view == m_own) UpperCase();
}

void CManagedBuffer::UpperCase() {
    if (!m_own) return;
    u32 length = m_length < m_ownCapacity ? m_length : m_ownCapacity;
    for (u32 i = 0; i < length; ++i) m_own[i] = g_upperCaseTable[m_own[i]];
}

bool CManagedBuffer::Allocate() {
    if (m_own) {
        if (m_zeroMark > m_wantedCapacity) m_zeroMark = m_wantedCapacity;
        m_view = m_own;
        return true;
    }
    IMemoryManager* memory = m_context ? m_context->memoryManager : nullptr;
    u8* block = memory ? static_cast<u8*>(memory->Allocate(m_wantedCapacity)) : nullptr;
    if (!block) {
        // The view stays as it was: a failed allocation loses nothing.
        m_ownCapacity = 0;
        return false;
    }
    m_own = block;
    m_ownCapacity = m_wantedCapacity;
    // Fresh memory has unknown content, so the whole block counts as still to be cleared.
    m_zeroMark = m_wantedCapacity;
    m_view = m_own;
    return true;
}

bool CManagedBuffer::Reserve(u32 bytes) {
    m_wantedCapacity = bytes;
    if (m_own && m_ownCapacity >= bytes) return true;
    // A block that is too small is replaced, not grown: its content is lost, and if Allocate then
    // fails no storage is left.
    Free(true);
    return Allocate();
}

void CManagedBuffer::Free(bool zeroFirst) {
    if (!m_own) return;
    if (zeroFirst) ZeroFrom(0);
    // A view on the storage being released must not outlive it.
    if (m_view == m_own) {
        m_view = nullptr;
        m_length = 0;
    }
    ReleaseOwn();
    m_own = nullptr;
    m_ownCapacity = 0;
    m_zeroMark = 0;
}

void CManagedBuffer::ReleaseOwn() {
    IMemoryManager* memory = m_context ? m_context->memoryManager : nullptr;
    if (memory)
        memory->Free(m_own);
    else
        EngineFree(m_own);
}
