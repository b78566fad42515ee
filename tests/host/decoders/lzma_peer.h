// liblzma in the same process, loaded at run time, as the byte-exact peer of
// the LZMA decoder and as the producer of test streams. Everything answers
// false when the library cannot be loaded (the callers then skip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testhost {

bool LzmaPeerAvailable();

class KeptBlocks;
// liblzma's blocks (its dictionary above all) come from `blocks` and go
// back there (null: liblzma's own heap calls).
void LzmaPeerKeepBlocksIn(KeptBlocks* blocks);

struct LzmaPeerResult {
    std::vector<uint8_t> output;
    bool endMarker = false;  // the stream ended at its end marker
};
// liblzma's raw LZMA1 decoder with the given properties byte and dictionary
// over the range coded data; output stops at the end marker, an error, the
// input's end or `limit` bytes.
bool LzmaPeerDecode(uint8_t properties, uint32_t dictionary, const uint8_t* data, size_t size,
                    LzmaPeerResult* result, size_t limit = 256u << 20);

// The same decoder's output counted, not kept (for the benchmark): output
// bytes, 0 when the library is missing.
size_t LzmaPeerDecodeCount(uint8_t properties, uint32_t dictionary, const uint8_t* data, size_t size);

struct LzmaEncodeOptions {
    int preset = 6;     // 0-9
    bool extreme = false;
    uint32_t dictionary = 0;  // 0: the preset's
    int lc = -1, lp = -1, pb = -1;  // -1: the preset's
};
// The .lzma form (as xz --format=lzma writes it: properties byte, dictionary,
// 8-byte size of all ones, data with an end marker).
bool LzmaPeerEncodeAlone(const std::vector<uint8_t>& input, const LzmaEncodeOptions& options,
                         std::vector<uint8_t>* out);
// The installer form of a .lzma file: the 5-byte header and the data, without
// the 8 size bytes. Empty when the file is shorter than 13 bytes.
std::vector<uint8_t> LzmaAloneToBlock(const std::vector<uint8_t>& alone);

}  // namespace testhost
