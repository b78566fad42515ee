// The signature machine linked in, for the removal, rename and resource
// restore rows: one scanned object (a memory object that answers interface
// 19 unless asked not to, in a named directory container unless asked not
// to), the engine context with chosen scan parameters and a scan monitor on
// the record, and repair programs run the way a host runs them (Control 6,
// a header program, Control 8, the repair program, Run).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/objects/ext_scan_object.h"
#include "host/objects/memory_container.h"
#include "host/objects/temp_file_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/services/test_scan_monitor.h"
#include "host/machine/vm_database_double.h"
#include "machine/virtran_if.h"
#include "scanaccess/objects/file_buffer_plus.h"

class CTypeIdentify;

namespace testhost {

struct RemovalObjectSettings {
    u32 typeMask = 0x10;
    const char* directory = "/scan/dir";  // null: no container
    const char* name = "virus.exe";
    bool extension = true;                 // answers interface 19
    bool deletable = true;                 // FileBuffer::Delete succeeds
    std::vector<u16> parameters;           // scan parameters present
    u8 hostModeFlag = 0;
    // The file-type identifier views the object (a PE object needs its PE
    // handler); the mask above is kept.
    bool identify = false;
};

// What a repair run shows.
struct RepairRun {
    u16 result;      // RunResult
    u16 outcome;     // RepairOutcome (info 1)
    u16 status;      // RunStatus of repair mode (info 2)
    bool continued;  // the instruction after the tested one ran
};

class RemovalMachine {
public:
    RemovalMachine(const std::vector<u8>& content, const RemovalObjectSettings& settings = {});
    ~RemovalMachine();
    RemovalMachine(const RemovalMachine&) = delete;
    RemovalMachine& operator=(const RemovalMachine&) = delete;

    bool Ready() const { return m_ready; }
    // Runs `body` followed by an instruction that queues a repair note (its
    // running is what `continued` tells).
    RepairRun Repair(const std::string& body);

    CVirtranFileAnalyser* Analyser() { return vm->Analyser(); }
    CVirtranState& State() { return vm->State(); }
    CVirtranInterpreter* Interpreter() { return vm->Interpreter(); }
    MemoryScanObject* Object() { return object; }
    ExtMemoryScanObject* Ext() { return settings.extension ? static_cast<ExtMemoryScanObject*>(object) : nullptr; }
    std::vector<u8>& Content() { return object->Content(); }
    // The names the removal reported (event kind 1, value 2).
    std::vector<std::string> reported;

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    TestEngineContext engine;
    TempHost tempHost{engine.services};
    TestScanMonitor monitor;
    VmDatabaseDouble database;
    RemovalObjectSettings settings;
    MemoryContainer* container = nullptr;
    MemoryScanObject* object = nullptr;
    std::unique_ptr<FileBufferPlus> record;
    CVirtranIF* vm = nullptr;

private:
    void* m_types = nullptr;  // ITypeIdentify, counted
    CTypeIdentify* m_identify = nullptr;
    bool m_ready = false;
    std::vector<u8> m_header;
    std::vector<u8> m_program;
};

}  // namespace testhost
