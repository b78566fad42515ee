// Optional host extension of a scanned object (interface 19). Slots the
// library does not call here keep their places.
#pragma once

#include "runtime/component.h"
#include "runtime/types.h"

const u32 INTERFACE_SCAN_OBJECT_EXT = 19;

// Slots 0..7 are those of IUnknownCIM.
class IScanObjectExt : public IUnknownCIM {
public:
    virtual void Unused8() = 0;    // slot 8
    virtual void Unused9() = 0;    // slot 9
    virtual void Unused10() = 0;   // slot 10
    virtual void Unused11() = 0;   // slot 11
    virtual void Unused12() = 0;   // slot 12
    virtual void Unused13() = 0;   // slot 13
    virtual void Unused14() = 0;   // slot 14
    virtual void Unused15() = 0;   // slot 15
    virtual void Unused16() = 0;   // slot 16
    // True when the object can be read in the current process (after a fork:
    // once its handle was opened again).
    virtual bool ReopenInProcess() = 0;   // slot 17
    // Drops the handle inherited from the parent process; the answer is advisory.
    virtual bool DropInherited() = 0;     // slot 18
};
