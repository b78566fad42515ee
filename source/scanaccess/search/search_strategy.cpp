/*
 * Drives pattern and byte-value searches over a cached object, a caller's buffer, or that buffer
 * spliced into the object's bytes. An entry point sets the region, then searches the buffer or
 * goes to the file. A forward file search asks the byte index over the copied head first, then
 * falls back to windows, each handed to the chosen searcher. The fields start, range and consumed
 * carry the progress between these steps, and on a match start is moved to its position.
 * ResetOptions and the option fields come before a search, and the work counters grow with each
 * one.
 */
#include "scanaccess/search/search_strategy.h"

#include <cstring>

#include "runtime/host/engine_context.h"
#include "scanaccess/search/byte_finder.h"
#include "scanaccess/search/byte_scans.h"
#include "scanaccess/cache/cache_strategy.h"
#include "scanaccess/cache/file_cache.h"

namespace {

const u64 kNoLimit = ~0ull;
// Ranges up to this size walk the object in windows up to each 8 KB boundary.
const u64 kSmallRange = 0x20000;
// The finder's anchor count when a pattern held only wildcard-valued bytes.
const u32 kNoAnchor = 0x10000;

// Compares b with the room left above a, so the test itself cannot overflow; region ends near 2^64
// stick at the maximum and do not wrap to a small offset.
inline u64 SaturatingSum(u64 a, u64 b) { return b > kNoLimit - a ? kNoLimit : a + b; }

// Keeps the earliest failure, so a later one that follows from it does not hide the cause.
inline void SetFirstError(ErrorRecord& record, u32 code) {
    if (!record.IsSet()) record.SetError(code);
}

inline IMemoryManager* MemoryOf(EngineContext* context) { return context ? context->memoryManager : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Splice storage

CSearchStrategy::InterpolationBuffer::InterpolationBuffer(EngineContext* bufferContext)
    : data(nullptr), capacity(0), fill(0), context(bufferContext) {}

CSearchStrategy::InterpolationBuffer::~InterpolationBuffer() {
    if (data) {
        if (IMemoryManager* memory = MemoryOf(context)) memory->Free(data);
    }
}

// Does not preserve contents: fill returns to 0 when the block is replaced. The old block is freed
// after the new one exists, so a failed call leaves data and capacity usable. Sizes over 32 bits
// fail before the cast could shorten them.
bool CSearchStrategy::InterpolationBuffer::Reserve(u64 bytes) {
    if (bytes <= capacity) return true;
    IMemoryManager* memory = MemoryOf(context);
    u8* grown = bytes <= 0xFFFFFFFFu && memory ? static_cast<u8*>(memory->Allocate(static_cast<u32>(bytes))) : nullptr;
    if (!grown) return FailWith(error, ERR_OUT_OF_MEMORY, false);
    if (data) memory->Free(data);
    data = grown;
    capacity = bytes;
    fill = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Set-up

CSearchStrategy::CSearchStrategy(EngineContext* searchContext, CFileCache* searchCache, u8 patternKey)
    : CSearchCache(searchContext, searchCache, patternKey), work(0), examinedWork(0), interpolation(nullptr), callerOffset(0),
      savedCallerBuffer(nullptr), savedCallerLength(0), headGeneration(0), readsPast(0), keptStart(0), keptEnd(0), examined(0) {
    // Failures here are recorded in error and construction goes on, so byteFinder, workBuffer and
    // interpolation may each be null later and are tested where they are used.
    IMemoryManager* memory = MemoryOf(context);
    byteFinder = NewFromManager<AVInstantByteFinder>(memory, context);
    if (!byteFinder) SetFirstError(error, ERR_OUT_OF_MEMORY);
    if (cache) {
        workBuffer = memory ? static_cast<u8*>(memory->Allocate(kWorkBufferSize)) : nullptr;
        if (workBuffer)
            workCapacity = kWorkBufferSize;
        else
            SetFirstError(error, ERR_OUT_OF_MEMORY);
        // CopyHead uses both the finder and the cache without testing them, hence its place inside
        // these two conditions.
        if (byteFinder) {
            const u32 failure = CopyHead();
            if (failure) SetFirstError(error, failure);
        }
    } else {
        SetFirstError(error, ERR_OPERATION_FAILED);
    }
    interpolation = NewFromManager<InterpolationBuffer>(memory, context);
    if (!interpolation) SetFirstError(error, ERR_OUT_OF_MEMORY);
}

// Deleting the splice storage frees its bytes through the same context, so the context and its
// memory manager must outlive this object.
CSearchStrategy::~CSearchStrategy() {
    IMemoryManager* memory = MemoryOf(context);
    if (!memory) return;
    DeleteFromManager(memory, interpolation);
    DeleteFromManager(memory, byteFinder);
    if (workBuffer) memory->Free(workBuffer);
}

u64 CSearchStrategy::ObjectSize() const { return cache ? cache->ObjectSize() : 0; }

// Gives the finder a fresh copy of the object's first bytes, at most kHeadSize of them. An empty
// object has no head and returns ERR_OPERATION_FAILED.
u32 CSearchStrategy::CopyHead() {
    // The finder keeps a copy of the head: cache pages are recycled by
    // eviction and invalidation.
    IMemoryManager* memory = MemoryOf(context);
    // The old head is dropped first, so no failure below leaves stale bytes in use.
    byteFinder->SetHead(nullptr, 0);
    // Recorded before the steps that can fail, so HeadHoldsRegion does not repeat a failed copy
    // until the generation changes again.
    headGeneration = cache->Generation();
    u64 size = cache->ObjectSize();
    u32 wanted = size < kHeadSize ? static_cast<u32>(size) : kHeadSize;
    u8* head = wanted && memory ? static_cast<u8*>(memory->Allocate(wanted)) : nullptr;
    u64 got = 0;
    if (wanted && !head) return ERR_OUT_OF_MEMORY;
    if (!head || !cache->Read(0, head, wanted, &got) || got == 0) {
        if (head) memory->Free(head);
        return ERR_OPERATION_FAILED;
    }
    // The finder gets the block with the length actually read, which may be less than wanted; this
    // method frees the block only when the read fails.
    byteFinder->AdoptHead(head, static_cast<u32>(got));
    // Taken again after the read, so a generation that moved during it does not trigger another
    // copy.
    headGeneration = cache->Generation();
    return 0;
}

// Refreshes the head when the cache's generation has moved, then tests whether the region lies
// inside it; a region ending exactly at the head's end still counts. SearchFile and FindAnyInFile
// clip range to the object first, which keeps the sum from overflowing.
bool CSearchStrategy::HeadHoldsRegion() {
    if (!byteFinder) return false;
    if (cache && cache->Generation() != headGeneration) CopyHead();
    return start + range <= byteFinder->HeadLength();
}

// ---------------------------------------------------------------------------
// Entry points

const u8* CSearchStrategy::Find(u64 searchStart, u64 searchRange, const void* searchPattern, u64 length) {
    return FindPattern(searchStart, searchRange, static_cast<const u8*>(searchPattern), static_cast<u32>(length),
                       true);
}

const u8* CSearchStrategy::FindString(const char* text, u64 searchStart, u64 searchRange) {
    if (!text) return nullptr;
    // strlen leaves out the terminating zero. Passing false leaves the region unclipped here;
    // SearchFile or ClipSplicedRegion clips it when object bytes are involved.
    return FindPattern(searchStart, searchRange, reinterpret_cast<const u8*>(text),
                       static_cast<u32>(strlen(text)), false);
}

// For a backward search start is the region's upper end, and range is cut so that it cannot reach
// below offset 0: start 100 with range 500 becomes range 100. A forward region is clipped to the
// object on request, and false means it begins at or past the end.
bool CSearchStrategy::SetRegion(u64 searchStart, u64 searchRange, bool clipForward) {
    start = searchStart;
    if (backward) {
        range = searchRange < searchStart ? searchRange : searchStart;
        return true;
    }
    range = searchRange;
    if (!clipForward) return true;
    u64 size = ObjectSize();
    if (start >= size) return false;
    if (range > size - start) range = size - start;
    return true;
}

// Without splice a caller buffer replaces the file entirely. With splice, a buffer away from the
// region is ignored and the file is searched alone.
bool CSearchStrategy::UsesCallerBuffer() const {
    if (!callerBuffer) return false;
    if (!splice) return true;
    // Splicing needs the buffer's file range to touch the region.
    u64 low = backward ? start - range : start;
    u64 high = SaturatingSum(low, range);
    u64 end = SaturatingSum(callerOffset, callerLength);
    // Both comparisons include equality, so a buffer at 200 that merely adjoins the region 100 to
    // 200 counts as touching.
    return callerOffset <= high && low <= end;
}

// Wraps the search with its accounting. examined restarts at 0 for each search, while work and
// examinedWork accumulate; the set-up charge is added even when nothing was searched.
const u8* CSearchStrategy::FindPattern(u64 searchStart, u64 searchRange, const u8* searchPattern, u32 length,
                                       bool clipForward) {
    examined = 0;
    const u8* match = SearchPattern(searchStart, searchRange, searchPattern, length, clipForward);
    work += kSearchSetUpWork + static_cast<u64>(length);
    examinedWork += ExaminedWork(examined);
    return match;
}

// Charges the bytes a scan had to pass. In a window of 1000 bytes, a match of 5 at offset 40
// counts 45 forward, or 960 backward, where scanning began at the far end; a miss counts the full
// window.
void CSearchStrategy::CountExamined(const u8* window, u32 length, const u8* match, u32 matchLength) {
    if (!match) {
        examined += length;
        return;
    }
    const u64 seen = backward ? static_cast<u64>(window + length - match)
                              : static_cast<u64>(match - window) + matchLength;
    examined += seen < length ? seen : length;
}

const u8* CSearchStrategy::SearchPattern(u64 searchStart, u64 searchRange, const u8* searchPattern, u32 length,
                                         bool clipForward) {
    // An empty pattern finds nothing.
    if (!searchPattern || length == 0) {
        start = searchStart;
        return nullptr;
    }
    if (!SetRegion(searchStart, searchRange, clipForward)) return nullptr;
    // Clipped before pattern and the buffer are looked at, because UsesCallerBuffer and the splice
    // both work from start and range.
    if (splice && callerBuffer && !ClipSplicedRegion()) return nullptr;
    pattern = searchPattern;
    patternLength = length;
    if (!UsesCallerBuffer()) return SearchFile();

    // SpliceCallerBuffer points callerBuffer and callerLength at a part of the buffer or at the
    // splice storage, so the caller's own values are put back after the search, whether or not it
    // succeeded.
    savedCallerBuffer = callerBuffer;
    savedCallerLength = callerLength;
    const u8* match = nullptr;
    if (!splice || SpliceCallerBuffer()) match = SearchCallerBuffer();
    callerBuffer = savedCallerBuffer;
    callerLength = savedCallerLength;
    return match;
}

// ---------------------------------------------------------------------------
// Searcher choice

bool CSearchStrategy::SelectSearcher() {
    // Picks one of three searchers from the pattern's length, the direction and the region's size,
    // then prepares it. Backward searches go to horspool. Forward, findShort takes patterns up to
    // 6 bytes and longer ones in regions under 512 bytes; the rest go to bndm, or to horspool past
    // kMaxLength.
    if (!pattern || patternLength == 0) return FailWith(error, ERR_OPERATION_FAILED, false);
    const u32 L = patternLength;
    // findShort compares the first pattern byte literally, so a pattern that begins with a
    // wildcard has to go to another searcher, however short it is.
    const bool wildcardLed = wildcard && static_cast<u8>(pattern[0] ^ key) == kWildcardByte;
    if (L <= 6 && !backward && !wildcardLed) {
        chosen = &findShort;
    } else if (range >= 512) {
        if (backward)
            chosen = &horspool;
        else
            chosen = L <= ExtBNDMSearcher::kMaxLength ? static_cast<CSearcher*>(&bndm) : &horspool;
    } else if (backward) {
        chosen = &horspool;
    } else if (wildcardLed) {
        chosen = L <= ExtBNDMSearcher::kMaxLength ? static_cast<CSearcher*>(&bndm) : &horspool;
    } else {
        chosen = &findShort;
    }
    // Set before Prepare, because the shift tables and anchors built there depend on the flag.
    if (wildcard) chosen->wildcard = 1;
    // One flag serves all three searchers. A caller that sets keepPrepared therefore has to repeat
    // the same pattern and key with a region that leads to the same searcher; ResetOptions clears
    // both flags.
    if (prepared) return true;
    if (!chosen->Prepare(L, pattern, key)) return FailWith(error, ERR_OPERATION_FAILED, false);
    if (keepPrepared) prepared = 1;
    return true;
}

// ---------------------------------------------------------------------------
// Caller buffer

const u8* CSearchStrategy::SearchCallerBuffer() {
    if (!callerBuffer || !SelectSearcher()) return nullptr;
    // The searchers take 32-bit lengths, so a larger buffer is searched only in its first
    // 0xFFFFFFFF bytes.
    u32 length = callerLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(callerLength);
    const u8* match = chosen->Search(length, callerBuffer);
    CountExamined(callerBuffer, length, match, patternLength);
    // After a splice the searched bytes begin at the region's low end, where start now stands, so
    // start becomes the match's offset in the object.
    if (match) start += static_cast<u64>(match - callerBuffer);
    return match;
}

// Makes callerBuffer present the region's bytes, with the caller's data laid over the object's.
// For the region 100 to 200 and 20 caller bytes at 150, the cache supplies 100 to 150 and 170 to
// 200.
bool CSearchStrategy::SpliceCallerBuffer() {
    u64 low = backward ? start - range : start;
    // From here a backward region is described by its low end, which SearchCallerBuffer and
    // SearchAnyByte add the match's position to.
    if (backward) start = low;
    const u64 high = SaturatingSum(low, range);
    const u64 offset = callerOffset;
    const u64 end = SaturatingSum(offset, callerLength);
    if (!callerBuffer || offset > high || end < low) return false;

    // 1. The buffer covers the region: searched in place.
    if (offset <= low && end >= high) {
        // No copy is needed: the pointer moves to the region's first byte and the length shrinks
        // to the region's.
        callerBuffer += low - offset;
        callerLength = high - low;
        return true;
    }

    // 2. The region's bytes gathered in the splice storage.
    if (!interpolation) return false;
    InterpolationBuffer& storage = *interpolation;
    storage.error.Reset();
    const u64 wanted = high - low;
    if (wanted > 0xFFFFFFFFu) return FailWith(storage.error, ERR_OUT_OF_MEMORY, false);
    // At least kWorkBufferSize is reserved, so a run of small splices reuses one block.
    if (!storage.Reserve(wanted < kWorkBufferSize ? kWorkBufferSize : wanted)) return false;
    storage.fill = 0;
    if (offset > low) {
        u64 count = offset - low;
        u64 got = 0;
        // A short read fails the splice, since the bytes after a gap would sit at the wrong
        // offsets.
        if (!cache || !cache->Read(low, storage.data, count, &got) || got != count)
            return FailWith(storage.error, ERR_READ_FAILED, false);
        storage.fill = count;
    }
    const u64 from = offset > low ? offset : low;
    const u64 to = end < high ? end : high;
    // False when the buffer only adjoins the region; then the object alone supplies the bytes.
    if (to > from) {
        u64 count = to - from;
        if (count > storage.capacity - storage.fill) return FailWith(storage.error, ERR_OPERATION_FAILED, false);
        memcpy(storage.data + storage.fill, callerBuffer + (from - offset), static_cast<size_t>(count));
        storage.fill += count;
    }
    const u64 size = ObjectSize();
    // Bytes after the buffer come from the object up to its end. Without a cache ObjectSize is 0
    // and this condition fails, so cache needs no test inside.
    if (end < high && end < size) {
        u64 count = (high < size ? high : size) - end;
        if (count > storage.capacity - storage.fill) return FailWith(storage.error, ERR_OPERATION_FAILED, false);
        u64 got = 0;
        if (!cache->Read(end, storage.data + storage.fill, count, &got) || got != count)
            return FailWith(storage.error, ERR_READ_FAILED, false);
        storage.fill += count;
    }

    // 3. The storage stands in for the caller buffer.
    callerBuffer = storage.data;
    // fill can be less than the region's size when the object ends first, so it and not wanted
    // becomes the length.
    callerLength = storage.fill;
    return !storage.error.IsSet();
}

// ---------------------------------------------------------------------------
// File search

void CSearchStrategy::ClipBackwardToObject() {
    u64 size = ObjectSize();
    if (start <= size) return;
    u64 cut = start - size;
    // The low end stays where it was: start 1000, range 300 and size 900 give range 200 and start
    // 900, still reaching down to 700. A region wholly past the end becomes empty.
    range = range > cut ? range - cut : 0;
    start = size;
}

// A backward region emptied by clipping still returns true; only a forward start at or past the
// object's end is refused.
bool CSearchStrategy::ClipSplicedRegion() {
    if (backward) {
        ClipBackwardToObject();
        return true;
    }
    u64 size = ObjectSize();
    if (start >= size) return false;
    if (range > size - start) range = size - start;
    return true;
}

CSearchStrategy::IndexAnswer CSearchStrategy::SearchIndexedHead(const u8* searchPattern, u32 length, u8 patternKey,
                                                                u8 folding, u8 withWildcard, const u8** match) {
    *match = nullptr;
    // Answers from the head's byte index. INDEX_FOUND leaves start at the match, INDEX_ABSENT
    // marks the whole region consumed, and INDEX_DECLINED leaves start and consumed alone so the
    // caller can scan windows.
    if (!byteFinder) return INDEX_DECLINED;
    const u32 headLength = byteFinder->HeadLength();
    // The first test guards the subtraction: with start past the head it would wrap to a large
    // number and hide that the pattern cannot fit.
    bool absent = start > headLength || headLength - start < length;
    if (!absent) {
        // The index is built on the first search that needs it, not when the head is copied.
        if (!byteFinder->IsBuilt() && !byteFinder->BuildByteIndex()) return INDEX_DECLINED;
        // The caller keeps start + range inside the head.
        byteFinder->LimitRange(static_cast<u32>(start), static_cast<u32>(start + range));
        if (byteFinder->PickAnchorByte(searchPattern, length, patternKey, folding)) {
            // No usable anchor (only wildcard-valued bytes), or a range that
            // is cheaper to scan than the anchor's positions.
            if (byteFinder->AnchorCount() == kNoAnchor || range < byteFinder->AnchorCount()) return INDEX_DECLINED;
            // The result is 1-based, 0 meaning none: with start 100 and length 4, position 141 is
            // a match at 140 and charges 44 bytes.
            u32 position = byteFinder->FindWithByteIndex(searchPattern, length, patternKey, folding, withWildcard);
            // Charged as a scan of the region up to the match, which bounds
            // the index's work.
            examined += position ? position - 1 - start + length : range;
            if (position) {
                start = position - 1;
                *match = byteFinder->Head() + (position - 1);
                return INDEX_FOUND;
            }
        }
    }
    // Setting consumed to range makes SearchFile return at its next check without reading a
    // window.
    start += range;
    consumed = range;
    return INDEX_ABSENT;
}

// Searches the object itself: clip the region, try the head index, choose how to read, pick a
// searcher, then go window by window. Clipping comes first because the later choices depend on the
// final range.
const u8* CSearchStrategy::SearchFile() {
    consumed = 0;
    if (!cache) return nullptr;
    const u32 L = patternLength;
    if (!backward) {
        u64 size = ObjectSize();
        if (start >= size) return nullptr;
        if (range > size - start) range = size - start;
        if (HeadHoldsRegion()) {
            const u8* match = nullptr;
            // caseSensitive is what arrives as folding. Both INDEX_ABSENT and INDEX_DECLINED fall
            // through, and consumed tells them apart below.
            if (SearchIndexedHead(pattern, L, key, caseSensitive, wildcard, &match) == INDEX_FOUND) return match;
        }
    } else {
        ClipBackwardToObject();
    }
    if (consumed >= range) return nullptr;
    // Must precede BackwardWindowSize, which returns the work buffer's capacity once readsPast is
    // set.
    ChooseReads();
    if (backward) {
        // Backward windows overlap by the pattern's length and must still
        // bring new bytes: a pattern of a window or more gets a work buffer
        // of windows twice its length (never more than the region needs).
        const u32 window = BackwardWindowSize();
        // A window no longer than the pattern would bring no new bytes after the overlap, and the
        // loop could not advance.
        if (window <= L && range > window) return FailWith(error, ERR_OPERATION_FAILED, nullptr);
        const u64 needed = range < window ? range : window;
        if (needed > workCapacity && !GrowWorkBuffer(static_cast<u32>(needed)))
            return FailWith(error, ERR_OUT_OF_MEMORY, nullptr);
    }
    if (!SelectSearcher()) return nullptr;

    for (;;) {
        // Forward, the bytes left must hold the pattern; backward, every byte
        // of the region is a possible start until searched.
        if (backward ? consumed >= range : range - consumed < L) return nullptr;
        const u8* window = nullptr;
        u32 length = 0;
        if (!NextWindow(&window, &length)) return nullptr;
        const u8* match = chosen->Search(length, window);
        CountExamined(window, length, match, L);
        if (match) {
            // start is the object offset of the window's first byte, so adding the position in the
            // window gives the match's offset.
            start += static_cast<u64>(match - window);
            return match;
        }
        if (backward) continue;
        // The next window starts where a match could still begin that this
        // one did not hold whole.
        u64 left = range - consumed;
        u64 step;
        // With 8192 bytes held, more left and a pattern of 10, start moves on by 8182, so a match
        // cut off at the window's end is whole in the next one. A window that just holds the
        // pattern rules out one start and moves by 1.
        if (length >= left)
            step = length;
        else if (length <= L)
            step = 1;
        else
            step = length - L;
        start += step;
        consumed += step;
    }
}

bool CSearchStrategy::NextWindow(const u8** window, u32* length) {
    *window = nullptr;
    *length = 0;
    // Keeps range - consumed from wrapping or being zero in the methods that build the windows.
    if (!cache || consumed >= range) return false;
    return backward ? NextBackwardWindow(window, length) : NextForwardWindow(window, length);
}

void CSearchStrategy::ChooseReads() {
    // Decides whether this search reads past the cache's pages. That takes a region larger than
    // TotalBytes and a pattern of at most half a pass window, so that the overlap leaves at least
    // half of a full window for new bytes.
    readsPast = 0;
    // The kept span describes the previous search's buffer contents and must not be reused by this
    // one.
    keptStart = keptEnd = 0;
    if (!cache || range <= cache->TotalBytes() || patternLength > kPassWindowSize / 2) return;
    const u32 wanted = range < kPassWindowSize ? static_cast<u32>(range) : kPassWindowSize;
    // If the buffer cannot be had, the search carries on through the pages.
    readsPast = GrowWorkBuffer(wanted) ? 1 : 0;
}

// Swaps in the large buffer once and discards the old contents. A failed allocation leaves the
// existing buffer in place, and NextForwardWindow then makes do with its capacity.
bool CSearchStrategy::TakeLargeWorkBuffer() {
    if (largeBufferTaken) return true;
    IMemoryManager* memory = MemoryOf(context);
    u8* large = memory ? static_cast<u8*>(memory->Allocate(kLargeWorkBufferSize)) : nullptr;
    if (!large) return false;
    if (workBuffer) memory->Free(workBuffer);
    workBuffer = large;
    workCapacity = kLargeWorkBufferSize;
    largeBufferTaken = 1;
    return true;
}

u32 CSearchStrategy::BackwardWindowSize() const {
    const u32 L = patternLength;
    if (readsPast) return workCapacity;
    if (L < kWorkBufferSize) return kWorkBufferSize;
    // Doubling 0x80000000 would wrap to 0 in 32 bits, so such lengths get the largest 32-bit
    // window.
    return L > 0x7FFFFFFFu ? 0xFFFFFFFFu : L * 2;
}

// Old contents are not copied, so it has to run before a window is filled. The old buffer is given
// up only once the larger one exists.
bool CSearchStrategy::GrowWorkBuffer(u32 capacity) {
    if (capacity <= workCapacity && workBuffer) return true;
    IMemoryManager* memory = MemoryOf(context);
    u8* larger = memory ? static_cast<u8*>(memory->Allocate(capacity)) : nullptr;
    if (!larger) return false;
    if (workBuffer) memory->Free(workBuffer);
    workBuffer = larger;
    workCapacity = capacity;
    // Marks the large buffer as taken, so TakeLargeWorkBuffer does not replace this one with a
    // smaller one.
    if (capacity >= kLargeWorkBufferSize) largeBufferTaken = 1;
    return true;
}

bool CSearchStrategy::ReadWindow(u64 offset, u32 length, u32* got) {
    *got = 0;
    // Refuses a length that would overrun the buffer. A read shorter than asked still succeeds,
    // and got tells the caller how much arrived.
    if (!workBuffer || length > workCapacity) return false;
    u64 done = 0;
    if (!(readsPast ? cache->ReadPastPages(offset, workBuffer, length, &done)
                    : cache->Read(offset, workBuffer, length, &done)))
        return false;
    *got = done < length ? static_cast<u32>(done) : length;
    return true;
}

bool CSearchStrategy::NextForwardWindow(const u8** window, u32* length) {
    const u64 remaining = range - consumed;
    const u32 L = patternLength;

    // These windows depend on the bytes kept in workBuffer, so none of the buffer changes below
    // may happen during such a pass.
    if (readsPast) return NextPassWindow(window, length);

    // 1. The rest of the range inside the cache's contiguous head window.
    if (CCacheStrategy* strategy = cache->Strategy()) {
        u64 windowEnd = strategy->GetWindowEnd();
        // windowEnd > start is tested first because the difference is unsigned. The rest of the
        // region is then presented without copying.
        if (remaining <= 0xFFFFFFFFu && windowEnd > start && windowEnd - start > remaining) {
            const u8* block = nullptr;
            u64 got = 0;
            if (cache->GetBlock(start, &block, remaining, &got, false, false) && block) {
                *window = block;
                *length = static_cast<u32>(got);
                // Fewer bytes than the pattern returns false, which ends the search without a
                // match.
                return got >= L;
            }
        }
    }

    // 2. The chunk: up to the next 8 KB boundary for small ranges, the large
    // work buffer's size (twice a longer pattern) for large ones, as far as
    // the work buffer holds: a run of pages the cache can present in place.
    u64 chunk;
    if (range <= kSmallRange) {
        // With start at 5000 and an 8192-byte buffer the chunk is 3192 bytes, which brings a
        // following window close to the boundary.
        chunk = remaining <= kWorkBufferSize ? remaining : kWorkBufferSize - (start % kWorkBufferSize);
    } else {
        // The result is not needed: if the large buffer is refused, the chunk is cut to
        // workCapacity below.
        TakeLargeWorkBuffer();
        const u64 twice = 2ull * L;
        chunk = twice > kLargeWorkBufferSize ? twice : kLargeWorkBufferSize;
        if (chunk > remaining) chunk = remaining;
        if (chunk > workCapacity && (chunk > 0xFFFFFFFFu || !GrowWorkBuffer(static_cast<u32>(chunk))))
            chunk = workCapacity;
    }

    // 3. In place where the cache holds the chunk in one piece, else copied.
    u32 got = 0;
    // With start 2 bytes before a boundary and a pattern of 10, the chunk of 2 cannot hold a
    // match, so 20 bytes are read across it.
    if (chunk <= L) {
        // A window across the boundary that holds the pattern whole: the
        // work buffer grows to it, or the search fails visibly.
        u64 wanted = static_cast<u64>(L) * 2;
        // SearchFile goes on only while remaining is at least L, so the clipped size still holds
        // the pattern.
        if (wanted > remaining) wanted = remaining;
        if (wanted > workCapacity && (wanted > 0xFFFFFFFFu || !GrowWorkBuffer(static_cast<u32>(wanted))))
            return FailWith(error, ERR_OUT_OF_MEMORY, false);
        if (!ReadWindow(start, static_cast<u32>(wanted), &got)) return false;
    } else {
        const u8* block = nullptr;
        u64 blockLength = 0;
        // Pages may not lie in one piece; a refused or null block falls through to the copy.
        if (cache->GetBlock(start, &block, chunk, &blockLength, false, false) && block) {
            *window = block;
            *length = static_cast<u32>(blockLength);
            return blockLength >= L;
        }
        if (!ReadWindow(start, static_cast<u32>(chunk), &got)) return false;
    }
    *window = workBuffer;
    *length = got;
    return got >= L;
}

bool CSearchStrategy::NextPassWindow(const u8** window, u32* length) {
    const u64 remaining = range - consumed;
    const u64 wanted = remaining < workCapacity ? remaining : workCapacity;
    // What the last window holds from start on moves to the front, and the
    // object is read on from its end: a pass reads each byte once, front to
    // back, which a decoded stream can serve without starting over.
    u64 kept = 0;
    // If the last window held 0 to 1000 and start is now 990, its last 10 bytes are kept and
    // reading resumes at 1000.
    if (start >= keptStart && start < keptEnd) {
        kept = keptEnd - start < wanted ? keptEnd - start : wanted;
        // Source and destination can overlap in the same buffer, which memcpy does not allow.
        memmove(workBuffer, workBuffer + (start - keptStart), static_cast<size_t>(kept));
    }
    // The move has already changed the buffer, so the old span is cleared before a read that may
    // fail.
    keptStart = keptEnd = 0;
    u64 got = 0;
    if (kept < wanted && !cache->ReadPastPages(start + kept, workBuffer + kept, wanted - kept, &got)) return false;
    if (got > wanted - kept) got = wanted - kept;
    keptStart = start;
    keptEnd = start + kept + got;
    *window = workBuffer;
    *length = static_cast<u32>(kept + got);
    return *length >= patternLength;
}

bool CSearchStrategy::NextBackwardWindow(const u8** window, u32* length) {
    // On the first call start is the region's upper end; afterwards it is the start of the last
    // window. Take range 20000 from start 20000, windows of 8192 and a pattern of 10: they start
    // at 11808, 3626 and 0, and the last has 3636 bytes.
    const u64 remaining = range - consumed;
    const u32 L = patternLength;
    const u32 windowSize = BackwardWindowSize();
    u32 size;
    // Windows of at most 8 KB (twice a longer pattern) from the top down,
    // each overlapping the one above it by the pattern's length.
    if (remaining > windowSize) {
        if (consumed == 0) {
            start -= windowSize;
        } else {
            start = start + L - windowSize;
            // The overlap is read a second time, so it is taken back here and consumed ends
            // exactly at range.
            consumed -= L;
        }
        size = windowSize;
    } else if (consumed == 0) {
        start -= remaining;
        size = static_cast<u32>(remaining);
    } else {
        consumed -= L;
        u64 wanted = remaining + L;
        // The rest would fit a window but not together with the overlap: 8190 left plus 10 exceeds
        // 8192. A full window is read and the remainder left for the next call.
        if (wanted > windowSize) {
            start = start + L - windowSize;
            size = windowSize;
        } else {
            start -= remaining;
            size = static_cast<u32>(wanted);
        }
    }
    u32 got = 0;
    if (!ReadWindow(start, size, &got)) return false;
    consumed += size;
    *window = workBuffer;
    *length = got;
    return true;
}

// ---------------------------------------------------------------------------
// Any of a few byte values

const u8* CSearchStrategy::ScanAny(const u8* buffer, u32 length, const u8* values, u32 count) const {
    // With one value, values[0] and values[count - 1] are the same byte, so one call serves both
    // counts. count must not be 0, which SearchAnyByte checks.
    if (backward && count <= 2) return FindEitherByteBackward(buffer, length, values[0], values[count - 1]);
    if (backward) return FindAnyByteBackward(buffer, length, values, count);
    if (count <= 2) return FindEitherByte(buffer, length, values[0], values[count - 1]);
    return FindAnyByteForward(buffer, length, values, count);
}

// Same accounting as FindPattern, with the number of values in place of the pattern's length.
const u8* CSearchStrategy::FindAnyByte(u64 searchStart, u64 searchRange, const char* values, u32 count) {
    examined = 0;
    const u8* match = SearchAnyByte(searchStart, searchRange, reinterpret_cast<const u8*>(values), count);
    work += kSearchSetUpWork + static_cast<u64>(count);
    examinedWork += ExaminedWork(examined);
    return match;
}

const u8* CSearchStrategy::SearchAnyByte(u64 searchStart, u64 searchRange, const u8* bytes, u32 count) {
    start = searchStart;
    range = backward ? (searchRange < searchStart ? searchRange : searchStart) : searchRange;
    consumed = 0;
    if (!bytes || count == 0) return nullptr;
    pattern = bytes;
    // The window methods read patternLength for their overlap and minimum size; 1 suits a search
    // for single bytes. No searcher is selected on this path, as ScanAny does the matching.
    patternLength = 1;
    if (splice && callerBuffer && !ClipSplicedRegion()) return nullptr;

    if (!UsesCallerBuffer()) return FindAnyInFile(bytes, count);
    savedCallerBuffer = callerBuffer;
    savedCallerLength = callerLength;
    const u8* match = nullptr;
    if (!splice || SpliceCallerBuffer()) {
        u32 length = callerLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(callerLength);
        match = ScanAny(callerBuffer, length, bytes, count);
        CountExamined(callerBuffer, length, match, 1);
        if (match) {
            start += static_cast<u64>(match - callerBuffer);
        } else {
            // After a miss a forward start moves past the scanned bytes, while a backward one
            // stays at the low end.
            if (!backward) start += length;
            consumed += length;
        }
    }
    callerBuffer = savedCallerBuffer;
    callerLength = savedCallerLength;
    return match;
}

const u8* CSearchStrategy::FindAnyInFile(const u8* values, u32 count) {
    if (!cache) return nullptr;
    if (!backward) {
        u64 size = ObjectSize();
        if (start >= size) return nullptr;
        if (range > size - start) range = size - start;
        if (HeadHoldsRegion()) {
            // Each value through the index over the same region; the earliest
            // hit wins. One declined value sends everything to the windows.
            const u64 from = start;
            const u8* best = nullptr;
            bool declined = false;
            for (u32 i = 0; i < count && !declined; ++i) {
                start = from;
                const u8* match = nullptr;
                // Each value is looked up as a one-byte pattern with key 0 and no wildcard. The 1
                // for folding is the value a case-sensitive SearchFile passes, so the byte is
                // matched exactly.
                IndexAnswer answer = SearchIndexedHead(values + i, 1, 0, 1, 0, &match);
                if (answer == INDEX_DECLINED) declined = true;
                // Matches point into the same head copy, so the lower pointer is the earlier
                // offset.
                if (answer == INDEX_FOUND && (!best || match < best)) best = match;
            }
            // The lookups moved start and consumed, so both are restored before a result is set or
            // the windows begin again.
            start = from;
            consumed = 0;
            if (!declined) {
                if (best) {
                    start = static_cast<u64>(best - byteFinder->Head());
                    return best;
                }
                start += range;
                consumed = range;
                return nullptr;
            }
        }
    } else {
        ClipBackwardToObject();
    }
    // Also drops bytes kept by an earlier pass, so it has to run before the first window.
    ChooseReads();
    while (consumed < range) {
        const u8* window = nullptr;
        u32 length = 0;
        if (!NextWindow(&window, &length)) return nullptr;
        const u8* match = ScanAny(window, length, values, count);
        CountExamined(window, length, match, 1);
        if (match) {
            start += static_cast<u64>(match - window);
            return match;
        }
        // Single bytes cannot straddle windows, so forward ones follow each other without overlap.
        // NextBackwardWindow updates start and consumed itself.
        if (!backward) {
            // A forward window always holds at least one byte here.
            start += length;
            consumed += length;
        }
    }
    return nullptr;
}

// Returns the options to a forward search of the object alone. The error record, work counters,
// head copy and buffers are kept.
void CSearchStrategy::ResetOptions(bool caseSensitiveSearch, bool withWildcard, u8 patternKey) {
    prepared = 0;
    keepPrepared = 0;
    caseSensitive = caseSensitiveSearch ? 1 : 0;
    wildcard = withWildcard ? 1 : 0;
    backward = 0;
    splice = 0;
    SetKey(patternKey);
    callerBuffer = nullptr;
    callerLength = 0;
    callerOffset = 0;
    // The searchers carry their own copies of the flags. SelectSearcher later passes on only
    // wildcard, so a caller that changes the direction or case option after this call has to set
    // the searchers' fields too.
    CSearcher* searchers[] = {&horspool, &bndm, &findShort};
    for (CSearcher* searcher : searchers) {
        searcher->forward = 1;
        searcher->wildcard = wildcard;
        searcher->caseSensitive = caseSensitive;
    }
}
