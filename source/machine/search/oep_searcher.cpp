/*
 * Turns one search instruction into the data for a pattern search: acceptance flags, a distance
 * limit, a mode and private copies of the patterns, each with a four-byte address slot. The
 * constructor checks every length against the instruction and sets `ready` last; a bad pattern or
 * failed allocation releases what was built and leaves it 0. The read window is separate,
 * allocated on first request and kept until released.
 */
#include "machine/search/oep_searcher.h"

#include <cstring>

#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/little_endian.h"

namespace {

// Offsets within the instruction.
const u32 kFlagsAt = 2;
const u32 kWordAt = 6;
const u32 kCountAt = 10;
// From here on each pattern is a length byte followed by that many bytes.
const u32 kPatternsAt = 11;
const u32 kSlotBytes = 4;

// Index of the first byte equal to value, or -1.
inline i32 IndexOf(const u8* p, u32 n, u8 value) {
    for (u32 i = 0; i < n; ++i)
        if (p[i] == value) return static_cast<i32>(i);
    return -1;
}

}  // namespace

OepSearcher::OepSearcher(const u8* instruction, u64 start)
    : windowStart(start),
      resumePattern(0),
      resumeOffset(0),
      lastHit(~0ull),
      visited(nullptr),
      acceptanceFlags(0),
      acceptanceWord(0),
      distanceLimit(0),
      flags(0),
      mode(0),
      patternCount(0),
      longestPattern(0),
      kinds(nullptr),
      patterns(nullptr),
      slotOffsets(nullptr),
      ready(0),
      window(nullptr),
      windowManager(nullptr) {
    if (!instruction) return;
    // The instruction is its opcode, its length byte and that many bytes.
    const u32 total = 2u + instruction[1];
    // A shorter instruction would not hold the count byte at offset 10.
    if (total < kPatternsAt) return;
    acceptanceFlags = LoadLE32(instruction + kFlagsAt);
    acceptanceWord = LoadLE32(instruction + kWordAt);
    const u8 count = instruction[kCountAt];

    visited = new TMemMap(0);
    if (!visited) return;
    if (count) {
        kinds = static_cast<u32*>(EngineAlloc(count * sizeof(u32)));
        patterns = static_cast<u8**>(EngineAlloc(count * sizeof(u8*)));
        slotOffsets = static_cast<u32*>(EngineAlloc(count * sizeof(u32)));
        // patternCount is still 0 here, so the release does not walk the pointer array, whose
        // entries are not set yet.
        if (!kinds || !patterns || !slotOffsets) {
            ReleasePatterns();
            return;
        }
        // Cleared before patternCount is set, so a release halfway through the loop finds null,
        // not garbage, in the entries not yet filled.
        memset(patterns, 0, count * sizeof(u8*));
    }
    patternCount = count;

    u32 at = kPatternsAt;
    for (u32 i = 0; i < count; ++i) {
        // The length byte and the pattern must lie inside the instruction.
        if (at >= total || instruction[at] > total - at - 1) {
            ReleasePatterns();
            return;
        }
        const u8 length = instruction[at];
        const u8* bytes = instruction + at + 1;
        u32 kind = kOepAbsoluteAddress;
        // The marker value gives the kind, and 0xBB is looked for first wherever it stands. In 8B
        // CC CC CC CC BB the marker is index 5, and as 5 + 4 exceeds the length 6 the instruction
        // is refused.
        i32 marker = IndexOf(bytes, length, 0xBB);
        if (marker < 0) {
            kind = kOepAddressOfPointer;
            marker = IndexOf(bytes, length, 0xCC);
        }
        if (marker < 0) {
            kind = kOepDisplacement;
            marker = IndexOf(bytes, length, 0xDD);
        }
        // The four slot bytes must lie inside the pattern.
        if (marker < 0 || static_cast<u32>(marker) + kSlotBytes > length) {
            ReleasePatterns();
            return;
        }
        u8* copy = static_cast<u8*>(EngineAlloc(length + 1u));
        if (!copy) {
            ReleasePatterns();
            return;
        }
        // The copy keeps its length in front, while slotOffsets counts from the first pattern byte
        // after it.
        copy[0] = length;
        memcpy(copy + 1, bytes, length);
        memset(copy + 1 + marker, kSlotFill, kSlotBytes);
        patterns[i] = copy;
        kinds[i] = kind;
        slotOffsets[i] = static_cast<u32>(marker);
        if (length > longestPattern) longestPattern = length;
        at += 1u + length;
    }

    // The low half is in units of 1024 bytes and the high half is the mode: 0x00020010 gives a
    // limit of 16384 and mode 2. The largest limit, 65535 * 1024, still fits 32 bits.
    distanceLimit = (acceptanceWord & 0xFFFF) * 1024;
    flags = acceptanceFlags;
    mode = acceptanceWord >> 16;
    visited->Clear();
    ready = 1;
}

OepSearcher::~OepSearcher() {
    ReleasePatterns();
    ReleaseWindow();
}

void OepSearcher::ReleasePatterns() {
    if (patterns) {
        for (u32 i = 0; i < patternCount; ++i) EngineFree(patterns[i]);
    }
    EngineFree(patterns);
    EngineFree(kinds);
    EngineFree(slotOffsets);
    patterns = nullptr;
    kinds = nullptr;
    slotOffsets = nullptr;
    // Pointers and counts are reset because the destructor runs this again after a failed
    // construction.
    patternCount = 0;
    longestPattern = 0;
    delete visited;
    visited = nullptr;
    ready = 0;
}

u8* OepSearcher::MakeWindow(EngineContext* context) {
    // An existing window is returned whatever context is passed, so only the call that allocates
    // it chooses the allocator.
    if (window) return window;
    IMemoryManager* manager = context ? context->memoryManager : nullptr;
    window = static_cast<u8*>(manager ? manager->Allocate(kWindowSize) : EngineAlloc(kWindowSize));
    // Remembered so that ReleaseWindow frees through the allocator that gave the memory; null
    // stands for EngineAlloc. The manager must outlive the window.
    windowManager = window ? manager : nullptr;
    return window;
}

void OepSearcher::ReleaseWindow() {
    if (!window) return;
    if (windowManager)
        windowManager->Free(window);
    else
        EngineFree(window);
    window = nullptr;
    windowManager = nullptr;
}
