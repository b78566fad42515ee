// The engine file model: slot order as the adapters call it, defaults,
// member naming and shortening, extensions, the memory limit, the archive's
// name bytes and the raw CRC-32 update.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "scanaccess/containers/archive_file.h"
#include "formats/crc32_raw.h"
#include "scanaccess/containers/engine_directory.h"
#include "scanaccess/containers/engine_file.h"
#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_engine_context.h"
#include "runtime/text/multibyte.h"
#include "runtime/text/tstring.h"
#include "scanaccess/cache/file_buffer.h"

namespace engine_file_test {

using testhost::RawCall;

namespace {

// The least a concrete archive member must add.
class TestMember : public ArchiveFile {
public:
    explicit TestMember(FileBuffer* source) : ArchiveFile(source) {}
    bool Rewind() override { return true; }
    void CloseWrite() override {}
    u32 Read(void*, u32) override { return 0; }
    // Accepts positions past the end without looking at `size`, which lets a test place the file
    // one byte before, at and beyond its end.
    bool Seek(u32 p) override {
        position = p;
        return true;
    }
    u32 Tell() override { return position; }
    u32 position = 0;
};

// Stands for a member with a second base, USwitchable. Its SwitchTypeCode answers a value that
// differs from the file's own default type code, so a test can tell which of the two tables
// answered.
class TestCompressed : public CompressedFile {
public:
    explicit TestCompressed(FileBuffer* source) : CompressedFile(source) {}
    bool Rewind() override { return true; }
    void CloseWrite() override {}
    u32 Read(void*, u32) override { return 0; }
    bool Seek(u32) override { return true; }
    u32 Tell() override { return 0; }
    u32 SwitchTypeCode() override { return 0x475A4950; }
};

// A directory that is at its end from the start and holds no file, so whatever else the tests read
// from it comes from the base classes.
class TestDirectory : public Archive {
public:
    void GetName(char* out, u32 size) override { CopyBounded(out, size, "dir", 0); }
    bool AtEnd() override { return true; }
    bool Next() override { return false; }
    u32 CheckBeforeEntry() override { return 0; }
    File* GetFile() override { return nullptr; }
    u32 Reserved10() override { return 0; }
};

// A file that names another as its backing file.
class BackedFile : public TestMember {
public:
    BackedFile() : TestMember(nullptr) {}
    File* GetBackingFile() override { return backing; }
    // Not owned. Tests point it at the same object or at another one on the stack to build chains
    // and cycles.
    File* backing = nullptr;
};

// Ties a cache host, a scan object of 16 zero bytes and a file buffer over it to one scope. The
// host is the first member, so it is built before the other two are allocated and destroyed after
// the destructor body has let them go.
struct NamedSource {
    testhost::CacheHost host;
    testhost::MemoryScanObject* object;
    FileBuffer* buffer;
    // A null name is allowed and stands for an archive whose buffer has no name.
    explicit NamedSource(const char* name) {
        object = new testhost::MemoryScanObject(std::vector<u8>(16, 0), name);
        buffer = new FileBuffer(object->Itf(), nullptr, nullptr, true);
    }
    ~NamedSource() {
        // The buffer goes first because it was built over the object's interface. The object is
        // then given up through Release, not delete.
        delete buffer;
        object->Release();
    }
};

// The 8192 bytes are about twice the 4095 characters a path may have, so this copy does not cut a
// name itself and a comparison sees the member's own shortening.
std::string Name(ArchiveFile& f) {
    char out[8192];
    f.GetName(out, sizeof(out));
    return out;
}
std::string Path(ArchiveFile& f) {
    char out[8192];
    f.GetPath(out, sizeof(out));
    return out;
}
std::string Extension(File& f) {
    // Filled with 'x' and without a terminator, so a GetExtension that forgot to end its text
    // would return stray 'x' characters and fail the comparison. strnlen keeps the read within the
    // four bytes.
    char out[4] = {'x', 'x', 'x', 'x'};
    f.GetExtension(out);
    return std::string(out, strnlen(out, 4));
}

// Whether a character starts at `offset` of `text`, stepping from its start
// with the two-byte rule.
bool StartsAt(const std::string& text, size_t offset) {
    const char* p = text.c_str();
    while (p < text.c_str() + offset) p = NextChar(p);
    // NextChar may step over `offset` when it lies inside a two-byte character. For "\x81\x41" and
    // offset 1 the pointer goes from 0 to 2, so the answer is false.
    return p == text.c_str() + offset;
}

}  // namespace

// Calls go through numbered table slots instead of C++ names, so a virtual method added, removed
// or moved in the class shifts the numbers and breaks this test even where ordinary callers would
// still compile.
TEST(EngineFile, SlotsAnswerTheDefaultsThroughTheRawTable) {
    testhost::CacheHost host;
    TestMember file(nullptr);
    void* f = &file;
    EXPECT_EQ(RawCall<File*>(f, FILE_SLOT_GET_BACKING_FILE), nullptr);
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_ATTACH_CACHE, static_cast<CFileCache*>(nullptr)));
    EXPECT_TRUE(RawCall<bool>(f, FILE_SLOT_IS_A, 0u));
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_IS_A, 20u));
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_STATUS), 0u);
    EXPECT_EQ(RawCall<u32>(f, 9), 0u);
    // The out parameters start at 7, 8 and 9, which add up to 24. Two slots with the same
    // three-pointer shape are called in turn, and a default that wrote zeros would change the sum.
    u16 a = 7, b = 8, c = 9;
    RawCall<void>(f, 10, &a, &b, &c);
    RawCall<void>(f, 24, &a, &b, &c);
    EXPECT_EQ(a + b + c, 24);  // left untouched
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_OPEN_WRITE));
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_CREATE));
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_WRITE, static_cast<const void*>("x"), 1u), 0u);
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_SET_SIZE, 5u));
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_DELETE));
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_RENAME, "n"));
    // Slots are grouped by the shape of their arguments, since a raw call must pass exactly what
    // the slot expects. The slot number is streamed so that a failure names its slot.
    for (unsigned slot : {20u, 21u, 44u, 45u}) EXPECT_FALSE(RawCall<bool>(f, slot, 1u)) << slot;
    for (unsigned slot : {41u, 46u}) EXPECT_FALSE(RawCall<bool>(f, slot, 1u, 2u)) << slot;
    EXPECT_FALSE(RawCall<bool>(f, 42));
    EXPECT_FALSE(RawCall<bool>(f, 43, "n"));
    for (unsigned slot : {25u, 26u, 30u, 31u}) EXPECT_EQ(RawCall<u32>(f, slot), 0u) << slot;
    EXPECT_EQ(RawCall<Directory*>(f, FILE_SLOT_GET_PARENT), nullptr);
    EXPECT_TRUE(RawCall<bool>(f, FILE_SLOT_COMMIT));  // no parent
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_BACKING_WORD), 0u);
    // The user word starts at 1, not 0. The set and get below show that the two slots share one
    // stored value.
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_USER_WORD), 1u);
    RawCall<void>(f, FILE_SLOT_SET_USER_WORD, 0x55u);
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_USER_WORD), 0x55u);
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_INHERITS_FLAG10));
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_DELETES_THROUGH_FILE));
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_IS_DELETABLE));
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_TYPE_CODE), 0x3F3F3F3Fu);
    RawCall<void>(f, FILE_SLOT_SET_TYPE_CODE, 0x41424344u);
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_TYPE_CODE), 0x41424344u);
    EXPECT_EQ(RawCall<FileBuffer*>(f, FILE_SLOT_GET_SOURCE_BUFFER), nullptr);
    EXPECT_STREQ(RawCall<const char*>(f, FILE_SLOT_GET_NAME_TEXT), "");
    EXPECT_STREQ(RawCall<const char*>(f, FILE_SLOT_GET_PATH_TEXT), "");
    // With a null context there are no options to ask, so the default applies: 0x800000 bytes,
    // which is 8 MiB.
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_GET_MEMORY_LIMIT, static_cast<EngineContext*>(nullptr)), 0x800000u);

    // The pure slots reach the derived class.
    EXPECT_TRUE(RawCall<bool>(f, FILE_SLOT_SEEK, 33u));
    EXPECT_EQ(RawCall<u32>(f, FILE_SLOT_TELL), 33u);
    // AtEnd: position at and past the size.
    file.size = 33;
    // `position` belongs to the derived class, so the base class can only learn it through Tell
    // before it compares it with `size`.
    EXPECT_TRUE(RawCall<bool>(f, FILE_SLOT_AT_END));
    file.Seek(34);
    EXPECT_TRUE(RawCall<bool>(f, FILE_SLOT_AT_END));
    file.Seek(32);
    EXPECT_FALSE(RawCall<bool>(f, FILE_SLOT_AT_END));
}

TEST(EngineFile, NameBlockAndMemoryImageAreKeptApart) {
    testhost::CacheHost host;
    const u8* data = nullptr;
    u32 length = 0;
    {
        TestMember file(nullptr);
        EXPECT_FALSE(file.GetNameBlock(&data, &length));
        EXPECT_FALSE(file.GetMemoryImage(&data, &length));
        const char stored[] = "a\\b.txt";
        // The length is passed apart from the text and leaves out the terminator: "a\b.txt" has 7
        // characters.
        ASSERT_TRUE(file.SetNameBlock(stored, 7));
        ASSERT_TRUE(file.GetNameBlock(&data, &length));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "a\\b.txt");
        EXPECT_FALSE(file.GetMemoryImage(&data, &length));  // a name is no content

        // The array is static because SetMemoryImage keeps the pointer and copies nothing, as the
        // pointer comparison below shows. The bytes must therefore stay valid as long as the file
        // may hand them out.
        static const u8 content[3] = {1, 2, 3};
        // A length of 0 means there is no image, even with a valid pointer.
        file.SetMemoryImage(content, 0);
        EXPECT_FALSE(file.GetMemoryImage(&data, &length));
        file.SetMemoryImage(content, 3);
        ASSERT_TRUE(file.GetMemoryImage(&data, &length));
        EXPECT_EQ(data, content);
        EXPECT_EQ(length, 3u);

        // RefuseAfter(0) makes the next allocation fail and -1 lifts the refusal. SetNameBlock
        // must have its new block in hand before it gives up the old one, so the failed "zz"
        // leaves the 7 stored bytes readable.
        host.allocator.RefuseAfter(0);
        EXPECT_FALSE(file.SetNameBlock("zz", 2));
        ASSERT_TRUE(file.GetNameBlock(&data, &length));  // the old block stays
        EXPECT_EQ(length, 7u);
        host.allocator.RefuseAfter(-1);
    }
    // The inner scope has ended, so the file's destructor has run. A count of 0 shows that it
    // freed the name block.
    EXPECT_EQ(host.allocator.LiveBlocks(), 0);
}

TEST(EngineFile, BackingWordFollowsTheBackingChain) {
    testhost::CacheHost host;
    BackedFile self, other, loopA, loopB;
    self.reservedA = 0x11;
    // A file that backs itself ends the chain, and its own `reservedA` is the answer. `other`
    // reaches the same word one step later, and its own word is not used.
    self.backing = &self;
    EXPECT_EQ(self.GetBackingWord(), 0x11u);
    other.backing = &self;
    EXPECT_EQ(other.GetBackingWord(), 0x11u);
    // A cycle answers 0 instead of running forever.
    loopA.backing = &loopB;
    loopB.backing = &loopA;
    // Neither loopA nor loopB backs itself, so the walk finds no end of the chain and must give up
    // by its own means.
    EXPECT_EQ(loopA.GetBackingWord(), 0u);
}

TEST(ArchiveFile, MemberNamesPathsAndExtensions) {
    // The path is the archive name, a '/' and the last component of the stored name, where '/',
    // '\' and ':' all separate. The extension is what follows the name's last dot, cut to three
    // characters: "notes.text" gives "tex", and "trailing." gives nothing.
    struct Case {
        const char* archive;  // null: the buffer has no name
        const char* stored;
        const char* path;
        const char* name;
        const char* extension;
    };
    // An unnamed archive still gets the separator, so "m.bin" becomes "/m.bin". In the last row
    // \x81 is a lead byte that takes the following '/' as its trail byte, and only the '/' after
    // "d" splits the name.
    const Case cases[] = {
        {"x.rar", "a/b/c.txt", "x.rar/c.txt", "c.txt", "txt"},
        {"x.rar", "a\\b\\report", "x.rar/report", "report", ""},
        {"x.rar", "d:archive.tar.gz", "x.rar/archive.tar.gz", "archive.tar.gz", "gz"},
        {"x.rar", "notes.text", "x.rar/notes.text", "notes.text", "tex"},
        {"x.rar", "trailing.", "x.rar/trailing.", "trailing.", ""},
        {"pack.v1/x.rar", "plain", "pack.v1/x.rar/plain", "plain", ""},  // the dot is not in the name
        {nullptr, "m.bin", "/m.bin", "m.bin", "bin"},
        {"x.rar", "", "x.rar/", "", ""},
        // A trail byte that equals '/' does not split the name.
        {"x.rar", "d/\x81/n.ab", "x.rar/\x81/n.ab", "\x81/n.ab", "ab"},
    };
    for (const Case& c : cases) {
        NamedSource source(c.archive);
        TestMember member(source.buffer);
        // With false the name is the member's last component alone; with true the archive's last
        // component is put before it.
        ASSERT_TRUE(member.SetName(c.stored, false)) << c.stored;
        EXPECT_EQ(Path(member), c.path) << c.stored;
        EXPECT_EQ(Name(member), c.name) << c.stored;
        // The name can be had as a copy through GetName or as a pointer through GetNameText. Both
        // must agree, and the same goes for the path.
        EXPECT_STREQ(member.GetNameText(), c.name) << c.stored;
        EXPECT_STREQ(member.GetPathText(), c.path) << c.stored;
        EXPECT_EQ(Extension(member), c.extension) << c.stored;
        EXPECT_FALSE(member.IsShortened());
        EXPECT_EQ(member.GetSourceBuffer(), source.buffer);
    }
}

TEST(ArchiveFile, TwoComponentNamesAndBoundedCopies) {
    NamedSource source("x.rar");
    TestMember member(source.buffer);
    ASSERT_TRUE(member.SetName("a/b/c.txt", true));
    EXPECT_STREQ(member.GetNameText(), "x.rar/c.txt");  // the container's last component and the member
    char out[4];
    // The bound counts the terminator, so 4 bytes hold the three characters "x.r" and a bound of 1
    // leaves room for the terminator only.
    member.GetName(out, sizeof(out));
    EXPECT_STREQ(out, "x.r");
    member.GetPath(out, 1);
    EXPECT_STREQ(out, "");
    out[0] = 'z';
    member.GetName(out, 0);  // nothing written
    EXPECT_EQ(out[0], 'z');

    // The getters must work before SetName has been called and answer with empty text.
    TestMember unnamed(source.buffer);
    EXPECT_EQ(Name(unnamed), "");
    EXPECT_EQ(Path(unnamed), "");
    EXPECT_EQ(Extension(unnamed), "");
}

TEST(ArchiveFile, LongPathsAreShortenedAroundAMark) {
    NamedSource source("x.rar");
    struct Case {
        std::string stored;
        const char* extension;
    };
    // Joined with the 6 characters of "x.rar/" this makes exactly 5000, well over the limit of
    // 4095.
    std::string longDotted = std::string(4990, 'n') + ".exe";
    std::string noDot = std::string(4990, 'n');
    const Case cases[] = {{longDotted, "exe"}, {noDot, ""}};
    for (const Case& c : cases) {
        TestMember member(source.buffer);
        ASSERT_TRUE(member.SetName(c.stored.c_str(), false));
        std::string joined = "x.rar/" + c.stored;
        std::string path = Path(member);
        // A shortened path fills the limit: 20 characters of head, 3 of mark and 4072 of tail make
        // 4095.
        ASSERT_EQ(path.size(), 4095u);
        EXPECT_EQ(path.substr(0, 20), joined.substr(0, 20));
        EXPECT_EQ(path.substr(20, 3), "...");
        EXPECT_EQ(path.substr(23), joined.substr(joined.size() - 4072));
        EXPECT_TRUE(member.IsShortened());
        // The extension survives because the tail keeps the end of the name. Without a dot in the
        // name the answer is empty, although the head holds the dot of "x.rar" and the mark holds
        // three more.
        EXPECT_EQ(Extension(member), c.extension);
    }
    // A joined path of exactly 4095 characters stays whole; 4096 is shortened.
    for (size_t joinedLength : {4095u, 4096u}) {
        TestMember member(source.buffer);
        // Takes off the 6 characters of "x.rar/" so that the joined path gets the wanted length:
        // 4089 for 4095 and 4090 for 4096.
        std::string stored(joinedLength - 6, 'q');
        ASSERT_TRUE(member.SetName(stored.c_str(), false));
        EXPECT_EQ(member.IsShortened(), joinedLength == 4096u);
        // Both lengths end at 4095, one because the path fits whole and the other as 20 + 3 +
        // 4072. IsShortened is what tells them apart.
        EXPECT_EQ(Path(member).size(), 4095u);
    }
    // The only dot of the name is the mark's: no extension.
    TestMember member(source.buffer);
    std::string stored = std::string(40, 'a') + std::string(5000, 'b');
    ASSERT_TRUE(member.SetName(stored.c_str(), false));
    EXPECT_EQ(Extension(member), "");
}

// The head before the mark and the tail after it keep whole characters: a
// two-byte character across a cut is left out, never split.
TEST(ArchiveFile, ShortenedPathsCutBetweenCharacters) {
    NamedSource source("x.rar");
    // The single 'x' shifts the pairs to odd offsets. After "x.rar/" they start at byte 7, so one
    // pair covers bytes 19 and 20, and the head can keep only 19 bytes.
    std::string pairs = "x";
    for (int i = 0; i < 2500; ++i) pairs += "\x88\x9f";
    struct Case {
        std::string stored;
        // A byte the head gives up goes to the tail, but a byte skipped at the start of the tail
        // is lost. The three cases give 19 + 3 + 4073 = 4095, 20 + 3 + 4071 = 4094 and 19 + 3 +
        // 4072 = 4094.
        size_t head, tail;  // bytes of the joined path kept before and after the mark
        const char* extension;
    };
    const Case cases[] = {
        // A character on the head's 20th and 21st bytes.
        {std::string(13, 'a') + "\x81\x41" + std::string(4990, 'n') + ".exe", 19, 4073, "exe"},
        // The tail would start on a trail byte.
        {std::string(4990, 'n') + "\x82\x42" + std::string(4071, 'b'), 20, 4071, ""},
        // A run of bytes that all have bit 7 set, pairing from an odd offset:
        // both cuts fall inside a character.
        {pairs, 19, 4072, ""},
    };
    for (const Case& c : cases) {
        TestMember member(source.buffer);
        ASSERT_TRUE(member.SetName(c.stored.c_str(), false));
        const std::string joined = "x.rar/" + c.stored;
        const std::string path = Path(member);
        EXPECT_TRUE(member.IsShortened());
        EXPECT_EQ(path, joined.substr(0, c.head) + "..." + joined.substr(joined.size() - c.tail));
        // Walks from the start of the path to each of the mark's three dots and to the first byte
        // of the tail. A lead byte left at the end of the head would swallow the first dot and
        // fail at k = 0.
        for (size_t k = 0; k <= 3; ++k) EXPECT_TRUE(StartsAt(path, c.head + k)) << k;
        EXPECT_EQ(Extension(member), c.extension);  // the mark's last dot is none
    }

    // An archive name cut at its bound leaves out the character the bound
    // would split, so its separator stays one.
    NamedSource longArchive((std::string(4094, 'p') + "\x81\x41.rar").c_str());
    TestMember member(longArchive.buffer);
    ASSERT_TRUE(member.SetName("dir/m.bin", false));
    const std::string path = Path(member);
    // The archive name is cut to 4094 characters and "/m.bin" adds 6, which makes 4100. Of the
    // 4072 bytes of tail, 6 are "/m.bin" and the other 4066 come from the archive name.
    EXPECT_EQ(path, std::string(20, 'p') + "..." + std::string(4066, 'p') + "/m.bin");
    EXPECT_EQ(Name(member), "m.bin");
    EXPECT_EQ(Extension(member), "bin");
}

// A whole name keeps its folders; in a shortened path it is what the tail
// keeps of it, starting on a character.
TEST(ArchiveFile, WholeNamesKeepTheFolders) {
    // At 4094 characters this archive name still fits, but joined with "/DIR/F.TXT" it makes 4104
    // and the path is shortened. The tail holds the whole member name, so GetName loses nothing.
    const std::string longArchive = std::string(4090, 'p') + ".rar";
    const std::string longMember = "D/" + std::string(5000, 'n');
    // The joined path has 9071 bytes, so a tail of 4072 would begin at byte 4999, the trail byte
    // \x42. It starts one byte later, which leaves the 4071 'b' characters as the name.
    const std::string splitMember = "D/" + std::string(4990, 'n') + "\x82\x42" + std::string(4071, 'b');
    struct Case {
        const char* archive;
        std::string member;
        std::string name;
    };
    const Case cases[] = {
        {"x.rar", "DIR/SUB/FILE.TXT", "DIR/SUB/FILE.TXT"},
        {nullptr, "A/B", "A/B"},
        {"x.rar", "", ""},
        {longArchive.c_str(), "DIR/F.TXT", "DIR/F.TXT"},
        {"x.rar", longMember, std::string(4072, 'n')},
        {"x.rar", splitMember, std::string(4071, 'b')},
    };
    for (const Case& c : cases) {
        NamedSource source(c.archive);
        TestMember member(source.buffer);
        ASSERT_TRUE(member.SetWholeName(c.member.c_str()));
        const std::string joined = std::string(c.archive ? c.archive : "") + "/" + c.member;
        const std::string path = Path(member);
        if (joined.size() < 4096)
            EXPECT_EQ(path, joined);
        else
            EXPECT_EQ(path.substr(20, 3), "...");
        EXPECT_EQ(Name(member), c.name);
        // Whatever was cut, the name must be the very end of the path.
        EXPECT_EQ(path.substr(path.size() - c.name.size()), c.name);
    }
}

TEST(ArchiveFile, NamingFailsCleanlyWithoutMemory) {
    NamedSource source("x.rar");
    // Lets 0, 1 and then 2 allocations through, so that SetName fails at a later point each time.
    // No failure may leave a half-set name: the path, the name and the name text all read as
    // empty.
    for (long allowed = 0; allowed < 3; ++allowed) {
        TestMember member(source.buffer);
        source.host.allocator.RefuseAfter(allowed);
        EXPECT_FALSE(member.SetName("a/b.txt", false)) << allowed;
        // Lifted before the getters run, so the empty answers come from the failed naming and not
        // from a refusal still in force.
        source.host.allocator.RefuseAfter(-1);
        EXPECT_EQ(Path(member), "");
        EXPECT_EQ(Name(member), "");
        EXPECT_STREQ(member.GetNameText(), "");
    }
    // Compared with a baseline and not with 0, because the source lives on through the check and
    // may hold blocks of its own.
    long before = source.host.allocator.LiveBlocks();
    {
        TestMember member(source.buffer);
        ASSERT_TRUE(member.SetName("a.txt", false));
        ASSERT_TRUE(member.SetName("b.txt", false));  // the first path is freed
    }
    EXPECT_EQ(source.host.allocator.LiveBlocks(), before);
}

TEST(ArchiveFile, MemoryLimitComesFromOptionOne) {
    testhost::TestEngineContext context;
    EngineContext* built = context.Build();
    TestMember member(nullptr);
    EXPECT_EQ(member.GetMemoryLimit(nullptr), 0x800000u);
    EXPECT_EQ(member.GetMemoryLimit(built), 0x800000u);  // refused: the default
    context.options.Set(1, 0x10000);
    // The same member gave the default a moment ago, so the limit is asked for on each call and
    // not remembered.
    EXPECT_EQ(member.GetMemoryLimit(built), 0x10000u);
    // Works on a copy of the context, so that taking away the option store leaves the built one
    // intact.
    EngineContext noStore = *built;
    noStore.optionStore = nullptr;
    EXPECT_EQ(member.GetMemoryLimit(&noStore), 0x800000u);
}

TEST(CompressedFile, TypeCodeGoesToTheSwitchableWordAndCommitToTheSource) {
    NamedSource source("archive.gz");
    TestCompressed file(source.buffer);
    // The pointer must be that of the USwitchable base inside the object, which the cast computes.
    // Comparing it with a plain `&file` would not say which base was meant.
    ASSERT_EQ(file.GetSwitchable(), static_cast<USwitchable*>(&file));
    // The cast to File* matters: RawCall takes the table from the address it is given, and slot
    // numbers count from the start of that base's own table.
    RawCall<void>(static_cast<File*>(&file), FILE_SLOT_SET_TYPE_CODE, 0x12345678u);
    EXPECT_EQ(file.GetSwitchable()->GetWord(), 0x12345678u);
    // The file's own code is untouched.
    EXPECT_EQ(RawCall<u32>(static_cast<File*>(&file), FILE_SLOT_GET_TYPE_CODE), 0x3F3F3F3Fu);
    // USwitchable::GetTypeCode is slot 2 of the secondary table.
    EXPECT_EQ(RawCall<u32>(static_cast<USwitchable*>(&file), 2), 0x475A4950u);
    source.object->OpenWrite();
    // The commit count is taken just before the call, so the check depends only on what
    // file.Commit() adds.
    u32 commits = source.object->Commits();
    EXPECT_TRUE(file.Commit());
    EXPECT_EQ(source.object->Commits(), commits + 1);

    TestMember plain(nullptr);
    EXPECT_EQ(plain.GetSwitchable(), nullptr);
    TestCompressed orphan(nullptr);
    // Without a source there is nothing to commit to and the answer is false, while a plain member
    // without a parent answers true.
    EXPECT_FALSE(orphan.Commit());
}

TEST(Directory, DefaultsAndNameBytesThroughTheRawTable) {
    testhost::CacheHost host;
    {
        TestDirectory dir;
        void* d = &dir;
        EXPECT_TRUE(RawCall<bool>(d, DIRECTORY_SLOT_IS_A, 0u));
        EXPECT_FALSE(RawCall<bool>(d, DIRECTORY_SLOT_IS_A, 2u));
        EXPECT_EQ(RawCall<u32>(d, DIRECTORY_SLOT_GET_STATUS), 0u);
        char name[8];
        RawCall<void>(d, DIRECTORY_SLOT_GET_NAME, name, 8u);
        EXPECT_STREQ(name, "dir");
        RawCall<void>(d, DIRECTORY_SLOT_FIRST);
        EXPECT_TRUE(RawCall<bool>(d, DIRECTORY_SLOT_AT_END));
        EXPECT_EQ(RawCall<File*>(d, DIRECTORY_SLOT_GET_FILE), nullptr);
        EXPECT_EQ(RawCall<u32>(d, DIRECTORY_SLOT_RESERVED11), 0u);
        EXPECT_EQ(RawCall<DirectoryOwnerRecord*>(d, DIRECTORY_SLOT_GET_OWNER_RECORD), nullptr);
        EXPECT_TRUE(RawCall<bool>(d, DIRECTORY_SLOT_COMMIT));
        EXPECT_TRUE(RawCall<bool>(d, DIRECTORY_SLOT_IS_REAL_FILE));
        EXPECT_EQ(RawCall<u32>(d, DIRECTORY_SLOT_GET_TYPE_CODE), 0x3F3F3F3Fu);
        RawCall<void>(d, DIRECTORY_SLOT_SET_TYPE_CODE, 0x00524152u);
        EXPECT_EQ(RawCall<u32>(d, DIRECTORY_SLOT_GET_TYPE_CODE), 0x00524152u);
        // Setting the directory's type code just above does not reach the secondary table, which
        // still gives its default.
        EXPECT_EQ(RawCall<u32>(static_cast<USwitchable*>(&dir), 2), 0xFFFFFFFFu);

        std::string longPattern(5000, '*');
        dir.SetPattern(longPattern.c_str());
        // The 5000 characters are cut to 4095, and strlen shows that the cut text is terminated.
        EXPECT_EQ(strlen(dir.GetPattern()), 4095u);

        const u8* bytes = nullptr;
        u32 length = 0;
        EXPECT_FALSE(dir.GetNameBytes(&bytes, &length));
        ASSERT_TRUE(dir.StoreNameBytes("long name", 9));
        // The block made for the 9 bytes of "long name" can also hold "short". The unchanged
        // allocation count shows the reuse, and the length read back must be 5, not 9.
        long allocations = host.allocator.Allocations();
        ASSERT_TRUE(dir.StoreNameBytes("short", 5));  // fits: no new block
        EXPECT_EQ(host.allocator.Allocations(), allocations);
        ASSERT_TRUE(dir.GetNameBytes(&bytes, &length));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "short");
        // Storing nothing counts as success and leaves the directory without name bytes.
        EXPECT_TRUE(dir.StoreNameBytes(nullptr, 0));
        EXPECT_FALSE(dir.GetNameBytes(&bytes, &length));
        host.allocator.RefuseAfter(0);
        // 18 bytes do not fit the block made for 9, so this call has to allocate and meets the
        // refusal.
        EXPECT_FALSE(dir.StoreNameBytes("a much longer name", 18));
        EXPECT_FALSE(dir.GetNameBytes(&bytes, &length));  // no stale bytes
        host.allocator.RefuseAfter(-1);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), 0);
}

TEST(UpdateCRC32Raw, MatchesZlibWithTheInversionsOutside) {
    std::vector<u8> bytes = testhost::PatternBytes(70001, 3);
    for (size_t length : {0u, 1u, 2u, 255u, 4096u, 70001u}) {
        u32 expected = static_cast<u32>(crc32(0, bytes.data(), static_cast<uInt>(length)));
        // zlib's crc32 inverts the value on the way in and on the way out, while the raw update
        // does neither. The caller starts from 0xFFFFFFFF and inverts the result; for length 0
        // that gives ~0xFFFFFFFF = 0, as zlib does.
        EXPECT_EQ(~UpdateCRC32Raw(0xFFFFFFFF, bytes.data(), static_cast<i32>(length)), expected) << length;
    }
    // Piecewise updates chain.
    u32 crc = UpdateCRC32Raw(0xFFFFFFFF, bytes.data(), 1000);
    // The raw value goes straight into the next call without an inversion in between. The pieces
    // of 1000 and 69001 bytes cover all 70001.
    crc = UpdateCRC32Raw(crc, bytes.data() + 1000, 69001);
    EXPECT_EQ(~crc, static_cast<u32>(crc32(0, bytes.data(), 70001)));
    // The well-known CRC-32 check value for these nine digits, which ties the result to the
    // standard independently of zlib.
    EXPECT_EQ(~UpdateCRC32Raw(0xFFFFFFFF, "123456789", 9), 0xCBF43926u);
    // Nothing for a length of 0 or below.
    EXPECT_EQ(UpdateCRC32Raw(0x1234, bytes.data(), 0), 0x1234u);
    // The length is signed, so a negative count must be caught before it can act as a huge
    // unsigned one. The running value comes back unchanged.
    EXPECT_EQ(UpdateCRC32Raw(0x1234, bytes.data(), -5), 0x1234u);
}

}  // namespace engine_file_test
