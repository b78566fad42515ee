// A named content stream over a vector for stream tests: it reads only the
// first `readable` bytes (to stop early) and counts its reads.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "scanaccess/containers/content_stream.h"

namespace testhost {

class VectorReader : public ReaderBase {
public:
    VectorReader(const char* name, std::vector<u8> bytes, u64 readable = ~0ull)
        : data(std::move(bytes)), limit(readable) {
        SetNameAndSize(name, data.size());
    }
    u64 Read(u64 offset, void* buffer, u64 count) override {
        ++reads;
        u64 end = data.size() < limit ? data.size() : limit;
        if (offset >= end) return 0;
        u64 n = end - offset < count ? end - offset : count;
        memcpy(buffer, data.data() + offset, n);
        return n;
    }

    std::vector<u8> data;
    u64 limit;
    u32 reads = 0;
};

}  // namespace testhost
