// Creation of a component by class number through the host's class registry:
// host-implemented classes and the library's own alike.
#pragma once

#include "runtime/types.h"

class IHostServices;
class IClassRegistry;

// Creates class `classNumber` and asks it for `interfaceNumber`. Uses
// `registry`, or the service object's registry when it is null. Answers 0 and
// the interface in `out` (one reference, for the caller); otherwise `out` is
// null and the answer is 13 without a registry, or the registry's or the
// factory's own code. The factory reference taken from the registry is
// released before returning.
u32 CreateComponent(void** out, u32 classNumber, u32 interfaceNumber, IHostServices* host,
                    IClassRegistry* registry);
