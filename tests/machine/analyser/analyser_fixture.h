// A file analyser over a scanned object held in memory, for the tests of the
// analyser's own services: a test allocator and memory manager under it,
// every block given back when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace analyserfixture {

struct ObjectRelease {
    void operator()(testhost::MemoryScanObject* object) const { object->Release(); }
};

class AnalyserFixture : public ::testing::Test {
protected:
    AnalyserFixture() {
        allocator.SetMemoryManager(&memory);
        engine.SetMemoryManager(&memory);
    }
    ~AnalyserFixture() override {
        analyser.reset();
        record.reset();
        state.reset();
        object.reset();
        EXPECT_EQ(0, allocator.LiveBlocks());
    }
    // A fresh analyser over `made`, or over `content` named `name` when
    // nothing is made; its state reset for a run first when `resetRunState`.
    void MakeAnalyser(const std::vector<u8>& content, const char* name, bool resetRunState,
                      testhost::MemoryScanObject* made = nullptr) {
        analyser.reset();
        record.reset();
        state.reset();
        object.reset(made ? made : new testhost::MemoryScanObject(content, name));
        record.reset(new FileBufferPlus(object->Itf(), nullptr, nullptr, engine.Build(), &engine.services, nullptr,
                                        false));
        state.reset(new CVirtranState());
        if (resetRunState) state->ResetRunState();
        analyser.reset(new CVirtranFileAnalyser(record.get(), engine.Build(), 0, state.get()));
        analyser->ResetForProgram();
    }

    testhost::TestMemoryManager memory;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestEngineContext engine;
    std::unique_ptr<testhost::MemoryScanObject, ObjectRelease> object;
    std::unique_ptr<FileBufferPlus> record;
    std::unique_ptr<CVirtranState> state;
    std::unique_ptr<CVirtranFileAnalyser> analyser;
};

}  // namespace analyserfixture
