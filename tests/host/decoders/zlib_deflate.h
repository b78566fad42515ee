// zlib's deflate of a whole buffer in one call, the peer-made streams the
// decoder, container and update tests and the benchmarks read back.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace testhost {

// Deflates `data` in one Z_FINISH call. `windowBits` as deflateInit2 takes
// it: -15 a raw deflate stream, 15 a zlib stream, 31 a gzip member. False
// when zlib refused the settings or did not finish the stream; *out then
// holds whatever it produced.
bool ZlibDeflate(const std::vector<uint8_t>& data, std::vector<uint8_t>* out, int level, int windowBits = -15,
                 int memLevel = 8, int strategy = Z_DEFAULT_STRATEGY);

// The same, answering the stream (empty if zlib refused the settings).
std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& data, int level, int windowBits = -15,
                                 int memLevel = 8, int strategy = Z_DEFAULT_STRATEGY);

}  // namespace testhost
