/*
 * Fills what TestAllocator hands out, and passes its refusals on as null.
 */
#include "host/services/filling_allocator.h"

#include <cstring>

namespace testhost {

void* FillingAllocator::Allocate(u32 size) {
    void* block = TestAllocator::Allocate(size);
    if (block) memset(block, kFill, size);
    return block;
}

}  // namespace testhost
