// The store's upper decorators: the signature header, the read-only
// manager, the read fixer, and the scanned-object faces of the write buffer
// and of the masking layer. Real files through the directory double.
#include <cstring>
#include <fstream>

#include "host/objects/memory_scan_object.h"
#include "scanaccess/store/bytes_read_fixer.h"
#include "scanaccess/store/engine_temp_signature.h"
#include "scanaccess/decorators/obfuscation_decorator.h"
#include "scanaccess/layers/quick_signature.h"
#include "scanaccess/decorators/read_only_manager.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/decorators/write_buffer_decorator.h"
#include "store_layer_fixture.h"

namespace store_header_layers_test {

namespace {

using storetest::FileBytes;
using storetest::InDirectory;
using storetest::Pattern;
using storetest::ReadsAsModel;

// Has the library build the signature, so the tests hold no literal copy of it. The length counts
// the closing NUL: 31 bytes in all.
std::vector<u8> Signature() {
    std::vector<u8> s(EngineTempFileSignatureLength);
    BuildEngineTempFileSignature(s.data());
    return s;
}

// Takes the caller's reference on a new decorator, which the test gives back with one Release.
// MemoryScanObject is used without it: the tests release such an object directly after creating
// it.
template <class T>
T* Counted(T* object) {
    object->AddRef();
    return object;
}

using HeaderLayers = storetest::StoreLayerTest;

TEST_F(HeaderLayers, SignatureIsThirtyCharactersAndANulKeptOnlyMasked) {
    std::vector<u8> s = Signature();
    // Written as i + 1 so that the loop stops before the closing NUL, which is checked separately.
    for (u32 i = 0; i + 1 < EngineTempFileSignatureLength; ++i) {
        EXPECT_GE(s[i], 0x20) << i;
        EXPECT_LT(s[i], 0x7F) << i;
    }
    EXPECT_EQ(0, s.back());
    // The built library does not carry the clear text.
    std::ifstream in(SCANCORE_SO_PATH, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), {});
    // Guards the search below: if the library could not be opened, the image would be empty and
    // the text would trivially not be found.
    ASSERT_GT(image.size(), 100000u);
    // The NUL is left out of the search, so a copy without a terminator would be found as well.
    EXPECT_EQ(std::string::npos, image.find(std::string(s.begin(), s.end() - 1)));
}

TEST_F(HeaderLayers, SignatureCheckTable) {
    std::vector<u8> good = Signature();
    // Resizing keeps the 31 signature bytes and fills the rest, so the table also shows that bytes
    // after the signature do not matter.
    good.resize(200, 0x55);
    std::vector<u8> nulInside = good;
    // A comparison that stops at the first NUL would end here, so this case demands that the full
    // length is compared.
    nulInside[12] = 0;
    std::vector<u8> noNul = good;
    // Index 30 is the terminator, which belongs to the signature and must match too.
    noNul[30] = 'x';
    std::vector<u8> changed = good;
    // Index 29 is the last character before the terminator, so a comparison that stops short would
    // miss the change.
    changed[29] ^= 1;
    struct Case {
        const char* name;
        std::vector<u8> content;
        bool expected;
    } cases[] = {
        {"QVgood", good, true},
        {"QVexact", Signature(), true},
        {"QVshort", std::vector<u8>(good.begin(), good.begin() + 30), false},
        {"QVempty", {}, false},
        {"QVnul", nulInside, false},
        {"QVnonul", noNul, false},
        {"QVchanged", changed, false},
    };
    for (const Case& c : cases) {
        // The fixture keeps the reference to each backing file and releases it in TearDown, so the
        // tests do not release these themselves.
        InDirectory* file = Backing(c.name, c.content);
        EXPECT_EQ(c.expected, HasEngineTempFileSignature(file->ScanObjectInterface())) << c.name;
    }
    EXPECT_FALSE(HasEngineTempFileSignature(nullptr));
}

TEST_F(HeaderLayers, HeaderAreaIsHiddenFromOffsetsAndSizes) {
    struct Case {
        size_t fileSize;
        u64 visible;
    } cases[] = {{5000, 904}, {4097, 1}, {4096, 0}, {100, 0}, {0, 0}};
    // The visible size is the file size minus 4096, but not below 0: 5000 gives 904, and a
    // 100-byte file gives 0 instead of wrapping around.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        std::vector<u8> model = Pattern(c.fileSize, static_cast<u32>(c.fileSize));
        InDirectory* file = Backing("QVsize" + std::to_string(c.fileSize), model);
        auto* layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(
            &services, file->ScanObjectInterface(), QUICK_SIGNATURE_WRITE, 4096));
        EXPECT_EQ(CLASS_DECORATOR_QUICK_SIGNATURE, layer->GetClassId());
        // A preset that no case expects, so a call that succeeds without setting the size is
        // noticed.
        u64 size = 77;
        EXPECT_TRUE(layer->GetSize(&size));
        EXPECT_EQ(c.visible, size);
        EXPECT_FALSE(layer->GetSize(nullptr));
        // Without this guard, begin() + 4096 would point beyond the model for the files of 100 and
        // 0 bytes.
        if (c.visible) {
            // Offset 0 of the layer is byte 4096 of the file; reading alone
            // writes nothing.
            std::vector<u8> tail(model.begin() + 4096, model.end());
            EXPECT_TRUE(ReadsAsModel(layer->ScanObjectInterface(), tail, 0, tail.size()));
        }
        EXPECT_EQ(model, FileBytes(PathOf("QVsize" + std::to_string(c.fileSize))));
        layer->Release();
    }
}

TEST_F(HeaderLayers, FirstWriteLaysDownTheHeaderAreaOnce) {
    testhost::HostFileObject* hostFile = nullptr;
    // The file starts empty and the fixture then writes nothing, so the host's list of write sizes
    // holds only what the layer causes.
    InDirectory* file = Backing("QVwrite", {}, &hostFile);
    auto* layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, file->ScanObjectInterface(),
                                                                           QUICK_SIGNATURE_WRITE, 4096));
    std::vector<u8> first = Pattern(5000, 1);
    std::vector<u8> second = Pattern(300, 2);
    u64 done = 0;
    // One call causes two writes beneath: the 4096-byte header area, then the data at file offset
    // 4096. The count reported back covers the caller's 5000 bytes alone.
    ASSERT_TRUE(layer->Write(0, first.data(), first.size(), &done));
    EXPECT_EQ(first.size(), done);
    // Lands at file offset 10096 and leaves a gap of 1000 bytes after the first block.
    ASSERT_TRUE(layer->Write(6000, second.data(), second.size(), &done));
    EXPECT_TRUE(layer->OpenWrite());
    // The header area appears once, ahead of the data; neither the second write nor the OpenWrite
    // after it adds another.
    EXPECT_EQ((std::vector<u64>{4096, 5000, 300}), hostFile->WriteSizes());
    // The zero fill stands for both the rest of the header area after the signature and the gap
    // between the two writes.
    std::vector<u8> expected(4096 + 6300, 0);
    std::vector<u8> s = Signature();
    std::copy(s.begin(), s.end(), expected.begin());
    std::copy(first.begin(), first.end(), expected.begin() + 4096);
    std::copy(second.begin(), second.end(), expected.begin() + 4096 + 6000);
    EXPECT_EQ(expected, FileBytes(PathOf("QVwrite")));
    EXPECT_TRUE(HasEngineTempFileSignature(file->ScanObjectInterface()));
    // Sizes are shifted too; a size with a negative high word is refused.
    EXPECT_TRUE(layer->SetSize(100));
    EXPECT_EQ(4196u, FileBytes(PathOf("QVwrite")).size());
    EXPECT_FALSE(layer->SetSize(0x8000000000000000ull));
    u8 byte = 0;
    // Adding 4096 to this offset would wrap to 0 and expose the header area, so the read has to be
    // refused.
    EXPECT_FALSE(layer->Read(0xFFFFFFFFFFFFF000ull, &byte, 1, &done));
    layer->Release();
}

TEST_F(HeaderLayers, HeaderLengthZeroHidesAndWritesTheSignatureAlone) {
    testhost::HostFileObject* hostFile = nullptr;
    InDirectory* file = Backing("QVzero", {}, &hostFile);
    auto* layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, file->ScanObjectInterface(),
                                                                           QUICK_SIGNATURE_WRITE, 0));
    // A requested length of 0 is replaced by the signature's own length, so data starts at file
    // offset 31.
    EXPECT_EQ(31u, layer->HeaderLength());
    // Opening for writing is enough to lay down the signature; no data write is needed.
    ASSERT_TRUE(layer->OpenWrite());
    EXPECT_EQ((std::vector<u64>{31}), hostFile->WriteSizes());
    EXPECT_EQ(Signature(), FileBytes(PathOf("QVzero")));
    std::vector<u8> data = Pattern(10, 3);
    u64 done = 0;
    ASSERT_TRUE(layer->Write(0, data.data(), data.size(), &done));
    EXPECT_TRUE(ReadsAsModel(layer->ScanObjectInterface(), data, 0, data.size()));
    u64 size = 0;
    EXPECT_TRUE(layer->GetSize(&size));
    // The file now holds 41 bytes, of which the 31 of the signature are hidden.
    EXPECT_EQ(10u, size);
    layer->Release();
}

TEST_F(HeaderLayers, SignatureModes) {
    // Mode 0 never writes a signature.
    testhost::HostFileObject* plainFile = nullptr;
    InDirectory* plain = Backing("QVplain", {}, &plainFile);
    auto* layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, plain->ScanObjectInterface(), 0, 4096));
    std::vector<u8> data = Pattern(10, 4);
    u64 done = 0;
    ASSERT_TRUE(layer->OpenWrite());
    ASSERT_TRUE(layer->Write(0, data.data(), data.size(), &done));
    // The single entry of 10 bytes shows that no header was written, which leaves this file
    // unsigned for the check below.
    EXPECT_EQ((std::vector<u64>{10}), plainFile->WriteSizes());
    layer->Release();

    // Mode 1 fails every read of an unsigned file, and reads a signed one.
    layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, plain->ScanObjectInterface(),
                                                                     QUICK_SIGNATURE_CHECK, 4096));
    u8 byte = 0;
    EXPECT_FALSE(layer->Read(0, &byte, 1, &done));
    // Repeated on purpose: the first failure must not count as a finished check that lets later
    // reads through.
    EXPECT_FALSE(layer->Read(0, &byte, 1, &done));
    EXPECT_FALSE(layer->Helper().Verified());
    layer->Release();
    std::vector<u8> signedContent = Signature();
    // Fills bytes 31 to 4099 with 9, so offset 0 of the layer, which is byte 4096 of the file,
    // reads as 9.
    signedContent.resize(4100, 9);
    InDirectory* signedFile = Backing("QVsigned", signedContent);
    layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, signedFile->ScanObjectInterface(),
                                                                     QUICK_SIGNATURE_CHECK, 4096));
    EXPECT_TRUE(layer->Read(0, &byte, 1, &done));
    EXPECT_EQ(9, byte);
    EXPECT_TRUE(layer->Helper().Verified());
    layer->Release();

    // A failed signature write fails the triggering call and is tried again.
    auto* memory = new testhost::MemoryScanObject({}, "mem");
    layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, memory->Itf(), QUICK_SIGNATURE_WRITE, 4096));
    // The test gives up its own reference here; from now on the layer has to keep the object
    // alive.
    memory->Release();
    EXPECT_FALSE(layer->Write(0, data.data(), data.size(), &done));  // not open for writing beneath
    EXPECT_FALSE(layer->Helper().Written());
    // Succeeds where the write failed because the open reaches the object beneath first, so the
    // signature can then be written.
    EXPECT_TRUE(layer->OpenWrite());
    EXPECT_TRUE(layer->Helper().Written());
    layer->Release();
}

TEST_F(HeaderLayers, ShiftOffsetTable) {
    InDirectory* file = Backing("QVshift", {});
    auto* layer = Counted(new CIScanObjectDecoratorEngineFilesQuickSignature(&services, file->ScanObjectInterface(), 2, 4096));
    // Each row gives the value, the direction (true adds the header length, false subtracts it),
    // whether the shift succeeds and the result. Subtracting stops at 0, so 10 becomes 0. Adding
    // may reach 0x7FFFFFFFFFFFFFFF, but one more would set the top bit and is refused. An input
    // with the top bit already set is refused even for subtraction.
    struct Case {
        u64 value;
        bool add;
        bool ok;
        u64 result;
    } cases[] = {
        {0, true, true, 4096},
        {10, false, true, 0},
        {4096, false, true, 0},
        {5000, false, true, 904},
        {0x7FFFFFFFFFFFEFFFull, true, true, 0x7FFFFFFFFFFFFFFFull},
        {0x7FFFFFFFFFFFF000ull, true, false, 0},
        {0x8000000000000000ull, false, false, 0},
    };
    for (const Case& c : cases) {
        u64 value = c.value;
        EXPECT_EQ(c.ok, layer->ShiftOffset(&value, c.add)) << c.value;
        // The value is compared on success alone; nothing is required of it after a refusal.
        if (c.ok) {
            EXPECT_EQ(c.result, value) << c.value;
        }
    }
    EXPECT_FALSE(layer->ShiftOffset(nullptr, true));
    layer->Release();
}

TEST_F(HeaderLayers, ReadOnlyManagerRefusesEveryChangeOnceReadOnly) {
    testhost::HostFileObject* hostFile = nullptr;
    std::vector<u8> model = Pattern(1000, 5);
    InDirectory* file = Backing("QVro", model, &hostFile);
    // Shared with the manager by pointer, so the test can watch the writable flag change from
    // outside.
    CTempFileDecoratorStackSizeMetadata metadata;
    auto* manager = Counted(new CIScanObjectDecoratorReadOnlyManager(&services, file->ScanObjectInterface(), &metadata));
    EXPECT_EQ(CLASS_DECORATOR_READ_ONLY_MANAGER, manager->GetClassId());
    u64 done = 0;
    EXPECT_TRUE(manager->OpenWrite());
    // Writes back the bytes the file already has, and the SetSize below keeps its 1000 bytes, so
    // the model still describes the file at the end.
    EXPECT_TRUE(manager->Write(0, model.data(), 10, &done));
    EXPECT_TRUE(manager->SetSize(1000));
    EXPECT_TRUE(manager->Commit());
    EXPECT_TRUE(manager->CloseWrite());
    // The counters are taken after the permitted calls, so equal values later prove that no
    // refused write, resize or open reached the host.
    size_t writes = hostFile->WriteSizes().size();
    int sizes = hostFile->SetSizes();
    int opens = hostFile->OpenWrites();

    ASSERT_TRUE(manager->MakeReadOnly());
    EXPECT_FALSE(metadata.IsWritable());
    // The switch works one way: once read-only, the manager cannot be made writable again.
    EXPECT_FALSE(manager->SetWritable(true));
    EXPECT_FALSE(manager->OpenWrite());
    EXPECT_FALSE(manager->CloseWrite());
    EXPECT_FALSE(manager->Write(0, model.data(), 10, &done));
    EXPECT_FALSE(manager->SetSize(5));
    EXPECT_FALSE(manager->Rename("other"));
    EXPECT_FALSE(manager->Delete());
    EXPECT_FALSE(manager->Commit());
    EXPECT_EQ(writes, hostFile->WriteSizes().size());
    EXPECT_EQ(sizes, hostFile->SetSizes());
    EXPECT_EQ(opens, hostFile->OpenWrites());
    EXPECT_EQ(model, FileBytes(PathOf("QVro")));
    // Reads and sizes still pass.
    EXPECT_TRUE(ReadsAsModel(manager->ScanObjectInterface(), model, 0, model.size()));
    manager->Release();

    // The switch needs the size: an object without one stays writable.
    auto* sizeless = new testhost::MemoryScanObject({}, "mem");
    // A fresh record is needed, because the first one has already been switched to read-only.
    CTempFileDecoratorStackSizeMetadata second;
    // Passes calls on as the base decorator does, except that asking for the size fails.
    struct NoSize : CIScanObjectDecorator {
        using CIScanObjectDecorator::CIScanObjectDecorator;
        u32 GetClassId() override { return 0; }
        bool GetSize(u64*) override { return false; }
    };
    auto* noSize = Counted(new NoSize(nullptr, sizeless->Itf()));
    sizeless->Release();
    manager = Counted(new CIScanObjectDecoratorReadOnlyManager(&services, noSize->ScanObjectInterface(), &second));
    EXPECT_FALSE(manager->MakeReadOnly());
    // The failed switch must leave the flag as it was, not half changed.
    EXPECT_TRUE(second.IsWritable());
    manager->Release();
    noSize->Release();
    // Without metadata nothing passes.
    manager = Counted(new CIScanObjectDecoratorReadOnlyManager(&services, file->ScanObjectInterface(), nullptr));
    EXPECT_FALSE(manager->OpenWrite());
    manager->Release();
}

TEST_F(HeaderLayers, BytesReadFixerReportsNothingDoneForAFailedRead) {
    // Claims half of the requested bytes whatever the outcome, and succeeds at offset 0 alone, so
    // one object serves both the failing and the succeeding read.
    struct PartlyFailing : CIScanObjectDecorator {
        using CIScanObjectDecorator::CIScanObjectDecorator;
        u32 GetClassId() override { return 0; }
        bool Read(u64 offset, void*, u64 count, u64* done) override {
            if (done) *done = count / 2;
            return offset == 0;
        }
    };
    // A null inner object is enough here, since the overridden Read answers without calling it.
    auto* inner = Counted(new PartlyFailing(nullptr, nullptr));
    auto* fixer = Counted(new CIScanObjectDecoratorBytesReadFixer(&services, inner->ScanObjectInterface()));
    EXPECT_EQ(CLASS_DECORATOR_BYTES_READ_FIXER, fixer->GetClassId());
    u8 buffer[10];
    // Neither 0 nor the inner object's 5, so the check below shows that the fixer itself set the
    // count.
    u64 done = 99;
    EXPECT_FALSE(fixer->Read(4, buffer, 10, &done));
    EXPECT_EQ(0u, done);
    // The count pointer is optional, so the failure path must not write through null.
    EXPECT_FALSE(fixer->Read(4, buffer, 10, nullptr));
    EXPECT_TRUE(fixer->Read(0, buffer, 10, &done));
    EXPECT_EQ(5u, done);  // a success passes its count on untouched
    fixer->Release();
    inner->Release();
}

TEST_F(HeaderLayers, WriteBufferFaceGathersWritesAndFlushesBeforeForwarding) {
    testhost::HostFileObject* hostFile = nullptr;
    InDirectory* file = Backing("QVbuf", {}, &hostFile);
    CTempFileDecoratorStackSizeMetadata metadata;
    auto* face = Counted(new CIScanObjectDecoratorWriteBuffer(&services, file->ScanObjectInterface(), &metadata));
    EXPECT_EQ(CLASS_DECORATOR_FILE_CONTENT, face->GetClassId());
    std::vector<u8> model = Pattern(20 * 500, 6);
    u64 done = 0;
    // The 500 writes of 20 bytes adjoin each other and form one pending run of 10000 bytes. Each
    // call reports success although nothing has reached the host yet.
    for (size_t i = 0; i < model.size(); i += 20) ASSERT_TRUE(face->Write(i, &model[i], 20, &done));
    EXPECT_TRUE(hostFile->WriteSizes().empty());
    // Name, properties and container do not flush.
    const char* name = nullptr;
    EXPECT_TRUE(face->GetName(&name));
    EXPECT_STREQ("QVbuf", name);
    IContainer* container = nullptr;
    EXPECT_TRUE(face->GetContainer(&container));
    EXPECT_TRUE(hostFile->WriteSizes().empty());
    // Reads of the pending run come from the buffer; the size includes it.
    EXPECT_TRUE(ReadsAsModel(face->ScanObjectInterface(), model, 40, 100));
    u64 size = 0;
    EXPECT_TRUE(face->GetSize(&size));
    EXPECT_EQ(model.size(), size);
    EXPECT_TRUE(hostFile->WriteSizes().empty());
    // Pending data keeps the buffer.
    EXPECT_FALSE(face->ReleaseBuffer(false));
    // The root object is reached after a flush: one write of the whole run.
    IScanObject* root = nullptr;
    EXPECT_TRUE(face->GetRootObject(&root));
    EXPECT_EQ((std::vector<u64>{model.size()}), hostFile->WriteSizes());
    EXPECT_EQ(model, FileBytes(PathOf("QVbuf")));
    // The same call was refused above; it succeeds now because the flush left nothing pending.
    EXPECT_TRUE(face->ReleaseBuffer(false));
    EXPECT_FALSE(face->Buffer()->HasBufferMemory());

    // OpenWrite, CloseWrite, Rename and Delete flush first.
    std::vector<u8> more = Pattern(100, 7);
    // Every round writes the same 100 bytes at offset 10000, so the file grows once and ends at
    // 10100 bytes.
    for (int op = 0; op < 3; ++op) {
        ASSERT_TRUE(face->Write(model.size(), more.data(), more.size(), &done));
        // Taken after the buffered write and before the operation, so the one extra write counted
        // below is the flush.
        size_t before = hostFile->WriteSizes().size();
        // The host refuses renames, after the flush.
        bool answer = op == 0 ? face->OpenWrite() : op == 1 ? face->CloseWrite() : face->Rename("x");
        EXPECT_EQ(op != 2, answer) << op;
        EXPECT_EQ(before + 1, hostFile->WriteSizes().size()) << op;
    }
    face->Release();
    EXPECT_EQ(model.size() + more.size(), FileBytes(PathOf("QVbuf")).size());
}

TEST_F(HeaderLayers, WriteBufferFaceDropsARunItCannotWrite) {
    auto* memory = new testhost::MemoryScanObject({}, "mem");  // not open for writing
    CTempFileDecoratorStackSizeMetadata metadata;
    auto* face = Counted(new CIScanObjectDecoratorWriteBuffer(&services, memory->Itf(), &metadata));
    std::vector<u8> data = Pattern(50, 8);
    u64 done = 0;
    // Succeeds because the data is merely buffered; that the object beneath cannot take it shows
    // at the next flush.
    ASSERT_TRUE(face->Write(0, data.data(), data.size(), &done));
    EXPECT_FALSE(face->Delete());
    EXPECT_FALSE(memory->IsDeleted());  // nothing forwarded after the failed flush
    // The failed flush discards the run, so the 50 bytes are not kept for another attempt.
    EXPECT_FALSE(face->Buffer()->HasPending());
    ASSERT_TRUE(face->Write(0, data.data(), data.size(), &done));
    // This call ends the same way as Delete: the run cannot be written, the answer is null and the
    // run is dropped.
    EXPECT_EQ(nullptr, face->GetFileCache());
    EXPECT_FALSE(face->Buffer()->HasPending());
    // A dropped run is gone for good; what comes after is written.
    ASSERT_TRUE(memory->OpenWrite());
    ASSERT_TRUE(face->Write(100, data.data(), data.size(), &done));
    EXPECT_TRUE(face->Commit());
    // Offset 100 plus 50 bytes gives 150. The two dropped runs both started at 0, so byte 0 is
    // checked to be zero fill.
    EXPECT_EQ(150u, memory->Content().size());
    EXPECT_EQ(0, memory->Content()[0]);
    face->Release();
    memory->Release();
}

TEST_F(HeaderLayers, MaskingFaceUnmasksAtFileOffsets) {
    std::vector<u8> key = Pattern(1321, 9);
    std::vector<u8> clear = Pattern(10000, 10);
    std::vector<u8> stored(clear.size());
    // The key byte is chosen by the offset in the file, modulo the key length of 1321. A read or
    // write starting anywhere must therefore begin at the matching key position, not at key byte
    // 0.
    for (size_t i = 0; i < clear.size(); ++i) stored[i] = clear[i] ^ key[i % key.size()];
    InDirectory* file = Backing("QVmask", stored);
    auto* face = Counted(new CIScanObjectDecoratorObfuscationSimple(&services, file->ScanObjectInterface(), key.data(),
                                                                    static_cast<u32>(key.size()), 4096));
    EXPECT_TRUE(face->HasKey());
    EXPECT_EQ(CLASS_DECORATOR_FILE_CONTENT, face->GetClassId());
    EXPECT_TRUE(ReadsAsModel(face->ScanObjectInterface(), clear, 0, clear.size()));
    // Bytes 1320 to 1322 use key positions 1320, 0 and 1, so this read crosses the point where the
    // key repeats.
    EXPECT_TRUE(ReadsAsModel(face->ScanObjectInterface(), clear, 1320, 3));
    // The last byte of the file, at key position 9999 - 7 * 1321 = 752.
    EXPECT_TRUE(ReadsAsModel(face->ScanObjectInterface(), clear, 9999, 1));
    u64 size = 0;
    EXPECT_TRUE(face->GetSize(&size));
    EXPECT_EQ(clear.size(), size);
    // Writes are masked at their offsets.
    std::vector<u8> patch = Pattern(5000, 11);
    u64 done = 0;
    // The patch starts in the middle of the key, at position 3000 - 2 * 1321 = 358, and runs
    // through several repeats of it.
    ASSERT_TRUE(face->Write(3000, patch.data(), patch.size(), &done));
    std::copy(patch.begin(), patch.end(), clear.begin() + 3000);
    std::vector<u8> onDisk = FileBytes(PathOf("QVmask"));
    // Compares the whole file, not just the patched part, so damage to the bytes before 3000 or
    // from 8000 on would show as well.
    for (size_t i = 0; i < clear.size(); ++i) ASSERT_EQ(onDisk[i], clear[i] ^ key[i % key.size()]) << i;
    face->Release();
    // Without a key every transfer is refused.
    face = Counted(new CIScanObjectDecoratorObfuscationSimple(&services, file->ScanObjectInterface(), nullptr, 0, 4096));
    EXPECT_FALSE(face->HasKey());
    u8 byte;
    EXPECT_FALSE(face->Read(0, &byte, 1, &done));
    face->Release();
}

}  // namespace

}  // namespace store_header_layers_test
