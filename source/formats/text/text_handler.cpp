#include "formats/text/text_handler.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "runtime/cpu_features.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "runtime/text/path_routines.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/search/search_strategy.h"

namespace {

const u32 kTextProbe = 32;
// The line reads' own copy of the text: many lines a refill.
const u32 kCopyBytes = 16384;
// FindText's step over lines asks the cache for this much text in place.
const u32 kInPlaceBytes = 65536;
const u32 kDirectoryClass = 1;
const char kBreakBytes[] = {'\r', '\n'};

IMemoryManager* MemoryOf(EngineContext* context) { return context ? context->memoryManager : nullptr; }

// The pattern scans look at 64 starts at a time and mark those whose first
// and last byte match the pattern's; a marked start is looked at in full.
// They return the first start that holds the pattern, or null, with *next
// where they stopped (fewer than 64 starts were left: the rest is the
// caller's). A scan is given the number of starts, size - (length - 1), and a
// pattern of two bytes or more.
using PairScan = const u8* (*)(const u8* bytes, size_t starts, const char* pattern, size_t length, size_t* next);

// The first start among the 64 from `at` that `mask` marks and that holds the
// pattern, or null.
inline const u8* FirstHolding(const u8* at, u64 mask, const char* pattern, size_t length) {
    for (; mask; mask &= mask - 1) {
        const u8* start = at + __builtin_ctzll(mask);
        if (memcmp(start + 1, pattern + 1, length - 2) == 0) return start;
    }
    return nullptr;
}

#if defined(__x86_64__) || defined(__i386__)
// The starts among the 16 from at whose first and last byte match.
__attribute__((target("sse2"))) inline __m128i PairsAt(const u8* at, size_t last, __m128i head, __m128i tail) {
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), head),
                         _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + last)), tail));
}

// With 16-byte registers, four to a step; the marks are gathered only for a
// step that has any. A 32-bit build runs it where the processor has SSE2.
__attribute__((target("sse2"))) const u8* ScanNarrow(const u8* bytes, size_t starts, const char* pattern,
                                                     size_t length, size_t* next) {
    const size_t last = length - 1;
    const __m128i head = _mm_set1_epi8(pattern[0]);
    const __m128i tail = _mm_set1_epi8(pattern[last]);
    // A pointer walk to the last whole step: no index to keep beside it.
    const u8* step = bytes;
    const u8* const end = bytes + (starts - starts % 64);
    for (; step != end; step += 64) {
        const __m128i both0 = PairsAt(step, last, head, tail);
        const __m128i both1 = PairsAt(step + 16, last, head, tail);
        const __m128i both2 = PairsAt(step + 32, last, head, tail);
        const __m128i both3 = PairsAt(step + 48, last, head, tail);
        if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(both0, both1), _mm_or_si128(both2, both3)))) continue;
        const u32 low = static_cast<u32>(_mm_movemask_epi8(both0)) | static_cast<u32>(_mm_movemask_epi8(both1)) << 16;
        const u32 high = static_cast<u32>(_mm_movemask_epi8(both2)) | static_cast<u32>(_mm_movemask_epi8(both3)) << 16;
        if (const u8* found = FirstHolding(step, static_cast<u64>(high) << 32 | low, pattern, length)) {
            *next = static_cast<size_t>(step - bytes);
            return found;
        }
    }
    *next = static_cast<size_t>(step - bytes);
    return nullptr;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// With 32-byte registers, two to a step, for processors that have them (a
// 32-bit build too: the processor has them in either mode).
__attribute__((target("avx2"))) const u8* ScanWide(const u8* bytes, size_t starts, const char* pattern,
                                                   size_t length, size_t* next) {
    const size_t last = length - 1;
    const __m256i head = _mm256_set1_epi8(pattern[0]);
    const __m256i tail = _mm256_set1_epi8(pattern[last]);
    const u8* step = bytes;
    const u8* const end = bytes + (starts - starts % 64);
    for (; step != end; step += 64) {
        u64 mask = 0;
        for (int part = 0; part < 2; ++part) {
            const u8* at = step + 32 * part;
            const __m256i both = _mm256_and_si256(
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), head),
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + last)), tail));
            mask |= static_cast<u64>(static_cast<u32>(_mm256_movemask_epi8(both))) << (32 * part);
        }
        if (!mask) continue;
        if (const u8* found = FirstHolding(step, mask, pattern, length)) {
            *next = static_cast<size_t>(step - bytes);
            return found;
        }
    }
    *next = static_cast<size_t>(step - bytes);
    return nullptr;
}
#endif

// The widest scan this processor has, or null where there is none (a 32-bit
// processor without SSE2, or the tests turned the extensions off).
PairScan ChoosePairScan() {
#if defined(__x86_64__) || defined(__i386__)
    if (CpuHasAvx2()) return ScanWide;
    if (CpuHasSse2()) return ScanNarrow;
#endif
    return nullptr;
}

// The first occurrence of pattern (length 1 or more) in bytes, or null.
const u8* FindBytes(const u8* bytes, size_t size, const char* pattern, size_t length) {
    if (length > size) return nullptr;
    if (length == 1) return static_cast<const u8*>(memchr(bytes, pattern[0], size));
    const PairScan scan = ChoosePairScan();
    size_t from = 0;
    if (scan) {
        if (const u8* found = scan(bytes, size - (length - 1), pattern, length, &from)) return found;
    }
    return static_cast<const u8*>(memmem(bytes + from, size - from, pattern, length));
}

// Where a line read's line end lies in bytes[0, have), the text from the
// position (have <= want; want is range + 1, or range at the end of the
// object): at becomes its offset, or range when the range holds none.
enum LineScan { kLineEnd, kShort, kUndecided };

inline LineScan ScanLine(const u8* bytes, u32 have, u32 range, u32 want, const u8* lineEnd, u32 endLength,
                         u32* at) {
    const u32 limit = have < range ? have : range;
    for (u32 from = 0; from < limit;) {
        const u8* hit = static_cast<const u8*>(memchr(bytes + from, lineEnd[0], limit - from));
        if (!hit) break;
        const u32 found = static_cast<u32>(hit - bytes);
        if (endLength == 2) {
            // The second byte past the bytes: more are needed, or the first
            // byte is the object's last and the searching path decides.
            if (found + 1 >= have) return have < want ? kShort : kUndecided;
            if (hit[1] != lineEnd[1]) {
                from = found + 1;
                continue;
            }
        }
        *at = found;
        return kLineEnd;
    }
    if (have < range) return kShort;
    *at = range;
    return kLineEnd;
}

}  // namespace

TextHandler::TextHandler(IScanObject* object, EngineContext* context, bool ownCache, u32 probeLength)
    : m_context(context), m_directory(nullptr), m_object(object), m_cache(nullptr), m_search(nullptr),
      m_ownsObject(false), m_detectedEndMode(true), m_lineBuffer(nullptr), m_ready(false), m_end(false),
      m_position(0), m_lineStart(0), m_lineEndLength(0), m_isText(true), m_ownCache(ownCache), m_copy(nullptr),
      m_copyStart(0), m_copyLength(0), m_copyGeneration(0), m_copyValid(false), m_noImageGeneration(0),
      m_noImage(false) {
    if (object && context) m_ready = Init(probeLength);
}

TextHandler::TextHandler(const char* path, EngineContext* context, u32 createMode, u32 probeLength)
    : m_context(context), m_directory(nullptr), m_object(nullptr), m_cache(nullptr), m_search(nullptr),
      m_ownsObject(true), m_detectedEndMode(true), m_lineBuffer(nullptr), m_ready(false), m_end(false),
      m_position(0), m_lineStart(0), m_lineEndLength(0), m_isText(true), m_ownCache(false), m_copy(nullptr),
      m_copyStart(0), m_copyLength(0), m_copyGeneration(0), m_copyValid(false), m_noImageGeneration(0),
      m_noImage(false) {
    if (!path || !context || !context->host) return;
    IClassRegistry* registry = context->host->GetClassRegistry();
    IClassFactoryCIM* factory = nullptr;
    if (!registry || registry->GetClassObject(kDirectoryClass, &factory) != 0 || !factory) return;
    void* created = nullptr;
    u32 status = factory->CreateInstance(IID_CONTAINER, context->host, &created);
    factory->Release();
    if (status != 0 || !created) return;
    m_directory = static_cast<IContainer*>(created);

    const size_t length = strlen(path);
    char* directory = static_cast<char*>(EngineAlloc(static_cast<u32>(length + 1)));
    char* name = static_cast<char*>(EngineAlloc(static_cast<u32>(length + 1)));
    bool opened = false;
    if (directory && name) {
        memcpy(directory, path, length + 1);
        memcpy(name, path, length + 1);
        RemoveFileNamePart(directory);
        DirectoryOpenParams params = {directory, nullptr, 0};
        IScanObject* entry = nullptr;
        if (m_directory->OpenDirectory(&params) &&
            m_directory->OpenEntry(GetFileNamePart(name), createMode == 1 ? 1 : 0, &entry) && entry) {
            m_object = entry;
            opened = entry->OpenWrite();
        }
    }
    EngineFree(directory);
    EngineFree(name);
    if (opened) m_ready = Init(probeLength);
}

TextHandler::~TextHandler() {
    m_ready = false;
    delete m_search;
    if (m_ownsObject) {
        if (m_object) {
            m_object->CloseWrite();
            m_object->Release();
        }
        if (m_directory) m_directory->Release();
    }
    if (m_ownCache) delete m_cache;
    if (m_lineBuffer) MemoryOf(m_context)->Free(m_lineBuffer);
    if (m_copy) MemoryOf(m_context)->Free(m_copy);
}

bool TextHandler::Init(u32 probeLength) {
    IMemoryManager* memory = MemoryOf(m_context);
    m_lineBuffer = memory ? static_cast<char*>(memory->Allocate(kLineBufferSize)) : nullptr;
    if (!m_lineBuffer) return false;
    // Without the copy, lines are read through the cache's blocks alone.
    m_copy = static_cast<u8*>(memory->Allocate(kCopyBytes));
    if (m_ownCache) {
        m_cache = new CFileCache();
        if (!m_cache || !m_cache->Attach(m_object, CACHE_STRATEGY_SCAN, 262144, 18, 13, 65536)) return false;
    } else {
        m_cache = m_object->GetFileCache();
        if (!m_cache) return false;
    }
    m_search = new CSearchStrategy(m_context, m_cache, 0);
    if (!m_search) return false;
    if (m_search->error.IsSet()) {
        delete m_search;
        m_search = nullptr;
        return false;
    }
    m_isText = IsText();
    DetectLineEnd(0, probeLength);
    return m_isText;
}

u64 TextHandler::ObjectSize() const {
    u64 size = 0;
    if (!m_object || !m_object->GetSize(&size)) return 0;
    return size;
}

inline const u8* TextHandler::Image(u64 size) const {
    const void* data = nullptr;
    u32 length = 0;
    if (!m_object || size == 0 || !m_object->GetMemoryImage(&data, &length) || !data || length != size)
        return nullptr;
    return static_cast<const u8*>(data);
}

__attribute__((always_inline)) inline const u8* TextHandler::LineImage(u64 size) {
    if (!m_detectedEndMode || m_lineEndLength == 0 || !m_cache) return nullptr;
    const u32 generation = m_cache->Generation();
    if (m_noImage && m_noImageGeneration == generation) return nullptr;
    const u8* image = Image(size);
    if (!image) {
        m_noImage = true;
        m_noImageGeneration = generation;
    }
    return image;
}

void TextHandler::ResetSearch() { m_search->ResetOptions(true, false, 0); }

bool TextHandler::ReadByteAt(u64 offset, u8* value) { return m_cache && m_cache->ReadByte(offset, value); }

u32 TextHandler::SetLineEndMode(u32 mode) {
    if (mode > 1) return mode - 1;
    m_detectedEndMode = mode == 0;
    return 0;
}

bool TextHandler::IsText() {
    u8 head[kTextProbe];
    u64 got = 0;
    if (!m_cache || !m_cache->Read(0, head, sizeof(head), &got)) return true;
    if (got > sizeof(head)) got = sizeof(head);
    return memchr(head, 0, static_cast<size_t>(got)) == nullptr;
}

void TextHandler::DetectLineEnd(u64 start, u32 probeLength) {
    m_lineEndLength = 0;
    if (!m_search) return;
    u64 size = ObjectSize();
    u64 range = probeLength < size ? probeLength : size;
    ResetSearch();
    const u8* found = m_search->FindAnyByte(start, range, kBreakBytes, 2);
    if (!found) return;
    const u64 at = m_search->start;
    m_lineEnd[0] = *found;
    m_lineEndLength = 1;
    u8 next = 0;
    if (*found == '\r' && ReadByteAt(at + 1, &next) && next == '\n') {
        m_lineEnd[1] = '\n';
        m_lineEndLength = 2;
    }
}

bool TextHandler::FindAnyBreak(u64 range, u64* lineEnd) {
    ResetSearch();
    const u8* found = m_search->FindAnyByte(m_position, range, kBreakBytes, 2);
    if (!found) return false;
    const u64 at = m_search->start;
    const u8 first = *found;
    *lineEnd = at;
    m_position = at + 1;
    u8 next = 0;
    if (ReadByteAt(at + 1, &next) && ((first == '\r' && next == '\n') || (first == '\n' && next == '\r')))
        ++m_position;
    return true;
}

bool TextHandler::FindDetectedBreak(u64 range, u64* lineEnd) {
    if (m_lineEndLength == 0) return false;
    const u64 limit = m_position + range;
    u64 from = m_position;
    while (from < limit) {
        ResetSearch();
        const char first = static_cast<char>(m_lineEnd[0]);
        if (!m_search->FindAnyByte(from, limit - from, &first, 1)) return false;
        const u64 at = m_search->start;
        if (at < from || at >= limit) return false;
        if (m_lineEndLength == 1) {
            *lineEnd = at;
            m_position = at + 1;
            return true;
        }
        u8 next = 0;
        if (ReadByteAt(at + 1, &next) && next == m_lineEnd[1]) {
            *lineEnd = at;
            m_position = at + 2;
            return true;
        }
        from = at + 1;
    }
    return false;
}

int TextHandler::ScanCachedBlock(u64 range, u64* lineEnd, const u8** block, u64* have) {
    *block = nullptr;
    *have = 0;
    if (m_lineEndLength == 0) return -1;
    // One byte past the range: the second byte of a two-byte line end.
    const u8* bytes = nullptr;
    u64 got = 0;
    if (!m_cache->GetBlock(m_position, &bytes, range + 1, &got, false, true) || !bytes || got == 0) return -1;
    const u64 scan = got < range ? got : range;
    u64 from = 0;
    while (from < scan) {
        const void* hit = memchr(bytes + from, m_lineEnd[0], static_cast<size_t>(scan - from));
        if (!hit) break;
        const u64 at = static_cast<u64>(static_cast<const u8*>(hit) - bytes);
        if (m_lineEndLength == 2) {
            // The second byte outside the block: the searching path decides.
            if (at + 1 >= got) return -1;
            if (bytes[at + 1] != m_lineEnd[1]) {
                from = at + 1;
                continue;
            }
        }
        *lineEnd = m_position + at;
        m_position += at + m_lineEndLength;
        *block = bytes;
        *have = got;
        return 1;
    }
    // A block shorter than the range leaves the rest to the searching path.
    if (scan < range) return -1;
    *block = bytes;
    *have = got;
    return 0;
}

inline const u8* TextHandler::CopyAt(u32 want, u64 left, u32* have) {
    if (m_copyValid && m_copyGeneration == m_cache->Generation()) {
        // Before the copy's start the difference wraps and fails the test.
        const u64 into = m_position - m_copyStart;
        if (into <= m_copyLength && m_copyLength - static_cast<u32>(into) >= want) {
            *have = m_copyLength - static_cast<u32>(into);
            return m_copy + into;
        }
    }
    return Refill(want, left, have);
}

const u8* TextHandler::Refill(u32 want, u64 left, u32* have) {
    *have = 0;
    const u32 generation = m_cache->Generation();
    if (!m_copy || want > kCopyBytes) return nullptr;
    m_copyValid = false;
    const u32 fill = left < kCopyBytes ? static_cast<u32>(left) : kCopyBytes;
    u64 got = 0;
    if (!m_cache->Read(m_position, m_copy, fill, &got) || got > fill || got < want) return nullptr;
    // A read that emptied the cache under itself leaves nothing to keep.
    if (m_cache->Generation() != generation) return nullptr;
    m_copyStart = m_position;
    m_copyLength = static_cast<u32>(got);
    m_copyGeneration = generation;
    m_copyValid = true;
    *have = m_copyLength;
    return m_copy;
}

const u8* TextHandler::TextAt(u32 want, u32 ask, u64 left, u32* have) {
    *have = 0;
    // The cache's bytes where they lie, when it holds them in one piece.
    const u8* block = nullptr;
    u64 got = 0;
    if ((m_cache->GetBlock(m_position, &block, ask, &got, false, false) ||
         (ask > want && m_cache->GetBlock(m_position, &block, ask, &got, false, true))) &&
        block && got >= want && got <= ask) {
        *have = static_cast<u32>(got);
        return block;
    }
    // Else the copy: the pages lie apart, or the cache cannot hold them.
    return CopyAt(want, left, have);
}

// A line of the object's image that ends within the range at the detected
// line end: read, and the position moved past it. False (nothing changed)
// leaves every other case to ReadLineRest.
inline bool TextHandler::LineFromImage(const u8* image, u64 size, char* buffer, u32 capacity, u32* consumed,
                                       u32* length) {
    const u64 position = m_position;
    // A capacity below 2 leaves no room for a byte and the terminator.
    if (position >= size || !buffer || capacity < 2 || m_end || !m_search) return false;
    const u64 left = size - position;
    const u32 range = left < capacity - 1 ? static_cast<u32>(left) : capacity - 1;
    const u8* bytes = image + position;
    const u8* hit = static_cast<const u8*>(memchr(bytes, m_lineEnd[0], range));
    if (!hit) return false;
    const u32 at = static_cast<u32>(hit - bytes);
    u32 step = at + 1;
    if (m_lineEndLength == 2) {
        if (at + 1 >= left || hit[1] != m_lineEnd[1]) return false;
        step = at + 2;
    }
    m_lineStart = position;
    m_position = position + step;
    if (consumed) *consumed = step;
    memcpy(buffer, bytes, at);
    buffer[at] = '\0';
    *length = at;
    return true;
}

__attribute__((always_inline)) inline u32 TextHandler::ReadLineWithin(u64 size, const u8* image, char* buffer,
                                                                     u32 capacity, u32* consumed) {
    u32 length = 0;
    if (image && LineFromImage(image, size, buffer, capacity, consumed, &length)) return length;
    return ReadLineRest(size, image, buffer, capacity, consumed);
}

// The line end in the object's image or the handler's copy; everything else
// goes to ReadLineFrom.
__attribute__((always_inline)) inline u32 TextHandler::ReadLineRest(u64 size, const u8* image, char* buffer,
                                                                   u32 capacity, u32* consumed) {
    if (consumed) *consumed = 0;
    if (m_position >= size) {
        m_end = true;
        return 0;
    }
    // A capacity below 2 leaves no room for a byte and the terminator.
    if (!buffer || capacity < 2 || m_end || !m_search || !m_cache) return 0;
    m_lineStart = m_position;
    const u64 left = size - m_position;
    // The line lies within capacity - 1 bytes of the position: its offsets fit 32 bits.
    const u32 range = left < capacity - 1 ? static_cast<u32>(left) : capacity - 1;
    // The range and one byte past it (the second byte of a two-byte line
    // end), or up to the end of the object.
    const u32 want = range < left ? range + 1 : range;
    u32 at = 0;
    u32 have = 0;
    const u8* bytes = image ? image + m_position
                            : m_detectedEndMode && m_lineEndLength != 0 ? CopyAt(want, left, &have) : nullptr;
    if (bytes && ScanLine(bytes, want, range, want, m_lineEnd, m_lineEndLength, &at) == kLineEnd)
        return TakeLine(bytes, at, range, buffer, consumed);
    return ReadLineFrom(size, range, buffer, capacity, consumed);
}

u32 TextHandler::ReadLine(char* buffer, u32 capacity, u32* consumed) {
    const u64 size = ObjectSize();
    return ReadLineWithin(size, LineImage(size), buffer, capacity, consumed);
}

inline u32 TextHandler::TakeLine(const u8* bytes, u32 at, u32 range, char* buffer, u32* consumed) {
    // A line end ends the line and is consumed with it; without one in the
    // range the whole range is the line.
    const u32 step = at < range ? at + m_lineEndLength : range;
    m_position += step;
    if (consumed) *consumed = step;
    memcpy(buffer, bytes, at);
    buffer[at] = '\0';
    return at;
}

u32 TextHandler::ReadLineFrom(u64 size, u32 range, char* buffer, u32 capacity, u32* consumed) {
    u64 lineEnd = 0;
    const u8* block = nullptr;
    u64 have = 0;
    const int scanned = m_detectedEndMode ? ScanCachedBlock(range, &lineEnd, &block, &have) : -1;
    bool found = scanned >= 0 ? scanned == 1
                              : m_detectedEndMode ? FindDetectedBreak(range, &lineEnd) : FindAnyBreak(range, &lineEnd);
    if (!found) {
        if (m_detectedEndMode && m_lineEndLength == 0) {
            lineEnd = m_position + capacity;
            if (lineEnd > size) lineEnd = size;
        } else {
            // The search covered the whole range without a line end.
            lineEnd = m_position + range;
            if (lineEnd == m_lineStart) {
                m_end = true;
                return 0;
            }
        }
        m_position = lineEnd;
    }
    if (lineEnd - m_lineStart >= capacity) {
        lineEnd = m_lineStart + capacity - 1;
        m_position = lineEnd;
    }
    if (consumed) *consumed = static_cast<u32>(m_position - m_lineStart);
    const u64 length = lineEnd - m_lineStart;
    u64 got = 0;
    if (length && block && length <= have) {
        // The line lies in the block the scan looked at.
        memcpy(buffer, block, static_cast<size_t>(length));
        got = length;
    } else if (length && (!m_cache->Read(m_lineStart, buffer, length, &got) || got > length)) {
        m_end = true;
        return 0;
    }
    buffer[got] = '\0';
    return static_cast<u32>(got);
}

bool TextHandler::NextLine() {
    const u64 size = ObjectSize();
    if (m_lineEndLength == 0) {
        m_position = size + 1;
        m_end = true;
        return false;
    }
    ReadLineWithin(size, LineImage(size), m_lineBuffer, m_lineBuffer ? kLineBufferSize : 0, nullptr);
    return m_position < size;
}

bool TextHandler::ReadNonEmptyLine(char* buffer, u32 capacity, u32* lines, u64* lineStart, u32* length) {
    const u64 size = ObjectSize();
    return NonEmptyLineWithin(size, LineImage(size), buffer, capacity, lines, lineStart, length);
}

bool TextHandler::NonEmptyLineWithin(u64 size, const u8* image, char* buffer, u32 capacity, u32* lines,
                                     u64* lineStart, u32* length) {
    if (!buffer || m_end) return false;
    u32 count = 0;
    u32 got = 0;
    for (;;) {
        u32 consumed = 0;
        got = ReadLineWithin(size, image, buffer, capacity, &consumed);
        ++count;
        // A call that consumed nothing would repeat itself.
        if (got != 0 || m_end || consumed == 0) break;
    }
    if (lines) *lines = count;
    if (lineStart) *lineStart = m_lineStart;
    if (length) *length = got;
    return got != 0;
}

u64 TextHandler::PieceStartFor(const u8* bytes, u64 at) const {
    const u32 n = m_lineEndLength;
    const u8 closing = m_lineEnd[n - 1];
    // The second byte of a line end belongs to the piece its first byte ends.
    if (n == 2 && at >= 1 && bytes[at] == closing && bytes[at - 1] == m_lineEnd[0]) --at;
    // The line starts after the last line end that ends before at and
    // begins at or after the position.
    u64 lineStart = 0;
    for (u64 end = at; end > n - 1;) {
        const void* hit = memrchr(bytes + n - 1, closing, static_cast<size_t>(end - (n - 1)));
        if (!hit) break;
        const u64 last = static_cast<u64>(static_cast<const u8*>(hit) - bytes);
        if (n == 1 || bytes[last - 1] == m_lineEnd[0]) {
            lineStart = last + 1;
            break;
        }
        end = last;
    }
    // A line longer than the line buffer is read in pieces of its size - 1.
    const u64 piece = kLineBufferSize - 1;
    return lineStart + (at - lineStart) / piece * piece;
}

u64 TextHandler::WalkGroups(const u8* bytes, u64 have, u64 target, u32 maxLines, u64* counted) {
    const u32 n = m_lineEndLength;
    const u8 closing = m_lineEnd[n - 1];
    const u64 piece = kLineBufferSize - 1;
    // The end of the last group passed and the empty pieces read since.
    u64 boundary = 0;
    u64 pending = 0;
    for (u64 lineStart = 0; lineStart < target;) {
        // The line's end: its first line end, which begins at or after the
        // line's start; none in the bytes: the line goes on past them.
        u64 end = have;
        bool ended = false;
        for (u64 from = lineStart + n - 1; from < have;) {
            const void* hit = memchr(bytes + from, closing, static_cast<size_t>(have - from));
            if (!hit) break;
            const u64 last = static_cast<u64>(static_cast<const u8*>(hit) - bytes);
            if (n == 1 || bytes[last - 1] == m_lineEnd[0]) {
                end = last + 1 - n;
                ended = true;
                break;
            }
            from = last + 1;
        }
        // The line's pieces as ReadLine returns them: cut every piece bytes,
        // the last one (empty when the cuts end at the line end) with the
        // line end.
        u64 next = lineStart;
        for (u64 at = lineStart; at < target; at = next) {
            const bool cut = !ended || end - at >= piece;
            next = cut ? at + piece : end + n;
            if (cut || end > at) {
                *counted += pending + 1;
                pending = 0;
                boundary = next;
                m_lineStart = m_position + at;
                if (*counted >= maxLines) return boundary;
            } else {
                ++pending;
            }
            if (!cut) break;
        }
        lineStart = next;
    }
    return boundary;
}

void TextHandler::SkipPiecesWithout(const char* text, size_t length, bool never, u64 size, const u8* image,
                                    u32 maxLines, u64* counted) {
    // Each search covers at least this much text, or the rest of it.
    const u32 kLeast = 4096;
    // The cache is asked for more, up to a quarter of its page heap, in place.
    const u64 quarter = m_cache->HeapSize() / 4;
    const u32 span = quarter < kInPlaceBytes ? static_cast<u32>(quarter) : kInPlaceBytes;
    bool counting = true;
    for (;;) {
        if (m_position >= size) return;
        const u64 left = size - m_position;
        // Each line read consumes a byte at least: when the rest of the text
        // cannot bring the count to maxLines, the lines need no counting.
        if (counting && *counted + left < maxLines) counting = false;
        const u8* bytes = nullptr;
        u64 have = 0;
        if (image) {
            // The rest at once; a block at a time while lines are counted,
            // since the count may end the step early.
            bytes = image + m_position;
            have = counting && left > kInPlaceBytes ? kInPlaceBytes : left;
        } else {
            const u32 want = left < kLeast ? static_cast<u32>(left) : kLeast;
            const u32 ask = left < span ? static_cast<u32>(left) : span > want ? span : want;
            u32 got = 0;
            bytes = TextAt(want, ask, left, &got);
            if (!bytes) return;
            have = got < left ? got : left;
        }
        // The first match in the bytes, or their last byte: every piece
        // before the one holding it lies in them and holds no match.
        const u8* hit = never ? nullptr : FindBytes(bytes, static_cast<size_t>(have), text, length);
        const u64 at = hit ? static_cast<u64>(hit - bytes) : have - 1;
        u64 step = PieceStartFor(bytes, at);
        // Counted, the step ends with the last whole group of lines before
        // that piece (FindText counts and stops between groups), or where
        // the count reaches maxLines.
        if (counting) step = WalkGroups(bytes, have, step, maxLines, counted);
        m_position += step;
        if (hit || have == left || step == 0 || (counting && *counted >= maxLines)) return;
    }
}

bool TextHandler::FindText(const char* text, u32 maxLines, u64 start, bool caseSensitive, u64* at) {
    if (!text || !m_search || !m_lineBuffer) return false;
    m_position = start;
    m_end = false;
    // Nothing here writes: the size and the image hold for the whole search.
    const u64 size = ObjectSize();
    const u8* image = LineImage(size);
    // Case-sensitive searches over lines split at the detected line end
    // step over the pieces that cannot hold the text.
    const bool skips = caseSensitive && m_detectedEndMode && m_lineEndLength != 0;
    const size_t textLength = skips ? strlen(text) : 0;
    // No piece holds a line end or more than the line buffer's size - 1 bytes.
    const bool never = skips && (textLength == 0 || textLength >= kLineBufferSize ||
                                 memmem(text, textLength, m_lineEnd, m_lineEndLength) != nullptr);
    u64 counted = 0;
    while (counted < maxLines) {
        if (skips) {
            SkipPiecesWithout(text, textLength, never, size, image, maxLines, &counted);
            if (counted >= maxLines) return false;
        }
        u32 lines = 0, length = 0;
        u64 lineStart = 0;
        if (!NonEmptyLineWithin(size, image, m_lineBuffer, kLineBufferSize, &lines, &lineStart, &length))
            return false;
        counted += lines;
        ResetSearch();
        m_search->callerBuffer = reinterpret_cast<const u8*>(m_lineBuffer);
        m_search->callerLength = length;
        if (!caseSensitive) {
            m_search->caseSensitive = 0;
            m_search->horspool.caseSensitive = 0;
            m_search->bndm.caseSensitive = 0;
            m_search->findShort.caseSensitive = 0;
        }
        const u8* match = m_search->FindString(text, 0, length);
        m_search->callerBuffer = nullptr;
        m_search->callerLength = 0;
        if (match) {
            if (at) *at = lineStart + static_cast<u64>(match - reinterpret_cast<const u8*>(m_lineBuffer));
            return true;
        }
    }
    return false;
}

bool TextHandler::Find(const u8* pattern, u32 length, u32 range, u32 start, bool caseSensitive, u32* at) {
    if (!m_search || !pattern || length == 0) return false;
    ResetSearch();
    const u8 sensitive = caseSensitive ? 1 : 0;
    m_search->caseSensitive = sensitive;
    m_search->horspool.caseSensitive = sensitive;
    m_search->bndm.caseSensitive = sensitive;
    m_search->findShort.caseSensitive = sensitive;
    if (!m_search->Find(start, range, pattern, length)) return false;
    if (at) *at = static_cast<u32>(m_search->start);
    return true;
}

bool TextHandler::FindByte(u8 value, u32 range, u32 start, bool caseSensitive, u32* at) {
    return Find(&value, 1, range, start, caseSensitive, at);
}

const u8* TextHandler::FindByteBackward(u8 value) {
    if (!m_search) return nullptr;
    ResetSearch();
    m_search->backward = 1;
    m_search->horspool.forward = 0;
    const char wanted = static_cast<char>(value);
    const u8* found = m_search->FindAnyByte(m_position, ObjectSize(), &wanted, 1);
    if (found) m_position = m_search->start + 1;
    return found;
}

bool TextHandler::ReadRange(u8* buffer, u64 from, u64 to, u64* got) {
    if (got) *got = 0;
    if (!buffer || !m_cache || to < from) return false;
    u64 done = 0;
    if (to > from && !m_cache->Read(from, buffer, to - from, &done)) return false;
    if (done > to - from) done = to - from;
    if (got) *got = done;
    return true;
}

void TextHandler::AfterWrite() {
    if (!m_cache) return;
    m_copyValid = false;
    m_cache->Invalidate();
    m_cache->SetObjectSize(ObjectSize());
}

void TextHandler::AfterEdit() {
    AfterWrite();
    // The search driver keeps a copy of the head: it starts afresh.
    delete m_search;
    m_search = nullptr;
    if (!m_cache) return;
    m_search = new CSearchStrategy(m_context, m_cache, 0);
    if (m_search && m_search->error.IsSet()) {
        delete m_search;
        m_search = nullptr;
    }
}

bool TextHandler::WriteAll(u64 offset, const void* data, u64 count) {
    if (count == 0) return true;
    u64 done = 0;
    bool ok = m_object->Write(offset, data, count, &done) && done == count;
    AfterWrite();
    return ok;
}

bool TextHandler::WriteByte(u64 offset, u8 value) {
    if (m_cache) m_cache->Invalidate();
    if (!m_object || offset >= ObjectSize()) return false;
    bool ok = WriteAll(offset, &value, 1);
    AfterEdit();
    return ok;
}

bool TextHandler::WriteLineAt(const char* text, u32* written, u32* answer) {
    *answer = 0;
    if (m_cache) m_cache->Invalidate();
    if (!m_object || !text || m_position > ObjectSize()) return false;
    const u32 n = static_cast<u32>(strlen(text));
    bool ok = WriteAll(m_position, text, n) && WriteAll(m_position + n, m_lineEnd, m_lineEndLength);
    AfterEdit();
    if (!ok) return false;
    m_position += static_cast<u64>(n) + m_lineEndLength;
    if (written) *written = n + m_lineEndLength;
    *answer = n;
    return true;
}

u32 TextHandler::WriteLine(const char* text, u32* written) {
    u32 answer = 0;
    WriteLineAt(text, written, &answer);
    return answer;
}

bool TextHandler::InsertLine(const char* text, u32* written) {
    if (m_cache) m_cache->Invalidate();
    const u64 size = ObjectSize();
    if (!m_object || !text || m_position > size) return false;
    const u64 grow = static_cast<u64>(strlen(text)) + m_lineEndLength;
    // The move takes 32-bit offsets and a 32-bit signed distance.
    if (size + grow > 0xFFFFFFFFu || grow > 0x7FFFFFFFu) return false;
    if (!m_object->SetSize(size + grow)) return false;
    AfterWrite();
    const u64 tail = size - m_position;
    if (tail && MoveScanObjectRange32(m_object, static_cast<u32>(m_position), static_cast<u32>(tail),
                                      static_cast<i32>(grow)) != tail) {
        AfterEdit();
        return false;
    }
    AfterWrite();
    u32 answer = 0;
    return WriteLineAt(text, written, &answer);
}

bool TextHandler::PullBack(const char* text) {
    if (m_cache) m_cache->Invalidate();
    if (!m_object || !text) return false;
    const u64 count = static_cast<u64>(strlen(text)) + m_lineEndLength;
    // Nothing may move below offset 0.
    if (count == 0) return true;
    if (m_position < count || m_position + count > 0xFFFFFFFFu) return false;
    u64 moved = MoveScanObjectRange32(m_object, static_cast<u32>(m_position), static_cast<u32>(count),
                                      -static_cast<i32>(count));
    AfterEdit();
    return moved == count;
}
