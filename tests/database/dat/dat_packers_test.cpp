// The DAT payload packers: stored copies and bzip2 streams without their
// signature, against the bzip2 tool, with failing sources and destinations.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "../dat_test_env.h"
#include "database/dat/dat_packers.h"
#include "host/temp_folder.h"

namespace dat_packers_test {

namespace {

using namespace dattest;

class DatPackersTest : public DatEnvTest {};

// Gives the reference output by writing the data to a temporary file and collecting what the bzip2
// tool prints for it. An empty input yields a valid stream too, not an empty result.
Bytes BzipTool(const Bytes& data) {
    std::string name = testhost::TempPath("dat_packers_XXXXXX");
    // mkstemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. The descriptor then passes to fdopen, and fclose closes it.
    const int fd = mkstemp(&name[0]);
    EXPECT_GE(fd, 0);
    FILE* file = fdopen(fd, "wb");
    if (!data.empty()) fwrite(data.data(), 1, data.size(), file);
    // Closing flushes the data to disk. It has to happen before the tool starts, or the tool could
    // read a shorter file.
    fclose(file);
    // -9 selects the level whose digit the test expects as the first packed byte. -c sends the
    // result to the pipe and keeps the input file, which is removed below.
    FILE* pipe = popen((std::string("bzip2 -9 -c ") + name).c_str(), "r");
    Bytes out;
    u8 buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) != 0) out.insert(out.end(), buffer, buffer + got);
    pclose(pipe);
    remove(name.c_str());
    return out;
}

Bytes Compressible(size_t length) {
    std::mt19937 random(5);
    Bytes out(length);
    // Each byte is a random value from 0 to 6 plus a base that rises by one per 1000 bytes, so
    // byte 2500 lies between 2 and 8. The base wraps at 256000 bytes. The fixed seed makes each
    // run use the same data.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<u8>((random() % 7) + (i / 1000));
    return out;
}

TEST_F(DatPackersTest, Bzip2PackMatchesTheToolAndUnpacks) {
    // Level 9 works in blocks of about 900000 bytes, so the lengths cover no data, a tiny stream,
    // one near the block size and one that needs a further block.
    for (size_t length : {0u, 5u, 900000u, 1000001u}) {
        SCOPED_TRACE(length);
        // The 48 bytes in front stand for the view's header. Pack is told to start at offset 48,
        // so they must not reach the payload.
        Bytes view(48, 0xFF);
        const Bytes content = Compressible(length);
        view.insert(view.end(), content.begin(), content.end());
        ObjectPtr source = MakeObject(view);
        ObjectPtr packed = MakeObject({});
        packed->OpenWrite();
        CDAT5BZIP2 packer;
        ASSERT_TRUE(packer.Pack(packed->Itf(), source->Itf(), 48));
        // The packed form lacks the leading \"BZh\", so it is put back here to compare with the
        // tool's whole stream. For empty content that is 14 bytes, 11 of them stored.
        Bytes withSignature(packed->Content().size() + 3);
        memcpy(withSignature.data(), "BZh", 3);
        std::copy(packed->Content().begin(), packed->Content().end(), withSignature.begin() + 3);
        EXPECT_EQ(withSignature, BzipTool(content));
        EXPECT_EQ(packed->Content()[0], '9');
        // Unpacked from the stored form and from the whole stream.
        for (bool signature : {false, true}) {
            ObjectPtr payload = MakeObject(signature ? withSignature : packed->Content());
            // The destination already holds its 48 header bytes and Unpack writes from there on.
            // Comparing with the whole view also shows that the header is left untouched.
            ObjectPtr unpacked = MakeObject(Bytes(48, 0xFF));
            unpacked->OpenWrite();
            ASSERT_TRUE(packer.Unpack(unpacked->Itf(), payload->Itf(), 48, payload->Content().size()));
            EXPECT_EQ(unpacked->Content(), view);
        }
    }
}

TEST_F(DatPackersTest, StoredPackAndUnpack) {
    const Bytes view = Pattern(5000, 3);
    ObjectPtr source = MakeObject(view);
    ObjectPtr packed = MakeObject({});
        packed->OpenWrite();
    CDAT5NoCompression packer;
    ASSERT_TRUE(packer.Pack(packed->Itf(), source->Itf(), 48));
    // The stored form is a plain copy from offset 48 to the end: 4952 of the 5000 bytes.
    EXPECT_EQ(packed->Content(), Bytes(view.begin() + 48, view.end()));
    ObjectPtr unpacked = MakeObject(Bytes(48, 0xFF));
    unpacked->OpenWrite();
    ASSERT_TRUE(packer.Unpack(unpacked->Itf(), packed->Itf(), 48, packed->Content().size()));
    EXPECT_EQ(Bytes(unpacked->Content().begin() + 48, unpacked->Content().end()), packed->Content());
    ObjectPtr empty = MakeObject({});
    empty->OpenWrite();
    // A source that ends right at offset 48 has no content. That is a success with an empty
    // payload, not a failed read.
    ASSERT_TRUE(packer.Pack(empty->Itf(), MakeObject(Bytes(48, 0xFF))->Itf(), 48));
    EXPECT_TRUE(empty->Content().empty());
}

TEST_F(DatPackersTest, FailingSourcesAndDestinations) {
    const Bytes view = Compressible(3000);
    CDAT5NoCompression stored;
    CDAT5BZIP2 bzip2;
    for (CDAT5Pack* packer : {static_cast<CDAT5Pack*>(&stored), static_cast<CDAT5Pack*>(&bzip2)}) {
        {
            ObjectPtr source = MakeObject(view);
            ObjectPtr destination = MakeObject({});
            destination->OpenWrite();
            // Both packers need to write well over 100 bytes for this view, so the refusal comes
            // while the payload is being written, and Pack has to report it.
            destination->SetGrowthLimit(100);
            EXPECT_FALSE(packer->Pack(destination->Itf(), source->Itf(), 48));
        }
        {
            ObjectPtr source = MakeObject(view);
            // Offset 2000 lies inside the content, which runs from 48 to 2999, so the failing read
            // is one that Pack needs.
            source->RefuseReadAt(2000);
            ObjectPtr destination = MakeObject({});
            destination->OpenWrite();
            EXPECT_FALSE(packer->Pack(destination->Itf(), source->Itf(), 48));
        }
        {
            ObjectPtr source = MakeObject(view);
            // Too few bytes in the middle of the source must count as a failure. Taking it for the
            // end of the data would give a payload that looks complete but is cut.
            source->ShortReadAt(2000);
            ObjectPtr destination = MakeObject({});
            destination->OpenWrite();
            EXPECT_FALSE(packer->Pack(destination->Itf(), source->Itf(), 48));
        }
    }
    ObjectPtr source = MakeObject(view);
    ObjectPtr destination = MakeObject({});
    destination->OpenWrite();
    // The source holds 3000 bytes and 3001 are asked for, so Unpack must fail and not settle for
    // what is there.
    EXPECT_FALSE(stored.Unpack(destination->Itf(), source->Itf(), 0, view.size() + 1));
    // The refusal starts with the next allocation, and bzip2 needs working memory to compress. It
    // is lifted straight after, since the Unpack checks below need memory again.
    allocator.RefuseAfter(0);
    EXPECT_FALSE(bzip2.Pack(destination->Itf(), source->Itf(), 48));
    allocator.RefuseAfter(-1);
    // Unpack: a stream cut short, a stream that is not one, a refused write.
    Bytes stream = testhost::Bzip2Compress(view);
    // A bzip2 stream closes with its end marker and checksum. Dropping ten bytes damages that
    // tail, so the decoder does not reach a proper end.
    ObjectPtr cut = MakeObject(Bytes(stream.begin(), stream.end() - 10));
    EXPECT_FALSE(bzip2.Unpack(destination->Itf(), cut->Itf(), 0, stream.size()));
    // The view begins with a byte from 0 to 6, which is neither the \"B\" of a whole stream nor
    // the level digit of the stored form.
    EXPECT_FALSE(bzip2.Unpack(destination->Itf(), source->Itf(), 0, view.size()));
    ObjectPtr whole = MakeObject(stream);
    ObjectPtr refusing = MakeObject({});
    refusing->OpenWrite();
    refusing->SetGrowthLimit(100);
    // The stream itself is good and unpacks to 3000 bytes, so the 100-byte limit of the
    // destination is what makes this fail.
    EXPECT_FALSE(bzip2.Unpack(refusing->Itf(), whole->Itf(), 0, stream.size()));
}

}  // namespace

}  // namespace dat_packers_test
