// The multi-pattern matcher. Byte 0 bit 0 picks the run:
// 0: the rest is a stored trie, matched at every position of a 20-byte
//    window cut from its own end; every match must end (the step budget).
// 1: the rest is a list of patterns {length byte, bytes} added to a tree,
//    written in the stored form into a buffer of bounded size, and then
//    every pattern the tree kept must match an input made from it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/services/test_allocator.h"
#include "machine/search/multi_vfind.h"

namespace {

const u8 kKey = 0x3C, kReplaced = 0x3C, kReplacement = 0xAA, kWildcard = 0x00;

void MatchStored(const uint8_t* data, size_t size) {
    if (size < 1) return;
    MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
    FUZZ_CHECK(m.SetPatternData(data, static_cast<u32>(size)));
    size_t window = size < 20 ? size : 20;
    const u8* input = data + size - window;
    for (u32 p = 0; p < window; ++p) (void)m.Match(input, static_cast<u32>(window), 0, p);
}

void BuildAndMatch(const uint8_t* data, size_t size) {
    MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
    std::vector<std::vector<u8>> kept;
    for (size_t at = 0; at < size;) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        std::vector<u8> pattern(data + at, data + at + n);
        at += n;
        if (m.AddPattern(pattern.data(), static_cast<u32>(pattern.size())) && !pattern.empty())
            kept.push_back(pattern);
    }
    std::vector<u8> form(4096);
    u32 written = 0;
    if (!m.Serialize(form.data(), static_cast<u32>(form.size()), &written)) return;
    FUZZ_CHECK(written > 0 && written <= form.size());
    FUZZ_CHECK(m.SetPatternData(form.data(), written));
    for (const std::vector<u8>& p : kept) {
        // An input byte whose mapping is the stored byte (any byte for the
        // wildcard); the one stored value no input maps to only occurs as
        // the wildcard here.
        std::vector<u8> input(p.size());
        for (size_t i = 0; i < p.size(); ++i) {
            u8 stored = m.MapPatternByte(p.data(), static_cast<i32>(i));
            u8 x = static_cast<u8>(stored ^ kKey);
            input[i] = x == kReplaced ? kReplacement : x;
            if (stored == kWildcard) input[i] = 0x41;
        }
        FUZZ_CHECK(m.Match(input.data(), static_cast<u32>(input.size()), 0, 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    testhost::TestAllocator allocator;
    {
        testhost::ScopedAllocator scoped(&allocator);
        if (data[0] & 1)
            BuildAndMatch(data + 1, size - 1);
        else
            MatchStored(data + 1, size - 1);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
