// The host-built engine context handed to scanners, readers, decoders and the
// signature machine, and the host's option store read by option number.
#pragma once

#include "runtime/memory/memory_manager_interface.h"
#include "runtime/types.h"

class IHostServices;
class CParameterHandler;
class CCallBack;
class IScanMonitor;

// The host's option store. Plain interface; slots the library does not call
// keep their places.
class IOptionStore {
public:
    virtual void Unused0() = 0;                                  // slot 0
    // Stores the option's value in the caller's storage, in the option's own
    // width; false when the option is absent.
    virtual bool GetOption(u32 option, void* storage) = 0;       // slot 1
    virtual bool GetByteOption(u32 option, void* storage) = 0;   // slot 2
    virtual void SetOption(u32 option, u32 value) = 0;           // slot 3
    virtual void ClearOption(u32 option) = 0;                    // slot 4
    virtual void Unused5() = 0;                                  // slot 5
    virtual bool GetInteger(u32 option, i32* out) = 0;           // slot 6
    virtual void Unused7() = 0;                                  // slot 7
    virtual bool HasCode(u32 fourLetterCode) = 0;                // slot 8

protected:
    ~IOptionStore() {}
};

// Seven words, built by the host; the library only reads it.
struct EngineContext {
    typedef IOptionStore OptionStore;

    u32 reserved;                   // word 0
    OptionStore* optionStore;       // word 1
    CParameterHandler* parameters;  // word 2
    CCallBack* callback;            // word 3
    IMemoryManager* memoryManager;  // word 4
    IHostServices* host;            // word 5
    IScanMonitor* scanMonitor;      // word 6
};

HOST_LAYOUT_ASSERT(sizeof(EngineContext) == 28, "EngineContext layout");
HOST_LAYOUT_ASSERT(offsetof(EngineContext, optionStore) == 4, "EngineContext layout");
HOST_LAYOUT_ASSERT(offsetof(EngineContext, parameters) == 8, "EngineContext layout");
HOST_LAYOUT_ASSERT(offsetof(EngineContext, callback) == 12, "EngineContext layout");
HOST_LAYOUT_ASSERT(offsetof(EngineContext, memoryManager) == 16, "EngineContext layout");
HOST_LAYOUT_ASSERT(offsetof(EngineContext, host) == 20, "EngineContext layout");
HOST_LAYOUT_ASSERT(offsetof(EngineContext, scanMonitor) == 24, "EngineContext layout");
