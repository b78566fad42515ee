// The compressed-movie container (class 105) as a host drives it: through the
// class factory and raw interface slots, over movies packed by zlib and the
// compressed movies of the sample corpus, with zlib as the oracle.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/containers/container_shells.h"
#include "../container_member_checks.h"
#include "host/fixtures.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "runtime/component/class_factory.h"
#include "host/decoders/zlib_deflate.h"

namespace cws_container_test {

using namespace testhost;
using namespace containertest;

namespace {

typedef std::vector<u8> Bytes;


// A compressed movie as a packer writes it: the uncompressed movie's header
// with 'C' first and its body as one zlib stream.
Bytes Pack(const Bytes& fws, int level, int windowBits) {
    // The first eight bytes stay uncompressed, and the length at offset 4 remains that of the
    // whole uncompressed movie, header included.
    Bytes out(fws.begin(), fws.begin() + 8);
    out[0] = 'C';
    Bytes body;
    EXPECT_TRUE(ZlibDeflate(Bytes(fws.begin() + 8, fws.end()), &body, level, windowBits));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// What the entry must hold for a compressed movie: zlib's inflation of the
// body behind the rewritten header, cut at the stored length.
Bytes Oracle(const Bytes& cws) {
    Bytes out(cws.begin(), cws.begin() + 8);
    out[0] = 'F';
    // The length is stored low byte first: 90 13 00 00 gives 0x1390, or 5008. The top byte is
    // widened before the shift, because shifting it as an int could run into the sign bit.
    u32 stored = cws[4] | cws[5] << 8 | cws[6] << 16 | static_cast<u32>(cws[7]) << 24;
    z_stream z;
    memset(&z, 0, sizeof(z));
    EXPECT_EQ(inflateInit(&z), Z_OK);
    // zlib declares next_in without const by default, though inflate only reads from it.
    z.next_in = const_cast<Bytes::value_type*>(cws.data() + 8);
    z.avail_in = static_cast<uInt>(cws.size() - 8);
    u8 chunk[16384];
    int status = Z_OK;
    // The output already holds the eight header bytes, so a stored length of 8 or less inflates
    // nothing. The last chunk may run past the stored length, and the resize below trims it.
    while (status == Z_OK && out.size() < stored) {
        z.next_out = chunk;
        z.avail_out = sizeof(chunk);
        status = inflate(&z, Z_NO_FLUSH);
        // Appended before the status is looked at, so bytes decoded ahead of an error or of the
        // stream's end are kept.
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
        // All input is offered from the start, so a call that returns Z_OK and leaves the chunk
        // untouched has nothing more to give. Leaving here keeps a cut stream from looping.
        if (z.avail_out == sizeof(chunk) && status == Z_OK) break;
    }
    inflateEnd(&z);
    if (out.size() > stored) out.resize(stored);
    return out;
}

// Builds the same movie for the same arguments on every run, since the generator starts from a
// fixed seed. The result is bodyBytes + 8 bytes long.
Bytes SyntheticMovie(u32 bodyBytes, u8 version) {
    Bytes movie = {'F', 'W', 'S', version, 0, 0, 0, 0};
    u32 seed = 12345;
    for (u32 i = 0; i < bodyBytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Runs of text with random bytes between them: both block kinds.
        movie.push_back((i / 4096) % 2 ? static_cast<u8>(seed >> 24) : static_cast<u8>("movie text "[i % 11]));
    }
    // The length counts the header too: a body of 5000 bytes stores 5008, written low byte first
    // at offsets 4 to 7.
    u32 length = static_cast<u32>(movie.size());
    for (int i = 0; i < 4; ++i) movie[4 + i] = static_cast<u8>(length >> (8 * i));
    return movie;
}

// One component opened on one parent; everything released at the end.
struct Opened {
    MemoryContainer* outer = nullptr;  // the container the parent lies in
    MemoryScanObject* parent = nullptr;
    void* container = nullptr;
    bool opened = false;
    // A member, so it is still alive when the destructor body releases the container that was
    // opened with it.
    TestEngineContext engine;

    // Goes through the factory as a host would and keeps the result of the open in `opened`
    // without asserting it, because several tests open files that must be refused.
    explicit Opened(const Bytes& file, const char* name = "movie.swf") {
        outer = new MemoryContainer();
        parent = new MemoryScanObject(file, name);
        parent->SetContainer(outer->Itf());
        void* factory = nullptr;
        EXPECT_EQ(GetClassObjectCWS(105, IID_CLASS_FACTORY, &factory), 0u);
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 3u, static_cast<void*>(nullptr), &container), 0u);
        // The factory is released before the component is used, so the component has to stand on
        // its own.
        RawCall<uint32_t>(factory, SLOT_RELEASE);
        ContainerOpenParams params = {parent->Itf(), nullptr, engine.Build(), nullptr, 0};
        // The call is typed as 32 bits while the slot answers a bool, so only the low byte carries
        // the result.
        opened = RawCall<uint32_t>(container, C_OPEN_CONTAINER, &params) & 0xFF;
    }
    // The container goes first because an opened one holds a reference to the parent; the test's
    // own references to the parent and the outer container follow.
    ~Opened() {
        RawCall<uint32_t>(container, SLOT_RELEASE);
        parent->Release();
        outer->Release();
    }
    RawErrorRecord* Record() { return RawCall<RawErrorRecord*>(container, SLOT_GET_ERROR); }
    // Returns the next entry or null. The caller owns the entry and has to release it.
    void* Next() {
        // Preset to its own address, which is not null, so a null afterwards proves that the call
        // itself cleared the pointer.
        void* entry = &entry;
        bool ok = RawCall<uint32_t>(container, C_NEXT, &entry) & 0xFF;
        EXPECT_EQ(ok, entry != nullptr);
        return entry;
    }
};

// Reads the entry from `offset` to its end in pieces of `piece` bytes.
Bytes ReadAll(void* entry, uint64_t offset = 0, uint32_t piece = 7001, uint64_t cap = 1u << 24) {
    return ReadMember(entry, offset, piece, cap);
}

// The result of the read is not reported here; tests that depend on the content check the size
// themselves.
Bytes Fixture(const char* name) {
    Bytes bytes;
    ReadWholeFile(FixturePath(std::string("swf/") + name), &bytes);
    return bytes;
}

// Not each of these has to be compressed: CorpusMoviesMatchZlib skips the others and demands at
// least five that are.
const char* const kMovies[] = {
    "ZeroClipboard.swf", "button-hittest-5.swf", "crash-0.5.3-no-samples.swf", "expressInstall.swf",
    "flashls_video-js.swf", "function2.swf", "morph-end-8.swf", "netstream-onmetadata.swf", "soundmanager2.swf",
    "soundmanager2_flash9.swf", "swf4opcode.swf", "undefined-tostring.swf", "version4-global.swf",
    "videojs-swf_video-js.swf",
};

}  // namespace

class CWSContainer : public ::testing::Test {
protected:
    // The declaration order below matters: the scope is undone first, then the allocator goes, and
    // the memory manager it points to goes last.
    CWSContainer() { allocator.SetMemoryManager(&memory); }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

TEST_F(CWSContainer, FactoryAndContainerSlots) {
    {
        void* factory = nullptr;
        ASSERT_EQ(GetClassObjectCWS(105, IID_CLASS_FACTORY, &factory), 0u);
        void* refused = &refused;
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 7u, static_cast<void*>(nullptr), &refused), 3u);
        EXPECT_EQ(refused, nullptr);
        // The factory is still held at this point, so neither it nor the refused request has taken
        // a block from the allocator.
        EXPECT_EQ(allocator.LiveBlocks(), 0);
        RawCall<uint32_t>(factory, SLOT_RELEASE);

        Opened o(Pack(SyntheticMovie(5000, 9), 6, 15));
        ASSERT_TRUE(o.opened);
        void* c = o.container;
        EXPECT_EQ(RawCall<uint32_t>(c, SLOT_GET_CLASS_ID), 105u);
        // The type code is the signature "CWS" in ASCII: 0x43, 0x57, 0x53.
        EXPECT_EQ(RawCall<uint32_t>(c, C_TYPE_CODE), 0x00435753u);
        for (uint32_t mask : {0u, 1u, 0x40001u, 0xFFFFFFFFu}) EXPECT_FALSE(RawCall<uint32_t>(c, C_HAS_PROPERTIES, mask) & 0xFF);
        // Closing answers true but does not end the use of the container: the name and both walks
        // below still work after it.
        EXPECT_TRUE(RawCall<uint32_t>(c, C_CLOSE) & 0xFF);
        const char* name = nullptr;
        EXPECT_TRUE(RawCall<uint32_t>(c, C_GET_NAME, &name) & 0xFF);
        EXPECT_STREQ(name, "movie.swf");

        DirectoryOpenParams directory = {"/", nullptr, 0};
        EXPECT_FALSE(RawCall<uint32_t>(c, C_OPEN_DIRECTORY, &directory) & 0xFF);
        EXPECT_EQ(o.Record()->set, 1);
        EXPECT_EQ(o.Record()->code, uint32_t(ERR_OPERATION_FAILED));
        ContainerOpenParams again = {o.parent->Itf(), nullptr, nullptr, nullptr, 0};
        EXPECT_FALSE(RawCall<uint32_t>(c, C_OPEN_CONTAINER, &again) & 0xFF) << "a second open is refused";
        // One reference is the test's and one is the container's from the first open. The refused
        // second open has added none.
        EXPECT_EQ(o.parent->RefCount(), 2u);
        EXPECT_FALSE(RawCall<uint32_t>(c, C_NEXT, static_cast<void*>(nullptr)) & 0xFF);
        EXPECT_EQ(o.Record()->code, uint32_t(ERR_PARAMETER));
        void* out = &out;
        // Opening by name is refused even for the name that the single entry really carries, and
        // the out pointer is cleared.
        EXPECT_FALSE(RawCall<uint32_t>(c, C_OPEN_ENTRY, "movie.swf", 0u, &out) & 0xFF);
        EXPECT_EQ(out, nullptr);

        // One entry per walk; the end leaves the record unset.
        for (int walk = 0; walk < 2; ++walk) {
            EXPECT_TRUE(RawCall<uint32_t>(c, C_REWIND) & 0xFF);
            void* entry = o.Next();
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(o.Next(), nullptr);
            // The null call above left a parameter error in the record. Finding it unset here is
            // how a caller tells the end of the walk from a failure.
            EXPECT_EQ(o.Record()->set, 0);
            EXPECT_EQ(RawCall<uint32_t>(entry, SLOT_GET_CLASS_ID), 105u);
            EXPECT_TRUE(RawCall<uint32_t>(entry, S_HAS_PROPERTIES, 0x40001u) & 0xFF);
            // The mask 0x40003 is 0x40001 plus one bit that the entry lacks. The answer turns
            // false, so having some of the bits asked for is not enough.
            EXPECT_FALSE(RawCall<uint32_t>(entry, S_HAS_PROPERTIES, 0x40003u) & 0xFF);
            const char* entryName = nullptr;
            EXPECT_TRUE(RawCall<uint32_t>(entry, S_GET_NAME, &entryName) & 0xFF);
            EXPECT_STREQ(entryName, "movie.swf");
            // The 5000 body bytes plus the header, known before anything has been read.
            EXPECT_EQ(EntrySize(entry), 5008u);
            ExpectReadOnlyMember(entry, c, o.parent->Itf());
            void* file = nullptr;
            EXPECT_TRUE(RawCall<uint32_t>(entry, S_GET_FILE_OBJECT, &file) & 0xFF) << "the parent's file";
            EXPECT_EQ(file, o.parent->Itf());
            ExpectNothingReadFrom(entry, 5008);
            // Zero means that this was the last reference: the container keeps none to an entry it
            // has handed out.
            EXPECT_EQ(RawCall<uint32_t>(entry, SLOT_RELEASE), 0u);
        }
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The outer tables of the component and of its entry, as the host's own
// glue sees them.
TEST_F(CWSContainer, OuterSlots) {
    {
        CWSContainerComponent* component = new CWSContainerComponent(nullptr);
        ASSERT_NE(component, nullptr);
        // The cast has to come before the conversion to void*, since it picks the base whose table
        // the slot numbers below refer to.
        void* outer = static_cast<CContainerObject*>(component);
        void* face = nullptr;
        ASSERT_EQ(RawCall<uint32_t>(outer, 2, 3u, &face), 0u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 3), 105u);
        // The query above gave the first reference, so adding one answers 2 and releasing it
        // answers 1. That remaining reference is dropped at the end of the block.
        EXPECT_EQ(RawCall<uint32_t>(outer, 5), 2u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 4), 1u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 14), 0x00435753u);
        EXPECT_FALSE(RawCall<uint32_t>(outer, 10, 0u) & 0xFF);

        // A zeroed record describes an entry without data or name, enough to try the slots without
        // opening a movie.
        CWSEntryReader record = {};
        CScanObject* entry = component->Format()->CreateEntryObject(record, static_cast<IContainer*>(face));
        ASSERT_NE(entry, nullptr);
        void* entryOuter = entry;
        void* entryFace = nullptr;
        ASSERT_EQ(RawCall<uint32_t>(entryOuter, 0, 2u, &entryFace), 0u);
        EXPECT_EQ(entryFace, entry->ScanObjectInterface());
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 25), 105u);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 1), 105u);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 2), 2u);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 3), 1u);
        // Preset to a different text, so the empty string below must have come from the call.
        const char* name = "x";
        EXPECT_TRUE(RawCall<uint32_t>(entryOuter, 8, &name) & 0xFF);
        EXPECT_STREQ(name, "") << "no name: empty, and true";
        void* refused = &refused;
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 0, 7u, &refused), 3u);
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 3), 0u);
        // Zero here, after the entry has gone, shows that no reference to the component was left
        // behind.
        EXPECT_EQ(RawCall<uint32_t>(outer, 4), 0u);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Movies packed at every level and window size come back byte for byte.
TEST_F(CWSContainer, PackedMoviesRoundTrip) {
    SKIP_WITHOUT_FIXTURES();
    std::vector<Bytes> movies = {SyntheticMovie(200000, 10)};
    for (const char* name : {"button-hittest-5.swf", "function2.swf", "netstream-onmetadata.swf",
                             "swf4opcode.swf", "version4-global.swf"}) {
        Bytes movie = Fixture(name);
        ASSERT_GE(movie.size(), 8u) << name;
        ASSERT_EQ(movie[0], 'F') << name;
        // The container refuses version 5, so the byte is raised to 6. This happens before
        // packing, and the changed movie is also what the result is compared with.
        if (movie[3] <= 5) movie[3] = 6;  // older movies were never compressed
        movies.push_back(movie);
    }
    struct Packing {
        // Level 0 makes zlib write stored blocks, while 9 window bits give its smallest window,
        // 512 bytes, and 15 the largest, 32 KB.
        int level, windowBits;
    } packings[] = {{0, 15}, {1, 9}, {6, 12}, {9, 15}, {9, 9}};
    for (const Bytes& movie : movies) {
        for (const Packing& p : packings) {
            // Movies above 100000 bytes, such as the synthetic one of 200008, run only with the
            // level 0 and level 6 packings.
            if (movie.size() > 100000 && p.level != 6 && p.level != 0) continue;
            Opened o(Pack(movie, p.level, p.windowBits));
            ASSERT_TRUE(o.opened);
            void* entry = o.Next();
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(EntrySize(entry), movie.size());
            EXPECT_EQ(ReadAll(entry), movie) << "level " << p.level << " window " << p.windowBits;
            // The body alone, read after a read that went further on.
            Bytes body(movie.begin() + 8, movie.end());
            EXPECT_EQ(ReadAll(entry, 8, 4096), body);
            RawCall<uint32_t>(entry, SLOT_RELEASE);
        }
    }
}

TEST_F(CWSContainer, CorpusMoviesMatchZlib) {
    SKIP_WITHOUT_FIXTURES();
    int compressed = 0;
    for (const char* name : kMovies) {
        Bytes file = Fixture(name);
        // A missing fixture reads as too short and is skipped like an uncompressed one; the count
        // after the loop keeps the test from passing on nothing.
        if (file.size() < 10 || file[0] != 'C') continue;
        ++compressed;
        Opened o(file, name);
        ASSERT_TRUE(o.opened) << name;
        void* entry = o.Next();
        ASSERT_NE(entry, nullptr) << name;
        Bytes got = ReadAll(entry, 0, 65536);
        EXPECT_EQ(got, Oracle(file)) << name;
        // Oracle stops at the end of the stream, so agreeing with it would not show a short body.
        // This check demands the full stored length.
        EXPECT_EQ(got.size(), file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24) << name;
        // The host's view through the entry's page cache is the same movie.
        CFileCache* cache = RawCall<CFileCache*>(entry, 8);
        ASSERT_NE(cache, nullptr) << name;
        Bytes cached(got.size());
        uint64_t n = 0;
        EXPECT_TRUE(cache->Read(0, cached.data(), cached.size(), &n)) << name;
        EXPECT_EQ(n, got.size()) << name;
        EXPECT_EQ(cached, got) << name;
        RawCall<uint32_t>(entry, SLOT_RELEASE);
    }
    EXPECT_GE(compressed, 5);
    // Version 5: not a compressed container.
    Opened old(Fixture("crash-0.6.4-huge-image-5.swf"));
    EXPECT_FALSE(old.opened);
    // A file of another kind is refused without an error in the record.
    EXPECT_EQ(old.Record()->set, 0);
}

TEST_F(CWSContainer, RefusedHeaders) {
    const Bytes good = Pack(SyntheticMovie(300, 8), 6, 15);
    struct Case {
        const char* what;
        Bytes file;
    };
    std::vector<Case> cases;
    // Changes one byte in a copy of a movie that would open, so the refusal can only come from
    // that byte.
    auto with = [&](const char* what, size_t at, u8 value) {
        Bytes b = good;
        b[at] = value;
        cases.push_back({what, b});
    };
    with("version 5", 3, 5);
    with("version 0", 3, 0);
    with("uncompressed signature", 0, 'F');
    // Bytes 8 and 9 open the zlib stream. Read as a big-endian number they must be a multiple of
    // 31: 0x7709 is 31 * 983 and passes, whereas 0x789D leaves a remainder of 1.
    auto withHeader = [&](const char* what, u8 cmf, u8 flg) {
        Bytes b = good;
        b[8] = cmf;
        b[9] = flg;
        cases.push_back({what, b});
    };
    // Each passes the check but for what it names.
    withHeader("method 7", 0x77, 0x09);
    withHeader("preset dictionary", 0x78, 0x20);
    // The high four bits give the window as a power of two, less 8: 8 stands for 2^16, one step
    // above the 32 KB that deflate allows.
    withHeader("window of 64 KB", 0x88, 0x1C);
    withHeader("bad check", 0x78, 0x9D);
    // One byte short of the movie header and the two zlib header bytes together.
    cases.push_back({"nine bytes", Bytes(good.begin(), good.begin() + 9)});
    cases.push_back({"empty", Bytes()});
    {
        for (const Case& c : cases) {
            Opened o(c.file);
            EXPECT_FALSE(o.opened) << c.what;
            EXPECT_EQ(o.Record()->set, 0) << c.what;
            EXPECT_EQ(o.parent->RefCount(), 1u) << c.what << ": no reference kept";
            void* out = &out;
            // A container that refused its file can still be called; its walk just yields nothing.
            EXPECT_FALSE(RawCall<uint32_t>(o.container, C_NEXT, &out) & 0xFF);
        }
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The stored length is the entry's size; a body that ends first shrinks it.
TEST_F(CWSContainer, StoredLengthBoundsTheEntry) {
    const Bytes movie = SyntheticMovie(70000, 9);
    // The movie has 70008 bytes in all. Smaller stored lengths cut the entry, down to 8 for the
    // bare header and 0 for nothing, and larger ones end where the body does.
    struct Case {
        u32 stored;
        size_t expected;
    } cases[] = {{100, 100}, {8, 8}, {0, 0}, {70008 + 5000, 70008}, {0xFFFFFFFFu, 70008}};
    for (const Case& c : cases) {
        Bytes file = Pack(movie, 6, 15);
        for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<u8>(c.stored >> (8 * i));
        Opened o(file);
        ASSERT_TRUE(o.opened);
        void* entry = o.Next();
        ASSERT_NE(entry, nullptr);
        // Before any read the size is simply the header's claim, even at 0xFFFFFFFF. Only reading
        // to the end can correct it, as the second size check shows.
        EXPECT_EQ(EntrySize(entry), c.stored);
        Bytes got = ReadAll(entry, 0, 32768);
        ASSERT_EQ(got.size(), c.expected) << c.stored;
        Bytes expected(movie.begin(), movie.begin() + c.expected);
        // The header comes from the patched file because its length field differs from the
        // movie's. The second bound covers a stored length of 0, where there is nothing to
        // overwrite.
        for (size_t i = 0; i < 8 && i < expected.size(); ++i) expected[i] = file[i];
        if (!expected.empty()) expected[0] = 'F';
        EXPECT_EQ(got, expected) << c.stored;
        EXPECT_EQ(EntrySize(entry), c.expected) << "after the end was met";
        RawCall<uint32_t>(entry, SLOT_RELEASE);
    }
}

// Cut and damaged movies end with a short or empty entry, never beyond the
// stored length, and give every block back.
TEST_F(CWSContainer, TruncatedAndDamagedMoviesEndCleanly) {
    SKIP_WITHOUT_FIXTURES();
    {
        std::vector<Bytes> files = {Fixture("expressInstall.swf"), Fixture("soundmanager2.swf"),
                                    Pack(SyntheticMovie(20000, 9), 9, 15)};
        u32 seed = 7;
        for (const Bytes& good : files) {
            ASSERT_GT(good.size(), 100u);
            std::vector<Bytes> variants;
            // Cuts start at 10 bytes, the least that still opens, and the step yields at most 23
            // of them: a file of 1000 bytes is cut at 10, 54, 98 and so on up to 978.
            for (size_t cut = 10; cut < good.size(); cut += good.size() / 23 + 1)
                variants.push_back(Bytes(good.begin(), good.begin() + cut));
            for (int flip = 0; flip < 60; ++flip) {
                Bytes b = good;
                seed = seed * 1103515245u + 12345u;
                // Damage starts at offset 10, leaving the movie header and the zlib header whole,
                // so each variant must still open. The fixed seed repeats the same damage on every
                // run.
                size_t at = 10 + (seed >> 8) % (b.size() - 10);
                b[at] ^= static_cast<u8>(1u << ((seed >> 4) % 8));
                variants.push_back(b);
            }
            // Taken from the undamaged file, but valid for each variant, since none of them
            // changes the first ten bytes.
            const u32 stored = good[4] | good[5] << 8 | good[6] << 16 | static_cast<u32>(good[7]) << 24;
            const Bytes header = Oracle(good);
            for (const Bytes& b : variants) {
                Opened o(b);
                ASSERT_TRUE(o.opened);
                void* entry = o.Next();
                ASSERT_NE(entry, nullptr);
                Bytes got = ReadAll(entry, 0, 16384);
                EXPECT_LE(got.size(), stored);
                // An entry may end inside the header or be empty, so only as many header bytes as
                // were read are compared.
                const size_t head = std::min<size_t>(8, got.size());
                EXPECT_EQ(Bytes(got.begin(), got.begin() + head), Bytes(header.begin(), header.begin() + head));
                RawCall<uint32_t>(entry, SLOT_RELEASE);
            }
        }
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Refused allocations anywhere in a walk give false or a whole entry, never an
// entry that reads empty, and leak nothing.
TEST_F(CWSContainer, RefusedAllocationsDuringTheWalk) {
    const Bytes movie = SyntheticMovie(3000, 9);
    const Bytes file = Pack(movie, 6, 15);
    bool completed = false;
    int refused = 0;
    // Each round lets one more allocation through than the last, so the refusal moves along the
    // walk until a round gets by without one. The bound of 40 ends the loop if that never happens.
    for (long allowed = 0; allowed < 40 && !completed; ++allowed) {
        {
            Opened o(file);
            ASSERT_TRUE(o.opened);
            // Set after the open and lifted right after Next, so only allocations made by the walk
            // itself are refused, not those of opening or reading.
            allocator.RefuseAfter(allowed);
            void* entry = o.Next();
            allocator.RefuseAfter(-1);
            if (!entry) {
                ++refused;
                EXPECT_EQ(o.Record()->set, 1) << allowed;
                EXPECT_EQ(o.Record()->code, uint32_t(ERR_OUT_OF_MEMORY)) << allowed;
            } else {
                EXPECT_EQ(ReadAll(entry), movie) << allowed;
                RawCall<uint32_t>(entry, SLOT_RELEASE);
                completed = true;
            }
        }
        EXPECT_EQ(allocator.LiveBlocks(), 0) << allowed;
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(refused, 3) << "every allocation of the walk was refused once";
}

TEST_F(CWSContainer, CopyObjectTail) {
    Bytes content(70000);
    // The multiples of 7 repeat every 256 bytes and the second term shifts each repetition by one:
    // content[0] is 0 and content[256] is 1. A copy from the wrong block therefore shows.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>(i * 7 + i / 256);
    {
    MemoryScanObject source(content);
    std::vector<u64> pieces;
    // Records the size of each read, which shows how the copy is split: 70000 - 1000 leaves 69000
    // bytes, that is 32768 twice and then 3464.
    source.SetReadHook([&](u64, u64 count) { pieces.push_back(count); });
    MemoryScanObject destination(Bytes(5, 0xEE));
    destination.OpenWrite();

    EXPECT_TRUE(CWSGFS::CopyObjectTail(source.Itf(), 1000, destination.Itf(), 0));
    EXPECT_EQ(destination.Content(), Bytes(content.begin() + 1000, content.end()));
    EXPECT_EQ(pieces, (std::vector<u64>{32768, 32768, 3464}));

    // Copying to offset 2 keeps the first two bytes and replaces the third, then adds the last 10
    // bytes of the source: 12 in all.
    destination.Content() = Bytes(3, 0xAA);
    EXPECT_TRUE(CWSGFS::CopyObjectTail(source.Itf(), 69990, destination.Itf(), 2));
    Bytes expected = {0xAA, 0xAA};
    expected.insert(expected.end(), content.end() - 10, content.end());
    EXPECT_EQ(destination.Content(), expected);

    // An offset equal to the source's size is valid: nothing is copied, yet the destination is
    // still cut to its offset, here to empty.
    EXPECT_TRUE(CWSGFS::CopyObjectTail(source.Itf(), 70000, destination.Itf(), 0));
    EXPECT_TRUE(destination.Content().empty());
    destination.Content() = Bytes(9, 1);
    EXPECT_FALSE(CWSGFS::CopyObjectTail(source.Itf(), 70001, destination.Itf(), 4)) << "offset beyond the source";
    // The copy fails, but the destination has already gone from 9 bytes to 4, so a failure does
    // not mean that it is unchanged.
    EXPECT_EQ(destination.Content().size(), 4u);

    // Both faults, this one at 40000 and the write fault at 33000, lie in the second 32768-byte
    // piece, so the copy has to notice a failure after a first piece went through.
    source.ShortReadAt(40000);
    EXPECT_FALSE(CWSGFS::CopyObjectTail(source.Itf(), 0, destination.Itf(), 0));
    source.ClearFaults();
    destination.ShortWriteAt(33000);
    EXPECT_FALSE(CWSGFS::CopyObjectTail(source.Itf(), 0, destination.Itf(), 0));
    destination.ClearFaults();
    // With writing closed even the cut fails, and this is the case where the destination keeps its
    // old content.
    destination.CloseWrite();
    destination.Content() = Bytes(9, 1);
    EXPECT_FALSE(CWSGFS::CopyObjectTail(source.Itf(), 0, destination.Itf(), 0)) << "the cut was refused";
    EXPECT_EQ(destination.Content(), Bytes(9, 1));
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace cws_container_test
