// A planted fault for checking the fuzzing engine's bounds (fuzz/check_limits.sh):
// an input that starts with "SLOW" never ends. Built only in the fuzzing
// configuration; no campaign and no replay runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 4 && memcmp(data, "SLOW", 4) == 0) {
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
    }
    return 0;
}
