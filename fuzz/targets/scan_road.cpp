// Fuzz target: the example host's scanning road end to end. The input is
// written as a file and scanned by the example host's scan (examples/host/
// scan/scan_tree.cpp) with the sample signature set of examples/host/
// samples/scan_sample.py: identification, the set's detection programs through the
// signature machine, and every container (NSIS, compressed SWF, RAR, ZIP,
// gzip) opened and its members scanned in turn, nested up to the depth limit.
// Properties: the set loads and the scan runs (status 0 or 1); it keeps to
// its limits (bytes per file, members per container, nesting depth); every
// block of the host's allocator and memory manager comes back. The time
// limit is libFuzzer's -timeout. The set is loaded once, before the first
// input (the dat_set_scan target loads mutated sets); every input is then a
// scan of its own.
#include <cstdint>

#include "../fuzz_scan_road.h"
#include "host/services/test_crypto_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The road is made after the crypto provider, so the road and the set it
    // keeps are destroyed first.
    static testhost::TestCryptoProvider crypto;
    static FuzzScanRoad road;
    // Blocks above 64 MB are refused: a few bytes of a RAR header ask for a
    // PPM model of up to 340 MB, and the sanitizer marks and clears its
    // shadow (an eighth of the block) on every allocation and release, so
    // such models would be most of an input's time. The decoder then refuses
    // the member cleanly; models up to 48 MB are still built, and the
    // rar_ppm and rar29_decode targets fuzz the model itself.
    static const bool kept = (road.KeepSet(&crypto, SCANCORE_FUZZ_SAMPLE_SET), road.KeepLargeBlocks(),
                              road.allocator.RefuseAbove((64u << 20) + 0x10000), true);
    (void)kept;
    const std::string path = road.Write("input", data, size);
    const FuzzScanRoad::Result result = road.Scan(&crypto, SCANCORE_FUZZ_SAMPLE_SET, path);
    FUZZ_CHECK(result.status == 0 || result.status == 1);
    return 0;
}
