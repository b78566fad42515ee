#include "scanaccess/layers/hash_metadata.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace {

u32 ReadU32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void PutU32(u8* p, u32 value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

u32 CTempFileDecoratorStackHashMetadata::LowerBound(i64 offset) const {
    u32 low = 0;
    u32 high = m_count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (m_offsets[middle] < offset)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool CTempFileDecoratorStackHashMetadata::Find(u64 blockOffset, u32* index) const {
    i64 offset = static_cast<i64>(blockOffset);
    u32 at = LowerBound(offset);
    if (at == m_count || m_offsets[at] != offset) return false;
    *index = at;
    return true;
}

const u8* CTempFileDecoratorStackHashMetadata::FindDigest(u64 blockOffset) const {
    u32 at = 0;
    if (!Find(blockOffset, &at) || !m_digestLength) return nullptr;
    return m_digests.Data() + static_cast<size_t>(at) * m_digestLength;
}

bool CTempFileDecoratorStackHashMetadata::Put(i64 offset, const u8* digest) {
    u32 at = (m_count && m_offsets[m_count - 1] < offset) ? m_count : LowerBound(offset);
    u64 digestAt = static_cast<u64>(at) * m_digestLength;
    if (at < m_count && m_offsets[at] == offset) {
        if (m_digestLength) memcpy(m_digests.Data() + digestAt, digest, m_digestLength);
        return true;
    }
    if (digestAt > 0xFFFFFFFFu) return false;
    if (!m_digests.Reserve(static_cast<u64>(m_count + 1) * m_digestLength) || !m_offsets.Reserve(m_count + 1ull))
        return false;
    if (!m_digests.Insert(static_cast<u32>(digestAt), digest, m_digestLength)) return false;
    if (!m_offsets.Insert(at, &offset, 1)) {
        m_digests.Remove(static_cast<u32>(digestAt), m_digestLength);
        return false;
    }
    ++m_count;
    return true;
}

bool CTempFileDecoratorStackHashMetadata::StoreDigest(u64 blockOffset, const u8* digest, u32 digestLength,
                                                      u32 blockLength) {
    if (!digest && digestLength) return false;
    // The layout is taken from the first digest of an empty store, so every
    // entry always has the recorded length.
    if (m_count == 0 && (m_digestLength == 0 || m_blockLength == 0)) {
        m_digestLength = digestLength;
        m_blockLength = blockLength;
    }
    if (!MatchesLayout(digestLength, blockLength)) return false;
    return Put(static_cast<i64>(blockOffset), digest);
}

bool CTempFileDecoratorStackHashMetadata::VerifyDigest(u64 blockOffset, const u8* digest, u32 digestLength, u32) {
    u32 at = 0;
    if (digestLength != m_digestLength || (!digest && digestLength) || !Find(blockOffset, &at)) return false;
    return digestLength == 0 ||
           memcmp(m_digests.Data() + static_cast<size_t>(at) * m_digestLength, digest, digestLength) == 0;
}

bool CTempFileDecoratorStackHashMetadata::HasDigest(u64 blockOffset) {
    u32 at = 0;
    return Find(blockOffset, &at);
}

bool CTempFileDecoratorStackHashMetadata::RemoveDigest(u64 blockOffset) {
    u32 at = 0;
    if (!Find(blockOffset, &at)) return false;
    m_offsets.Remove(at, 1);
    m_digests.Remove(at * m_digestLength, m_digestLength);
    --m_count;
    return true;
}

bool CTempFileDecoratorStackHashMetadata::OnSizeChanged(const u64* oldSize, const u64* newSize) {
    if (!oldSize || !newSize) return false;
    if (*newSize >= *oldSize || *newSize > static_cast<u64>(INT64_MAX)) return true;
    u32 keep = LowerBound(static_cast<i64>(*newSize));
    m_offsets.Resize(keep);
    m_digests.Resize(static_cast<u64>(keep) * m_digestLength);
    m_count = keep;
    return true;
}

void CTempFileDecoratorStackHashMetadata::Clear() {
    m_offsets.Free();
    m_digests.Free();
    m_count = 0;
    m_digestLength = 0;
    m_blockLength = 0;
}

bool CTempFileDecoratorStackHashMetadata::Serialize(TCheckedArray<u8>* out) const {
    if (!out) return false;
    u64 bytes = kHeaderBytes + static_cast<u64>(m_count) * (8ull + m_digestLength);
    if (!out->Reserve(out->Count() + bytes)) return false;
    u8 head[kHeaderBytes];
    PutU32(head, m_count);
    PutU32(head + 4, m_digestLength);
    PutU32(head + 8, m_blockLength);
    out->AppendRange(head, kHeaderBytes);
    for (u32 i = 0; i < m_count; ++i) {
        u8 offset[8];
        u64 value = static_cast<u64>(m_offsets[i]);
        PutU32(offset, LowWord(value));
        PutU32(offset + 4, HighWord(value));
        out->AppendRange(offset, 8);
        out->AppendRange(m_digests.Data() + static_cast<size_t>(i) * m_digestLength, m_digestLength);
    }
    return true;
}

bool CTempFileDecoratorStackHashMetadata::Deserialize(const u8* data, u64 length) {
    if (!data || length < kHeaderBytes) return false;
    u32 count = ReadU32(data);
    u32 digestLength = ReadU32(data + 4);
    u32 blockLength = ReadU32(data + 8);
    // Entries already held keep their layout; a store of another layout
    // cannot join them.
    if (m_count && !MatchesLayout(digestLength, blockLength)) return false;
    m_digestLength = digestLength;
    m_blockLength = blockLength;
    u64 entryBytes = 8ull + digestLength;
    if (count > (length - kHeaderBytes) / entryBytes) return false;
    const u8* entries = data + kHeaderBytes;
    // Entries in ascending order after those held are appended as they come;
    // any other order is merged by one sort, so no input costs more than
    // n log n.
    bool ascending = true;
    for (u32 i = 0; i < count && ascending; ++i) {
        i64 offset = EntryOffset(entries, entryBytes, i);
        if (i == 0 ? (m_count && offset <= m_offsets[m_count - 1]) : offset <= EntryOffset(entries, entryBytes, i - 1))
            ascending = false;
    }
    if (ascending) {
        if (!m_offsets.Reserve(static_cast<u64>(m_count) + count) ||
            !m_digests.Reserve((static_cast<u64>(m_count) + count) * digestLength))
            return false;
        for (u32 i = 0; i < count; ++i) {
            i64 offset = EntryOffset(entries, entryBytes, i);
            m_offsets.Append(offset);
            m_digests.AppendRange(entries + i * entryBytes + 8, digestLength);
        }
        m_count += count;
        return true;
    }
    return MergeUnordered(entries, entryBytes, count);
}

i64 CTempFileDecoratorStackHashMetadata::EntryOffset(const u8* entries, u64 entryBytes, u32 index) {
    const u8* at = entries + index * entryBytes;
    return static_cast<i64>(JoinWords(ReadU32(at), ReadU32(at + 4)));
}

bool CTempFileDecoratorStackHashMetadata::MergeUnordered(const u8* entries, u64 entryBytes, u32 count) {
    u64 total = static_cast<u64>(m_count) + count;
    TCheckedArray<u32> order;
    if (total > 0xFFFFFFFFu || !order.Resize(total)) return false;
    for (u32 i = 0; i < total; ++i) order[i] = i;
    const u32 held = m_count;
    auto key = [&](u32 i) { return i < held ? m_offsets[i] : EntryOffset(entries, entryBytes, i - held); };
    // Equal offsets keep their arrival order, so the last one wins.
    std::sort(order.Data(), order.Data() + total, [&](u32 a, u32 b) {
        i64 ka = key(a), kb = key(b);
        return ka < kb || (ka == kb && a < b);
    });
    TCheckedArray<i64> offsets;
    TCheckedArray<u8> digests;
    if (!offsets.Reserve(total) || !digests.Reserve(total * m_digestLength)) return false;
    for (u32 k = 0; k < total; ++k) {
        u32 i = order[k];
        i64 offset = key(i);
        if (k + 1 < total && key(order[k + 1]) == offset) continue;
        const u8* digest = i < held ? m_digests.Data() + static_cast<size_t>(i) * m_digestLength
                                    : entries + (i - held) * entryBytes + 8;
        offsets.Append(offset);
        digests.AppendRange(digest, m_digestLength);
    }
    m_offsets.Swap(offsets);
    m_digests.Swap(digests);
    m_count = m_offsets.Count();
    return true;
}

bool CTempFileDecoratorStackHashMetadata::CheckSerializedSize(u32 blockCount, u64 size) {
    u64 expected = kHeaderBytes + 24ull * blockCount;
    return HighWord(expected) == 0 && size == expected;
}
