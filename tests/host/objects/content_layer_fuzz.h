// Bodies of the content-layer fuzz targets (see the .cpp for why they live
// here). Each answers 0; a violated property aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testhost {

// Any bytes as a serialised digest store.
int FuzzHashMetadataDeserialize(const uint8_t* data, size_t size);
// Any bytes as operations on the store's stack of content layers.
int FuzzDecoratorStack(const uint8_t* data, size_t size);

}  // namespace testhost
