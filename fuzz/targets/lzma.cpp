// LZMA blocks as installers store them (5-byte header, then the range coded
// data): the decoder through 32 KB windows gives what one run of its codec
// gives; where liblzma decodes the whole input up to an end marker, what
// liblzma gives, and elsewhere the two agree as far as both go.
#include "fuzz/fuzz_check.h"
#include "host/decoders/decoder_runs.h"
#include "host/decoders/lzma_peer.h"
#include "host/decoders/lzma_runs.h"

// Probability arrays of megabytes would wait in the sanitizer's quarantine;
// under user-mode emulation of 32-bit programs that exhausts the usable
// address space within a few hundred runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

bool StartsWith(const std::vector<uint8_t>& longer, const std::vector<uint8_t>& shorter) {
    if (shorter.size() > longer.size()) return false;
    for (size_t i = 0; i < shorter.size(); ++i)
        if (longer[i] != shorter[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testhost::InstallLzmaHost();
    // Output stops at the cap the input's size earns, at least 1 MB: room
    // to pass a history of up to 1 MB.
    const size_t cap = testhost::FuzzOutputCap(size, 1u << 20);
    testhost::WindowPlan plan;
    plan.size = 32768;
    plan.maxOutput = cap;
    plan.reserve = cap + 65535;
    testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(data, size, 32768, plan);
    FUZZ_CHECK(run.opened == (size >= 5));
    if (!run.opened) return 0;
    const std::vector<uint8_t>& windowed = run.result.output;
    FUZZ_CHECK(run.result.allTrue);
    std::vector<uint8_t> whole;
    FUZZ_CHECK(testhost::LzmaOneRun(data, size, 32768, cap, &whole));
    // The one run stops near the cap, the windows at a window past it.
    if (windowed.size() <= whole.size()) {
        FUZZ_CHECK(StartsWith(whole, windowed));
    } else {
        FUZZ_CHECK(StartsWith(windowed, whole));
    }
    if (run.result.lastPartial && windowed.size() + 300 < cap) FUZZ_CHECK(windowed == whole);

    testhost::LzmaPeerResult peer;
    uint32_t dictionary = data[1] | (data[2] << 8) | (data[3] << 16) | (static_cast<uint32_t>(data[4]) << 24);
    // liblzma allocates the whole dictionary; past the output cap a larger
    // one changes nothing it checks.
    if (dictionary > 4 * cap) dictionary = 4 * cap;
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
