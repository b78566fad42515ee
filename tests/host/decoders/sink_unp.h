// An output stream that keeps everything written to it, up to its limit, or
// refuses every write once `refuse` is set. It cannot seek back.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/unpack/base_unp.h"

class SinkUnp : public BaseUnp {
public:
    explicit SinkUnp(u32 streamLimit = 0xFFFFFFFFu) { limit = streamLimit; }
    bool Write(const void* data, u32 length) override {
        if (refuse || !CheckRange(length)) return false;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + length);
        position += length;
        ++writes;
        return true;
    }
    std::vector<uint8_t> out;
    bool refuse = false;
    int writes = 0;
};
