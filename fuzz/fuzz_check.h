// Property checks inside fuzz targets: a violated property is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

// Evaluates the condition exactly once and, unlike assert, regardless of NDEBUG, so callers may
// put needed work inside it, such as `++calls` or `close(fd)`; abort() then ends the process so
// the fuzzer records the input.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)
