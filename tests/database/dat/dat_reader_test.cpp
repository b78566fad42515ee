// The DAT reader against the model's known-answer sets, every single-byte
// change and truncation of a signed file, the read views (random reads across
// pieces and past the held mebibyte, the checked body serving the view, raw
// slots), the decompress view and its host container, and real bzip2 streams.
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "../dat_model_sets.h"
#include "../dat_test_env.h"
#include "database/dat/dat_decompress.h"
#include "database/dat/dat_ext_header.h"
#include "database/dat/dat_signature.h"
#include "database/dat/dat_views.h"
#include "database/manager/db_extra.h"
#include "database/manager/db_sections.h"
#include "host/fixtures.h"
#include "host/raw_call.h"

namespace dat_reader_test {

namespace {

using namespace dattest;
using testhost::RawCall;

class DatReaderTest : public DatEnvTest {};

// Builds what a content view is expected to yield: 48 bytes of 0xFF, then the content. Content
// byte 0 is therefore at view offset 48, and 100 content bytes make a view of 148.
Bytes ViewOf(const Bytes& content) {
    Bytes view(48, 0xFF);
    view.insert(view.end(), content.begin(), content.end());
    return view;
}

// Each model set is checked in both directions: the builder must reproduce the model's files byte
// for byte, and the reader must open the model's own bytes. The databases then run on the
// translators' views, as they would in use.
TEST_F(DatReaderTest, ModelSetsAreReproducedAndRead) {
    for (int s = 0; s < 3; ++s) {
        const datmodel::ModelDatSet& model = datmodel::kModelSets[s];
        SCOPED_TRACE(model.name);
        const DatSetDesc desc = ModelSet(s);
        const BuiltSet built = BuildSet(desc);
        // The databases below read through views that belong to these translators. Declared first,
        // the translators are destroyed last.
        std::unique_ptr<CDAT5Translator> translators[3];
        for (int f = 0; f < 3; ++f) {
            const datmodel::ModelDatFile& mf = model.files[f];
            EXPECT_EQ(ToHex(built.files[f]), mf.file) << "file " << f;
            bool opened = false;
            translators[f] = Open(FromHex(mf.file), &opened);
            ASSERT_TRUE(opened) << "file " << f;
            EXPECT_EQ(translators[f]->IsSigned(), mf.isSigned != 0);
            EXPECT_EQ(translators[f]->IsStored(), mf.stored != 0);
            EXPECT_EQ(translators[f]->GetContentSize(), mf.contentSize);
            EXPECT_FALSE(translators[f]->Error().IsSet());
            const Bytes view = ReadWhole(translators[f]->GetContentView());
            EXPECT_EQ(ToHex(testhost::Sha1Of(view.data(), view.size())), mf.viewSha1);
        }
        // The find database comes first because the other two are constructed with a pointer to
        // it. It must outlive them, which the order of declaration ensures.
        FindDatabase find(translators[0]->GetContentView(), &crypto, true);
        NamesDatabase names(translators[1]->GetContentView(), &find, true);
        RepairDatabase repair(translators[2]->GetContentView(), &find, true);
        NormalDatabase* databases[3] = {&find, &names, &repair};
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(databases[f]->GetStatus(), 0u) << "file " << f;
            EXPECT_EQ(databases[f]->GetSetId(), model.files[f].setId);
            EXPECT_EQ(databases[f]->GetChecksum(), model.files[f].checksum);
            EXPECT_EQ(databases[f]->GetRecordCount(), model.files[f].sections);
        }
        // Route B: each header's signature verifies under the signing key.
        const Signer signer(desc.signer);
        // This object gets no signature block of its own. It is used just to check the headers of
        // the three databases against the signer's key blob.
        CDBDatSignature check(&crypto, nullptr, 0);
        for (int f = 0; f < 3; ++f)
            EXPECT_EQ(check.VerifyDatabaseHeader(databases[f], signer.blob.data()), desc.route == Route::B);
        // A set without an extra file has a null pointer here, and then there is nothing to
        // compare.
        if (model.extra != nullptr) {
            ObjectPtr text = MakeObject(FromHex(model.extra));
            EXPECT_EQ(ToHex(built.extra), model.extra);
            ExtraDatabase extra(text->Itf(), &find);
            EXPECT_EQ(extra.GetStatus(), 0u);
            EXPECT_EQ(extra.GetLong73(), model.extraRecords);
            EXPECT_EQ(extra.GetLevel(), model.extraLevel);
            const Bytes buffer(extra.Buffer(), extra.Buffer() + extra.BufferLength());
            EXPECT_EQ(ToHex(testhost::Sha1Of(buffer.data(), buffer.size())), model.extraBufferSha1);
        }
        // The definitions record of route A comes out as a copy.
        CDATExtHdrDef* defs = translators[0]->LoadDefinitions();
        // Definitions are present for route A alone. In the other sets LoadDefinitions answers
        // null, and the check further down shows that this does not count as an error.
        EXPECT_EQ(defs != nullptr, desc.route == Route::A);
        if (defs != nullptr) {
            EXPECT_EQ(Bytes(defs->Data(), defs->Data() + defs->Length()), desc.definitions[0]);
            // The caller owns the returned copy and has to delete it.
            delete defs;
        }
        EXPECT_FALSE(translators[0]->Error().IsSet());
    }
}

// Every single-byte change of a route-A file. Only the free header bytes,
// the free byte of the extended header and the uninterpreted bytes of its
// own signature items (they lie outside the signed records area) may change.
TEST_F(DatReaderTest, EverySingleByteChangeOfASignedFile) {
    DatSetDesc desc = MinimalSet();
    desc.route = Route::A;
    const Bytes file = BuildSet(desc).files[0];
    ASSERT_TRUE(Opens(file));
    // Byte 29 is the last magic byte, which DatMagicMatches does not compare. The extended header
    // begins at 61, so 61 + 1 is its second byte.
    std::set<size_t> free = {29, 30, 32, 61 + 1};
    // The signature items begin after the extended header's first 4 bytes, at 65, with starts at
    // 0, 152 and 292 from there. Bytes 6 to 11 of each are free, so for the second item that is
    // 223 to 228.
    for (size_t item : {0u, 152u, 292u})
        for (size_t i = 6; i < 12; ++i) free.insert(61 + 4 + item + i);
    // The marker of the third item is not read.
    for (size_t i = 3; i < 6; ++i) free.insert(61 + 4 + 292 + i);
    for (size_t at = 0; at < file.size(); ++at) {
        // Two changes per byte, one bit and all eight, because a byte may accept some values and
        // refuse others, as byte 62 does.
        for (u8 flip : {0x01, 0xFF}) {
            Bytes changed = file;
            changed[at] ^= flip;
            // Byte 62 may hold any value but 0. It is 1 in this file, so flipping the lowest bit
            // gives 0 and the file is refused, while flipping all bits gives 254 and it opens.
            const bool expected = free.count(at) != 0 && !(at == 62 && flip == 0x01);
            ASSERT_EQ(Opens(changed), expected) << "byte " << at << " ^ " << int(flip);
        }
        // The streams made by Opens are kept in this list. Without clearing it, the test would
        // hold a full copy of the file for each change tried.
        streams.clear();
    }
}

TEST_F(DatReaderTest, EveryTruncationIsRejected) {
    DatSetDesc desc = MinimalSet();
    desc.route = Route::A;
    const Bytes file = BuildSet(desc).files[0];
    // Starts with an empty file and ends one byte short of the full length, so even the loss of
    // the last body byte has to be noticed.
    for (size_t length = 0; length < file.size(); ++length) {
        ASSERT_FALSE(Opens(Bytes(file.begin(), file.begin() + length))) << length;
        streams.clear();
    }
}

TEST_F(DatReaderTest, SignaturesAndProviderFailures) {
    struct Case {
        const char* name;
        Route route;
        SignerKind signer;
        // The switch that makes one provider call fail, or null for a provider that works
        // normally.
        void (testhost::TestCryptoProvider::*fail)(bool);
        bool opens;
        // A file that fails to open must not report itself as signed, so this is true just for the
        // two certified signers.
        bool isSigned;
    } cases[] = {
        {"unsigned", Route::None, SignerKind::Toy, nullptr, true, false},
        {"toy", Route::A, SignerKind::Toy, nullptr, true, true},
        {"rsa", Route::A, SignerKind::Rsa, nullptr, true, true},
        {"uncertified", Route::A, SignerKind::Uncertified, nullptr, false, false},
        {"import fails", Route::A, SignerKind::Toy, &testhost::TestCryptoProvider::SetImportKeyFails, false, false},
        {"recover fails", Route::A, SignerKind::Toy, &testhost::TestCryptoProvider::SetRecoverDigestFails, false,
         false},
        {"check fails", Route::A, SignerKind::Toy, &testhost::TestCryptoProvider::SetCheckKeyFails, false, false},
        {"unsigned, import fails", Route::None, SignerKind::Toy, &testhost::TestCryptoProvider::SetImportKeyFails,
         true, false},
        {"digest fails", Route::None, SignerKind::Toy, &testhost::TestCryptoProvider::SetHashFinalFails, false,
         false},
    };
    // An unsigned file opens even when key import fails, since it has no signature to check. A
    // failing digest stops it all the same, because the content digest is checked with or without
    // a signature.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatSetDesc desc = MinimalSet();
        desc.route = c.route;
        desc.signer = c.signer;
        const Bytes file = BuildSet(desc).files[0];
        // Each case gets a provider of its own, created after the file is built. A failure
        // switched on here can spoil neither the building of the file nor a later case.
        testhost::TestCryptoProvider provider;
        if (c.fail) (provider.*c.fail)(true);
        ObjectPtr stream = MakeObject(file);
        CDAT5Translator translator(&provider, &registry);
        EXPECT_EQ(translator.Open(stream->Itf()), c.opens);
        EXPECT_EQ(translator.IsSigned(), c.isSigned);
    }
}

// Extended headers built by hand: what parses and what the content
// signature makes of it.
TEST_F(DatReaderTest, ExtendedHeaderForms) {
    const Signer signer(SignerKind::Toy);
    const Bytes content = Pattern(100, 7);
    // Signs whatever records area it is given. The malformed areas below thus carry a correct
    // signature over their own bytes, and the refusal has to come from their form.
    auto block = [&](const Bytes& area) {
        const Bytes digest = testhost::Sha1Of(area.data(), area.size());
        return SignerBlock(signer, digest.data());
    };
    const Bytes defs = {'d', 'e', 'f'};
    const Bytes extra = RecordsArea({{7, {1, 2, 3}}});
    Bytes remainder5 = extra;
    // Five bytes after the last record are left over and do not make up another record, so the
    // area does not end where its records do.
    remainder5.insert(remainder5.end(), 5, 0);
    Bytes fourItems = block(extra);
    // This item is well formed in itself; the header is refused because a block may not hold a
    // fourth one.
    const Bytes more = SignatureItem(kDatItemSignature, 140, Bytes(128, 0));
    fourItems.insert(fourItems.end(), more.begin(), more.end());
    Bytes noMarker = block(extra);
    // Byte 3 is where the item's marker starts, so one wrong character there is enough to lose the
    // key item.
    noMarker[3] = 'X';
    Bytes shortKey = block(extra);
    shortKey[2] = 12;  // a key item too short for its blob

    struct Case {
        const char* name;
        Bytes ext;
        bool opens;
    } cases[] = {
        {"empty records area", ExtHeaderPlain(block({}), {}), true},
        {"records without record 1", ExtHeaderPlain(block(extra), extra), true},
        {"remainder of 5 bytes", ExtHeaderPlain(block(remainder5), remainder5), false},
        {"record longer than the area", ExtHeaderPlain(block(Bytes(extra.begin(), extra.end() - 1)),
                                                        Bytes(extra.begin(), extra.end() - 1)),
         false},
        {"fourth item", ExtHeaderPlain(fourItems, extra), false},
        {"key item without marker", ExtHeaderPlain(noMarker, extra), false},
        {"key item too short", ExtHeaderPlain(shortKey, extra), false},
        {"second byte 0", ExtHeaderPlain(block(extra), extra, 0), false},
        {"three bytes", Bytes{'H', 1, 0}, false},
        {"S past the header", Bytes{'H', 1, 1, 0}, false},
        {"no block", ExtHeaderPlain({}, extra), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content and the body are the same good 100 bytes in each case, so the extended
        // header alone decides the outcome.
        const Bytes file = DatFile(&crypto, content, kDatStorageStored, 100, c.ext);
        bool opened = false;
        std::unique_ptr<CDAT5Translator> translator = Open(file, &opened);
        EXPECT_EQ(opened, c.opens);
        if (opened) {
            // These headers carry no content signature and no definitions. The file still opens,
            // but as unsigned, and asking for the definitions gives null without setting the
            // error.
            EXPECT_FALSE(translator->IsSigned());
            EXPECT_EQ(translator->LoadDefinitions(), nullptr);
            EXPECT_FALSE(translator->Error().IsSet());
        }
    }
    // The walker does not hang on an item whose length field is 0.
    Bytes zeroKey = block(extra);
    // Bytes 1 and 2 are the item's length. A walk that moved on by that length would stay on the
    // same item for ever, so a length of 0 has to end it.
    zeroKey[1] = zeroKey[2] = 0;
    CDBDatSignature signature(&crypto, zeroKey.data(), static_cast<u32>(zeroKey.size()));
    EXPECT_TRUE(signature.IsReady());
    // The object counts as ready although nothing in the block was accepted, so callers have to
    // look at the flags to learn whether a signature was found.
    EXPECT_EQ(signature.GetSignatureFlags(), 0u);
}

TEST_F(DatReaderTest, ContentSignatureOverAnotherDigestIsCorrupt) {
    // Record 1 signs a digest other than the file's.
    const Signer signer(SignerKind::Toy);
    // The first byte is 1 and the other 19 are zero, which is not the digest of this content.
    const u8 wrong[20] = {1};
    const Bytes area = RecordsArea({{DAT_EXT_CONTENT_SIGNATURE, SignerBlock(signer, wrong)}});
    // The records area itself is signed correctly. The mismatch is confined to record 1, so this
    // failure is not mixed up with a bad extended header.
    const Bytes digest = testhost::Sha1Of(area.data(), area.size());
    const Bytes file =
        DatFile(&crypto, Pattern(64, 3), kDatStorageStored, 64, ExtHeaderPlain(SignerBlock(signer, digest.data()), area));
    // Starts as true so that the check below proves that Open wrote its answer.
    bool opened = true;
    std::unique_ptr<CDAT5Translator> translator = Open(file, &opened);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(translator->Error().IsSet());
    EXPECT_EQ(translator->Error().code, static_cast<u32>(ERR_DAT_CORRUPTED));
    // A translator whose record is set opens nothing more.
    EXPECT_FALSE(translator->Open(streams.back()->Itf()));
}

TEST_F(DatReaderTest, BodiesAndContentSizes) {
    struct Case {
        const char* name;
        size_t bodyLength;
        u32 contentSize;
        u8 storage;
        bool opens;
        // This can differ from contentSize. Ten body bytes are padded to 16, so a claimed size of
        // 50 still yields 16 bytes.
        size_t viewLength;  // content bytes the view yields
    } cases[] = {
        {"stored, padded", 13, 13, 1, true, 13},
        {"content below body", 100, 60, 1, true, 60},
        {"content past body", 10, 50, 1, true, 16},  // the zero padding, then nothing
        {"empty body", 0, 0, 1, false, 0},
        {"storage byte 2 is bzip2", 20, 20, 2, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = Pattern(c.bodyLength, 13);
        Bytes body = content;
        if (c.storage != 1) {
            body = testhost::Bzip2Compress(content);
            // A DAT body is stored without the three bytes \"BZh\", so they are cut off here.
            body.erase(body.begin(), body.begin() + 3);
        }
        bool opened = false;
        std::unique_ptr<CDAT5Translator> translator = Open(DatFile(&crypto, body, c.storage, c.contentSize), &opened);
        ASSERT_EQ(opened, c.opens);
        if (!opened) continue;
        u64 size = 0;
        EXPECT_TRUE(translator->GetContentView()->GetSize(&size));
        // The reported size follows the header, not the body: a content size of 50 gives 98,
        // though reading stops after 48 + 16 bytes.
        EXPECT_EQ(size, c.contentSize + 48ull);
        Bytes expected = content;
        // Brings the content to the length the view should yield. 100 bytes are cut to 60, and 10
        // bytes grow to 16 with the zeros of the padding.
        expected.resize(c.viewLength, 0);
        EXPECT_EQ(ReadWhole(translator->GetContentView()), ViewOf(expected));
    }
}

TEST_F(DatReaderTest, RandomReadsAgainstAFlatCopy) {
    std::mt19937 random(17);
    // Longer than a mebibyte, so reads fall on both sides of the part that the view holds.
    Bytes content(1300000);
    for (u8& b : content) b = static_cast<u8>(random() >> 13);
    const Bytes flat = ViewOf(content);
    for (bool stored : {true, false}) {
        // The same offsets are tried on both kinds of body, which reach the view by different
        // routes but have to give identical bytes.
        SCOPED_TRACE(stored ? "stored" : "bzip2");
        Bytes body = content;
        if (!stored) {
            body = testhost::Bzip2Compress(content);
            body.erase(body.begin(), body.begin() + 3);
        }
        bool opened = false;
        std::unique_ptr<CDAT5Translator> translator =
            Open(DatFile(&crypto, body, stored ? 1 : 0, static_cast<u32>(content.size())), &opened);
        ASSERT_TRUE(opened);
        IScanObject* view = translator->GetContentView();
        const u64 size = flat.size();
        // The content's start, the first cipher piece's end, the held body's
        // piece ends and the view's first mebibyte.
        const u64 piece = CDATHeldBody::kPieceSize;
        const u64 anchors[] = {0,         47,         48,          4095 + 48,          piece + 48,
                               2 * piece + 48, 1048576 + 40, 1048576 + 48, size - 10, size};
        const int kinds = static_cast<int>(sizeof(anchors) / sizeof(anchors[0]));
        for (int i = 0; i < 400 + 8 * kinds; ++i) {
            // The first 80 rounds step from 4 before to 3 after each of the ten anchors; the 400
            // that follow are random and may start up to 99 bytes past the end.
            u64 offset = i < 8 * kinds ? anchors[i % kinds] + (i / kinds) - 4 : random() % (size + 100);
            // Four before anchor 0 wraps to a huge unsigned value. That and other offsets too far
            // out are replaced by 0.
            if (offset > size + 100) offset = 0;
            // Every fifth read may be up to 299999 bytes long and so cross several pieces. The
            // rest stay below 9000.
            const u64 count = i % 5 == 0 ? random() % 300000 : random() % 9000;
            // One byte more than asked for. It keeps its 0xAA unless the view writes past the
            // count, which is checked at out[done] below.
            Bytes out(static_cast<size_t>(count) + 1, 0xAA);
            u64 done = 0;
            ASSERT_TRUE(view->Read(offset, out.data(), count, &done));
            // A read at or past the end succeeds with 0 bytes, and one that runs over the end is
            // cut to what is left.
            const u64 expected = offset >= size ? 0 : std::min(count, size - offset);
            ASSERT_EQ(done, expected) << offset << " " << count;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + done, flat.begin() + offset));
            ASSERT_EQ(out[done], 0xAA);
        }
        if (stored) {
            // The decipher view under it: random pieces against the padded body.
            CDATBlowfish cipher;
            const Bytes file = streams.back()->Content();
            u8 key[20];
            // The field at offset 33 is the masked content digest. Deriving from it again takes
            // the mask off, and the digest is the key of the body.
            DeriveDatKey(file.data() + 33, key);
            DatKeyCipher(&cipher, key);
            ObjectPtr stream = MakeObject(file);
            // This file has no extended header, so its body starts directly at 61.
            CDATDecrypt decrypt(stream->Itf(), &cipher, 61);
            Bytes padded = content;
            // 1300000 is already a multiple of 8, so no padding is added for this length. The call
            // keeps the comparison right if the length is changed.
            padded.resize(DatPaddedLength(static_cast<u32>(padded.size())), 0);
            for (int i = 0; i < 300; ++i) {
                const u64 offset = random() % (padded.size() + 10);
                const u64 count = random() % 10000;
                Bytes out(static_cast<size_t>(count));
                u64 done = 0;
                const u32 readsBefore = stream->ReadCount();
                ASSERT_TRUE(decrypt.Read(offset, out.data(), count, &done));
                const u64 expected = offset >= padded.size() ? 0 : std::min<u64>(count, padded.size() - offset);
                ASSERT_EQ(done, expected);
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + done, padded.begin() + offset));
                // A read inside the buffered piece does not touch the stream.
                if (done != 0 && (offset + done - 1) / 4096 == offset / 4096) {
                    Bytes again(static_cast<size_t>(done));
                    u64 doneAgain = 0;
                    const u32 before = stream->ReadCount();
                    ASSERT_TRUE(decrypt.Read(offset, again.data(), done, &doneAgain));
                    ASSERT_EQ(stream->ReadCount(), before);
                    ASSERT_EQ(again, Bytes(out.begin(), out.begin() + done));
                }
                (void)readsBefore;
            }
        }
    }
}

// The body deciphered for the content digest serves the content view: once
// open, the view answers the checked bytes without reading the body again,
// even if the stream changes after the checks. With that block refused, the
// view deciphers the stream as it reads.
TEST_F(DatReaderTest, ContentViewAnswersTheCheckedBody) {
    // Longer than the view's own buffer by 70000 bytes, so the second part cannot be answered from
    // that buffer alone.
    const Bytes content = Pattern(CDAT5Cache::kBufferSize + 70000, 11);
    const Bytes file = DatFile(&crypto, content, 1, static_cast<u32>(content.size()));
    // If the limit were set below this content length the body would not be held, and the test
    // would then expect reads from the stream in both rounds.
    const bool keeps = CDAT5Translator::kHeldBodyLimit >= content.size();
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "block refused" : "block granted");
        const bool held = keeps && !refused;
        // Refusing blocks of exactly this size hits the held body's pieces. Opening must still
        // succeed, because holding the body saves reads but is not needed for a right answer.
        if (refused) allocator.RefuseSize(CDATHeldBody::kPieceSize);
        bool opened = false;
        std::unique_ptr<CDAT5Translator> translator = Open(file, &opened);
        allocator.RefuseSize(0);
        ASSERT_TRUE(opened);
        testhost::MemoryScanObject* stream = streams.back().get();
        // Opening has read the stream for its checks. Clearing the counters leaves the reads made
        // through the view.
        stream->ResetCounters();
        // The changes are made just when the body is held. Without it the view goes back to the
        // stream and would pick up the altered bytes.
        if (held) {
            for (size_t at = 61; at < file.size(); at += 997) stream->Content()[at] ^= 0x5A;
        }
        EXPECT_EQ(ReadWhole(translator->GetContentView()), ViewOf(content));
        EXPECT_EQ(stream->ReadCount() == 0, held) << stream->ReadCount();
    }
}

TEST_F(DatReaderTest, DecipherViewErrors) {
    const Bytes file = DatFile(&crypto, Pattern(5000, 3), 1, 5000);
    CDATBlowfish cipher;
    u8 key[20];
    DeriveDatKey(file.data() + 33, key);
    DatKeyCipher(&cipher, key);
    // A last piece whose length is not a multiple of 8.
    ObjectPtr cut = MakeObject(Bytes(file.begin(), file.end() - 3));
    CDATDecrypt decrypt(cut->Itf(), &cipher, 61);
    Bytes out(8000);
    u64 done = 0;
    EXPECT_FALSE(decrypt.Read(0, out.data(), out.size(), &done));
    EXPECT_EQ(decrypt.GetError()->code, static_cast<u32>(ERR_OPERATION_FAILED));
    // A failing stream read answers false.
    ObjectPtr failing = MakeObject(file);
    // This is the start of the second piece in the file. The read below covers body bytes 4000 to
    // 4199, so it needs that piece as well as the first.
    failing->RefuseReadAt(61 + 4096);
    CDATDecrypt second(failing->Itf(), &cipher, 61);
    EXPECT_FALSE(second.Read(4000, out.data(), 200, &done));
    // A body offset past the stream: size 0, reads give nothing.
    CDATDecrypt beyond(failing->Itf(), &cipher, file.size() + 100);
    u64 size = 1;
    EXPECT_TRUE(beyond.GetSize(&size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(beyond.Read(0, out.data(), 10, &done));
    EXPECT_EQ(done, 0u);
}

TEST_F(DatReaderTest, DecompressViewAndHostContainer) {
    const Bytes content = Pattern(3000, 5);
    Bytes body = testhost::Bzip2Compress(content);
    body.erase(body.begin(), body.begin() + 3);
    ObjectPtr source = MakeObject(body);
    {
        // With true for a stored body there is nothing to decompress. The object can still be
        // used, but its error says that it is not available.
        CDATDecompress stored(&registry, source->Itf(), true);
        EXPECT_EQ(stored.GetError()->code, static_cast<u32>(ERR_NOT_AVAILABLE));
    }
    {
        // The parent the container sees: "BZh", then the source.
        CDATDecompress::CBZIP2File file(source->Itf());
        u64 size = 0;
        EXPECT_TRUE(file.GetSize(&size));
        EXPECT_EQ(size, body.size() + 3);
        u8 out[6];
        u64 done = 0;
        // The read starts inside the three signature bytes and runs on into the source, so one
        // call has to join both: two signature bytes, then the first four of the body.
        EXPECT_TRUE(file.Read(1, out, 6, &done));
        EXPECT_EQ(done, 6u);
        EXPECT_EQ(Bytes(out, out + 6), Bytes({'Z', 'h', body[0], body[1], body[2], body[3]}));
        // Past the signature the offsets are shifted by three, so offset 5 is byte 2 of the body.
        EXPECT_TRUE(file.Read(5, out, 2, &done));
        EXPECT_EQ(Bytes(out, out + 2), Bytes({body[2], body[3]}));
    }
    {
        CDATDecompress decompress(&registry, source->Itf(), false);
        EXPECT_FALSE(decompress.GetError()->IsSet());
        EXPECT_EQ(ReadWhole(&decompress), content);
    }
    {
        // The container's own error code has to come out unchanged. The switch is turned off again
        // afterwards, because later cases use the same factory.
        bzip2Factory.FailOpenWith(ERR_READ_FAILED);
        CDATDecompress decompress(&registry, source->Itf(), false);
        EXPECT_EQ(decompress.GetError()->code, static_cast<u32>(ERR_READ_FAILED));
        bzip2Factory.FailOpenWith(0);
    }
    {
        registry.Refuse(10, 4);
        CDATDecompress decompress(&registry, source->Itf(), false);
        EXPECT_EQ(decompress.GetError()->code, static_cast<u32>(ERR_OUT_OF_MEMORY));
        u8 b;
        u64 done = 1;
        // An object whose container was not created must refuse reads and not try to use the
        // container.
        EXPECT_FALSE(decompress.Read(0, &b, 1, &done));
        // Puts the working factory back in place of the refusal, or the open at the end of the
        // test would fail for the wrong reason.
        registry.Forget(10).Register(10, &bzip2Factory);
    }
    // A body that does not decompress: the file's digest holds, the open fails.
    const Bytes file = DatFile(&crypto, Pattern(64, 1), kDatStorageBzip2, 64);
    bool opened = true;
    Open(file, &opened);
    EXPECT_FALSE(opened);
}

// The streams of a file one after the other (a file may hold several).
std::vector<Bytes> SplitStreams(const Bytes& data) {
    std::vector<Bytes> streams;
    size_t offset = 0;
    while (offset < data.size()) {
        bz_stream stream;
        // The zeroed structure has null allocation functions, which makes the library use its
        // standard ones.
        memset(&stream, 0, sizeof(stream));
        BZ2_bzDecompressInit(&stream, 0, 0);
        stream.next_in = reinterpret_cast<char*>(const_cast<u8*>(data.data() + offset));
        stream.avail_in = static_cast<unsigned>(data.size() - offset);
        // The output is thrown away, and the same buffer is handed over in each round. What
        // matters is how much input the stream takes up.
        Bytes sink(1 << 20);
        int result = BZ_OK;
        while (result == BZ_OK) {
            stream.next_out = reinterpret_cast<char*>(sink.data());
            stream.avail_out = static_cast<unsigned>(sink.size());
            result = BZ2_bzDecompress(&stream);
        }
        // The library counts avail_in down as it reads. With 1000 bytes of data, a stream at 600
        // and 100 bytes left over, the stream is 300 bytes long.
        const size_t used = data.size() - offset - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        // Anything that does not decode to a proper end stops the split, and the streams found so
        // far are returned.
        if (result != BZ_STREAM_END) break;
        streams.emplace_back(data.begin() + offset, data.begin() + offset + used);
        offset += used;
    }
    return streams;
}

// Streams made by the bzip2 tool, each wrapped as a DAT body, read back as
// the tool decompresses the file.
TEST_F(DatReaderTest, RealBzip2Streams) {
    for (const char* name : {"bzip2/clam.exe.bz2", "bzip2/test_compat_bzip2_1.tbz"}) {
        SCOPED_TRACE(name);
        const std::string path = testhost::FixturePath(name);
        Bytes data;
        if (!testhost::ReadWholeFile(path, &data)) GTEST_SKIP() << "fixtures absent";
        FILE* pipe = popen(("bzip2 -dc '" + path + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        Bytes tool;
        u8 buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) != 0) tool.insert(tool.end(), buffer, buffer + got);
        pclose(pipe);
        Bytes read;
        const std::vector<Bytes> parts = SplitStreams(data);
        ASSERT_FALSE(parts.empty());
        // Each stream becomes a DAT file of its own. The tool decompresses the streams of a file
        // one after the other into one output, so the parts are joined in the same order.
        for (const Bytes& stream : parts) {
            Bytes plain;
            ASSERT_TRUE(testhost::Bzip2DecompressWhole(stream, &plain));
            const Bytes body(stream.begin() + 3, stream.end());
            bool opened = false;
            std::unique_ptr<CDAT5Translator> translator =
                Open(DatFile(&crypto, body, kDatStorageBzip2, static_cast<u32>(plain.size())), &opened);
            ASSERT_TRUE(opened);
            const Bytes view = ReadWhole(translator->GetContentView());
            // The first 48 bytes of each view are its header and do not belong to the decompressed
            // data.
            read.insert(read.end(), view.begin() + 48, view.end());
        }
        EXPECT_EQ(read, tool);
    }
}

// Calls the methods by slot number on a bare pointer, as a host built separately would. Moving a
// virtual method or changing its signature breaks this test even if the named calls still compile.
TEST_F(DatReaderTest, ViewSlotsAsAHostSeesThem) {
    const Bytes file = DatFile(&crypto, Pattern(100, 3), 1, 100);
    bool opened = false;
    std::unique_ptr<CDAT5Translator> translator = Open(file, &opened);
    ASSERT_TRUE(opened);
    ObjectPtr source = MakeObject(Pattern(10, 1));
    CDATDecompress::CBZIP2File bzip2File(source->Itf());
    CDATDecompress stored(&registry, source->Itf(), true);
    struct View {
        const char* name;
        IScanObject* object;
        bool named;
    } views[] = {{"content", translator->GetContentView(), false},
                 {"bzip2 file", &bzip2File, true},
                 {"decompress", &stored, false}};
    for (const View& v : views) {
        SCOPED_TRACE(v.name);
        void* object = v.object;
        void* out = &out;
        EXPECT_EQ(RawCall<u32>(object, 2, 0u, &out), 12u);
        EXPECT_EQ(RawCall<u32>(object, 3), 0xFFFFFFFFu);
        EXPECT_EQ(RawCall<u32>(object, 4), 0u);
        EXPECT_EQ(RawCall<u32>(object, 5), 0u);
        ErrorRecord* record = RawCall<ErrorRecord*>(object, 6);
        record->SetErrorDetail(ERR_READ_FAILED, 5);
        // Slot 7 hands back the same record as slot 6 but clears it first, with both the error and
        // its detail gone.
        EXPECT_EQ(RawCall<ErrorRecord*>(object, 7), record);
        EXPECT_FALSE(record->set);
        EXPECT_FALSE(record->detailSet);
        record->Reset();
        // The decompress view over a stored body had this error from the start. The calls above
        // wiped it, so it is put back for the calls that follow.
        if (v.object == &stored) record->SetError(ERR_NOT_AVAILABLE);
        EXPECT_EQ(RawCall<void*>(object, 8), nullptr);
        EXPECT_FALSE(RawCall<bool>(object, 9, 0xFFFFFFFFu));
        const char* name = nullptr;
        // Just the bzip2 file object has a name and, at slot 20, a container. The other two refuse
        // both.
        EXPECT_EQ(RawCall<bool>(object, 10, &name), v.named);
        if (v.named) {
            EXPECT_STREQ(name, "noname");
        }
        EXPECT_FALSE(RawCall<bool>(object, 13));
        EXPECT_TRUE(RawCall<bool>(object, 14));
        u8 byte = 0;
        u64 done = 0;
        EXPECT_FALSE(RawCall<bool>(object, 15, 0ull, static_cast<const void*>(&byte), 1ull, &done));
        EXPECT_FALSE(RawCall<bool>(object, 16, 0ull));
        EXPECT_FALSE(RawCall<bool>(object, 17, "x"));
        EXPECT_FALSE(RawCall<bool>(object, 18));
        EXPECT_FALSE(RawCall<bool>(object, 19));
        IContainer* container = nullptr;
        EXPECT_EQ(RawCall<bool>(object, 20, &container), v.named);
        IScanObject* related = nullptr;
        // These three slots take the same kind of argument and refuse alike, so one loop covers
        // them.
        for (unsigned slot = 21; slot <= 23; ++slot) EXPECT_FALSE(RawCall<bool>(object, slot, &related));
        const void* image = nullptr;
        u32 imageSize = 0;
        EXPECT_FALSE(RawCall<bool>(object, 24, &image, &imageSize));
        RawCall<void>(object, 25);
        if (v.named) {
            // The dummy container.
            void* c = container;
            // The container has a slot layout of its own, so the numbers from here on do not match
            // those of the views above.
            EXPECT_EQ(RawCall<u32>(c, 2, 0u, &out), 3u);
            EXPECT_EQ(RawCall<u32>(c, 3), 0xFFFFFFFFu);
            EXPECT_EQ(RawCall<u32>(c, 4), 0u);
            EXPECT_EQ(RawCall<u32>(c, 5), 0u);
            EXPECT_NE(RawCall<ErrorRecord*>(c, 6), nullptr);
            EXPECT_NE(RawCall<ErrorRecord*>(c, 7), nullptr);
            EXPECT_FALSE(RawCall<bool>(c, 8));
            EXPECT_FALSE(RawCall<bool>(c, 9, &related));
            EXPECT_FALSE(RawCall<bool>(c, 10, "n", static_cast<u8>(0), &related));
            EXPECT_TRUE(RawCall<bool>(c, 11, &name));
            EXPECT_STREQ(name, "noname");
            EXPECT_FALSE(RawCall<bool>(c, 12, 1u));
            EXPECT_FALSE(RawCall<bool>(c, 13));
            EXPECT_FALSE(RawCall<bool>(c, 14, static_cast<DirectoryOpenParams*>(nullptr)));
            EXPECT_FALSE(RawCall<bool>(c, 15, static_cast<ContainerOpenParams*>(nullptr)));
            EXPECT_EQ(RawCall<u32>(c, 16), 0x3F3F3F3Fu);
        }
    }
}

TEST_F(DatReaderTest, AllocationRefusalsFailCleanly) {
    DatSetDesc desc = MinimalSet();
    desc.route = Route::A;
    // A bzip2 body makes Open create the decompressor too, so its allocations are among those
    // refused.
    desc.stored[0] = false;
    const Bytes file = BuildSet(desc).files[0];
    // Each round lets one more allocation through before the refusals start, so the failure moves
    // step by step through Open. The loop ends with the first round in which nothing needed was
    // refused.
    for (long refuseAfter = 0; refuseAfter < 40; ++refuseAfter) {
        allocator.RefuseAfter(refuseAfter);
        bool opened = false;
        // The returned translator is destroyed at once, so the clean-up of a half-built object
        // runs while allocations are still being refused.
        Open(file, &opened);
        allocator.RefuseAfter(-1);
        streams.clear();
        if (opened) break;
    }
    // Shows that the failed attempts left nothing behind in the shared registry or allocator that
    // would stop a normal open.
    EXPECT_TRUE(Opens(file));
}

}  // namespace

}  // namespace dat_reader_test
