// Fuzz target: the shrink decoder over the whole input (it ignores the
// declared size). Properties: small random windows give the one-window
// output, each code expands to at most 8192 bytes, nothing leaks.
#include <cstdint>

#include "fuzz/targets/legacy_zip_fuzz.h"

using fuzzlegacy::Run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(1, 0, data, size, 0, 8 * 8192 / 9 + 1);
    return 0;
}
