// The analyser's searches: pattern lists near the position, line ends,
// masked patterns forward, at a position and backward, patterns in document
// entries and streams, and entry-point candidates behind jumps and pointers.
// Every search sets all the strategy's options itself first.
#include <cstring>

#include "formats/identify/format_handler_interfaces.h"
#include "machine/search/oep_searcher.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/document_storage.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "runtime/little_endian.h"

namespace {

// Runs byte-pattern searches over the current object through one shared strategy, m_search, and
// turns its hits into positions or yes/no answers. A search first resets the strategy's options
// and may then lend it a buffer: the object's loaded region, an entry or stream just read, or a
// file window. Find leaves its hit in m_search.start, which has to be read before the next search.
// The entry and stream searches leave the matching data behind as the object's region, and the
// entry-point search keeps its place between calls in m_entrySearcher.
const char kLineEndBytes[] = {'\r', '\n'};

bool IsLineEnd(u8 b) { return b == '\r' || b == '\n'; }

// The pattern {n, n bytes} at `at` of an instruction ending at `end`.
bool NextPattern(const u8* instruction, u32& at, u32 end, const u8** bytes, u32* n) {
    if (at >= end) return false;
    const u32 length = instruction[at];
    // The length byte takes one of the remaining bytes itself. With at 6 and end 12, a length of 5
    // fits and moves at to 12, while 6 is refused and leaves at alone. An empty pattern is
    // accepted.
    if (length > end - at - 1) return false;
    *bytes = instruction + at + 1;
    *n = length;
    at += 1 + length;
    return true;
}


}  // namespace

void CVirtranFileAnalyser::ResetSearch(bool caseInsensitive, bool masked, bool withWildcard) {
    m_search.ResetOptions(!caseInsensitive, withWildcard, masked ? VM_PATTERN_MASK : 0);
}

// Lends the loaded region to the strategy. The searches here ignore a false result and simply run
// without a lent buffer.
bool CVirtranFileAnalyser::UseRegionForSearch() {
    if (!m_object || !m_object->IsRegionLoaded()) return false;
    CManagedBuffer& region = m_object->region;
    // Upper-cased bytes would spoil a case-sensitive comparison, so the region switches to its own
    // data unless the object folds case too.
    if (region.IsUpperCase() && !m_object->FoldsCase()) region.UseOwnData();
    if (!region.View()) return false;
    // The smaller of the recorded length and the buffer's own length, so the strategy is not told
    // of bytes the buffer lacks.
    u32 length = m_object->regionLength;
    if (region.Length() < length) length = region.Length();
    m_search.callerBuffer = region.View();
    m_search.callerLength = length;
    m_search.callerOffset = m_object->regionBase;
    m_search.splice = 1;
    return true;
}

// Pattern bytes are stored XORed with VM_PATTERN_MASK, so a wildcard shows only once the mask is
// undone.
bool CVirtranFileAnalyser::PatternHasWildcard(const u8* bytes, u32 length) {
    for (u32 i = 0; i < length; ++i)
        if (static_cast<u8>(bytes[i] ^ VM_PATTERN_MASK) == VM_PATTERN_WILDCARD) return true;
    return false;
}

namespace {

// Position and u16 range clipped to the object; false at or past its end.
bool ClipRange(u64 size, u64 position, u64* range) {
    if (static_cast<i64>(position) < 0 || position >= size) return false;
    // position is below size here, so the subtraction cannot wrap: size 1000, position 900 and
    // range 200 give 100.
    if (*range > size - position) *range = size - position;
    return true;
}

}  // namespace

// One plain pattern in [from, from + range): a search that stops short of
// the range's end is resumed from its stop point less the pattern length,
// as long as that lies after where it began.
static bool FindInRange(CSearchStrategy& search, const u8* pattern, u32 n, u64 from, u64 range, u64* hit) {
    const u64 end = from + range;
    while (n > 0 && n <= range) {
        const u8* callerBuffer = search.callerBuffer;
        if (search.Find(from, range, pattern, n)) {
            *hit = search.start;
            return true;
        }
        // The next round must start with the same lent buffer, whatever the failed search left in
        // this field.
        search.callerBuffer = callerBuffer;
        const u64 stop = search.start;
        // A stop at or past the end means the range is used up; a stop below n would wrap the
        // subtraction that follows.
        if (stop >= end || stop < n) return false;
        const u64 next = stop - n;
        // Each round must start later than the one before, or the loop would not end. With from
        // 100, range 1000, n 4 and a stop at 600, the next round starts at 596 with range 504.
        if (next <= from) return false;
        range = end - next;
        from = next;
    }
    return false;
}

// Looks for the patterns in list order, each one after the start of the previous hit, and compares
// the number of hits with byte 4. Byte 5 is how many may be lacking. A pattern running past the
// instruction gives false even when enough hits were already counted.
bool CVirtranFileAnalyser::FindPatternSequence(const u8* instruction, u64 position, u16 range) {
    const u32 end = 2u + instruction[1];
    if (end < 6) return false;
    const u32 wanted = instruction[4];
    const u32 tolerated = instruction[5];
    if (wanted == 0) return true;
    u64 left = range;
    if (!m_object || !ClipRange(m_object->size, position, &left)) return false;
    ResetSearch(m_object->FoldsCase(), false, false);
    UseRegionForSearch();
    u64 start = position;
    u32 hits = 0;
    u32 at = 6;
    const u8* pattern = nullptr;
    u32 n = 0;
    while (at < end) {
        if (!NextPattern(instruction, at, end, &pattern, &n)) return false;
        u64 hit = 0;
        if (FindInRange(m_search, pattern, n, start, left, &hit)) {
            // start + left stays the same, so the range's end does not move: start 100, left 50
            // and a hit at 110 give start 111 and left 39. The next pattern may overlap this hit,
            // since only its first byte is passed.
            left -= (hit - start) + 1;
            start = hit + 1;
            ++hits;
        } else if (tolerated == 0) {
            // Without tolerance the first miss ends the walk, but the hits so far can still
            // satisfy the count. With tolerance a miss leaves start where it was and the next
            // pattern is tried.
            break;
        }
    }
    return tolerated ? hits + tolerated >= wanted : hits >= wanted;
}

// Searches every pattern from the same position, so their order in the data does not matter, and
// gives up once the misses exceed byte 5. With a tolerance of 1, the second miss returns false. A
// count of zero succeeds if the position lies inside the object.
bool CVirtranFileAnalyser::FindAnyPatterns(const u8* instruction, u64 position, u16 range) {
    const u32 end = 2u + instruction[1];
    if (end < 6) return false;
    const u32 count = instruction[4];
    const u32 tolerated = instruction[5];
    u64 clipped = range;
    if (!m_object || !ClipRange(m_object->size, position, &clipped)) return false;
    ResetSearch(m_object->FoldsCase(), false, false);
    UseRegionForSearch();
    u32 misses = 0;
    u32 at = 6;
    for (u32 i = 0; i < count; ++i) {
        const u8* pattern = nullptr;
        u32 n = 0;
        if (!NextPattern(instruction, at, end, &pattern, &n)) return false;
        u64 hit = 0;
        if (!FindInRange(m_search, pattern, n, position, clipped, &hit) && ++misses > tolerated) return false;
    }
    return true;
}

// One hit is enough, and where it was is not reported. There is no tolerance byte, so the list
// starts at byte 5 instead of 6. A count of zero gives false.
bool CVirtranFileAnalyser::FindFirstPattern(const u8* instruction, u64 position, u16 range) {
    const u32 end = 2u + instruction[1];
    if (end < 5) return false;
    const u32 count = instruction[4];
    u64 clipped = range;
    if (!m_object || !ClipRange(m_object->size, position, &clipped)) return false;
    ResetSearch(m_object->FoldsCase(), false, false);
    UseRegionForSearch();
    u32 at = 5;
    for (u32 i = 0; i < count; ++i) {
        const u8* pattern = nullptr;
        u32 n = 0;
        if (!NextPattern(instruction, at, end, &pattern, &n)) return false;
        u64 hit = 0;
        if (FindInRange(m_search, pattern, n, position, clipped, &hit)) return true;
    }
    return false;
}

bool CVirtranFileAnalyser::NearestLineEnd(u64 from, u64 size, bool backward, u64* hit) {
    // Slices of 256 bytes, doubling: a search reads about as far as the
    // line end it finds, where one search over the rest of the object would
    // read a whole window each time, and a walk over many short lines would
    // pay that for every line. Past a few windows the slices outgrow the
    // cache, whose pages a long stretch without line ends would only evict.
    u64 slice = 0x100;
    // Going forward, at is the next byte to look at; going backward, it is one past that byte, so
    // from itself is not examined.
    u64 at = from;
    const u64 work = m_search.work;
    bool found = false;
    while (backward ? at > 0 : at < size) {
        const u64 left = backward ? at : size - at;
        const u64 n = left < slice ? left : slice;
        ResetSearch(false, false, false);
        m_search.backward = backward ? 1 : 0;
        UseRegionForSearch();
        const u64 low = backward ? at - n : at;
        // A hit counts only inside the slice just asked for, because the strategy's start is
        // otherwise not a position this walk may use.
        if (m_search.FindAnyByte(at, n, kLineEndBytes, 2) && m_search.start >= low && m_search.start < low + n) {
            *hit = m_search.start;
            found = true;
            break;
        }
        at = backward ? low : at + n;
        // Growth stops once a slice covers what is left. Forward over 1000 bytes without a line
        // end, the slices are 0-255, 256-767 and 768-999.
        if (slice < left) slice *= 2;
    }
    // The slices are one search's set-up: their bytes examined are what
    // grows with the object.
    if (m_search.work != work) m_search.work = work + CSearchStrategy::kSearchSetUpWork + 2;
    return found;
}

// Returns the first position after the run going forward, or the position of its first byte going
// backward. When no line end is next to from, that is from itself.
u64 CVirtranFileAnalyser::LineEndRunEnd(u64 from, u64 size, bool backward) {
    u64 at = from;
    // Up to `count` bytes one at a time; false where the run ends.
    auto oneByOne = [&](u64 count) {
        // Reaching the object's edge also returns true; the chunk loop below then has nothing left
        // and at is returned.
        for (; count > 0 && (backward ? at > 0 : at < size); --count) {
            u32 error = 0;
            const u8 b = m_object->GetByte(backward ? at - 1 : at, &error);
            if ((error & 1) || !IsLineEnd(b)) return false;
            at = backward ? at - 1 : at + 1;
        }
        return true;
    };
    // Most runs are a byte or two long; a longer one is read in chunks
    // growing to 4 KB. An unreadable byte ends the run.
    if (!oneByOne(2)) return at;
    u8 bytes[0x1000];
    u32 chunk = 0x40;
    while (backward ? at > 0 : at < size) {
        const u64 left = backward ? at : size - at;
        const u32 n = left < chunk ? static_cast<u32>(left) : chunk;
        const u64 low = backward ? at - n : at;
        if (m_object->ReadBytes(low, bytes, n) < n) {
            // Which byte failed is found byte by byte.
            if (!oneByOne(n)) return at;
            // The byte-by-byte pass has already moved at over these n bytes, so the loop goes on
            // without moving it again.
            continue;
        }
        if (!backward) {
            for (u32 i = 0; i < n; ++i)
                if (!IsLineEnd(bytes[i])) return at + i;
        } else {
            // Scans down from the top of the chunk and returns the position just above the first
            // other byte. With low 37 and n 64, a letter in the last byte, at 100, gives 101.
            for (u32 i = n; i > 0; --i)
                if (!IsLineEnd(bytes[i - 1])) return low + i;
        }
        at = backward ? low : at + n;
        // Doubling from 0x40 lands exactly on 0x1000, so a read never exceeds the array.
        if (chunk < sizeof bytes) chunk *= 2;
    }
    return at;
}

// Moves by runs of line ends, so blank lines in a row count once. In "ab", CR LF CR LF, "cd" (8
// bytes), a count of 1 from 0 gives 6 and 2 gives 8; 3 also gives 8 but returns false. position is
// written even then, though not when the object is absent or start lies past its end.
bool CVirtranFileAnalyser::FindLineEnd(i32 count, u64& position, u64 start) {
    if (!m_object) return false;
    const u64 size = m_object->size;
    if (start > size) return false;
    u64 at = start;
    bool done = true;
    // The bytes of a run of line ends passed over count as a search's.
    auto passRun = [&](u64 from, bool backward) {
        const u64 end = LineEndRunEnd(from, size, backward);
        // A backward pass ends below where it began, so the distance is taken whichever way round
        // is positive.
        m_search.examinedWork += CSearchStrategy::ExaminedWork(end > from ? end - from : from - end);
        return end;
    };
    if (count > 0) {
        for (i32 passed = 0; passed < count; ++passed) {
            if (at >= size) {
                done = false;
                break;
            }
            // Every pass moves past the byte the search found, whatever the
            // object reads there: a line count from the program (up to two
            // billion) must never turn into a loop on one byte.
            u64 hit = 0;
            if (!NearestLineEnd(at, size, false, &hit)) {
                // The end of the file ends the last line.
                at = size;
                continue;
            }
            at = passRun(hit + 1, false);
        }
    } else {
        // |count| line ends passed backward over their runs, then one more
        // found and passed forward: the first byte of the line.
        const u32 backward = static_cast<u32>(-static_cast<i64>(count));
        // Zero still makes one round, which finds the start of the current line. In the 8-byte
        // example from position 7, a count of 0 gives 6, and -1 steps back to 2, finds no earlier
        // line end and gives 0.
        for (u32 k = 0; k <= backward; ++k) {
            u64 run = 0;
            if (!NearestLineEnd(at, size, true, &run)) {
                // The start of the file counts as a line end; only the last
                // one may be it.
                done = k == backward;
                at = 0;
                break;
            }
            // Back over the run; the last one forward over it to the line's
            // first byte.
            at = passRun(run, k != backward);
        }
    }
    position = at;
    return done;
}

// Searches forward from a position inside the object with the wildcard option off. found is
// written only on a hit.
bool CVirtranFileAnalyser::FindMaskedPattern(const u8* pattern, u32 n, u64 range, u64 position, u64& found) {
    if (!m_object || n == 0 || static_cast<i64>(position) < 0 || position >= m_object->size) return false;
    ResetSearch(m_object->FoldsCase(), true, false);
    UseRegionForSearch();
    if (!m_search.Find(position, range, pattern, n)) return false;
    found = m_search.start;
    return true;
}

bool CVirtranFileAnalyser::FindMaskedPatternAt(const u8* pattern, u32 n, u64 start, u32 range, bool useBuffer,
                                               const u8* buffer, u64& found, bool caseInsensitive) {
    if (!m_object || n == 0 || static_cast<i64>(start) < 0) return false;
    if (start + n - 1 > m_object->size) return false;
    ResetSearch(caseInsensitive || m_object->FoldsCase(), true, PatternHasWildcard(pattern, n));
    // With a caller's buffer, start and the hit are offsets into that buffer and range is its
    // length; otherwise both are positions in the object.
    if (useBuffer) {
        if (!buffer) return false;
        m_search.callerBuffer = buffer;
        m_search.callerLength = range;
        m_search.callerOffset = 0;
    } else {
        UseRegionForSearch();
    }
    if (!m_search.Find(start, range, pattern, n)) return false;
    found = m_search.start;
    return true;
}

bool CVirtranFileAnalyser::FindMaskedBackward(const u8* instruction, u64& position) {
    const u32 n = instruction[1];
    // An empty pattern counts as found and leaves position unchanged.
    if (n == 0) return true;
    if (!m_object || static_cast<i64>(position) < 0 || position < n) return false;
    ResetSearch(m_object->FoldsCase(), true, PatternHasWildcard(instruction + 2, n));
    // The direction has to be set after ResetSearch, which sets the options afresh.
    m_search.backward = 1;
    m_search.horspool.forward = 0;
    UseRegionForSearch();
    // The range equals the position, so the search may reach back to the object's first byte.
    if (!m_search.Find(position, position, instruction + 2, n)) return false;
    position = m_search.start;
    return true;
}

// Reads up to 100 entries in turn into the region buffer and searches each one there. Entries that
// give no bytes are skipped, not taken as the end.
bool CVirtranFileAnalyser::FindInEntries(CVirtranState* state, const u8* pattern, u32 n, u64& position) {
    if (!m_object || !state) return false;
    IEntryDirectory* directory = m_object->GetEntryDirectory();
    if (!directory || directory->GetKind() <= 4) return false;
    if (!m_object->EnsureRegionBuffer()) return false;
    CManagedBuffer& region = m_object->region;
    for (u16 index = 0; index < 100; ++index) {
        u8* data = region.PrepareFill(region.OwnCapacity());
        if (!data) return false;
        u32 got = directory->ReadEntryAt(index, data, region.OwnCapacity());
        if (got > region.OwnCapacity()) got = region.OwnCapacity();
        region.SetLength(got);
        if (got == 0) continue;
        u64 hit = 0;
        if (FindMaskedPatternAt(pattern, n, 0, got, true, data, hit, false)) {
            // The matching entry becomes the loaded region at base 0. position is set to the
            // entry's start, not to the hit within it.
            m_object->regionLength = got;
            m_object->regionBase = 0;
            m_object->regionLoaded = 1;
            state->foundLength = got;
            position = 0;
            return true;
        }
    }
    // The buffer has been overwritten with entries, so the earlier region may no longer be used.
    m_object->regionLoaded = 0;
    return false;
}

bool CVirtranFileAnalyser::FindInStreams(CVirtranState* state, const u8* pattern, u32 n, u64& position, u32 minimum,
                                         u32 maximum) {
    if (!m_object || !state) return false;
    IDocumentStorage* storage = m_object->GetDocumentStorage();
    if (!storage || storage->IsUnusable() != 0) return false;
    if (!m_object->EnsureRegionBuffer()) return false;
    CManagedBuffer& region = m_object->region;
    // Read before the loop refills the buffer; each stream is then folded the same way and
    // searched without regard to case.
    const bool folded = region.IsUpperCase();
    const u16 count = storage->GetStreamCount();
    for (u16 index = 0; index < count; ++index) {
        const u32 size = storage->GetStreamSize(index);
        // A maximum of zero means no upper limit.
        if (size < minimum || (maximum != 0 && size > maximum)) continue;
        u8* data = region.PrepareFill(region.OwnCapacity());
        if (!data) return false;
        u32 got = storage->ReadStream(index, data, region.OwnCapacity(), 0);
        if (got > region.OwnCapacity()) got = region.OwnCapacity();
        region.SetLength(got);
        if (got == 0) continue;
        if (folded) region.UpperCase();
        u64 hit = 0;
        if (FindMaskedPatternAt(pattern, n, 0, got, true, data, hit, folded)) {
            // The stream's offset becomes the region's base and the resulting position, so the
            // position names the stream's start, not the hit.
            const u32 offset = storage->GetStreamOffset(index);
            m_object->regionLength = got;
            m_object->regionBase = offset;
            m_object->regionLoaded = 1;
            state->foundLength = got;
            state->foundIndex = index;
            position = offset;
            return true;
        }
    }
    m_object->regionLoaded = 0;
    return false;
}

// ---- Entry-point candidates ----

bool CVirtranFileAnalyser::FindEntryCandidate(const u8* instruction, u64& position, u64& resume, u64 end, u32 low,
                                              u32 high) {
    if (!m_object) return false;
    if (!m_entrySearcher) {
        // Only the call that makes the searcher takes patterns from the instruction; later calls
        // go on with that copy.
        m_entrySearcher = new OepSearcher(instruction, resume);
        if (!m_entrySearcher) return false;
        if (!m_entrySearcher->IsReady()) {
            delete m_entrySearcher;
            m_entrySearcher = nullptr;
            return false;
        }
    } else if (m_entrySearcher->lastHit != ~0ull && resume > m_entrySearcher->lastHit) {
        // A start beyond the last hit begins a fresh scan there with the first pattern. A start
        // equal to the last hit continues just after it. The visited map is kept in both cases, so
        // old targets are not offered again.
        m_entrySearcher->windowStart = resume;
        m_entrySearcher->resumePattern = 0;
        m_entrySearcher->resumeOffset = 0;
        m_entrySearcher->ReleaseWindow();
    }
    if (!m_entrySearcher->Window() && !m_entrySearcher->MakeWindow(m_context)) return false;
    return SearchCandidateWindows(position, resume, end, low, high);
}

bool CVirtranFileAnalyser::SearchCandidateWindows(u64& position, u64& resume, u64 end, u32 low, u32 high) {
    OepSearcher& s = *m_entrySearcher;
    IPEHandler* pe = m_object->GetPEHandler();
    if (!pe || !s.visited) return false;
    const u64 size = m_object->size;
    if (end > size) end = size;
    u8* window = s.Window();
    // Windows overlap by one byte less than the longest pattern, so a match cut by one window's
    // edge is whole in the next. A longest pattern of 12 gives an overlap of 11 and a step of
    // 4085.
    const u32 overlap = s.LongestPattern() ? s.LongestPattern() - 1u : 0u;
    for (;;) {
        const u64 from = s.windowStart;
        if (from >= end) {
            s.windowStart = end;
            return false;
        }
        const u32 length = end - from < OepSearcher::kWindowSize ? static_cast<u32>(end - from) : OepSearcher::kWindowSize;
        if (m_object->ReadBytes(from, window, length) != length) return false;
        for (u32 i = s.resumePattern; i < s.PatternCount(); ++i) {
            const u32 n = s.PatternLength(i);
            // The saved offset applies only to the pattern the search resumes with. It must be
            // read before the next two lines overwrite the saved state.
            u32 offset = i == s.resumePattern ? s.resumeOffset : 0;
            s.resumePattern = i;
            s.resumeOffset = 0;
            while (n > 0 && offset < length && n <= length - offset) {
                ResetSearch(false, false, true);
                m_search.callerBuffer = window + offset;
                m_search.callerLength = length - offset;
                if (!m_search.Find(0, length - offset, s.PatternBytes(i), n)) break;
                // The strategy was given the window from offset on, so its hit is relative to that
                // point.
                const u32 at = offset + static_cast<u32>(m_search.start);
                // Moves on by one byte before any test below can skip the hit, so the loop
                // advances and overlapping matches are still seen.
                offset = at + 1;
                const u64 match = from + at;
                const u32 slot = LoadLE32(window + at + s.SlotOffset(i));
                u32 target = 0;
                switch (s.Kind(i)) {
                    case kOepAbsoluteAddress:
                        target = slot;
                        break;
                    case kOepAddressOfPointer: {
                        u8 bytes[4];
                        const u32 at4 = pe->VAToOffset(slot);
                        if (m_object->ReadBytes(at4, bytes, 4) != 4) continue;
                        target = LoadLE32(bytes);
                        break;
                    }
                    case kOepDisplacement:
                        // The displacement counts from the slot's end. A match at address 0x401000
                        // with slot offset 1 and displacement 0x20 gives 0x401025; 0xFFFFFFFB
                        // wraps to give 0x401000.
                        target = slot + pe->OffsetToVA(static_cast<u32>(match)) + s.SlotOffset(i) + 4;
                        break;
                    default:
                        continue;
                }
                // Targets are tracked by file offset, so two patterns leading to the same place
                // examine it once.
                const u32 targetOffset = pe->VAToOffset(target);
                if (s.visited->TestBit(targetOffset)) continue;
                // Marked before the acceptance test, so a rejected target is not tested again
                // either.
                s.visited->ChangeRange(targetOffset, 1, TMemMap::kSet, false);
                if (!AcceptCandidate(targetOffset, target, static_cast<u32>(match), low, high)) continue;
                position = targetOffset;
                resume = match;
                s.lastHit = match;
                // Keeps this window and the byte after the match start, so the next call reads the
                // window again and carries on from there.
                s.resumePattern = i;
                s.resumeOffset = offset;
                s.windowStart = from;
                return true;
            }
        }
        s.resumePattern = 0;
        s.resumeOffset = 0;
        if (from + length >= end) {
            s.windowStart = end;
            return false;
        }
        // The step is at least one byte, so the scan moves forward even if the overlap were as
        // long as the window.
        s.windowStart = from + (length > overlap ? length - overlap : 1);
    }
}

bool CVirtranFileAnalyser::AcceptCandidate(u32 targetOffset, u32 targetAddress, u32 matchOffset, u32 low, u32 high) {
    if (!m_entrySearcher) return false;
    const u32 flags = m_entrySearcher->flags;
    // Flags of exactly 1, or a nonzero mode, accept the target without further tests. In all other
    // cases each set flag adds a condition and the target must meet all of them.
    if (flags == 1 || m_entrySearcher->mode != 0) return true;
    const u64 size = m_object->size;
    if (!(flags & 0x1) && (targetOffset == 0 || targetOffset >= size)) return false;
    IPEHandler* pe = m_object->GetPEHandler();
    const bool sectionTests = (flags & 0x3FE) != 0 || (flags & 0x800) != 0;
    if (sectionTests && !pe) return false;
    const i32 target = pe ? m_object->ResolveSection(0, targetOffset) : -1;
    const i32 entry = pe ? m_object->ResolveSection(-1, 0) : -1;
    const i32 matched = pe ? m_object->ResolveSection(0, matchOffset) : -1;
    const u32 characteristics = pe && target >= 0 ? pe->GetSectionCharacteristics(target, true) : 0;
    const u32 kWritable = 0x80000000u, kExecutable = 0x20000000u;
    // A negative section index means no section, which fails this test and the similar ones below,
    // except 0x8: that one only rejects a target sharing the match's section.
    if ((flags & 0x100) && (target < 0 || (target != entry && target != matched))) return false;
    if ((flags & 0x200) && (target < 0 || !(characteristics & (kWritable | kExecutable)))) return false;
    if ((flags & 0x2) && (target < 0 || target != entry)) return false;
    if ((flags & 0x4) && (target < 0 || target != matched)) return false;
    if ((flags & 0x8) && target >= 0 && target == matched) return false;
    if ((flags & 0x10) && (target < 0 || !(characteristics & kWritable))) return false;
    if ((flags & 0x20) && (target < 0 || !(characteristics & kExecutable))) return false;
    if (flags & 0x40) {
        if (target < 0) return false;
        // Added in 64 bits so the sum cannot wrap. With raw offset 0x400, size 0x1000 and a limit
        // of 1024, a target at 0x1100 is 0x300 from the end and passes; one at 0x1000 is exactly
        // 1024 away and fails.
        const u64 sectionEnd = static_cast<u64>(pe->GetSectionRawOffset(target)) + pe->GetSectionRawSize(target);
        if (targetOffset > sectionEnd || sectionEnd - targetOffset >= m_entrySearcher->distanceLimit) return false;
    }
    if ((flags & 0x80) && targetOffset <= matchOffset) return false;
    // All ones in either bound means it was not given, and the two range tests below then reject
    // the target.
    const bool bounded = low != 0xFFFFFFFFu && high != 0xFFFFFFFFu && low <= high;
    if ((flags & 0x400) && (!bounded || targetOffset < low || targetOffset > high)) return false;
    if (flags & 0x800) {
        if (!bounded) return false;
        // This range is tested on the address relative to the image base, where the one above uses
        // the file offset; both ends are included.
        const u32 relative = targetAddress - static_cast<u32>(pe->GetImageBase());
        if (relative < low || relative > high) return false;
    }
    return true;
}
