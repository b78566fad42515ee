// The increment-package reader and the byte-difference decoder, over packages
// made by the test-side writer with bzip2 and raw deflate payloads.
#include <gtest/gtest.h>

#include <memory>

#include "database/update/dat_set_cache.h"
#include "database/update/delta_package.h"
#include "database/update/smart_diff.h"
#include "database/update/smart_update.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"
#include "scanaccess/objects/tmp_memory.h"
#include "../update_package_builder.h"

namespace delta_package_test {

namespace {

using updtest::Bytes;
using updtest::CopyForm;
using updtest::DiffWriter;
using updtest::LitForm;
using updtest::PackageDesc;

Bytes Pattern(size_t n, u32 mul, u32 add) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * mul + add);
    return b;
}

struct Releaser {
    void operator()(testhost::MemoryScanObject* o) const { o->Release(); }
};
using ObjectPtr = std::unique_ptr<testhost::MemoryScanObject, Releaser>;

Bytes ReadAll(IScanObject* object) {
    u64 size = 0;
    object->GetSize(&size);
    Bytes out(static_cast<size_t>(size));
    u64 done = 0;
    if (size) object->Read(0, out.data(), size, &done);
    return out;
}

class DeltaPackageTest : public ::testing::Test {
protected:
    ~DeltaPackageTest() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    // An opened (or not) reader over `file`.
    std::unique_ptr<CDeltaGen> Open(const Bytes& file, bool* opened) {
        objects.emplace_back(new testhost::MemoryScanObject(file));
        std::unique_ptr<CDeltaGen> gen(new CDeltaGen(objects.back()->Itf(), &crypto));
        *opened = gen->Open();
        return gen;
    }

    // A kind-2 package whose file-0 section holds `code` with target size
    // `target`; files 1 and 2 are empty streams.
    Bytes CodePackage(const Bytes& code, u32 target, u8 packing = 0) {
        const Bytes olds[3] = {Bytes(64), Bytes(64), Bytes(64)};
        const Bytes news[3] = {Bytes(target), Bytes(64), Bytes(64)};
        const Bytes diffs[3] = {code, Bytes(), Bytes()};
        PackageDesc desc;
        desc.packing = packing;
        desc.payload = updtest::Kind2Payload(olds, news, &desc.sectionList, diffs);
        return updtest::BuildPackage(desc);
    }

    // Decodes `code` from `old` into an image of capacity `target`.
    bool Decode(const Bytes& code, const Bytes& old, u32 target, Bytes* out, ErrorRecord* error = nullptr) {
        bool opened = false;
        auto gen = Open(CodePackage(code, target), &opened);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(gen->SelectSection(0));
        ObjectPtr oldObject(new testhost::MemoryScanObject(old));
        CTmpMemory* image = new CTmpMemory(target, target);
        CSmartDiff diff(oldObject->Itf(), image, gen.get());
        const bool ok = diff.Apply();
        *out = ReadAll(image);
        if (error) *error = diff.Error();
        image->Release();
        return ok;
    }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestCryptoProvider crypto;
    std::vector<ObjectPtr> objects;
};

TEST_F(DeltaPackageTest, MagicIsTheFormatsText) {
    u8 magic[24];
    BuildDeltaMagic(magic);
    EXPECT_EQ(Bytes(magic, magic + 24), updtest::PackageMagic());
}

TEST_F(DeltaPackageTest, OpensBothKindsWithBothPackings) {
    // Byte 15 = 0x10: kind 2, bzip2; 0x01: kind 1, deflate; and the crossings.
    struct Case {
        u8 kind, packing;
        u32 expectedKind;
    } const cases[] = {{2, 0, DELTA_KIND_BYTES}, {1, 1, DELTA_KIND_DATABASE}, {2, 1, DELTA_KIND_BYTES},
                       {1, 0, DELTA_KIND_DATABASE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.packing);
        PackageDesc desc;
        desc.kind = c.kind;
        desc.packing = c.packing;
        desc.setType = 0x35;  // only the low nibble counts
        desc.source = 0x11223344;
        desc.target = 0x55667788;
        if (c.kind == 1) {
            desc.payload = updtest::Kind1Payload({{1, {9, 0, 0, 0, 0xAB}}, {4, Pattern(3000, 7, 1)}});
        } else {
            desc.payload = Pattern(5000, 13, 5);
            desc.sectionList = {0};
            desc.payload[0] = 27;
            desc.payload[1] = 0;
            desc.payload[2] = 0;
        }
        bool opened = false;
        auto gen = Open(updtest::BuildPackage(desc), &opened);
        ASSERT_TRUE(opened);
        EXPECT_FALSE(gen->Error().IsSet());
        EXPECT_EQ(gen->Kind(), c.expectedKind);
        EXPECT_EQ(gen->SetType(), 5);
        EXPECT_EQ(gen->SourceVersion(), 0x11223344u);
        EXPECT_EQ(gen->TargetVersion(), 0x55667788u);
        EXPECT_EQ(ReadAll(gen->Payload()), desc.payload);
        if (c.kind == 1) {
            ASSERT_TRUE(gen->SelectSection(1));
            EXPECT_EQ(gen->TargetSize(), 9u);
            u8 b = 0;
            EXPECT_EQ(gen->Read(&b, 1), 1u);
            EXPECT_EQ(b, 0xAB);
            EXPECT_FALSE(gen->HasDigest());
            EXPECT_FALSE(gen->SelectSection(0));
            EXPECT_FALSE(gen->SelectSection(3));
            EXPECT_TRUE(gen->SelectTable(1));  // id 4
            EXPECT_EQ(gen->Position(), 1u + 10u + 5u);
            EXPECT_FALSE(gen->SelectTable(0));
            EXPECT_FALSE(gen->SelectTable(6));
        } else {
            ASSERT_TRUE(gen->SelectSection(0));
            EXPECT_TRUE(gen->HasDigest());
            EXPECT_EQ(gen->Position(), 27u);
            EXPECT_FALSE(gen->SelectSection(1));
            EXPECT_TRUE(gen->SelectTable(4));  // no tables in kind 2: nothing to do
            EXPECT_EQ(gen->Position(), 27u);
        }
    }
}

TEST_F(DeltaPackageTest, DamagedPackagesAreRefused) {
    PackageDesc base;
    base.payload = Pattern(300, 3, 1);
    base.sectionList = {0};
    struct Case {
        const char* name;
        std::function<void(PackageDesc&)> change;
        bool corrupted;  // ERR_DAT_CORRUPTED rather than no code
    } const cases[] = {
        {"wrong magic", [](PackageDesc& d) { d.tamperFile = [](Bytes& f) { f[3] ^= 1; }; }, false},
        {"short of a key", [](PackageDesc& d) { d.tamperFile = [](Bytes& f) { f.resize(40); }; }, true},
        {"ciphertext not whole blocks", [](PackageDesc& d) { d.tamperFile = [](Bytes& f) { f.push_back(0); }; },
         true},
        {"one ciphertext byte changed", [](PackageDesc& d) { d.tamperFile = [](Bytes& f) { f[60] ^= 0x40; }; },
         true},
        {"masked key changed", [](PackageDesc& d) { d.tamperFile = [](Bytes& f) { f[30] ^= 1; }; }, true},
        {"no plain signature", [](PackageDesc& d) { d.tamperPlain = [](Bytes& p) { p[1] = 0xAE; }; }, false},
        {"section list past the end",
         [](PackageDesc& d) { d.tamperPlain = [](Bytes& p) { p[21] = 200; }; }, false},
        {"unpacked size above the bound", [](PackageDesc& d) { d.unpackedSizeOverride = 0x10000001; }, false},
        {"unpacked size smaller than the stream", [](PackageDesc& d) { d.unpackedSizeOverride = 100; }, false},
        {"bzip2 stream cut", [](PackageDesc& d) {
             d.tamperPlain = [](Bytes& p) { p.resize(p.size() - 24); };
         }, false},
        {"deflate stream short of its size", [](PackageDesc& d) {
             d.packing = 1;
             d.unpackedSizeOverride = 400;
         }, false},
        {"empty payload", [](PackageDesc& d) { d.unpackedSizeOverride = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageDesc desc = base;
        c.change(desc);
        bool opened = true;
        auto gen = Open(updtest::BuildPackage(desc), &opened);
        EXPECT_FALSE(opened);
        EXPECT_FALSE(gen->IsOpened());
        EXPECT_EQ(gen->Error().IsSet(), c.corrupted);
        if (c.corrupted) {
            EXPECT_EQ(gen->Error().code, static_cast<u32>(ERR_DAT_CORRUPTED));
        }
    }
    bool opened = false;
    Open(updtest::BuildPackage(base), &opened);
    EXPECT_TRUE(opened);
}

TEST_F(DeltaPackageTest, SectionSelection) {
    // Kind 2: a list of two entries has no file 2; a short header and a
    // header of another file are refused.
    PackageDesc desc;
    desc.payload = Bytes(27 * 3, 0);
    desc.payload[0] = 27;
    desc.payload[2] = 0;
    desc.payload[27] = 26;  // too short
    desc.payload[29] = 1;
    desc.payload[54] = 27;
    desc.payload[56] = 1;  // file 1 where file 2 belongs
    desc.sectionList = {0, 27};
    bool opened = false;
    auto gen = Open(updtest::BuildPackage(desc), &opened);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(gen->SelectSection(0));
    EXPECT_FALSE(gen->SelectSection(1));
    EXPECT_FALSE(gen->SelectSection(2));
    desc.sectionList = {0, 27, 54};
    gen = Open(updtest::BuildPackage(desc), &opened);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(gen->SelectSection(2));

    // Kind 1: of two entries with id 1 the first is used; a section table
    // past the payload fails the open.
    PackageDesc k1;
    k1.kind = 1;
    k1.packing = 1;
    k1.payload = updtest::Kind1Payload({{1, {5, 0, 0, 0}}, {1, {7, 0, 0, 0}}});
    gen = Open(updtest::BuildPackage(k1), &opened);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(gen->SelectSection(1));
    EXPECT_EQ(gen->TargetSize(), 5u);
    k1.payload = {9, 1, 0, 0, 0, 0};
    gen = Open(updtest::BuildPackage(k1), &opened);
    EXPECT_FALSE(opened);
}

TEST_F(DeltaPackageTest, CodeTableCases) {
    const Bytes old = Pattern(20000, 1, 0);
    auto at = [&](size_t o, size_t n) { return Bytes(old.begin() + o, old.begin() + o + n); };
    Bytes out;

    // 0 0 0000, one byte, 0 1 1 1 0: one literal byte, then the end.
    {
        updtest::BitWriter b;
        b.Put(0, 6);
        b.Put(0x5A, 8);
        b.Put(0xE, 5);
        EXPECT_TRUE(Decode(b.Finish(), old, 1, &out));
        EXPECT_EQ(out, Bytes{0x5A});
    }
    // A 4-bit literal length of 15: 16 bytes.
    EXPECT_TRUE(Decode(DiffWriter().Literal(Pattern(16, 5, 1), LitForm::R4).End().Finish(), old, 16, &out));
    EXPECT_EQ(out, Pattern(16, 5, 1));
    // A relative copy, 8-bit form, value byte 0, after a set base: base + 10240.
    EXPECT_TRUE(Decode(DiffWriter().SetBase(100).Copy(CopyForm::Rel8_8, 4, 0).End().Finish(), old, 4, &out));
    EXPECT_EQ(out, at(100 + 10240, 4));
    // Absolute copy with value 10240 + 60, then a continue copy: it starts at
    // 10240 + 60 again (the anchor leaves out the first copy's length).
    EXPECT_TRUE(Decode(DiffWriter().Copy(CopyForm::Abs16_24, 5, 10240 + 60).Continue(3).End().Finish(), old, 8,
                       &out));
    Bytes expected = at(10240 + 60, 5);
    Bytes more = at(10240 + 60, 3);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(out, expected);
    // A relative copy whose s lies below 10240 leaves the anchor: the
    // continue copy after it starts at 10240.
    EXPECT_TRUE(Decode(DiffWriter().Copy(CopyForm::Rel8_16, 2, 7).Continue(2).End().Finish(), old, 4, &out));
    expected = at(7, 2);
    more = at(10240, 2);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(out, expected);
    // A relative copy at or above 10240 moves the anchor past its end.
    EXPECT_TRUE(Decode(DiffWriter().Copy(CopyForm::Rel16_16, 3, 10250).Continue(2).End().Finish(), old, 5, &out));
    expected = at(10250, 3);
    more = at(10253, 2);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(out, expected);
    // Every other form once, one after another; literals move the anchor.
    DiffWriter w;
    w.Literal({1, 2}, LitForm::R8)                  // anchor 2
        .Copy(CopyForm::Rel16_8, 3, 0)              // s = 10242 -> anchor 5
        .Literal({3}, LitForm::R16)                 // anchor 6
        .Copy(CopyForm::Abs24_24, 2, 500)           // anchor 0 (below the bias: stays 6)
        .Literal({4}, LitForm::R32)                 // anchor 7
        .Copy(CopyForm::Abs16_32, 2, 11000)         // anchor 760
        .Copy(CopyForm::Abs32_32, 2, 12000)         // anchor 1760
        .Continue(2)                                // from 12000, anchor 1762
        .End();
    expected = {1, 2};
    for (const Bytes& piece : {at(10242, 3), Bytes{3}, at(500, 2), Bytes{4}, at(11000, 2), at(12000, 2), at(12000, 2)})
        expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_TRUE(Decode(w.Finish(), old, static_cast<u32>(expected.size()), &out));
    EXPECT_EQ(out, expected);
}

TEST_F(DeltaPackageTest, DecodingFailures) {
    const Bytes old = Pattern(200, 3, 1);
    Bytes out;
    ErrorRecord error;
    // One byte beyond the target size: the last write fails.
    EXPECT_FALSE(Decode(DiffWriter().Literal({1, 2, 3}, LitForm::R8).End().Finish(), old, 2, &out, &error));
    EXPECT_EQ(error.code, static_cast<u32>(ERR_INVALID_SCAN_OBJECT));
    EXPECT_FALSE(Decode(DiffWriter().Copy(CopyForm::Abs16_24, 3, 0).End().Finish(), old, 2, &out, &error));
    EXPECT_EQ(error.code, static_cast<u32>(ERR_INVALID_SCAN_OBJECT));
    // A copy beyond the old image.
    EXPECT_FALSE(Decode(DiffWriter().Copy(CopyForm::Abs16_24, 10, 195).End().Finish(), old, 20, &out, &error));
    EXPECT_EQ(error.code, static_cast<u32>(ERR_READ_FAILED));
    // The stream ends inside a literal (no end code either).
    {
        updtest::BitWriter b;
        b.Put(0, 2);
        b.Put(7, 4);
        b.Put(0x11, 8);
        EXPECT_FALSE(Decode(b.Finish(), old, 100, &out, &error));
        EXPECT_EQ(error.code, static_cast<u32>(ERR_READ_FAILED));
    }
    // A stream without an end code runs out and fails.
    EXPECT_FALSE(Decode(DiffWriter().Literal({1}, LitForm::R4).Finish(), old, 100, &out, &error));
    EXPECT_TRUE(error.IsSet());
}

TEST_F(DeltaPackageTest, SmartUpdateRebuildsAndChecksEveryFile) {
    Bytes olds[3], news[3];
    for (int k = 0; k < 3; ++k) {
        olds[k] = Pattern(3000 + 100 * k, 7 + k, 1);
        news[k] = olds[k];
        news[k][500 + k] ^= 0xFF;
        news[k].insert(news[k].begin() + 1000, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
    }
    for (int damage = -1; damage < 3; ++damage) {
        SCOPED_TRACE(damage);
        PackageDesc desc;
        desc.packing = 1;
        Bytes wrong[3];
        if (damage >= 0) {
            // The stream builds other bytes than those the section's digest names.
            Bytes other = news[damage];
            other[2000] ^= 1;
            wrong[damage] = updtest::EncodeDifference(olds[damage], other);
        }
        desc.payload = updtest::Kind2Payload(olds, news, &desc.sectionList, wrong);
        bool opened = false;
        auto gen = Open(updtest::BuildPackage(desc), &opened);
        ASSERT_TRUE(opened);
        CDATSetCache oldSet, newSet;
        for (u32 k = 0; k < 3; ++k) {
            ObjectPtr source(new testhost::MemoryScanObject(olds[k]));
            ASSERT_TRUE(oldSet.CopyIntoSlot(k, source.get()->Itf()));
            ASSERT_TRUE(gen->SelectSection(static_cast<u16>(k)));
            ASSERT_TRUE(newSet.PrepareSlot(k, gen->TargetSize()));
        }
        CSmartUpdate update(&crypto);
        const bool ok = update.Run(&oldSet, &newSet, gen.get());
        EXPECT_EQ(ok, damage < 0);
        if (damage < 0) {
            for (u32 k = 0; k < 3; ++k) EXPECT_EQ(ReadAll(newSet.Image(k)), news[k]);
        } else {
            EXPECT_EQ(update.Error().code, static_cast<u32>(ERR_DRIVER_FAILED));
        }
    }
}

}  // namespace

}  // namespace delta_package_test
