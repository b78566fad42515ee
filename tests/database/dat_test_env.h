// Shared set-up of the DAT reader and database tests: an allocator, a crypto
// provider, a class registry with the bzip2 container, and opening helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "dat_set_builder.h"
#include "database/dat/dat_reader.h"
#include "host/decoders/bzip2_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_crypto_provider.h"

namespace dattest {

struct ObjectReleaser {
    void operator()(testhost::MemoryScanObject* object) const {
        if (object != nullptr) object->Release();
    }
};
using ObjectPtr = std::unique_ptr<testhost::MemoryScanObject, ObjectReleaser>;

inline ObjectPtr MakeObject(const Bytes& bytes) { return ObjectPtr(new testhost::MemoryScanObject(bytes)); }

// Every byte of an object.
inline Bytes ReadWhole(IScanObject* object) {
    u64 size = 0;
    EXPECT_TRUE(object->GetSize(&size));
    Bytes out(static_cast<size_t>(size));
    u64 done = 0;
    if (size != 0) {
        EXPECT_TRUE(object->Read(0, out.data(), size, &done));
    }
    out.resize(static_cast<size_t>(done));
    return out;
}

class DatEnvTest : public ::testing::Test {
protected:
    DatEnvTest() { registry.Register(10, &bzip2Factory); }
    ~DatEnvTest() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    // Opens a DAT file; the translator keeps the stream alive in `streams`.
    std::unique_ptr<CDAT5Translator> Open(const Bytes& file, bool* opened) {
        streams.push_back(MakeObject(file));
        std::unique_ptr<CDAT5Translator> translator(new CDAT5Translator(&crypto, &registry));
        *opened = translator != nullptr && translator->Open(streams.back()->Itf());
        return translator;
    }
    bool Opens(const Bytes& file) {
        bool opened = false;
        Open(file, &opened);
        return opened;
    }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestCryptoProvider crypto;
    testhost::Bzip2ContainerFactory bzip2Factory;
    testhost::TestClassRegistry registry;
    std::vector<ObjectPtr> streams;
};

}  // namespace dattest
