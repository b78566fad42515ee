// The call loop the RAR decoder targets share: decodes packed bytes through
// a window of the given size (0: into the cache only) until the decoder is
// done, checking that every run ends within a bounded number of calls and
// never passes the unpacked size.
#pragma once

#include <vector>

#include "formats/rar/rar_decode.h"
#include "fuzz/fuzz_check.h"
#include "host/objects/memory_input.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/gen_cache.h"

namespace fuzzrar {

struct Run {
    std::vector<u8> output;
    u32 position = 0;
};

inline Run Decode(RARDecode* d, bool method15, const std::vector<u8>& packed, u32 size, u32 window, bool solid,
                  GenCache* cache) {
    testhost::MemoryInput source(packed);
    InputBuffer input(&source, 0, packed.size());
    Run run;
    u16 state = 0;
    std::vector<u8> buffer(window ? window : 1);
    u32 calls = 0;
    while (state != RARDECODE_STATE_DONE) {
        FUZZ_CHECK(++calls <= size + 2);
        OutputBuffer out(buffer.data(), run.position, run.position, static_cast<u16>(window), size);
        OutputBuffer* target = window ? &out : nullptr;
        if (method15)
            d->Decode15(&state, &input, target, cache, &run.position, size, solid);
        else
            d->Decode(&state, &input, target, cache, &run.position, size, solid);
        FUZZ_CHECK(run.position <= size);
        if (window) {
            run.output.insert(run.output.end(), buffer.begin(), buffer.begin() + out.filled);
            FUZZ_CHECK(run.output.size() == run.position);
        }
    }
    return run;
}

}  // namespace fuzzrar
