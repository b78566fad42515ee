// The differential check of pattern search run by the search fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testhost {

// Aborts when a searcher, the search driver or a pattern routine disagrees
// with a naive search over the bytes the input describes.
void CheckSearchDifferential(const uint8_t* data, size_t size);

}  // namespace testhost
