/*
 * Reduces a PE resource directory to a hash and three records that can be compared byte for byte.
 * The constructor does all the work: one read into a temporary buffer, a recursive walk that feeds
 * the hash and the value count and remembers one leaf, then the records built from that state.
 * When a step fails the count ends at 0, which marks the object invalid.
 */
#include "machine/analyser/resource_signature.h"

#include <cstring>

#include "machine/interpreter/vm_buffer_manager.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "runtime/little_endian.h"

namespace {



const u32 kLimit = 255;
const u32 kDirectorySize = 16;
const u32 kEntrySize = 8;
// In an entry's first word this bit marks a string offset instead of an id; in its second, a
// subdirectory instead of a data entry.
const u32 kHighBit = 0x80000000;

}  // namespace

ResourceSignature::ResourceSignature(FileBufferPlus* file, u32 directoryOffset)
    : m_file(file),
      m_hash(0),
      m_count(0),
      m_timeStamp(0),
      m_majorVersion(0),
      m_fileSize(file ? static_cast<u32>(file->size) : 0),
      m_zeroWord(0),
      m_largestClass(0),
      m_largestSize(0) {
    memset(m_largestPath, 0, sizeof m_largestPath);
    memset(m_currentPath, 0, sizeof m_currentPath);
    memset(m_records, 0, sizeof m_records);
    if (!Compute(directoryOffset)) m_count = 0;
}

void ResourceSignature::RegisterBuffers(CVBufferManager& buffers) const {
    buffers.RegisterSystemBuffer(VM_BUFFER_RESOURCE_FIRST, m_records[0].bytes);
    buffers.RegisterSystemBuffer(VM_BUFFER_RESOURCE_FIRST + 1, m_records[1].bytes);
    buffers.RegisterSystemBuffer(VM_BUFFER_RESOURCE_FIRST + 2, m_records[2].bytes);
}

bool ResourceSignature::Compare(const u8* record) const {
    if (!record) return false;
    // Only bits 4 to 6 choose the record, and byte 0 stays out of the comparison: 0x2F selects
    // kind 2 just as 0x20 does.
    u32 kind = (record[0] >> 4) & 7;
    if (kind < 1 || kind > 3) return false;
    return memcmp(record + 1, m_records[kind - 1].bytes + 1, RESOURCE_RECORD_SIZE - 1) == 0;
}

bool ResourceSignature::Feed(u32 value) {
    Mix(value);
    m_count = static_cast<u8>(m_count + 1);
    return m_count >= kLimit;
}

// Ranks by how many of the low three bytes are non-zero, and by their value only on a tie, so
// 0x000101 (two) outranks 0x010000 (one).
bool ResourceSignature::TrackLargest(u32 size) {
    u32 sizeClass = ((size & 0xFF) != 0) + ((size & 0xFF00) != 0) + ((size & 0xFF0000) != 0);
    u32 low = size & 0xFFFFFF;
    if (sizeClass > m_largestClass || (sizeClass == m_largestClass && low > m_largestSize)) {
        m_largestClass = sizeClass;
        m_largestSize = low;
        return true;
    }
    return false;
}

bool ResourceSignature::Compute(u32 directoryOffset) {
    if (!m_file) return false;
    u8* data = static_cast<u8*>(EngineAlloc(RESOURCE_SIGNATURE_READ));
    if (!data) return false;
    u32 n = m_file->ReadBytes(directoryOffset, data, RESOURCE_SIGNATURE_READ);
    // Walk subtracts 16 from n without a check, so a shorter read must stop here or that unsigned
    // bound would wrap.
    if (n < kDirectorySize) {
        EngineFree(data);
        return false;
    }
    m_timeStamp = LoadLE32(data + 4);
    m_majorVersion = LoadLE16(data + 8);
    WalkResult walked = Walk(data, n, 0, 0);
    EngineFree(data);
    if (walked == WALK_FAILED) return false;
    BuildRecords();
    return true;
}

// Every bound is an unsigned comparison against the n bytes read, in 64 bits
// where a sum could wrap.
ResourceSignature::WalkResult ResourceSignature::Walk(const u8* data, u32 n, u32 directory, u32 depth) {
    // Depths 0 to 2 match the three bytes of m_currentPath; a deeper directory fails the whole
    // signature, whereas an offset past the bytes read is merely skipped.
    if (depth > 2) return WALK_FAILED;
    if (directory > n - kDirectorySize) return WALK_DONE;
    if (Feed(LoadLE32(data + directory + 12))) return WALK_DONE;
    u32 entries = static_cast<u32>(LoadLE16(data + directory + 12)) + LoadLE16(data + directory + 14);
    if (entries == 0) return WALK_DONE;
    const u64 lastDword = n - 4;
    const u64 first = static_cast<u64>(directory) + kDirectorySize;
    if (first > lastDword) return WALK_DONE;
    for (u32 i = 0; i < entries; ++i) {
        const u64 entry = first + static_cast<u64>(i) * kEntrySize;
        if (entry > lastDword) break;
        // The index fits the byte: each entry feeds at least one value, so the limit of 255 ends
        // the walk first.
        m_currentPath[depth] = static_cast<u8>(i);
        u32 name = LoadLE32(data + entry);
        if (Feed(name)) return WALK_DONE;
        if (name & kHighBit) {
            const u64 at = name & ~kHighBit;
            if (at <= n - 2u) {
                u32 length = LoadLE16(data + at);
                // Characters change the hash but not the count.
                for (u64 c = at + 2, k = 0; k < length && c <= n - 2u; ++k, c += 2) Mix(LoadLE16(data + c));
            }
        }
        if (entry + 4 > lastDword) return WALK_DONE;
        u32 target = LoadLE32(data + entry + 4);
        const u32 offset = target & ~kHighBit;
        if (target & kHighBit) {
            if (offset < n) {
                if (Walk(data, n, offset, depth + 1) == WALK_FAILED) return WALK_FAILED;
                // The child returns WALK_DONE both when finished and at the limit; without this
                // test the loop would feed on and wrap the 8-bit count to 0.
                if (m_count >= kLimit) return WALK_DONE;
            }
        } else if (offset < n - 8u) {
            u32 size = LoadLE32(data + offset + 4);
            if (TrackLargest(size)) memcpy(m_largestPath, m_currentPath, sizeof m_largestPath);
            if (Feed(size)) return WALK_DONE;
        }
    }
    return WALK_DONE;
}

void ResourceSignature::BuildRecords() {
    const u8 kinds[3] = {0x10, 0x20, 0x30};
    for (u32 k = 0; k < 3; ++k) {
        u8* r = m_records[k].bytes;
        memset(r, 0, RESOURCE_RECORD_SIZE);
        r[0] = kinds[k];
        r[7] = m_count;
        // Lowest byte first, whatever the host's byte order.
        for (u32 b = 0; b < 8; ++b) r[8 + b] = static_cast<u8>(m_hash >> (8 * b));
    }
    u8* r1 = m_records[0].bytes;
    memcpy(r1 + 1, m_largestPath, 3);
    for (u32 b = 0; b < 3; ++b) r1[4 + b] = static_cast<u8>(m_largestSize >> (8 * b));
    u8* r2 = m_records[1].bytes;
    for (u32 b = 0; b < 4; ++b) r2[1 + b] = static_cast<u8>(m_timeStamp >> (8 * b));
    r2[5] = static_cast<u8>(m_majorVersion);
    r2[6] = static_cast<u8>(m_majorVersion >> 8);
    u8* r3 = m_records[2].bytes;
    for (u32 b = 0; b < 4; ++b) r3[1 + b] = static_cast<u8>(m_fileSize >> (8 * b));
    r3[5] = static_cast<u8>(m_zeroWord);
    r3[6] = static_cast<u8>(m_zeroWord >> 8);
}
