// What the cipher and digest codec tests share: a codec run that reports its
// body's answer (Run answers 0 both for a failure and for no output), hex
// helpers and an output sink that can be made to refuse writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/pe_unpacker.h"
#include "host/decoders/sink_unp.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs a codec of class T and answers its DecodeBody result.
template <typename T>
class Probe : public T {
public:
    bool Body(BaseUnp* input, BaseUnp* output) {
        if (!this->AttachStreams(input, output) || !this->StartRun()) return false;
        return this->DecodeBody();
    }
    // The body's answer and the output over `input` (read from `skip` on).
    bool Over(Bytes input, Bytes* out, u32 skip = 0, u32 outputLimit = 0xFFFFFFFFu) {
        u32 size = static_cast<u32>(input.size());
        input.push_back(0);  // an empty input still has a buffer
        BufUnp in(input.data(), size);
        if (skip) in.Seek(skip);
        SinkUnp sink(outputLimit);
        bool ok = Body(&in, &sink);
        if (out) *out = sink.out;
        return ok;
    }
};

}  // namespace codectest
