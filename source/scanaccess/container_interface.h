// The container interface (interface 3).
#pragma once

#include "runtime/component.h"

class IContainer : public IUnknownCIM {};
