// A planted fault for checking the fuzzing engine's bounds (fuzz/check_limits.sh):
// an input that starts with "RSS!" takes 384 MiB in 16 MiB blocks, each
// written, and holds them for ten seconds (libFuzzer's -rss_limit_mb watch
// looks once a second); no single block passes a -malloc_limit_mb of 64. Built only in the fuzzing configuration; no
// campaign and no replay runs it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 4 && memcmp(data, "RSS!", 4) == 0) {
        const size_t block = 16u << 20;
        void* blocks[24] = {};
        for (size_t i = 0; i < 24; ++i) {
            blocks[i] = malloc(block);
            if (blocks[i]) memset(blocks[i], static_cast<int>(i + 1), block);
        }
        sleep(10);
        for (void* b : blocks) free(b);
    }
    return 0;
}
