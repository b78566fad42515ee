// Packages of the independent Python model: each opens, applies to the
// model's old images and produces exactly the model's new images.
#include <gtest/gtest.h>

#include <memory>

#include "../dat_model_packages.h"
#include "../dat_test_builders.h"
#include "database/update/dat_set_cache.h"
#include "database/update/delta_package.h"
#include "database/update/difference_extractor.h"
#include "database/update/smart_update.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"

namespace model_packages_test {

namespace {

using dattest::Bytes;
using dattest::FromHex;

struct Releaser {
    void operator()(testhost::MemoryScanObject* o) const { o->Release(); }
};
using ObjectPtr = std::unique_ptr<testhost::MemoryScanObject, Releaser>;

TEST(ModelPackages, ApplyToTheModelImages) {
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestCryptoProvider crypto;
    for (const datmodel::ModelPackage& m : datmodel::kModelPackages) {
        SCOPED_TRACE(m.name);
        // Declared before the reader, so this reference to the file is released only after the
        // reader is gone.
        ObjectPtr file(new testhost::MemoryScanObject(FromHex(m.package)));
        CDeltaGen package(file->Itf(), &crypto);
        ASSERT_TRUE(package.Open());
        EXPECT_EQ(package.Kind(), m.kind);
        EXPECT_EQ(package.SourceVersion(), m.source);
        EXPECT_EQ(package.TargetVersion(), m.target);
        CDATSetCache oldSet, newSet;
        // The section must be selected before TargetSize is asked, since each section has its own
        // size. The new slot is made with that size here, because the update below gets slots that
        // are already prepared.
        for (u32 k = 0; k < 3; ++k) {
            ObjectPtr image(new testhost::MemoryScanObject(FromHex(m.oldImages[k])));
            ASSERT_TRUE(oldSet.CopyIntoSlot(k, image->Itf()));
            ASSERT_TRUE(package.SelectSection(static_cast<u16>(k)));
            EXPECT_EQ(package.TargetSize(), FromHex(m.newImages[k]).size());
            ASSERT_TRUE(newSet.PrepareSlot(k, package.TargetSize()));
        }
        bool applied = false;
        // A kind-2 package is a byte difference; the other kind is a database difference and needs
        // the extractor. Both fill the prepared slots of newSet from oldSet.
        if (m.kind == 2) {
            CSmartUpdate update(&crypto);
            applied = update.Run(&oldSet, &newSet, &package);
        } else {
            DifferenceExtractor extractor(&crypto);
            applied = extractor.Run(&oldSet, &newSet, &package);
        }
        ASSERT_TRUE(applied);
        for (u32 k = 0; k < 3; ++k) {
            // The buffer already has the model's size, so the count read is checked as well: a
            // short read would otherwise show up just as trailing zeros.
            Bytes out(FromHex(m.newImages[k]).size());
            u64 done = 0;
            ASSERT_TRUE(newSet.Image(k)->Read(0, out.data(), out.size(), &done));
            EXPECT_EQ(done, out.size());
            EXPECT_EQ(out, FromHex(m.newImages[k])) << k;
        }
    }
    // Readers, sets and image objects live inside the loop body, so by now their blocks must have
    // been returned.
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace

}  // namespace model_packages_test
