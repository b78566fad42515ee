/*
 * Scans buffers for single bytes, pairs of bytes at a fixed distance and very short keyed
 * patterns. The public functions check their input and pick the widest method the processor
 * offers: SSE2 or AVX2 on x86, otherwise 32-bit words or single bytes. Each method tests a whole
 * block at once and works out the exact place only when the block has a hit. Pointer searches
 * answer null for no match, while the pair scan answers an index, with count meaning none.
 */
#include "scanaccess/search/byte_scans.h"

#include <cstring>

#include "runtime/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCANCORE_BYTE_SCANS_SSE2 1
#endif

namespace {

#if defined(SCANCORE_BYTE_SCANS_SSE2)
// 32 bytes a step while they last, then 16, then byte by byte.
__attribute__((target("sse2"))) const u8* FindEitherByteSse2(const u8* buffer, u32 length, u8 first, u8 second) {
    const __m128i a = _mm_set1_epi8(static_cast<char>(first));
    const __m128i b = _mm_set1_epi8(static_cast<char>(second));
    u32 i = 0;
    // i never passes length, so the unsigned difference cannot wrap, whereas i + 32 could for
    // lengths near the u32 limit.
    for (; length - i >= 32; i += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + 16));
        const __m128i lowHits = _mm_or_si128(_mm_cmpeq_epi8(low, a), _mm_cmpeq_epi8(low, b));
        const __m128i highHits = _mm_or_si128(_mm_cmpeq_epi8(high, a), _mm_cmpeq_epi8(high, b));
        // One test covers both halves, so blocks without a hit cost a single branch.
        if (!_mm_movemask_epi8(_mm_or_si128(lowHits, highHits))) continue;
        // Bit k of the mask stands for buffer[i + k], so the lowest set bit is the earliest hit. A
        // first hit in byte 3 of the high half sets bit 19 and gives buffer + i + 19. The mask is
        // not zero here, as __builtin_ctz requires.
        const u32 mask = static_cast<u32>(_mm_movemask_epi8(lowHits)) |
                         (static_cast<u32>(_mm_movemask_epi8(highHits)) << 16);
        return buffer + i + __builtin_ctz(mask);
    }
    for (; length - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
        const u32 mask =
            static_cast<u32>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b))));
        if (mask) return buffer + i + __builtin_ctz(mask);
    }
    for (; i < length; ++i)
        if (buffer[i] == first || buffer[i] == second) return buffer + i;
    return nullptr;
}

// Starts 0 .. count - 1 where both bytes match: 32 a step, then 16, then one
// by one.
__attribute__((target("sse2"))) u32 FindBytePairSse2(const u8* buffer, u32 count, u8 first, u8 second,
                                                      u32 distance) {
    const __m128i a = _mm_set1_epi8(static_cast<char>(first));
    const __m128i b = _mm_set1_epi8(static_cast<char>(second));
    // Lane k of a load from far is the partner of lane k from buffer. The buffer must hold count +
    // distance bytes, because count is the number of starts and not of bytes.
    const u8* far = buffer + distance;
    u32 i = 0;
    for (; count - i >= 32; i += 32) {
        // The AND keeps only starts where both bytes fit, so a hit needs no second check of the
        // pair.
        const __m128i lowHits =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i)), a),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + i)), b));
        const __m128i highHits =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + 16)), a),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + i + 16)), b));
        if (!_mm_movemask_epi8(_mm_or_si128(lowHits, highHits))) continue;
        const u32 mask = static_cast<u32>(_mm_movemask_epi8(lowHits)) |
                         (static_cast<u32>(_mm_movemask_epi8(highHits)) << 16);
        return i + static_cast<u32>(__builtin_ctz(mask));
    }
    for (; count - i >= 16; i += 16) {
        const __m128i hits =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i)), a),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + i)), b));
        const u32 mask = static_cast<u32>(_mm_movemask_epi8(hits));
        if (mask) return i + static_cast<u32>(__builtin_ctz(mask));
    }
    for (; i < count; ++i)
        if (buffer[i] == first && far[i] == second) return i;
    return count;
}

// The same 64 a step with AVX2, then 32, the rest through the SSE2 scan.
__attribute__((target("avx2"))) u32 FindBytePairAvx2(const u8* buffer, u32 count, u8 first, u8 second,
                                                      u32 distance) {
    const __m256i a = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i b = _mm256_set1_epi8(static_cast<char>(second));
    const u8* far = buffer + distance;
    u32 i = 0;
    for (; count - i >= 64; i += 64) {
        const __m256i lowHits = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i)), a),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + i)), b));
        const __m256i highHits = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i + 32)), a),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + i + 32)), b));
        // testz answers 1 when the AND of its operands is all zero; passing the same value twice
        // asks whether the block has no hit.
        if (_mm256_testz_si256(_mm256_or_si256(lowHits, highHits), _mm256_or_si256(lowHits, highHits))) continue;
        // 64 lanes do not fit one 32-bit mask, so the lower half is asked first to keep the
        // earliest start. If it is empty, the hit must be in the upper half.
        const u32 low = static_cast<u32>(_mm256_movemask_epi8(lowHits));
        if (low) return i + static_cast<u32>(__builtin_ctz(low));
        return i + 32 + static_cast<u32>(__builtin_ctz(static_cast<u32>(_mm256_movemask_epi8(highHits))));
    }
    for (; count - i >= 32; i += 32) {
        const u32 mask = static_cast<u32>(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i)), a),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + i)), b))));
        if (mask) return i + static_cast<u32>(__builtin_ctz(mask));
    }
    // The SSE2 answer is relative to i. When it finds nothing it answers count - i, and the sum is
    // then count, the no-match value.
    return i + FindBytePairSse2(buffer + i, count - i, first, second, distance);
}
#endif

inline bool IsAnyOf(u8 value, const u8* values, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (values[i] == value) return true;
    return false;
}

inline u32 LoadWord(const u8* at) {
    u32 word;
    // memcpy allows a load from any address and breaks no aliasing rule.
    memcpy(&word, at, 4);
    return word;
}

// High bit of every byte lane of word that is zero.
inline u32 ZeroLanes(u32 word) { return (word - 0x01010101u) & ~word & 0x80808080u; }

inline u32 AlignmentGap(const u8* at) {
    // Bytes to step before the next multiple of 4: an address ending in 1 gives 3, an aligned one
    // gives 0.
    return static_cast<u32>((4 - (reinterpret_cast<uintptr_t>(at) & 3)) & 3);
}

}  // namespace

const u8* FindAnyByteForward(const u8* buffer, u32 length, const u8* values, u32 count) {
    // An empty value set passes this check and then matches nothing.
    if (!buffer || !values) return nullptr;
    for (u32 i = 0; i < length; ++i)
        if (IsAnyOf(buffer[i], values, count)) return buffer + i;
    return nullptr;
}

const u8* FindAnyByteBackward(const u8* buffer, u32 length, const u8* values, u32 count) {
    if (!buffer || !values) return nullptr;
    // i runs one above the index, so the unsigned counter can stop at 0 without wrapping.
    for (u32 i = length; i > 0; --i)
        if (IsAnyOf(buffer[i - 1], values, count)) return buffer + i - 1;
    return nullptr;
}

const u8* FindEitherByteWordwise(const u8* buffer, u32 length, u8 first, u8 second) {
    if (!buffer) return nullptr;
    u32 i = 0;
    u32 head = AlignmentGap(buffer);
    // The second bound matters when the buffer ends before the first aligned address.
    for (; i < head && i < length; ++i)
        if (buffer[i] == first || buffer[i] == second) return buffer + i;
    // The multiplication copies the byte into all four lanes: 0x41 becomes 0x41414141. XOR with a
    // word then leaves zero exactly where the byte matches.
    const u32 a = first * 0x01010101u;
    const u32 b = second * 0x01010101u;
    for (; length - i >= 4; i += 4) {
        u32 word = LoadWord(buffer + i);
        // The test tells surely whether the word has a hit, but not where: a borrow out of a zero
        // lane can also flag a lane holding 1, as 0x00000100 flags all four. So the loop only
        // stops here and leaves the place to the byte loop.
        if (ZeroLanes(word ^ a) | ZeroLanes(word ^ b)) break;
    }
    // Serves both the word that stopped the loop and the last one to three bytes.
    for (; i < length; ++i)
        if (buffer[i] == first || buffer[i] == second) return buffer + i;
    return nullptr;
}

const u8* FindKeyedWordwise(const u8* buffer, u32 length, const u8* pattern, u32 patternLength, u8 key) {
    if (!buffer || !pattern || patternLength == 0 || patternLength > 3 || length < patternLength) return nullptr;
    // The key over 1, 2 or 3 bytes; the stored pattern XORed with it is the
    // wanted bytes.
    static const u32 kRepeat[4] = {0, 0x1u, 0x101u, 0x10101u};
    u32 stored = 0;
    // The bytes are packed with the first one lowest, and matchesAt packs the buffer the same way,
    // so the comparison does not depend on the machine's byte order.
    for (u32 j = 0; j < patternLength; ++j) stored |= static_cast<u32>(pattern[j]) << (8 * j);
    // The key is removed from the pattern once, not from each buffer byte: key 0x5A over two bytes
    // is 0x5A5A.
    const u32 wanted = stored ^ (key * kRepeat[patternLength]);
    const u32 mask = patternLength == 3 ? 0xFFFFFFu : patternLength == 2 ? 0xFFFFu : 0xFFu;
    const u32 firstLanes = (wanted & 0xFF) * 0x01010101u;
    // Cannot wrap, since a buffer shorter than the pattern has already returned.
    const u32 lastStart = length - patternLength;
    auto matchesAt = [&](u32 s) {
        u32 have = 0;
        for (u32 j = 0; j < patternLength; ++j) have |= static_cast<u32>(buffer[s + j]) << (8 * j);
        return (have & mask) == wanted;
    };
    u32 s = 0;
    u32 head = AlignmentGap(buffer);
    for (; s < head && s <= lastStart; ++s)
        if (matchesAt(s)) return buffer + s;
    // Whole words while a word's candidates all have their pattern in the buffer.
    while (s <= lastStart && lastStart - s >= 3) {
        // Only the first pattern byte is looked for here. With length 10 and a 3-byte pattern
        // lastStart is 7, so the last whole word can start at 4 and covers starts 4 to 7, each
        // with its full pattern inside the buffer.
        if (ZeroLanes(LoadWord(buffer + s) ^ firstLanes)) {
            // All four starts are tried in order, because a flagged word may hold the first byte
            // without the rest and the earliest match must win.
            for (u32 k = 0; k < 4; ++k)
                if (matchesAt(s + k)) return buffer + s + k;
        }
        s += 4;
    }
    for (; s <= lastStart; ++s)
        if (matchesAt(s)) return buffer + s;
    return nullptr;
}

const u8* FindEitherByte(const u8* buffer, u32 length, u8 first, u8 second) {
    if (!buffer) return nullptr;
    // With equal values one memchr does the whole job.
    if (first == second) return static_cast<const u8*>(memchr(buffer, first, length));
#if defined(SCANCORE_BYTE_SCANS_SSE2)
    if (CpuHasSse2()) return FindEitherByteSse2(buffer, length, first, second);
#endif
    return FindEitherByteWordwise(buffer, length, first, second);
}

const u8* FindEitherByteBackward(const u8* buffer, u32 length, u8 first, u8 second) {
    if (!buffer) return nullptr;
    const u8* last = static_cast<const u8*>(memrchr(buffer, first, length));
    if (first == second) return last;
    // The second value is only wanted after the last of the first.
    const u8* from = last ? last + 1 : buffer;
    // Only bytes behind the last first are searched, so any hit here is the later one. If that
    // first is the final byte, the length is 0 and last is the answer.
    const u8* later = static_cast<const u8*>(memrchr(from, second, static_cast<size_t>(buffer + length - from)));
    return later ? later : last;
}

bool CanFindBytePair() {
#if defined(SCANCORE_BYTE_SCANS_SSE2)
    // Tells whether FindBytePair has a vector method. Without one it still works, but byte by
    // byte, and ExtBNDMSearcher::Search then goes straight to its window loop.
    return CpuHasSse2();
#else
    return false;
#endif
}

u32 FindBytePair(const u8* buffer, u32 count, u8 first, u8 second, u32 distance) {
#if defined(SCANCORE_BYTE_SCANS_SSE2)
    // The widest method is asked for first. Its tail runs the SSE2 scan without another check,
    // which holds because processors with AVX2 also have SSE2.
    if (CpuHasAvx2()) return FindBytePairAvx2(buffer, count, first, second, distance);
    if (CpuHasSse2()) return FindBytePairSse2(buffer, count, first, second, distance);
#endif
    for (u32 i = 0; i < count; ++i)
        if (buffer[i] == first && buffer[i + distance] == second) return i;
    return count;
}
