// Whole runs of LZMA blocks (5-byte header and data, as installers store
// them) through the library's decoder, for the LZMA tests, the fuzz target
// and the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/decoders/decoder_driver.h"

namespace testhost {

struct CacheHost;
// Installs, once for the process, an allocator with the memory manager that
// the page cache in front of the block needs; answers that host.
CacheHost* InstallLzmaHost();

struct LzmaBlockRun {
    bool opened = false;
    DriveResult result;
    uint32_t historySize = 0;
};
// The block through CLZMADecode opened with `chunk` over a scanned object
// that holds `prefix` bytes before it, with the windows of the plan.
LzmaBlockRun LzmaThroughWindows(const uint8_t* block, size_t size, uint32_t chunk, const WindowPlan& plan,
                                size_t prefix = 0);
// The block's codec in one run that never pauses, with the same history ring
// and output chunk as the decoder above; output stops near `limit`. The
// output is built in the room *out holds already.
bool LzmaOneRun(const uint8_t* block, size_t size, uint32_t chunk, size_t limit, std::vector<uint8_t>* out);

}  // namespace testhost
