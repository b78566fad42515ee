// Differential target of pattern search: the searchers, the search driver and
// the pattern routines against a naive search (see host/search_differential.h
// for the input layout). Any difference aborts.
#include <cstddef>
#include <cstdint>

#include "host/objects/search_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testhost::CheckSearchDifferential(data, size);
    return 0;
}
