/*
 * Runs zlib's one-shot deflate into a buffer sized up front, then trims the buffer to what was
 * written.
 */
#include "zlib_deflate.h"

namespace testhost {

bool ZlibDeflate(const std::vector<uint8_t>& data, std::vector<uint8_t>* out, int level, int windowBits,
                 int memLevel, int strategy) {
    out->clear();
    z_stream z = {};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK) return false;
    // The bound depends on the settings, so it is asked for after deflateInit2; it lets one
    // Z_FINISH call complete.
    out->resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Drops the success flag, so an unfinished stream comes back as far as it got.
std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& data, int level, int windowBits, int memLevel,
                                 int strategy) {
    std::vector<uint8_t> out;
    ZlibDeflate(data, &out, level, windowBits, memLevel, strategy);
    return out;
}

}  // namespace testhost
