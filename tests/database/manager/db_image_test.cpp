// The database image classes: header fields, checksum pass and keystream,
// block records, sections and chunks (including damaged ones), the names and
// repair reads, the quick lookup table, and the extra database's text parse.
#include <cstring>

#include "../dat_test_env.h"
#include "database/dat/dat_signature.h"
#include "database/manager/db_extra.h"
#include "database/manager/db_sections.h"

namespace db_image_test {

namespace {

using namespace dattest;

// Checks how database images built in memory are read back, from the header down to single chunks.
// Each test describes an image, has BuildImage turn it into bytes, may damage those bytes, and
// hands them as a stream to the database class under test. The fixture keeps the streams and the
// crypto provider that the databases work on. The names, repair and extra databases also take a
// pointer to a find database, so that one has to be built first and outlive them.
class DbImageTest : public DatEnvTest {
protected:
    // The image as a stream (the content view of an opened DAT file holds
    // the same bytes).
    testhost::MemoryScanObject* Stream(const Bytes& image) {
        // The list owns the object, so the returned raw pointer holds as long as the fixture keeps
        // its entry; callers don't release it.
        streams.push_back(MakeObject(image));
        return streams.back().get();
    }
};

// Field values are distinct, so a getter that reads a neighbouring field is noticed. The sections
// cover three uses: 0 is raw bytes, 1 is the source of the quick lookup table, 2 holds chunks with
// 10, 7 and 0 data bytes. Other tests rely on these sizes for their byte offsets.
ImageDesc FindImage() {
    ImageDesc image;
    image.word52 = 0x5252;
    image.word54 = 0x5454;
    image.word62 = 0x6262;
    image.long73 = 0x73737373;
    image.long77 = 0x77777777;
    image.long91 = 0x91919191;
    image.long249 = 0x24924924;
    image.setType = 5;
    image.sections = {{Pattern(40, 5, 1), {}, 0x1212, 0x1414},
                      {{3, 2, 0, 1, 1, 1}, {}, 0, 0},
                      {{}, {{1, 0x11, Pattern(10, 3, 9)}, {9, 0x22, Pattern(7, 1, 2)}, {2, 0x33, {}}}, 0, 0}};
    return image;
}

TEST_F(DbImageTest, HeaderFieldsSectionsAndChunks) {
    // Both forms must give the same results, so the expectations below don't depend on the
    // keystream.
    for (bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        ImageDesc desc = FindImage();
        desc.enciphered = enciphered;
        const Bytes image = BuildImage(desc, nullptr);
        FindDatabase find(Stream(image)->Itf(), &crypto, true);
        ASSERT_EQ(find.GetStatus(), 0u);
        EXPECT_EQ(find.GetKind(), 1u);
        EXPECT_EQ(find.GetWord52(), 0x5252u);
        EXPECT_EQ(find.GetWord54(), 0x5454u);
        EXPECT_EQ(find.GetWord62(), 0x6262u);
        EXPECT_EQ(find.GetLong73(), 0x73737373u);
        EXPECT_EQ(find.GetLong77(), 0x77777777u);
        EXPECT_EQ(find.GetLong91(), 0x91919191u);
        EXPECT_EQ(find.GetLong249(), 0x24924924u);
        EXPECT_EQ(find.GetFormatLevel(), 327u);
        EXPECT_EQ(find.GetRecordCount(), 3u);
        // The expected value comes from the built bytes: the checksum is stored at image offset
        // 50, low byte first.
        EXPECT_EQ(find.GetChecksum(), static_cast<u32>(image[50] | (image[51] << 8)));
        EXPECT_EQ(find.GetHeader()->Bytes()[248], 5);

        DBSection* section = find.OpenSection(0);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->GetLength(), 40u);
        EXPECT_EQ(section->GetWord12(), 0x1212u);
        EXPECT_EQ(section->GetWord14(), 0x1414u);
        u8 buffer[40];
        EXPECT_TRUE(section->Seek(5));
        // 5 + 35 is exactly the section length of 40, the longest read that stays inside from
        // here.
        EXPECT_TRUE(section->Read(buffer, 35, false));
        const Bytes expected = Pattern(40, 5, 1);
        EXPECT_EQ(Bytes(buffer, buffer + 35), Bytes(expected.begin() + 5, expected.end()));
        EXPECT_EQ(section->Tell(), 40u);
        // The position is now 40. Sections 1 and 2 hold 6 + 35 = 41 bytes together, so 60 more
        // leave the image and not just the section.
        Bytes more(60);
        EXPECT_FALSE(section->Read(more.data(), 60, false));  // past the image
        EXPECT_FALSE(section->Read(nullptr, 1, false));
        // A read of no bytes succeeds, even at the section's end and after the failed reads.
        EXPECT_TRUE(section->Read(buffer, 0, false));
        find.CloseSection(section);
        // Three sections make 2 the last index; the first one beyond gives null, not an empty
        // section.
        EXPECT_EQ(find.OpenSection(3), nullptr);

        QuickLUT lut(&find);
        EXPECT_FALSE(lut.Incomplete());
        // Both numbers match the leading bytes 3 and 2 of section 1.
        EXPECT_EQ(lut.GroupCount(), 3);
        EXPECT_EQ(lut.EntriesPerGroup(), 2);

        // Chunks by index and by position.
        EXPECT_EQ(find.GetChunkCount(2), 3u);
        // A section of raw bytes and an index with no section both count as 0 chunks.
        EXPECT_EQ(find.GetChunkCount(0), 0u);
        EXPECT_EQ(find.GetChunkCount(9), 0u);
        struct Chunk {
            u16 kind, word;
            Bytes data;
        } chunks[] = {{1, 0x11, Pattern(10, 3, 9)}, {0, 0x22, Pattern(7, 1, 2)}, {2, 0x33, {}}};
        // OpenChunkAt moves this on to the next chunk, so it must carry over between rounds;
        // opening by index leaves it alone.
        u32 position = 0;
        for (u32 c = 0; c < 3; ++c) {
            DBChunkedSection* byIndex = find.OpenChunk(2, c);
            DBChunkedSection* byPosition = find.OpenChunkAt(2, &position);
            for (DBChunkedSection* chunk : {byIndex, byPosition}) {
                ASSERT_NE(chunk, nullptr);
                EXPECT_EQ(chunk->ChunkKind(), chunks[c].kind);  // kind 9 reads as 0
                EXPECT_EQ(chunk->ChunkWord(), chunks[c].word);
                // The length covers 4 bytes besides the data: 10 data bytes give 14.
                EXPECT_EQ(chunk->ChunkLength(), chunks[c].data.size() + 4);
                Bytes data(chunks[c].data.size());
                // The last chunk has no data, so the destination may be null here, and the read
                // must still succeed.
                EXPECT_TRUE(chunk->ReadChunk(data.data()));
                EXPECT_EQ(data, chunks[c].data);
            }
            find.CloseChunk(byIndex);
            find.CloseChunk(byPosition);
        }
        // A chunk takes its data plus 6 bytes, so the chunks start at 0, 16 and 29 and end at 16 +
        // 13 + 6 = 35.
        EXPECT_EQ(position, 35u);
        // Unlike OpenSection, a chunk index past the end gives an object of length 0, which has to
        // be closed like the others.
        DBChunkedSection* past = find.OpenChunk(2, 3);
        EXPECT_EQ(past->ChunkLength(), 0);
        u8 b;
        EXPECT_FALSE(past->Read(&b, 1, false));
        find.CloseChunk(past);
    }
}

TEST_F(DbImageTest, DamagedImages) {
    struct Case {
        const char* name;
        // Edits the description before the image is built; tamper edits the finished bytes.
        std::function<void(ImageDesc&)> change;
        std::function<void(Bytes&)> tamper;
        // Whether the checksum is redone after tampering. With false the stale checksum itself is
        // the damage; with true the image gets past that check and fails on the one the case is
        // about.
        bool refix;
        u32 status;
    } cases[] = {
        {"valid", nullptr, nullptr, true, 0},
        {"format level 326", [](ImageDesc& d) { d.formatLevel = 326; }, nullptr, true, 4},
        {"checksum", nullptr, [](Bytes& i) { i[300] ^= 1; }, false, 3},
        {"record size 12", nullptr, [](Bytes& i) { i[253] = 12; }, true, 3},
        {"header and array above 16 KiB", [](ImageDesc& d) {
             // 1020 records of 16 bytes are 16320 bytes, still below 16384; the 253 bytes ahead of
             // them bring the total to 16573.
             d.sections.assign(1020, SectionDesc{{1}, {}, 0, 0});
         }, nullptr, true, 3},
        {"array cut by the image end", nullptr, [](Bytes& i) { i[60] = 200; }, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDesc desc = FindImage();
        // Calling an empty std::function throws, and most cases leave this one null.
        if (c.change) c.change(desc);
        const Bytes image = BuildImage(desc, nullptr, c.tamper, c.refix);
        FindDatabase find(Stream(image)->Itf(), &crypto, true);
        EXPECT_EQ(find.GetStatus(), c.status);
    }
    // Without verification a damaged checksum goes unnoticed.
    const Bytes image = BuildImage(FindImage(), nullptr, [](Bytes& i) { i[300] ^= 1; }, false);
    // Offset 300 is the last byte of the record array (253 + 3 * 16 = 301), so this flip changes
    // no start or length. The same flip gives status 3 in the table above, where verification is
    // on.
    FindDatabase unverified(Stream(image)->Itf(), &crypto, false);
    EXPECT_EQ(unverified.GetStatus(), 0u);
    FindDatabase none(nullptr, &crypto, true);
    EXPECT_EQ(none.GetStatus(), 1u);
    EXPECT_EQ(none.OpenSection(0), nullptr);
}

TEST_F(DbImageTest, SectionsAndChunksOutsideTheirBounds) {
    ImageDesc desc = FindImage();
    // Section 0 ends past the image; chunk 1 of section 2 runs past its
    // section; a chunk length below 4.
    const Bytes image = BuildImage(desc, nullptr, [](Bytes& i) {
        // The array follows the header: 50 + 203 = 253. Records are 16 bytes apart, so array + 32
        // is section 2's record, whose start is read from its byte 2, low byte first.
        const size_t array = 203 + 50;
        i[array + 6] = 0xF0;  // section 0 length 0x...F0 + 40
        i[array + 7] = 0xFF;
        const u32 start2 = i[array + 32 + 2] | (i[array + 32 + 3] << 8);
        i[start2 + 16] = 0xFF;  // chunk 1 runs past its section
        i[start2 + 29] = 2;     // chunk 2 length below 4
    });
    FindDatabase find(Stream(image)->Itf(), &crypto, true);
    // Loading doesn't look at section or chunk bounds; the damage shows only when something is
    // opened.
    ASSERT_EQ(find.GetStatus(), 0u);
    EXPECT_EQ(find.OpenSection(0), nullptr);
    u32 position = 0;
    DBChunkedSection* first = find.OpenChunkAt(2, &position);
    // Chunk 0 lies ahead of the damage and still reads in full: 10 + 4 = 14.
    EXPECT_EQ(first->ChunkLength(), 14);
    find.CloseChunk(first);
    for (u32 c : {1u, 2u}) {
        DBChunkedSection* chunk = find.OpenChunk(2, c);
        if (c == 2) {
            // Reached by position past the damaged chunk 1.
            u32 at = 29;
            // The chunk opened by index has to be closed before the pointer is reused. 29 is where
            // chunk 2 starts: 16 + 13.
            find.CloseChunk(chunk);
            chunk = find.OpenChunkAt(2, &at);
        }
        ASSERT_NE(chunk, nullptr);
        // A damaged chunk is reported as an empty object, not as null, so callers have to look at
        // the length.
        EXPECT_EQ(chunk->ChunkLength(), 0) << c;
        u8 b[4];
        EXPECT_FALSE(chunk->ReadChunk(b));
        find.CloseChunk(chunk);
    }
    // A section 1 of one byte leaves the lookup table incomplete.
    ImageDesc shortLut = FindImage();
    shortLut.sections[1].raw = {3};
    FindDatabase second(Stream(BuildImage(shortLut, nullptr))->Itf(), &crypto, true);
    EXPECT_TRUE(QuickLUT(&second).Incomplete());
}

TEST_F(DbImageTest, ShortHeaderKeystreamAndPositions) {
    ImageDesc desc = FindImage();
    // The header now ends at 50 + 160 = 210 instead of 253, and fields beyond that point are
    // missing from the image.
    desc.headerLength = 160;
    desc.kind = 2;
    const Bytes image = BuildImage(desc, nullptr);
    FindDatabase find(Stream(image)->Itf(), &crypto, true);
    ASSERT_EQ(find.GetStatus(), 0u);
    // Bytes from image offset 210 on read as 0.
    EXPECT_EQ(find.GetLong249(), 0u);
    for (u32 i = 210; i < 253; ++i) EXPECT_EQ(find.GetHeader()->Bytes()[i], 0) << i;

    // The keystream: seed 0xFFFF gives 256 bytes of 0xFF; others follow r.
    DBEncryptedData allOnes(0xFFFF, true);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(allOnes.Keystream()[k], 0xFF);
    DBEncryptedData seeded(1234, true);
    // The test kit computes the same stream separately, and all 256 bytes have to agree.
    EXPECT_EQ(Bytes(seeded.Keystream(), seeded.Keystream() + 256), ImageKeystream(1234));
    u8 data[3] = {1, 2, 3};
    DBEncryptedData off(1234, false);
    // With the second constructor argument false, Decipher must leave the data as it is.
    off.Decipher(data, 3, 7);
    EXPECT_EQ(Bytes(data, data + 3), Bytes({1, 2, 3}));

    // Position operations.
    EXPECT_TRUE(find.Seek(10));
    // SeekBack takes a negative distance. From 10, going back 11 would pass the start, so it is
    // refused and the position stays; 10 lands exactly on 0, and a positive distance is refused.
    EXPECT_FALSE(find.SeekBack(-11));
    EXPECT_EQ(find.Tell(), 10u);
    EXPECT_TRUE(find.SeekBack(-10));
    EXPECT_FALSE(find.SeekBack(1));
    EXPECT_FALSE(find.AtEnd());
    find.Seek(static_cast<u32>(image.size()));
    // A position equal to the image size doesn't count as the end yet; one byte further does. The
    // database's own Seek accepts such positions, so the end has to be asked for.
    EXPECT_FALSE(find.AtEnd());
    find.Seek(static_cast<u32>(image.size() + 1));
    EXPECT_TRUE(find.AtEnd());
}

TEST_F(DbImageTest, NamesAndRepairReadOnlyWithTheirSet) {
    ImageDesc findDesc = FindImage();
    FindDatabase find(Stream(BuildImage(findDesc, nullptr))->Itf(), &crypto, true);
    // The first round matches the find database's set id, the second is off by one.
    for (u32 setId : {findDesc.setId, findDesc.setId + 1}) {
        ImageDesc desc;
        desc.kind = 1;
        desc.setId = setId;
        desc.sections = {{Pattern(30, 3), {}, 0, 0}, {Pattern(5, 1), {}, 0, 0}};
        testhost::MemoryScanObject* stream = Stream(BuildImage(desc, nullptr));
        NamesDatabase names(stream->Itf(), &find, true);
        RepairDatabase repair(stream->Itf(), &find, true);
        // The casts give the braced list a single element type, which the loop needs to deduce it.
        for (NormalDatabase* db : {static_cast<NormalDatabase*>(&names), static_cast<NormalDatabase*>(&repair)}) {
            // A foreign set id changes neither the status nor the section's length; only the read
            // fails.
            EXPECT_EQ(db->GetStatus(), 0u);
            DBSection* section = db->OpenSection(7);  // the index is not used
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->GetLength(), 30u);
            section->Seek(0);
            u8 buffer[30];
            const bool same = setId == findDesc.setId;
            EXPECT_EQ(section->Read(buffer, 30, true), same);
            if (same) {
                EXPECT_EQ(Bytes(buffer, buffer + 30), Pattern(30, 3));
                EXPECT_EQ(section->Tell(), 0u);  // the read does not move
            }
            db->CloseSection(section);
        }
        // Both databases share this stream, so refusing reads has to wait until they have been
        // checked. Read on a database returns a byte count, hence 0 and not false.
        stream->RefuseAllReads(true);
        u8 b[4];
        repair.Seek(300);
        EXPECT_EQ(repair.Read(b, 4), 0u);
    }
}

TEST_F(DbImageTest, DatabaseHeaderSignature) {
    const Signer signer(SignerKind::Toy);
    ImageDesc desc = FindImage();
    desc.signedHeader = true;
    desc.enciphered = true;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> tamper;
        bool verifies;
    } cases[] = {
        {"signed", nullptr, true},
        {"section byte", [](Bytes& i) { i[310] ^= 4; }, false},
        {"signature byte", [](Bytes& i) { i[110] ^= 4; }, false},
        {"header length 196", [](Bytes& i) { i[48] = 196; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checksum is redone after the tampering, so it can't be what gives the change away.
        const Bytes image = BuildImage(desc, &signer, c.tamper, true);
        FindDatabase find(Stream(image)->Itf(), &crypto, true);
        crypto.ClearCalls();
        CDBDatSignature check(&crypto, nullptr, 0);
        // Counted after the constructor, so only calls made by the verification itself can raise
        // the number.
        const size_t before = crypto.Calls().size();
        EXPECT_EQ(check.VerifyDatabaseHeader(&find, signer.blob.data()), c.verifies);
        if (std::string(c.name) == "header length 196") {
            // This header length is turned down before the crypto provider is asked for anything.
            EXPECT_EQ(crypto.Calls().size(), before);
        }
    }
    FindDatabase none(nullptr, &crypto, true);
    CDBDatSignature check(&crypto, nullptr, 0);
    // A database that did not load is not signed.
    EXPECT_FALSE(check.VerifyDatabaseHeader(&none, signer.blob.data()));
    EXPECT_FALSE(check.VerifyDatabaseHeader(nullptr, signer.blob.data()));
    EXPECT_FALSE(check.VerifyDatabaseHeader(&none, nullptr));
    u8 digest[20];
    EXPECT_FALSE(none.GetDigest(digest, 20));
}

// ------------------------------------------------------------ extra database

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(DbImageTest, ExtraDatabaseParse) {
    ImageDesc findDesc = FindImage();
    // The bound for extra records: those whose last number is 11 are kept, one with 10 is dropped
    // and leaves status 6.
    findDesc.word54 = 10;
    FindDatabase find(Stream(BuildImage(findDesc, nullptr))->Itf(), &crypto, true);
    ASSERT_EQ(find.GetStatus(), 0u);
    // At level 255 these 6 bytes become 7: the second grows by 1, the fourth by 24 (4 to 28), and
    // a 0 is inserted after it. At level 256 a record is stored unchanged.
    const Bytes older = {1, 2, 3, 4, 5, 6};
    const Bytes newer = Pattern(8, 9);
    struct Case {
        const char* name;
        Bytes text;
        u32 status;
        u32 records;
        Bytes buffer;  // expected start of the record buffer
    } cases[] = {
        {"newer record kept", ExtraFileText({{newer, 256, 11}}), 0, 1, newer},
        {"older record widened", ExtraFileText({{older, 255, 11}}), 0, 1, {1, 3, 3, 28, 0, 5, 6}},
        {"dropped by the bound", ExtraFileText({{newer, 256, 10}}), 6, 0, Bytes(8, 0)},
        {"level 21", ExtraFileText({{newer, 21, 11}}), 4, 0, {}},
        {"level 257", ExtraFileText({{newer, 257, 11}}), 4, 0, {}},
        {"older, byte 3 is 8", ExtraFileText({{{1, 2, 3, 8, 5}, 200, 11}}), 4, 0, {}},
        {"older, three bytes", ExtraFileText({{{1, 2, 3}, 200, 11}}), 4, 0, {}},
        {"smaller than 4 bytes", Text("1 2"), 5, 0, {}},
        {"checksum", Text("; x\r\n2 1 1 9 300 11\r\n0\r\n"), 3, 0, {}},
        {"record larger than the buffer", Text("90 1 2 3\r\n0\r\n"), 5, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtraDatabase extra(Stream(c.text)->Itf(), &find);
        EXPECT_EQ(extra.GetStatus(), c.status);
        // For the extra database this getter returns the number of records kept.
        EXPECT_EQ(extra.GetLong73(), c.records);
        if (!c.buffer.empty()) {
            // Must stop the test here, since the next line reads that many bytes from the buffer.
            ASSERT_GE(extra.BufferLength(), c.buffer.size());
            EXPECT_EQ(Bytes(extra.Buffer(), extra.Buffer() + c.buffer.size()), c.buffer);
        }
        if (c.status == 0) {
            DBSection* section = extra.OpenSection(3);
            EXPECT_EQ(section->GetLength(), extra.BufferLength());
            Bytes first(c.buffer.size());
            EXPECT_TRUE(section->Read(first.data(), static_cast<u32>(first.size()), false));
            EXPECT_EQ(first, c.buffer);
            // The read before moved the position past the record, so a read of the whole buffer
            // length now runs over the end.
            EXPECT_FALSE(section->Read(first.data(), extra.BufferLength(), false));
            EXPECT_FALSE(section->Seek(extra.BufferLength() + 1));
            extra.CloseSection(section);
        }
    }
    // An older record that would grow past the buffer's end.
    const Bytes tight = Text("4 " + std::to_string(1 ^ 0x1A) + " 0 0 0 0 255 11 ;\r\n0");
    ExtraDatabase full(Stream(tight)->Itf(), &find);
    EXPECT_NE(full.GetStatus(), 0u);
    // A find database that is not usable: nothing is parsed, the section is empty.
    FindDatabase broken(nullptr, &crypto, true);
    ExtraDatabase empty(Stream(ExtraFileText({{newer, 256, 11}}))->Itf(), &broken);
    // An unusable find database isn't reported as an error here; the empty section is the sign
    // that nothing was parsed.
    EXPECT_EQ(empty.GetStatus(), 0u);
    DBSection* section = empty.OpenSection(0);
    EXPECT_EQ(section->GetLength(), 0u);
    empty.CloseSection(section);
    // The kind and the all-ones ids are there even though nothing was parsed.
    EXPECT_EQ(empty.GetKind(), 4u);
    EXPECT_EQ(empty.GetSetId(), 0xFFFFFFFFu);
    EXPECT_EQ(empty.GetWord62(), 0xFFFFu);
}

}  // namespace

}  // namespace db_image_test
