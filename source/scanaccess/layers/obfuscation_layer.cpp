#include "scanaccess/layers/obfuscation_layer.h"

#include <cstring>

CFileContentDecoratorObfuscationSimple::CFileContentDecoratorObfuscationSimple(ItfFileContent* inner, const u8* key,
                                                                               u32 keyLength, u64 blockSize)
    : CFileContentDecoratorImplT<ItfFileContent>(inner),
      CPartitionBlocksHelperHolder(BlockSizeFrom(blockSize)),
      m_key(nullptr),
      m_keyLength(0),
      m_keyRun(nullptr),
      m_keyRunChunk(0) {
    if (key && keyLength) {
        m_key = static_cast<u8*>(EngineAlloc(keyLength));
        if (m_key) {
            memcpy(m_key, key, keyLength);
            m_keyLength = keyLength;
        }
    }
    if (m_key && m_keyLength <= 0x10000) {
        const u32 chunk = (4096 + m_keyLength - 1) / m_keyLength * m_keyLength;
        m_keyRun = static_cast<u8*>(EngineAlloc(chunk + m_keyLength));
        if (m_keyRun) {
            for (u32 at = 0; at < chunk + m_keyLength; at += m_keyLength) {
                const u32 n = chunk + m_keyLength - at < m_keyLength ? chunk + m_keyLength - at : m_keyLength;
                memcpy(m_keyRun + at, m_key, n);
            }
            m_keyRunChunk = chunk;
        }
    }
}

CFileContentDecoratorObfuscationSimple::~CFileContentDecoratorObfuscationSimple() {
    if (m_key) {
        // Key bytes never stay behind in freed memory.
        volatile u8* p = m_key;
        for (u32 i = 0; i < m_keyLength; ++i) p[i] = 0;
        EngineFree(m_key);
    }
    if (m_keyRun) {
        volatile u8* p = m_keyRun;
        for (u32 i = 0; i < m_keyRunChunk + m_keyLength; ++i) p[i] = 0;
        EngineFree(m_keyRun);
    }
    m_partition.FreeBuffer();
}

namespace {
// destination = source ^ run over n bytes, eight bytes a step (source and
// destination may be the same bytes; run never overlaps either).
void XorRun(const u8* source, const u8* run, u32 n, u8* destination) {
    u32 i = 0;
    for (; n - i >= 8; i += 8) {
        u64 a, b;
        memcpy(&a, source + i, 8);
        memcpy(&b, run + i, 8);
        a ^= b;
        memcpy(destination + i, &a, 8);
    }
    for (; i < n; ++i) destination[i] = source[i] ^ run[i];
}
}  // namespace

bool CFileContentDecoratorObfuscationSimple::Apply(i64 offset, const u8* source, u32 count, u8* destination) const {
    if (!m_key || !m_keyLength || !source || !destination || offset < 0 || !count) return false;
    u32 position = static_cast<u32>(offset % static_cast<i64>(m_keyLength));
    if (m_keyRun) {
        // Each chunk is a whole number of key lengths: the position holds.
        const u8* run = m_keyRun + position;
        for (u32 done = 0; done < count;) {
            const u32 n = count - done < m_keyRunChunk ? count - done : m_keyRunChunk;
            XorRun(source + done, run, n, destination + done);
            done += n;
        }
        return true;
    }
    for (u32 i = 0; i < count; ++i) {
        destination[i] = source[i] ^ m_key[position];
        if (++position == m_keyLength) position = 0;
    }
    return true;
}

template <class Strategy>
bool CFileContentDecoratorObfuscationSimple::ReadMasked(Strategy& strategy, u64 offset, void* buffer, u64 count,
                                                        u64* done) const {
    COffsetRange range = RequestRange(offset, count);
    if (!range.IsValid()) return false;
    if (range.IsEmpty()) {
        if (done) *done = 0;
        return true;
    }
    // Apply works on 32-bit counts.
    if (HighWord(count) || !buffer) return false;
    if (!ReadWholeRange(strategy, range, buffer)) return false;
    if (!Apply(range.GetStart(), static_cast<u8*>(buffer), LowWord(count), static_cast<u8*>(buffer))) return false;
    if (done) *done = count;
    return true;
}

bool CFileContentDecoratorObfuscationSimple::Read(u64 offset, void* buffer, u64 count, u64* done) {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst strategy(Impl());
    return ReadMasked(strategy, offset, buffer, count, done);
}

bool CFileContentDecoratorObfuscationSimple::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const strategy(Impl());
    return ReadMasked(strategy, offset, buffer, count, done);
}

bool CFileContentDecoratorObfuscationSimple::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    COffsetRange range = RequestRange(offset, count);
    if (!range.IsValid()) return false;
    if (range.IsEmpty()) {
        if (done) *done = 0;
        return true;
    }
    if (HighWord(count) || !buffer || !m_key || !m_inner) return false;
    // Writes that fit one block use the layer's buffer; larger ones a buffer
    // of their own for the call.
    CPartitionBlocksHelper callScratch(count <= m_partition.BlockSize() ? 0 : LowWord(count));
    u8* scratch = callScratch.IsConfigured() ? callScratch.GetBuffer() : m_partition.GetBuffer();
    if (!scratch) return false;
    if (!Apply(range.GetStart(), static_cast<const u8*>(buffer), LowWord(count), scratch)) return false;
    u64 written = 0;
    if (!m_inner->Write(offset, scratch, count, &written) || written != count) return false;
    if (done) *done = written;
    return true;
}
