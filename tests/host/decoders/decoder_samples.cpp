/*
 * Builds repeatable test data by joining 64 KB slices of files on the build machine, with
 * generated bytes making up what the files cannot give. The two sample functions share one filler
 * and differ in whether libraries are mixed in with the texts. File contents stay cached for the
 * process, so later samples slice the same bytes from memory. The synthetic inputs need no files.
 */
#include "host/decoders/decoder_samples.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "host/cache_host.h"
#include "host/fixtures.h"

namespace testhost {

namespace {

// Files are read once per process.
const std::vector<unsigned char>& FileBytes(const char* path) {
    static std::map<std::string, std::vector<unsigned char>> files;
    auto it = files.find(path);
    if (it != files.end()) return it->second;
    // The entry exists before the read and stays empty when the read fails, so a missing file is
    // not tried again. Later insertions leave references to map entries valid.
    std::vector<unsigned char>& bytes = files[path];
    if (!ReadWholeFile(path, &bytes)) bytes.clear();
    return bytes;
}

const char* const kBinaries[] = {
    "/usr/lib/i386-linux-gnu/libc.so.6",
    "/usr/lib/i386-linux-gnu/libcrypto.so.3",
    "/usr/lib/i386-linux-gnu/libz.so.1",
    "/usr/lib/i386-linux-gnu/libstdc++.so.6",
};
const char* const kTexts[] = {
    "/usr/share/common-licenses/GPL-3",
    "/usr/share/common-licenses/Apache-2.0",
    "/usr/include/stdlib.h",
    "/usr/include/unistd.h",
    "/usr/include/stdio.h",
    "/usr/include/string.h",
    "/usr/share/common-licenses/LGPL-2.1",
    "/usr/include/zlib.h",
    "/usr/include/bzlib.h",
};

void Fill(size_t size, bool withBinaries, std::vector<uint8_t>* out) {
    // Pieces of 64 KB from each source in turn, so every size mixes kinds.
    const size_t kPiece = 64 * 1024;
    for (size_t round = 0; out->size() < size && round < 4096; ++round) {
        size_t before = out->size();
        size_t kinds = withBinaries ? 2 : 1;
        for (size_t k = 0; k < kinds && out->size() < size; ++k) {
            const std::vector<unsigned char>& all =
                k == 0 ? FileBytes(kTexts[round % (sizeof(kTexts) / sizeof(kTexts[0]))])
                       : FileBytes(kBinaries[round % (sizeof(kBinaries) / sizeof(kBinaries[0]))]);
            if (all.empty()) continue;
            // The offset moves on by 64 KB every four rounds and wraps at the file's end. For a
            // text of 35,000 bytes, round 4 gives 65536 % 35000 = 30536, so the piece is the last
            // 4,464 bytes.
            size_t offset = (round / 4) * kPiece % all.size();
            size_t take = std::min({kPiece, all.size() - offset, size - out->size()});
            out->insert(out->end(), all.begin() + static_cast<std::ptrdiff_t>(offset),
                        all.begin() + static_cast<std::ptrdiff_t>(offset + take));
        }
        // A round that added nothing ends the loop; the pattern below then makes up the missing
        // size.
        if (out->size() == before) break;
    }
    // Without the files (another machine), patterned bytes keep the size.
    if (out->size() < size) {
        std::vector<uint8_t> pattern = PatternBytes(size - out->size(), 7);
        for (auto& byte : pattern) byte = static_cast<uint8_t>('a' + byte % 16);
        out->insert(out->end(), pattern.begin(), pattern.end());
    }
}

}  // namespace

std::vector<uint8_t> RealSample(size_t size) {
    std::vector<uint8_t> out;
    Fill(size, true, &out);
    return out;
}

std::vector<uint8_t> TextSample(size_t size) {
    std::vector<uint8_t> out;
    Fill(size, false, &out);
    return out;
}

std::vector<SyntheticInput> SyntheticInputs() {
    std::vector<SyntheticInput> inputs;
    inputs.push_back({"empty", {}});
    inputs.push_back({"one byte", {0x41}});
    inputs.push_back({"long run", std::vector<uint8_t>(300000, 0x5A)});
    inputs.push_back({"random", PatternBytes(70000, 3)});
    std::vector<uint8_t> pattern;
    for (int i = 0; i < 50000; ++i) pattern.push_back(static_cast<uint8_t>("abcabd"[i % 6]));
    inputs.push_back({"short pattern", pattern});
    // 40 KB of random bytes, then the same again: repeats 40 KB back.
    std::vector<uint8_t> far = PatternBytes(40000, 9);
    std::vector<uint8_t> twice = far;
    twice.insert(twice.end(), far.begin(), far.end());
    // This part also repeats from 40,000 bytes back: beyond Deflate's 32 KB window, within
    // Deflate64's 64 KB.
    twice.insert(twice.end(), far.begin(), far.begin() + 20000);
    inputs.push_back({"far repeats", twice});
    return inputs;
}

}  // namespace testhost
