// A program that admits every type of object and does nothing. A repair
// program has no header: it runs on the objects that the last program
// loaded in idle mode admits, so a host loads this one before it.
#pragma once

#include "runtime/types.h"

namespace testhost {

const u8 kAdmitEveryType[] = {0x81, 0x07, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                              0x80, 0x02, 0xFF, 0xFF, 0x07, 0x00};

}  // namespace testhost
