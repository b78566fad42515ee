// The host's detection context (scan parameter 16): values the host knows
// about the detection under way, read by number. Value 5 is the driver id of
// the current detection, which names it. Plain interface, not counted; the
// host owns it.
#pragma once

#include "runtime/types.h"

enum DetectionContextValue : u32 {
    DETECTION_VALUE_DRIVER_ID = 5,
};

class IDetectionContext {
public:
    // The value of `index`; false when the host has none.
    virtual bool GetValue(u32 index, u32* out) = 0;  // slot 0

protected:
    virtual ~IDetectionContext() {}  // slots 1, 2
};
