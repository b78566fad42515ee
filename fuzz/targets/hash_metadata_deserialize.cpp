// Any bytes as a serialised digest store. Whatever Deserialize accepts must
// serialise again to the canonical form, read back to the same store, and
// read the same a second time over itself; nothing may leak.
#include <cstddef>
#include <cstdint>

#include "host/objects/content_layer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testhost::FuzzHashMetadataDeserialize(data, size); }
