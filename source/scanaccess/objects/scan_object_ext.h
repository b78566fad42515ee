// Optional host extension of a scanned object (interface 19). Slots the
// library does not call here keep their places. The name operations take
// names of files in the object's own directory.
#pragma once

#include "runtime/component/component.h"
#include "runtime/types.h"

const u32 INTERFACE_SCAN_OBJECT_EXT = 19;

// Slots 0..7 are those of IUnknownCIM.
class IScanObjectExt : public IUnknownCIM {
public:
    virtual void Unused8() = 0;    // slot 8
    // Asks the host to finish a name change it cannot make now, when the
    // file is next free: kind 1 renames the object to `name`, kind 2 puts
    // the file `name` back in the object's place.
    virtual bool ScheduleNameChange(u32 kind, const char* name) = 0;  // slot 9
    virtual void Unused10() = 0;   // slot 10
    virtual void Unused11() = 0;   // slot 11
    virtual void Unused12() = 0;   // slot 12
    // The object's file takes this name.
    virtual bool RenameObject(const char* name) = 0;  // slot 13
    // The file `name` moves into the (removed) object's place; the object
    // shows its content from then on.
    virtual bool RestoreFrom(const char* name) = 0;  // slot 14
    // Names the file the next rename is about.
    virtual bool SetNameTarget(const char* name) = 0;  // slot 15
    // Renames another file of the directory.
    virtual bool RenameFile(const char* from, const char* to) = 0;  // slot 16
    // True when the object can be read in the current process (after a fork:
    // once its handle was opened again).
    virtual bool ReopenInProcess() = 0;   // slot 17
    // Drops the handle inherited from the parent process; the answer is advisory.
    virtual bool DropInherited() = 0;     // slot 18
};
