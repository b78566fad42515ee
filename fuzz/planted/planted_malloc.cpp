// A planted fault for checking the fuzzing engine's bounds (fuzz/check_limits.sh):
// an input that starts with "MALLOC" asks for one block of 1 GiB, past any
// -malloc_limit_mb the fuzz runs use. Built only in the fuzzing configuration;
// no campaign and no replay runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 6 && memcmp(data, "MALLOC", 6) == 0) {
        volatile char* block = static_cast<volatile char*>(malloc(size_t{1} << 30));
        if (block) block[0] = 1;
        free(const_cast<char*>(block));
    }
    return 0;
}
