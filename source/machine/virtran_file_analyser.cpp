/*
 * Gives a signature program its reads from and writes around one scanned object: masked byte
 * comparison, and little-endian values of up to eight bytes moved between the object, plain memory
 * and a loaded region. Pushes end in PushValue and pops start from PopValue, with the region
 * versions reduced to the memory versions after rebasing the offset. The constructor registers the
 * object with the buffers of the shared state and the destructor withdraws it. ResetForProgram
 * restores the jump and call limits and empties the region before another program is loaded.
 */
#include "machine/virtran_file_analyser.h"

#include <cstring>

#include "machine/rpn_calculator.h"
#include "machine/virtran_state.h"
#include "scanaccess/file_buffer_plus.h"
#include "scanaccess/scan_object_interface.h"

namespace {

CFileCache* CacheOf(FileBufferPlus* object) {
    if (!object || !object->object) return nullptr;
    return object->object->GetFileCache();
}

// Walks from the last byte down, so the first byte ends up lowest: bytes 34 12 with k = 2 give
// 0x1234. With k = 0 the result is 0.
u64 LoadLittleEndian(const u8* bytes, u32 k) {
    u64 value = 0;
    for (u32 i = k; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

void StoreLittleEndian(u8* bytes, u32 k, u64 value) {
    for (u32 i = 0; i < k; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

CVirtranFileAnalyser::CVirtranFileAnalyser(FileBufferPlus* object, EngineContext* context, u16 productId,
                                           CVirtranState* state)
    : m_object(object),
      m_jumpLimit(VM_JUMP_WRAP_LIMIT),
      m_callLimit(VM_CALL_WRAP_LIMIT),
      m_palmState(0),
      m_calculator(nullptr),
      m_productId(productId),
      m_search(context, CacheOf(object), VM_PATTERN_MASK),
      m_state(state),
      m_context(context),
      m_callout(object, state) {
    // Only a search set-up without memory ends construction: an object
    // without content (no cache) is still scanned.
    if (m_search.error.IsSet() && m_search.error.code == ERR_OUT_OF_MEMORY) {
        // The early return leaves the object unregistered with the state's buffers; the creator is
        // expected to look at the error before using the analyser.
        m_error.CopyFrom(m_search.error);
        return;
    }
    if (m_state) m_state->buffers.SetScannedObject(object);
}

CVirtranFileAnalyser::~CVirtranFileAnalyser() {
    delete m_calculator;
    // Withdraws the object only while it is still the registered one, so a later registration by
    // another analyser survives.
    if (m_state && m_state->buffers.ScannedObject() == m_object) m_state->buffers.SetScannedObject(nullptr);
}

void CVirtranFileAnalyser::ResetForProgram() {
    m_jumpLimit = VM_JUMP_WRAP_LIMIT;
    m_callLimit = VM_CALL_WRAP_LIMIT;
    if (m_object) {
        m_object->ClearRegion();
        m_object->regionBase = 0;
        m_object->regionLength = 0;
        m_object->ReserveRegionBuffer(VM_REGION_RESERVE);
    }
    if (m_calculator) m_calculator->Reset();
}

bool CVirtranFileAnalyser::CompareMaskedBytes(const u8* instruction, u64 position) {
    u32 n = instruction[1];
    if (n == 0) return true;
    // Subtracting after the first test, instead of adding n to position, keeps a huge position
    // from wrapping round.
    if (!m_object || position > m_object->size || n > m_object->size - position) return false;
    u8 bytes[255];
    if (m_object->ReadBytes(position, bytes, n) != n) return false;
    for (u32 i = 0; i < n; ++i) {
        u8 stored = static_cast<u8>(instruction[2 + i] ^ VM_PATTERN_MASK);
        if (stored != VM_PATTERN_WILDCARD && stored != bytes[i]) return false;
    }
    return true;
}

RPNcalculator* CVirtranFileAnalyser::MakeCalculator(bool reset) {
    if (!m_calculator) {
        m_calculator = new RPNcalculator();
        // A calculator without capacity counts as a failed creation; it is dropped, so callers get
        // null and the next call tries again.
        if (m_calculator && m_calculator->Capacity() == 0) {
            delete m_calculator;
            m_calculator = nullptr;
        }
    } else if (reset) {
        m_calculator->Reset();
    }
    return m_calculator;
}

bool CVirtranFileAnalyser::PushFromFile(u64 offset, u32 k) {
    u8 bytes[8];
    if (!m_object || k > 8 || m_object->ReadBytes(offset, bytes, k) != k) return false;
    return PushValue(LoadLittleEndian(bytes, k));
}

bool CVirtranFileAnalyser::PushFromMemory(const u8* data, u32 capacity, u64 offset, u32 k) {
    if (!data || k > 8 || offset > capacity || k > capacity - offset) return false;
    return PushValue(LoadLittleEndian(data + offset, k));
}

bool CVirtranFileAnalyser::PopIntoMemory(u8* data, u32 capacity, u64 offset, u32 k) {
    if (!data || k > 8 || offset > capacity || k > capacity - offset) return false;
    u64 value = 0;
    // The bounds are checked before the pop, so a refused offset leaves the value where it was.
    if (!PopValue(&value)) return false;
    StoreLittleEndian(data + offset, k, value);
    return true;
}

bool CVirtranFileAnalyser::PushFromRegion(u64 offset, u32 k) {
    if (!m_object || !m_object->IsRegionLoaded() || offset < m_object->regionBase) return false;
    // The smaller of the recorded length and the bytes really held limits the read.
    u32 usable = m_object->regionLength;
    if (m_object->region.Length() < usable) usable = m_object->region.Length();
    return PushFromMemory(m_object->region.View(), usable, offset - m_object->regionBase, k);
}

bool CVirtranFileAnalyser::PopIntoRegion(u64 offset, u32 k) {
    if (!m_object || !m_object->IsRegionLoaded() || offset < m_object->regionBase) return false;
    // The region buffer's own storage bounds the write, not the loaded length.
    if (!m_object->region.ViewIsOwn()) return false;
    return PopIntoMemory(m_object->region.Own(), m_object->region.OwnCapacity(), offset - m_object->regionBase, k);
}
