// A forward search's first stage: a vector scan for starts where two chosen
// pattern bytes both match, each candidate then checked whole by the caller.
// Where candidates come too often to pay, it stops and leaves the rest of the
// buffer to the searcher's own loop.
#pragma once

#include "runtime/types.h"
#include "scanaccess/search/byte_scans.h"

struct BytePairAnchors {
    // Pattern positions first < second and the bytes wanted there.
    u32 first;
    u32 second;
    u8 firstValue;
    u8 secondValue;
    // False when the pattern has fewer than two bytes that can be anchors.
    bool usable;
};

// The two bytes least likely in scanned data (not zero, 0xFF, space or an
// ASCII letter or digit where the pattern has others), the earliest and the
// latest of equal ones. Bytes are stored XORed with key; a wildcard byte
// (with wildcard on) is never an anchor, nor a letter when folding.
BytePairAnchors PickBytePairAnchors(const u8* pattern, u32 length, u8 key, bool wildcard, bool folding);

// Buffers with fewer candidate starts than this go to the searcher's loop.
const u32 kPairScanFrom = 64;
// Checks before the scan gives up: this many, and one for every 32 starts
// passed.
const u32 kPairChecks = 16;

// The first start s < starts (the pattern fits the buffer at every one) at
// which the anchors match and matchesAt(buffer + s) holds, or null with
// *resume set to the first start not yet ruled out (starts when all were).
template <class MatchesAt>
const u8* ScanByBytePairs(const u8* buffer, u32 starts, const BytePairAnchors& anchors, MatchesAt matchesAt,
                          u32* resume) {
    const u8* base = buffer + anchors.first;
    const u32 distance = anchors.second - anchors.first;
    u32 at = 0;
    u32 checks = 0;
    while (at < starts) {
        const u32 s = at + FindBytePair(base + at, starts - at, anchors.firstValue, anchors.secondValue, distance);
        if (s >= starts) {
            at = starts;
            break;
        }
        if (matchesAt(buffer + s)) return buffer + s;
        at = s + 1;
        if (++checks > kPairChecks + (at >> 5)) break;
    }
    *resume = at;
    return nullptr;
}
