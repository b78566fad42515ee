// The state of the entry-point pattern search of common opcode 501.
//
// Construction: the file analyser makes one OepSearcher from the opcode's
// instruction (pointer to its opcode byte, the byte after any prefix; byte 1
// is the operand length L, the instruction ends at byte 2 + L) and the file
// position the search starts at, on the opcode's first run, and keeps it
// while IsReady() answers true (it destroys it otherwise). Later runs reuse
// it and continue from its window start and resume fields.
//
// Instruction operands (little-endian, offsets from the opcode byte):
//   2-5  acceptance flags
//   6-9  acceptance word: low 16 bits x 1024 = distance limit, high 16 = mode
//   10   N, number of patterns
//   11.. N patterns, each a length byte and that many pattern bytes.
// In each pattern the first 0xBB (else the first 0xCC, else the first 0xDD)
// marks a four-byte address slot; the marker tells how the slot's word leads
// to the address (OepPatternKind). The searcher keeps a copy of each pattern
// with the four slot bytes set to 0xAA, the search's wildcard value, so the
// patterns match whatever address the slot holds.
//
// Searching: the analyser's search loop allocates the window buffer with
// MakeWindow, scans the file window by window from windowStart, matching
// every pattern (PatternBytes/PatternLength) with 0xAA as a wildcard, reads
// the address at SlotOffset(i) of a hit according to Kind(i), skips targets
// already in `visited` (TMemMap::TestBit), marks each target it examines
// (TMemMap::ChangeRange(target, 1, TMemMap::kSet, false)), and records where
// it stopped in resumePattern, resumeOffset, windowStart and lastHit.
//
// The searcher is not ready when the instruction is too short for its fixed
// operands, when the pattern count or a pattern length runs past the
// instruction, when a pattern has no marker or its marker has fewer than
// three bytes after it, or when an allocation fails.
#pragma once

#include "machine/analyser/mem_map.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

struct EngineContext;
class IMemoryManager;

enum OepPatternKind : u32 {
    kOepAbsoluteAddress = 0,  // 0xBB: the slot holds the address
    kOepAddressOfPointer = 1,  // 0xCC: the slot holds where the address is stored
    kOepDisplacement = 2,      // 0xDD: displacement from the end of the slot
    kOepNoMarker = 3,
};

class OepSearcher : public MemoryBase {
public:
    static const u32 kWindowSize = 4096;
    static const u8 kSlotFill = 0xAA;

    // instruction: the opcode byte; its length byte says how many bytes
    // follow. start: the file position the search begins at.
    OepSearcher(const u8* instruction, u64 start);
    ~OepSearcher() override;
    OepSearcher(const OepSearcher&) = delete;
    OepSearcher& operator=(const OepSearcher&) = delete;

    bool IsReady() const { return ready != 0; }

    u32 PatternCount() const { return patternCount; }
    u8 LongestPattern() const { return longestPattern; }
    // For i below PatternCount().
    u8 PatternLength(u32 i) const { return patterns[i][0]; }
    const u8* PatternBytes(u32 i) const { return patterns[i] + 1; }
    OepPatternKind Kind(u32 i) const { return static_cast<OepPatternKind>(kinds[i]); }
    // Index of the slot's first byte within the pattern bytes.
    u32 SlotOffset(u32 i) const { return slotOffsets[i]; }

    // The 4096-byte window buffer, from the context's memory manager (the
    // host allocator without one) when missing; null when none can be had.
    // It stays with the object until ReleaseWindow or destruction.
    u8* MakeWindow(EngineContext* context);
    u8* Window() const { return window; }
    void ReleaseWindow();

    // Search state, read and written by the analyser's search loop.
    u64 windowStart;     // file position of the next window
    u32 resumePattern;   // index of the pattern to continue with
    u32 resumeOffset;    // offset in the window to continue from
    u64 lastHit;         // position of the last accepted match; ~0 before the first
    TMemMap* visited;    // candidate addresses already examined (whole space)

    // From the instruction.
    u32 acceptanceFlags;
    u32 acceptanceWord;
    u32 distanceLimit;  // low 16 bits of the acceptance word x 1024
    u32 flags;          // the acceptance flags
    u32 mode;           // high 16 bits of the acceptance word

private:
    void ReleasePatterns();

    u8 patternCount;
    u8 longestPattern;
    u32* kinds;
    u8** patterns;  // each: length byte, then the bytes with the slot blanked
    u32* slotOffsets;
    u32 ready;
    u8* window;
    IMemoryManager* windowManager;  // null: the window came from the host allocator
};
