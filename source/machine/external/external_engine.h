// The host's external engine: a program hands it values, switches and an
// optional data block, lets it run, and reads back a service result and a
// new position. The object belongs to the host; the slots from 8 on are the
// ones the machine calls (0 to 7 are not used).
#pragma once

#include "runtime/types.h"

// Ids the machine passes.
enum ExternalEngineId : u32 {
    ENGINE_OBJECT_STATE = 4,
    ENGINE_VALUE_11 = 11,
    ENGINE_VALUE_12 = 12,
    ENGINE_VALUE_POSITION = 15,
    ENGINE_ARRAY_OPERANDS = 16,
    ENGINE_ANSWER_POSITION = 3,
    ENGINE_SWITCH_DETECTION = 5,
    ENGINE_SWITCH_REPAIR = 6,
    ENGINE_SWITCH_EXTENDED_CHECKSUM = 7,
    ENGINE_SWITCH_PLAIN_CHECKSUM = 8,
    ENGINE_SWITCH_FLAG_RAISED = 17,
    ENGINE_SWITCH_FLAG_CLEAR = 18,
};

class IExternalEngine {
public:
    virtual void Unused0() = 0;                                                  // slot 0
    virtual void Unused1() = 0;                                                  // slot 1
    virtual void Unused2() = 0;                                                  // slot 2
    virtual void Unused3() = 0;                                                  // slot 3
    virtual void Unused4() = 0;                                                  // slot 4
    virtual void Unused5() = 0;                                                  // slot 5
    virtual void Unused6() = 0;                                                  // slot 6
    virtual void Unused7() = 0;                                                  // slot 7
    virtual void SetObject(u32 id, void* object) = 0;                            // slot 8
    virtual void SetValue(u32 id, u32 value) = 0;                                // slot 9
    virtual void SetSwitch(u32 id) = 0;                                          // slot 10
    // The instructions of the operand table (each from its opcode byte).
    virtual void SetArray(u32 id, const u8* const* items, u32 count) = 0;        // slot 11
    virtual u32 Execute(const u8* data, u32 length) = 0;                         // slot 12
    // False when the engine has no value for the id.
    virtual bool GetValue(u32 id, u32* out) = 0;                                 // slot 13

protected:
    // The host owns the object.
    ~IExternalEngine() {}
};
