// The signature machine linked in, for opcode tables: one scanned object
// (bytes, FileTypeMask, optionally identified by the real file-type
// identifier so that PE objects get their PE handler), and runs of one
// assembled program from a chosen position with a chosen RunResult seed.
// What a run shows: the RunResult, the handler's answer as the program
// lets it be seen, the position, and the state and object for the rest.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_database_double.h"
#include "machine/virtran_if.h"
#include "scanaccess/objects/file_buffer_plus.h"

class CTypeIdentify;

namespace testhost {

struct VmOpOutcome {
    u16 result;    // RunResult of the run
    u32 answer;    // 1 continued, 2 stopped, 3 failed
    u64 position;  // the position register afterwards
};

class VmOpsMachine {
public:
    VmOpsMachine();
    ~VmOpsMachine();
    VmOpsMachine(const VmOpsMachine&) = delete;
    VmOpsMachine& operator=(const VmOpsMachine&) = delete;

    // A new object; `identify` runs the file-type identifier over it first
    // and keeps its mask when `typeMask` is 0.
    bool Attach(const std::vector<u8>& content, u32 typeMask, bool identify = false);
    // Settings of the next object, applied before it is viewed.
    bool memoryImage = true;

    // Runs `body` (the first in idle mode, later ones in detection mode, so
    // that the region and registers carry over; assembled after a header that admits every type of the
    // low 15 bits) from `start` with RunResult seed 2, followed by an
    // instruction that sets the value register: the answer is 1 when that
    // instruction ran, else 2 when the RunResult stayed 2 and 3 when the
    // failure turned it into 0.
    VmOpOutcome Run(const std::string& body, u64 start = 0);

    CVirtranState& State() { return vm->State(); }
    CVirtranInterpreter* Interpreter() { return vm->Interpreter(); }
    FileBufferPlus* Record() { return record.get(); }
    u32 TypeMask() const { return m_mask; }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    TestEngineContext engine;
    VmDatabaseDouble database;
    MemoryScanObject* object = nullptr;
    std::unique_ptr<FileBufferPlus> record;
    CVirtranIF* vm = nullptr;

private:
    void Detach();

    CTypeIdentify* m_identify = nullptr;
    void* m_types = nullptr;
    u32 m_mask = 0;
    std::vector<u8> m_program;
};

}  // namespace testhost
