// Shared set-up of the scanned-object record tests: an allocator and memory
// manager, an engine context, a table-11 database and a file-type identifier.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/identify/test_sampling_database.h"
#include "host/identify/test_type_identify.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace recordtest {

// Gives the record tests one ready environment and builds a FileBufferPlus over a scanned object
// on request. Allocator and engine share one memory manager, and Make lends the fixture's services
// to the record it creates. The deleter here ends a test object through Release, because it is
// reference counted.
struct ObjectRelease {
    void operator()(testhost::MemoryScanObject* object) const { object->Release(); }
};
typedef std::unique_ptr<testhost::MemoryScanObject, ObjectRelease> ObjectPtr;

class RecordTest : public ::testing::Test {
protected:
    RecordTest() {
        allocator.SetMemoryManager(&manager);
        engine.SetMemoryManager(&manager);
    }
    EngineContext* Context() { return engine.Build(); }
    // The record receives plain pointers to fixture members, so it must be destroyed before the
    // fixture. Switching off types or database passes null in its place.
    std::unique_ptr<FileBufferPlus> Make(testhost::MemoryScanObject* object, bool withTypes = true,
                                         bool withDatabase = true, bool noCache = false) {
        const char* name = nullptr;
        // An object without a name is given one before the record is built over it.
        if (!object->GetName(&name)) object->SetName("object");
        return std::unique_ptr<FileBufferPlus>(new FileBufferPlus(object->Itf(), withTypes ? &types : nullptr,
                                                                  nullptr, Context(), &engine.services,
                                                                  withDatabase ? &database : nullptr, noCache));
    }

    // Members are destroyed in reverse order: scoped ends before its allocator, and the manager
    // goes last.
    testhost::TestMemoryManager manager;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestEngineContext engine;
    testhost::TestSamplingDatabase database;
    testhost::TestTypeIdentify types;
};

}  // namespace recordtest
