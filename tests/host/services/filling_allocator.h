// A test allocator that hands out every block full of one non-zero byte, as
// reused memory may be: code that reads a block before writing it sees that
// byte instead of the zeros a fresh mapping would give.
#pragma once

#include "host/services/test_allocator.h"

namespace testhost {

class FillingAllocator : public TestAllocator {
public:
    static const u8 kFill = 0xA5;
    void* Allocate(u32 size) override;
};

}  // namespace testhost
