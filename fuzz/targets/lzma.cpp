// LZMA blocks as installers store them (5-byte header, then the range coded
// data): the decoder through 32 KB windows gives what one run of its codec
// gives; where liblzma decodes the whole input up to an end marker, what
// liblzma gives, and elsewhere the two agree as far as both go.
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "host/cache_host.h"
#include "host/decoders/decoder_runs.h"
#include "host/decoders/lzma_peer.h"
#include "host/decoders/lzma_runs.h"
#include "host/services/kept_blocks.h"

// Probability arrays of megabytes would wait in the sanitizer's quarantine;
// under user-mode emulation of 32-bit programs that exhausts the usable
// address space within a few hundred runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

bool StartsWith(const std::vector<uint8_t>& longer, const std::vector<uint8_t>& shorter) {
    if (shorter.size() > longer.size()) return false;
    return shorter.empty() || memcmp(longer.data(), shorter.data(), shorter.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The probability arrays, history pages and liblzma's dictionary of one
    // input are kept for the next (cleared when handed out again).
    static const bool kKept = [] {
        testhost::InstallLzmaHost()->allocator.KeepBlocksIn(&testhost::FuzzKeptBlocks());
        testhost::LzmaPeerKeepBlocksIn(&testhost::FuzzKeptBlocks());
        return true;
    }();
    (void)kKept;
    // Output stops at the cap the input's size earns, at least 1 MB: room
    // to pass a history of up to 1 MB.
    const size_t cap = testhost::FuzzOutputCap(size, 1u << 20);
    testhost::WindowPlan plan;
    plan.size = 32768;
    plan.maxOutput = cap;
    plan.reserve = cap + 65535;
    // The three outputs of megabytes are built in room kept from input to
    // input (each run empties its vector first).
    static std::vector<uint8_t> windowed, whole;
    static testhost::LzmaPeerResult peer;
    plan.room = &windowed;
    testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(data, size, 32768, plan);
    windowed.swap(run.result.output);
    FUZZ_CHECK(run.opened == (size >= 5));
    if (!run.opened) return 0;
    FUZZ_CHECK(run.result.allTrue);
    FUZZ_CHECK(testhost::LzmaOneRun(data, size, 32768, cap, &whole));
    // The one run stops near the cap, the windows at a window past it.
    if (windowed.size() <= whole.size()) {
        FUZZ_CHECK(StartsWith(whole, windowed));
    } else {
        FUZZ_CHECK(StartsWith(windowed, whole));
    }
    if (run.result.lastPartial && windowed.size() + 300 < cap) FUZZ_CHECK(windowed == whole);

    uint32_t dictionary = data[1] | (data[2] << 8) | (data[3] << 16) | (static_cast<uint32_t>(data[4]) << 24);
    // liblzma allocates the whole dictionary, and it stops within 64 KB past
    // the cap: a dictionary that holds all it can decode answers every
    // distance as a larger one does.
    if (dictionary > cap + 65536) dictionary = static_cast<uint32_t>(cap + 65536);
    if (!testhost::LzmaPeerDecode(data[0], dictionary, data + 5, size - 5, &peer, cap)) return 0;
    if (peer.endMarker && peer.output.size() + 300 < cap) {
        // A stream liblzma decodes to its end marker: the same bytes, no more.
        FUZZ_CHECK(windowed == peer.output);
    } else {
        // Otherwise the same bits decode the same symbols until one side
        // stops (liblzma at a nonzero first byte or a distance past its
        // dictionary, ours past its history or a byte before the input's
        // end): one output begins the other.
        FUZZ_CHECK(StartsWith(windowed, peer.output) || StartsWith(peer.output, windowed));
    }
    return 0;
}
