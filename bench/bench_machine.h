// The signature machine of the benchmarks: class 6 linked in, attached to a
// scanned object over the given content (type 1), running one program at a
// time in detection mode.
#pragma once

#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "machine/virtran_if.h"
#include "scanaccess/objects/file_buffer_plus.h"

// Sets up all the wiring in the constructor, so that a benchmark builds one machine outside its
// timed loop and repeats only Run inside it. The content passes from the scan object through the
// record to the vm, while engine and object stay public so that DirectFind can search the same
// bytes without the vm.
struct BenchMachine {
    explicit BenchMachine(const std::vector<u8>& content) {
        allocator.SetMemoryManager(&memory);
        engine.SetMemoryManager(&memory);
        object = new testhost::MemoryScanObject(content, "bench");
        record = new FileBufferPlus(object->Itf(), nullptr, nullptr, engine.Build(), &engine.services, nullptr, false);
        record->typeCode = 1;
        vm = new CVirtranIF(&engine.services);
        // Takes the reference that the destructor's ComponentRelease gives back.
        vm->ComponentAddRef();
        vm->Attach(engine.Build());
        vm->SetParameter(0, record, 0);
    }
    ~BenchMachine() {
        // Teardown runs against construction order: the vm was handed the record, and the record
        // was built on the object's interface.
        vm->ComponentRelease();
        delete record;
        object->Release();
    }
    // A copy would hold the same three raw pointers and release them a second time.
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    u16 Run(const std::vector<u8>& program) {
        vm->Control(6);
        // Only the pointer is passed, so the vector's length never reaches the machine.
        vm->LoadProgram(program.data());
        vm->Control(7);
        return vm->Run();
    }

    // Declaration order matters: scoped takes allocator's address and allocator is given memory's,
    // so reverse destruction ends scoped first and memory last.
    testhost::TestMemoryManager memory;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestEngineContext engine;
    testhost::MemoryScanObject* object;
    FileBufferPlus* record;
    CVirtranIF* vm;
};
