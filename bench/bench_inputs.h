// The three inputs the decoder benchmarks measure, made at set-up: text
// (generated prose: words drawn by a fixed-seed generator from the licence
// texts and C headers, with their frequencies), an executable (the i386
// libcrypto, libc and libstdc++ in turn) and media (zlib level 6 output of
// the two mixed, topped up with random bytes: next to incompressible).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/cache_host.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"

namespace benchinputs {

using Bytes = std::vector<uint8_t>;

enum Input { kText, kExecutable, kMedia, kInputs };
inline const char* InputName(int input) {
    static const char* const kNames[kInputs] = {"text", "executable", "media"};
    return kNames[input];
}

inline Bytes Prose(size_t size) {
    Bytes source = testhost::TextSample(1u << 20);
    std::vector<std::string> words;
    std::string word;
    for (uint8_t c : source) {
        if (c > ' ' && c < 0x7F) {
            word += static_cast<char>(c);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (words.empty()) words.push_back("word");
    Bytes out;
    uint32_t random = 12345;
    size_t line = 0;
    while (out.size() < size) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        const std::string& w = words[random % words.size()];
        out.insert(out.end(), w.begin(), w.end());
        line += w.size() + 1;
        out.push_back(line > 72 ? '\n' : ' ');
        if (line > 72) line = 0;
    }
    out.resize(size);
    return out;
}

inline Bytes Executable(size_t size) {
    static const char* const kFiles[] = {"/usr/lib/i386-linux-gnu/libcrypto.so.3", "/usr/lib/i386-linux-gnu/libc.so.6",
                                         "/usr/lib/i386-linux-gnu/libstdc++.so.6"};
    Bytes out;
    for (size_t round = 0; out.size() < size && round < 64; ++round) {
        Bytes file;
        if (!testhost::ReadWholeFile(kFiles[round % 3], &file) || file.empty()) continue;
        out.insert(out.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), size - out.size())));
    }
    // Without the libraries the mixed sample stands in.
    if (out.size() < size) return testhost::RealSample(size);
    return out;
}

inline Bytes Media(size_t size) {
    Bytes part = testhost::RealSample(4 * size);
    uLongf length = compressBound(static_cast<uLong>(part.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, part.data(), static_cast<uLong>(part.size()), 6) != Z_OK) length = 0;
    out.resize(std::min(static_cast<size_t>(length), size));
    // Random bytes make up what the packed sample lacks.
    if (out.size() < size) {
        Bytes random = testhost::PatternBytes(size - out.size(), 17);
        out.insert(out.end(), random.begin(), random.end());
    }
    return out;
}

inline Bytes Make(int input, size_t size) {
    if (input == kText) return Prose(size);
    if (input == kExecutable) return Executable(size);
    return Media(size);
}

}  // namespace benchinputs
