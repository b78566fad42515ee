// Class 42 over crafted archives of stored members (tests/tools/rar_writer.py)
// and, for solid groups, over a scripted decoder: the component's slots as a
// host calls them, entry naming, self-extracting stubs, hostile block sizes
// and the solid replay.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scanaccess/containers/engine_file.h"
#include "formats/rar/rar_directory.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "scanaccess/cache/file_buffer.h"
#include "runtime/component/class_factory.h"
#include "host/fixtures.h"
#include "host/rar/rar_archive_host.h"
#include "host/rar/scripted_rar_decode.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"

namespace rar_crafted_test {

using namespace testhost;

namespace {

typedef std::vector<uint8_t> Bytes;

std::vector<std::string> Names(const std::vector<RarEntryView>& entries) {
    std::vector<std::string> names;
    for (const RarEntryView& e : entries) names.push_back(e.name);
    return names;
}

// The length comes from strlen, so the terminator is left out and text with a zero byte in it
// would be cut there.
Bytes Text(const char* text) { return Bytes(text, text + strlen(text)); }

// The fixture owns the allocator and memory manager that a test's hosts run on. Members are
// destroyed in reverse order, so scoped, which holds the allocator's address, goes before the
// allocator, and the allocator before the memory manager it was given. Keep that order when adding
// members. Hosts are locals of the test bodies and are gone before any of these.
class RARCrafted : public ::testing::Test {
protected:
    RARCrafted() { allocator.SetMemoryManager(&memory); }
    void SetUp() override {
        // An archive with no blocks is crafted first to see whether the writer script runs at all.
        // An empty result skips the test, so a machine without python3 reports skips and not a
        // string of failed opens.
        probe = CraftRar("{\"blocks\":[]}");
        if (probe.empty()) GTEST_SKIP() << "python3 missing";
    }
    void TearDown() override {
        // The decoder maker is set through a free function and would outlast the test that set it,
        // so it is cleared after each test, including those that never set one. The live count is
        // checked here because the body's hosts have been destroyed by now: a decoder still
        // counted was not given back.
        SetRARDecoderMaker(nullptr);
        EXPECT_EQ(0, ScriptedRARDecode::s_live);
    }

    Bytes probe;
    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

// The names are stored in lower case on purpose: the tests expect them offered in upper case,
// which shows that the conversion took place.
const char* const kTwoFiles =
    "{\"blocks\":[{\"type\":\"file\",\"name\":\"one.txt\",\"data\":\"first member\"},"
    "{\"type\":\"file\",\"name\":\"two.bin\",\"data\":\"second\"},{\"type\":\"end\"}]}";

}  // namespace

// Goes through the raw slots in three stages: an object fresh from the factory with nothing
// opened, an open archive walked with two entries held at once, and an archive whose members are
// all directories.
TEST_F(RARCrafted, SlotsAsAHostCallsThem) {
    {
        void* factory = nullptr;
        ASSERT_EQ(GetClassObjectRAR(42, IID_CLASS_FACTORY, &factory), 0u);
        void* itf = nullptr;
        // itf starts as null and must still be null after the refusal, so a caller that overlooks
        // the answer 3 holds no stray pointer. The same variable then takes the object from the
        // accepted call.
        EXPECT_EQ(3u, RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 6u, static_cast<void*>(nullptr), &itf));
        EXPECT_EQ(nullptr, itf);
        ASSERT_EQ(0u, RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 0u, static_cast<void*>(nullptr), &itf));
        // The factory is released before the object is used, so all that follows also shows that
        // an instance does not depend on its factory staying alive.
        RawCall<uint32_t>(factory, SLOT_RELEASE);
        EXPECT_EQ(42u, RawCall<uint32_t>(itf, SLOT_GET_CLASS_ID));
        // Before a successful open: no directory, no type, no properties.
        EXPECT_EQ(0x3F3F3F3Fu, RawCall<uint32_t>(itf, RC_TYPE_CODE));
        // Slots that answer yes or no are read as 32 bits here but only the low byte is the
        // answer, so it is masked out before the test. The same mask is needed on each such call
        // below.
        EXPECT_FALSE(RawCall<uint32_t>(itf, RC_HAS_PROPERTIES, 0x2u) & 0xFF);
        EXPECT_FALSE(RawCall<uint32_t>(itf, RC_NEXT, static_cast<void*>(nullptr)) & 0xFF);
        // The error record has to be read directly after the call it belongs to. The same object
        // gives 13 for a walk without a directory, then 11 for an open with a null argument, the
        // later failure replacing the earlier one.
        EXPECT_EQ(13u, RawCall<RawErrorRecord*>(itf, SLOT_GET_ERROR)->code);
        EXPECT_FALSE(RawCall<uint32_t>(itf, RC_OPEN_DIRECTORY, static_cast<void*>(nullptr)) & 0xFF);
        EXPECT_EQ(11u, RawCall<RawErrorRecord*>(itf, SLOT_GET_ERROR)->code);
        // The answer 0 is the remaining reference count: the single reference from the factory was
        // the last one, and neither the failed calls nor the error queries added another.
        EXPECT_EQ(0u, RawCall<uint32_t>(itf, SLOT_RELEASE));
    }
    RarArchiveHost host;
    ASSERT_TRUE(host.Open(CraftRar(kTwoFiles), "two.rar"));
    void* c = host.Container();
    EXPECT_EQ(0x00524152u, RawCall<uint32_t>(c, RC_TYPE_CODE));
    EXPECT_TRUE(RawCall<uint32_t>(c, RC_HAS_PROPERTIES, 0x2u) & 0xFF);
    // Close answers true but does not end the use of the container: the walk below still delivers
    // both members from it.
    EXPECT_TRUE(RawCall<uint32_t>(c, RC_CLOSE) & 0xFF);
    // The variable starts with its own address, a value that is not null, so the check after the
    // refused call proves that the slot itself wrote the null.
    void* entry = &entry;
    EXPECT_FALSE(RawCall<uint32_t>(c, RC_OPEN_ENTRY, "ONE.TXT", 0u, &entry) & 0xFF);
    EXPECT_EQ(nullptr, entry);

    void* first = host.Next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(42u, RawCall<uint32_t>(first, SLOT_GET_CLASS_ID));
    EXPECT_EQ("ONE.TXT", RarEntryName(first));
    EXPECT_EQ(0x1u, RarEntryProperties(first));
    // Reading 12 bytes in pieces of 5 takes reads of 5, 5 and 2, so the joins between pieces and
    // the short last piece are both covered.
    EXPECT_TRUE(RarReadEntry(first, 5) == Text("first member"));
    // The second entry is fetched while the first is still held, so two wrappers exist at once.
    // Each has its own reference and is released once below, even the first, which can no longer
    // read.
    void* second = host.Next();
    ASSERT_NE(second, nullptr);
    // The first member's file went with the move: it reads nothing now.
    EXPECT_TRUE(RarReadEntry(first, 64).empty());
    EXPECT_TRUE(RarReadEntry(second, 64) == Text("second"));
    RawCall<uint32_t>(first, SLOT_RELEASE);
    RawCall<uint32_t>(second, SLOT_RELEASE);
    EXPECT_EQ(nullptr, host.Next());
    EXPECT_EQ(0, host.Record()->set);

    // Rewind: the walk starts again.
    EXPECT_TRUE(RawCall<uint32_t>(c, RC_REWIND) & 0xFF);
    // The expected list starts with ONE.TXT again although the walk had already reached its end,
    // so Rewind must also clear the ended state.
    EXPECT_EQ(Names(RarListEntries(&host, false)), (std::vector<std::string>{"ONE.TXT", "TWO.BIN"}));

    // Only directories: the walk ends at once, and that is no error.
    RarArchiveHost folders;
    // The two members are recognised as directories in different ways: d1 by attribute bit 16, and
    // d2, from host 3, by flags 224 (0xE0) with no attribute given.
    ASSERT_TRUE(folders.Open(CraftRar("{\"blocks\":[{\"type\":\"file\",\"name\":\"d1\",\"attr\":16},"
                                      "{\"type\":\"file\",\"name\":\"d2\",\"host\":3,\"flags\":224}]}")));
    EXPECT_EQ(nullptr, folders.Next());
    EXPECT_EQ(0, folders.Record()->set);
}

TEST_F(RARCrafted, ObjectsThatAreNoRARArchiveFailToOpen) {
    const Bytes two = CraftRar(kTwoFiles);
    // The cases are, in order: six bytes, one fewer than the seven of the marker; plain text; DLL
    // stubs of both kinds, although the same archive behind a program stub opens; and a program
    // stub with 4200 bytes of padding, where the test of accepted stubs uses 4000.
    const Bytes cases[] = {
        Bytes(two.begin(), two.begin() + 6),
        Text("this is plain text and no archive at all"),
        CraftRar("{\"stub\":{\"kind\":\"pe-dll\"},\"blocks\":[{\"type\":\"file\",\"name\":\"a\",\"data\":\"x\"}]}"),
        CraftRar("{\"stub\":{\"kind\":\"ne-dll\"},\"blocks\":[{\"type\":\"file\",\"name\":\"a\",\"data\":\"x\"}]}"),
        CraftRar("{\"stub\":{\"kind\":\"pe\",\"pad\":4200},\"blocks\":[{\"type\":\"file\",\"name\":\"a\",\"data\":\"x\"}]}"),
    };
    // Each case gets a host of its own, so the empty error record cannot be a leftover from
    // another object.
    for (const Bytes& bytes : cases) {
        RarArchiveHost host;
        EXPECT_FALSE(host.Open(bytes));
        // Not its format: refused with no error, as the other container
        // classes refuse a file that is not theirs.
        RawErrorRecord* record = host.Record();
        EXPECT_EQ(0, record->set);
        EXPECT_EQ(0, record->detailSet);
        EXPECT_EQ(0x00524152u, RawCall<uint32_t>(host.Container(), RC_TYPE_CODE));
        // The address of record serves here merely as a place for the entry pointer. The call may
        // overwrite it, so the record's fields have to be checked before this line, not after.
        EXPECT_FALSE(RawCall<uint32_t>(host.Container(), RC_NEXT, &record) & 0xFF);
    }
}

// rar_writer.py: a member whose header says it is encrypted (flag 0x04)
// between two in the clear, and the same members behind a main header that
// says the block headers are enciphered (flag 0x80). The encrypted member is
// listed, marked 0x2000 and reads nothing; with enciphered headers nothing is
// listed, the walk ends without an error and the container is marked 0x2000.
TEST_F(RARCrafted, EncryptedMembersAndEncipheredHeaders) {
    // Both halves use the same members, so the main header flag alone makes the difference. S.BIN
    // is encrypted by its header flag only: its data is the readable word "ciphertext", so if the
    // flag were ignored the ten bytes would come out and the empty check would fail.
    const std::string members = "{\"type\":\"file\",\"name\":\"A.TXT\",\"data\":\"clear a\"},"
                                "{\"type\":\"file\",\"name\":\"S.BIN\",\"data\":\"ciphertext\",\"flags\":4},"
                                "{\"type\":\"file\",\"name\":\"B.TXT\",\"data\":\"clear b\"},{\"type\":\"end\"}";
    {
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(CraftRar("{\"blocks\":[" + members + "]}")));
        // One encrypted member does not mark the container. That mark is for enciphered block
        // headers, as in the second half.
        EXPECT_FALSE(RawCall<uint32_t>(host.Container(), RC_HAS_PROPERTIES, 0x2000u) & 0xFF);
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_EQ(Names(entries), (std::vector<std::string>{"A.TXT", "S.BIN", "B.TXT"}));
        EXPECT_EQ(entries[0].properties & 0x2000, 0u);
        EXPECT_TRUE(entries[0].bytes == Text("clear a"));
        EXPECT_EQ(entries[1].properties & 0x2000, 0x2000u);
        // The size still comes from the header, 10 for "ciphertext", even though no byte of the
        // member can be read.
        EXPECT_EQ(entries[1].size, 10u);
        EXPECT_TRUE(entries[1].bytes.empty());
        EXPECT_TRUE(entries[2].bytes == Text("clear b"));
        EXPECT_EQ(0, host.Record()->set);
    }
    {
        RarArchiveHost host;
        // 128 is the 0x80 flag of the main header. The open itself still succeeds, so a host
        // learns of the encryption from the container's properties and not from a failed open or
        // an error record.
        ASSERT_TRUE(host.Open(CraftRar("{\"main_flags\":128,\"blocks\":[" + members + "]}")));
        EXPECT_EQ(0x00524152u, RawCall<uint32_t>(host.Container(), RC_TYPE_CODE));
        EXPECT_TRUE(RawCall<uint32_t>(host.Container(), RC_HAS_PROPERTIES, 0x2002u) & 0xFF);
        EXPECT_EQ(nullptr, host.Next());
        EXPECT_EQ(0, host.Record()->set);
    }
}

TEST_F(RARCrafted, SelfExtractingStubsAreSearched) {
    // Each stub kind appears with and without padding before the marker. The pads stay at or below
    // 4000 because 4200 is refused in the test of objects that fail to open.
    const char* const stubs[] = {"{\"kind\":\"mz\"}", "{\"kind\":\"pe\"}", "{\"kind\":\"pe\",\"pad\":4000}",
                                 "{\"kind\":\"pe\",\"pad\":250}", "{\"kind\":\"ne\"}", "{\"kind\":\"ne\",\"pad\":240}"};
    for (const char* stub : stubs) {
        SCOPED_TRACE(stub);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(CraftRar(std::string("{\"stub\":") + stub +
                                       ",\"blocks\":[{\"type\":\"file\",\"name\":\"in.txt\",\"data\":\"inside\"}]}")));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_EQ(entries.size(), 1u);
        // The contents are compared as well as the count, since finding the marker is not enough:
        // the member's data must be located from the marker's place behind the stub, not from the
        // start of the file.
        EXPECT_TRUE(entries[0].bytes == Text("inside"));
    }
}

TEST_F(RARCrafted, SampleStubWithPaddingBeforeTheMarker) {
    SKIP_WITHOUT_FIXTURES();
    Bytes sample;
    ASSERT_TRUE(ReadWholeFile(FixturePath("rar/test_read_format_rar_sfx.exe"), &sample));
    // The offset belongs to this one sample. The memcmp below confirms it before the file is cut
    // there; another sample would need its own value.
    const size_t sectionsEnd = 98816;  // the marker follows the last section at once
    ASSERT_EQ(0, memcmp(sample.data() + sectionsEnd, "Rar!\x1a\x07\x00", 7));
    RarArchiveHost plain;
    ASSERT_TRUE(plain.Open(sample));
    std::vector<std::string> names = Names(RarListEntries(&plain, false));
    EXPECT_EQ(names.size(), 3u);  // and two directories
    for (size_t pad : {size_t(4000), size_t(4200)}) {
        // The sample is split at the end of its sections and zeros go in between, so the marker
        // moves from 98816 to 102816 with the smaller pad and to 103016 with the larger, while the
        // program in front stays unchanged.
        Bytes padded(sample.begin(), sample.begin() + sectionsEnd);
        padded.insert(padded.end(), pad, 0);
        padded.insert(padded.end(), sample.begin() + sectionsEnd, sample.end());
        RarArchiveHost host;
        bool opened = host.Open(padded);
        // The outcome must match exactly: 4000 bytes of padding still open and 4200 do not, so the
        // reach of the search ends between them. The crafted stubs show the same two results, and
        // a change to the reach has to keep both tests in step.
        EXPECT_EQ(opened, pad == 4000);
        if (opened) {
            EXPECT_EQ(Names(RarListEntries(&host, false)), names);
        }
    }
}

// One archive holds every naming and filtering case, because some results depend on the block
// before: a stream takes its name from the member it follows.
TEST_F(RARCrafted, EntriesAreNamedAndFilteredAsStored) {
    // With the slash at index 5 the cut to 260 characters can be followed: five letters, the slash
    // and 254 more letters. The 5000-character name checks the same limit on a name without
    // folders.
    std::string longName(300, 'n');
    longName[5] = '/';
    std::string hugeName(5000, 'h');
    RarArchiveHost host;
    ASSERT_TRUE(host.Open(CraftRar(
        "{\"blocks\":["
        "{\"type\":\"file\",\"name\":\"dir\\\\sub\\\\file.txt\",\"data\":\"a\"},"
        "{\"type\":\"file\",\"name\":\"\",\"data\":\"b\"},"
        "{\"type\":\"file\",\"name\":\"a.txt\",\"data\":\"c\"},"
        "{\"type\":\"ntfs\",\"name\":\":stream\",\"data\":\"stream data\"},"
        "{\"type\":\"stm\",\"name\":\":alt\",\"data\":\"alt data\",\"salt\":true},"
        "{\"type\":\"file\",\"name\":\"folder\",\"attr\":16},"
        "{\"type\":\"ntfs\",\"name\":\":dirstream\",\"data\":\"d\"},"
        "{\"type\":\"file\",\"name\":\"label\",\"attr\":8},"
        "{\"type\":\"file\",\"name\":\"unixdir\",\"host\":3,\"attr\":16384},"
        "{\"type\":\"file\",\"name\":\"unixdir2\",\"host\":3,\"flags\":224,\"attr\":0},"
        "{\"type\":\"file\",\"name\":\"continued.txt\",\"flags\":1,\"data\":\"e\"},"
        "{\"type\":\"file\",\"name\":\"ascii\\u0000unicode\",\"data\":\"f\"},"
        "{\"type\":\"file\",\"name\":\"" + longName + "\",\"data\":\"g\"},"
        "{\"type\":\"file\",\"name\":\"" + hugeName + "\",\"data\":\"h\"},"
        "{\"type\":\"raw\",\"kind\":121,\"flags\":32768,\"extra\":3,\"data_size\":0},"
        "{\"type\":\"file\",\"name\":\"last.txt\",\"data\":\"i\"},"
        "{\"type\":\"end\"},"
        "{\"type\":\"file\",\"name\":\"after-end.txt\",\"data\":\"j\"}]}")));
    // Eight blocks leave no entry: the folder, the label, the two Unix directories, the member
    // continued from before, the raw block, the end block and the file after it. The data letters
    // show it, as "e" and "j" are missing from the contents below.
    std::vector<RarEntryView> entries = RarListEntries(&host, true);
    // An empty stored name is offered as "!". Streams are joined to their member with ';', and the
    // one after the unlisted folder gets "." as its base, not A.TXT, so a skipped directory still
    // replaces the previous member as owner. Of the name with a zero byte only the part before it
    // remains.
    std::vector<std::string> expected = {"DIR/SUB/FILE.TXT", "!", "A.TXT", "A.TXT;STREAM", "A.TXT;ALT",
                                         ".;DIRSTREAM", "ASCII", "NNNNN/" + std::string(260 - 6, 'N'),
                                         std::string(260, 'H'), "LAST.TXT"};
    EXPECT_EQ(Names(entries), expected);
    const char* contents[] = {"a", "b", "c", "stream data", "alt data", "d", "f", "g", "h", "i"};
    // The loop is bounded by both lists because the name comparison above does not stop the test:
    // a list of the wrong length must not lead to an index past either one.
    for (size_t i = 0; i < entries.size() && i < 10; ++i) EXPECT_TRUE(entries[i].bytes == Text(contents[i])) << i;
}

TEST_F(RARCrafted, HostileSizesEndTheWalkOrTheMember) {
    // Marker 7 + main header 13 + "a.txt" (37 + 1): the skipped block starts
    // at 58; its header and data sizes add up to 2^32 from there.
    const unsigned long long skip = (1ull << 32) - 58 - 11;
    RarArchiveHost wrap;
    ASSERT_TRUE(wrap.Open(CraftRar("{\"blocks\":[{\"type\":\"file\",\"name\":\"a.txt\",\"data\":\"1\"},"
                                   "{\"type\":\"raw\",\"kind\":121,\"flags\":32768,\"data_size\":" +
                                   std::to_string(skip) + "},"
                                   "{\"type\":\"file\",\"name\":\"b.txt\",\"data\":\"2\"}]}")));
    EXPECT_EQ(Names(RarListEntries(&wrap, false)), (std::vector<std::string>{"A.TXT"}));

    // Flag 0x100: a nonzero high packed size makes the member the last one and
    // unreadable; zero high sizes change nothing.
    RarArchiveHost large;
    // The pair in "high" gives the upper 32 bits, packed size first. huge.bin thus claims 2^32 + 3
    // packed bytes while three are present, and never.txt right behind it must not be listed.
    ASSERT_TRUE(large.Open(CraftRar("{\"blocks\":[{\"type\":\"file\",\"name\":\"small.txt\",\"data\":\"s\",\"high\":[0,0]},"
                                    "{\"type\":\"file\",\"name\":\"huge.bin\",\"data\":\"xyz\",\"high\":[1,0]},"
                                    "{\"type\":\"file\",\"name\":\"never.txt\",\"data\":\"n\"}]}")));
    std::vector<RarEntryView> entries = RarListEntries(&large, true);
    ASSERT_EQ(Names(entries), (std::vector<std::string>{"SMALL.TXT", "HUGE.BIN"}));
    EXPECT_TRUE(entries[0].bytes == Text("s"));
    EXPECT_TRUE(entries[1].bytes.empty());
    // 0x4000 marks a member whose data cannot be reached. beyond.txt below, with 1000 packed bytes
    // claimed and one present, gets the same mark.
    EXPECT_EQ(entries[1].properties & 0x4000, 0x4000u);

    // A stored member reads its packed bytes and no more; one whose data reach
    // past the archive's end reads nothing.
    RarArchiveHost stored;
    ASSERT_TRUE(stored.Open(CraftRar("{\"blocks\":[{\"type\":\"file\",\"name\":\"short.txt\",\"data\":\"hello\",\"unpacked\":100},"
                                     "{\"type\":\"file\",\"name\":\"tail.txt\",\"data\":\"t\"},"
                                     "{\"type\":\"file\",\"name\":\"beyond.txt\",\"data\":\"b\",\"packed\":1000}]}")));
    void* entry = stored.Next();
    ASSERT_NE(entry, nullptr);
    // The size has to be asked before and after the read. It is the declared 100 at first and
    // drops to 5 once the read has found the end of the packed bytes, so a host that needs the
    // true size must read first.
    EXPECT_EQ(RarEntrySize(entry), 100u);
    EXPECT_TRUE(RarReadEntry(entry, 64) == Text("hello"));
    EXPECT_EQ(RarEntrySize(entry), 5u);
    RawCall<uint32_t>(entry, SLOT_RELEASE);
    // Listing goes on from where the walk stands and does not rewind, so SHORT.TXT, already taken
    // with Next, is not in this list.
    entries = RarListEntries(&stored, true);
    ASSERT_EQ(Names(entries), (std::vector<std::string>{"TAIL.TXT", "BEYOND.TXT"}));
    EXPECT_TRUE(entries[0].bytes == Text("t"));
    EXPECT_TRUE(entries[1].bytes.empty());
    EXPECT_EQ(entries[1].properties & 0x4000, 0x4000u);

    // A header whose CRC fails ends the listing.
    RarArchiveHost crc;
    ASSERT_TRUE(crc.Open(CraftRar("{\"blocks\":[{\"type\":\"file\",\"name\":\"good.txt\",\"data\":\"g\"},"
                                  "{\"type\":\"file\",\"name\":\"bad.txt\",\"data\":\"b\",\"bad_crc\":true},"
                                  "{\"type\":\"file\",\"name\":\"lost.txt\",\"data\":\"l\"}]}")));
    // lost.txt is intact but not listed either: the walk does not search for a next block beyond a
    // damaged header.
    EXPECT_EQ(Names(RarListEntries(&crc, false)), (std::vector<std::string>{"GOOD.TXT"}));
}

// With the RAR3 code set only the version 29 member changes, from its bytes to nothing. The
// version 12 member reads empty both ways, and all three stay listed, so the code affects reading
// and not the walk.
TEST_F(RARCrafted, TheRAR3CodeLeavesLaterMembersUnread) {
    const std::string archive =
        "{\"blocks\":[{\"type\":\"file\",\"name\":\"v20.txt\",\"data\":\"old\",\"version\":20},"
        "{\"type\":\"file\",\"name\":\"v29.txt\",\"data\":\"new\",\"version\":29},"
        "{\"type\":\"file\",\"name\":\"v12.txt\",\"data\":\"older\",\"version\":12}]}";
    for (bool rar3 : {false, true}) {
        RarArchiveHost host;
        if (rar3) host.engine.options.AddCode("RAR3");
        ASSERT_TRUE(host.Open(CraftRar(archive)));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_TRUE(entries[0].bytes == Text("old"));
        EXPECT_TRUE(entries[1].bytes == (rar3 ? Bytes() : Text("new")));
        EXPECT_TRUE(entries[2].bytes.empty());
    }
}

namespace {

// A solid archive of members the scripted decoder decodes: id, then the
// "end short" byte, as packed data.
std::string SolidMember(const char* name, int id, int shortBy, u32 unpacked, u32 flags) {
    char hex[8];
    snprintf(hex, sizeof(hex), "%02x%02x", id, shortBy);
    return std::string("{\"type\":\"file\",\"name\":\"") + name + "\",\"hex\":\"" + hex +
           "\",\"method\":51,\"version\":20,\"unpacked\":" + std::to_string(unpacked) +
           ",\"flags\":" + std::to_string(flags) + "}";
}

// history is the number of bytes decoded earlier in the same solid group. It is part of what is
// expected, so a member is checked for its place in the group as well as for its own data.
Bytes Expected(u32 id, u32 size, u32 history) {
    Bytes out;
    for (u32 o = 0; o < size; ++o) out.push_back(ScriptedRARDecode::Expected(id, o, history));
    return out;
}

}  // namespace

// Flag 0x10 makes a member continue the one before it; d lacks it and starts a new group. The
// histories follow from that: 0 for a, 1000 for b, 1000 + 3000 = 4000 for c, and 0 again for d.
// The start counters are static, so each part resets them before it opens its host.
TEST_F(RARCrafted, SolidMembersDecodeInSequenceAndReplayTheirGroup) {
    SetRARDecoderMaker(ScriptedRARDecode::Make);
    const Bytes archive = CraftRar("{\"main_flags\":8,\"blocks\":[" + SolidMember("a", 1, 0, 1000, 0) + "," +
                                   SolidMember("b", 2, 0, 3000, 0x10) + "," + SolidMember("c", 3, 0, 500, 0x10) +
                                   "," + SolidMember("d", 4, 0, 200, 0) + "]}");
    // Straight through: each member once, each after the ones before it.
    {
        ScriptedRARDecode::ResetCounts();
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(archive));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_TRUE(entries[0].bytes == Expected(1, 1000, 0));
        EXPECT_TRUE(entries[1].bytes == Expected(2, 3000, 1000));
        EXPECT_TRUE(entries[2].bytes == Expected(3, 500, 4000));
        EXPECT_TRUE(entries[3].bytes == Expected(4, 200, 0));
        for (u32 id = 1; id <= 4; ++id) EXPECT_EQ(ScriptedRARDecode::s_starts[id], 1u) << id;
    }
    // Unread members are decoded as the walk passes them; a read behind the
    // decoded part replays the group when there is no restart point.
    {
        ScriptedRARDecode::ResetCounts();
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(archive));
        // Both entries are released without a read, yet c depends on their 4000 bytes, so moving
        // on has to decode them.
        for (int i = 0; i < 2; ++i) RawCall<uint32_t>(host.Next(), SLOT_RELEASE);
        void* c = host.Next();
        ASSERT_NE(c, nullptr);
        const Bytes whole = Expected(3, 500, 4000);
        // The first read begins at 300 and the decoder passes the bytes before it. The read from 0
        // then lies behind the decoder, so a, b and c are all started again, which gives the count
        // of 2 for each below.
        EXPECT_TRUE(RarReadEntry(c, 100, 300) == Bytes(whole.begin() + 300, whole.end()));
        EXPECT_TRUE(RarReadEntry(c, 100, 0) == whole);
        RawCall<uint32_t>(c, SLOT_RELEASE);
        EXPECT_EQ(ScriptedRARDecode::s_starts[1], 2u);
        EXPECT_EQ(ScriptedRARDecode::s_starts[2], 2u);
        EXPECT_EQ(ScriptedRARDecode::s_starts[3], 2u);
        // Only D is left: the replay decodes the earlier members again but must not move the
        // walk's own place in the archive.
        std::vector<RarEntryView> rest = RarListEntries(&host, true);
        ASSERT_EQ(Names(rest), (std::vector<std::string>{"D"}));
        EXPECT_TRUE(rest[0].bytes == Expected(4, 200, 0));
    }
    // A member larger than the cache keeps a restart point: reading it
    // backwards restarts there, without replaying the group.
    {
        ScriptedRARDecode::ResetCounts();
        RarArchiveHost host;
        // Option 1 is lowered to 1024 so that b, with 3000 bytes, does not fit in the cache. It is
        // set before the open.
        host.engine.options.Set(1, 1024);
        ASSERT_TRUE(host.Open(archive));
        RawCall<uint32_t>(host.Next(), SLOT_RELEASE);
        void* b = host.Next();
        ASSERT_NE(b, nullptr);
        const Bytes whole = Expected(2, 3000, 1000);
        Bytes backwards(3000);
        // The pieces start at 2400, 1800, 1200, 600 and 0. The first is reached going forward and
        // each of the other four lies behind the one before, hence at least four restarts. 600
        // divides 3000 exactly, so the unsigned end reaches 0 and cannot wrap.
        for (u32 end = 3000; end > 0; end -= 600) {
            uint64_t done = 0;
            RawCall<uint32_t>(b, RS_READ, static_cast<uint64_t>(end - 600), backwards.data() + end - 600, uint64_t(600), &done);
            EXPECT_EQ(done, 600u);
        }
        EXPECT_TRUE(backwards == whole);
        // A single start of a is the proof that the restarts stayed within b: a replay of the
        // group would have begun with a again.
        EXPECT_EQ(ScriptedRARDecode::s_starts[1], 1u);
        EXPECT_GE(ScriptedRARDecode::s_restarts, 4u);
        RawCall<uint32_t>(b, SLOT_RELEASE);
        std::vector<RarEntryView> rest = RarListEntries(&host, true);
        ASSERT_EQ(rest.size(), 2u);
        // The last read of b covered only its first 600 bytes, but c is still expected with the
        // full history of 4000. The restarts must not leave the group's state short for the next
        // member.
        EXPECT_TRUE(rest[0].bytes == Expected(3, 500, 4000));
    }
}

TEST_F(RARCrafted, AShortOrUnreachableMemberStopsItsGroupOnly) {
    SetRARDecoderMaker(ScriptedRARDecode::Make);
    // b ends after 32 bytes: it shrinks, and c, which would continue it, reads
    // nothing; d starts a group of its own.
    {
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(CraftRar("{\"main_flags\":8,\"blocks\":[" + SolidMember("a", 1, 0, 100, 0) + "," +
                                       SolidMember("b", 2, 2, 300, 0x10) + "," + SolidMember("c", 3, 0, 50, 0x10) +
                                       "," + SolidMember("d", 4, 0, 20, 0) + "]}")));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_EQ(Names(entries), (std::vector<std::string>{"A", "B", "C", "D"}));
        // b's bytes still follow from a history of 100, so what it produced before its early end
        // is kept and only its size shrinks from the declared 300.
        EXPECT_TRUE(entries[1].bytes == Expected(2, 32, 100));
        EXPECT_TRUE(entries[2].bytes.empty());
        EXPECT_EQ(entries[2].properties & 0x8000, 0x8000u);
        EXPECT_TRUE(entries[3].bytes == Expected(4, 20, 0));
    }
    // An encrypted member in the group: the replay for c fails there, and the
    // walk goes on with d, not back to earlier entries.
    {
        RarArchiveHost host;
        // Flags 0x14 for b are 0x10, continuing the group, together with 0x04, encrypted.
        ASSERT_TRUE(host.Open(CraftRar("{\"main_flags\":8,\"blocks\":[" + SolidMember("a", 1, 0, 100, 0) + "," +
                                       SolidMember("b", 2, 0, 300, 0x14) + "," + SolidMember("c", 3, 0, 50, 0x10) +
                                       "," + SolidMember("d", 4, 0, 20, 0) + "," + SolidMember("e", 5, 0, 10, 0x10) +
                                       "]}")));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        // Each name appears once and in order, which shows that the failed replay did not leave
        // the walk at an earlier member.
        ASSERT_EQ(Names(entries), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
        EXPECT_EQ(entries[1].properties & 0x2000, 0x2000u);
        EXPECT_TRUE(entries[2].bytes.empty());
        EXPECT_TRUE(entries[3].bytes == Expected(4, 20, 0));
        // The history of 20 is d's size alone: e continues the new group, and nothing of the
        // broken one counts.
        EXPECT_TRUE(entries[4].bytes == Expected(5, 10, 20));
    }
}

// Builds the directory by hand over a buffer and a scan object, without the container, and drives
// the directory and file slots directly. The first member covers ordinary reads, the second,
// encrypted, the refusals.
TEST_F(RARCrafted, DirectoryAndFileSlotsAsTheWrapperCallsThem) {
    MemoryScanObject* object = new MemoryScanObject(
        CraftRar("{\"blocks\":[{\"type\":\"file\",\"name\":\"dir\\\\sub\\\\file.txt\",\"data\":\"0123456789\"},"
                 "{\"type\":\"file\",\"name\":\"locked.doc\",\"data\":\"x\",\"flags\":4}]}"),
        "x.rar");
    FileBuffer* buffer = new FileBuffer(object->Itf(), nullptr, nullptr, false);
    TestEngineContext engine;
    Directory* directory = CreateRARDirectory(buffer, "*.*", engine.Build());
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(0u, RawCall<uint32_t>(directory, DIRECTORY_SLOT_GET_STATUS));
    EXPECT_EQ(0x00524152u, RawCall<uint32_t>(directory, DIRECTORY_SLOT_GET_TYPE_CODE));
    // The pointer goes down to RARDirectory and from there to its USwitchable base, so that the
    // compiler can adjust it. Slot 2 has to be looked up in that base's own table; a plain
    // reinterpretation of the Directory pointer would not guarantee this.
    USwitchable* switchable = static_cast<RARDirectory*>(directory);
    EXPECT_EQ(0x00524152u, RawCall<uint32_t>(switchable, 2));
    char name[64];
    RawCall<void>(directory, DIRECTORY_SLOT_GET_NAME, name, 64u);
    EXPECT_STREQ("x.rar", name);
    // Fresh, the directory stands before its first entry.
    EXPECT_EQ(nullptr, RawCall<File*>(directory, DIRECTORY_SLOT_GET_FILE));
    EXPECT_TRUE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_NEXT) & 0xFF);
    File* file = RawCall<File*>(directory, DIRECTORY_SLOT_GET_FILE);
    ASSERT_NE(file, nullptr);
    RawCall<void>(file, FILE_SLOT_GET_PATH, name, 64u);
    EXPECT_STREQ("x.rar/DIR/SUB/FILE.TXT", name);
    RawCall<void>(file, FILE_SLOT_GET_NAME, name, 64u);
    EXPECT_STREQ("DIR/SUB/FILE.TXT", name);
    RawCall<void>(file, FILE_SLOT_GET_EXTENSION, name);
    EXPECT_STREQ("TXT", name);
    // The answers for 23 and 24 belong together with those for the second member: 24 is false here
    // and true for the one flagged as encrypted.
    EXPECT_TRUE(RawCall<uint32_t>(file, FILE_SLOT_IS_A, 23u) & 0xFF);
    EXPECT_FALSE(RawCall<uint32_t>(file, FILE_SLOT_IS_A, 24u) & 0xFF);
    const u8* stored = nullptr;
    u32 storedLength = 0;
    // This gives the name as the archive stores it, in its own case and with backslashes, unlike
    // the name slots. The string is built from the pointer and the length, so no terminator is
    // relied on.
    ASSERT_TRUE(file->GetNameBlock(&stored, &storedLength));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored), storedLength), "dir\\sub\\file.txt");
    EXPECT_TRUE(RawCall<uint32_t>(file, FILE_SLOT_REWIND) & 0xFF);
    EXPECT_TRUE(RawCall<uint32_t>(file, FILE_SLOT_SEEK, 4u) & 0xFF);
    // A seek to 10, the size itself, is refused and must leave the position at 4: the read that
    // follows asks for 16 bytes and gets the six from offset 4 on.
    EXPECT_FALSE(RawCall<uint32_t>(file, FILE_SLOT_SEEK, 10u) & 0xFF);
    // The zeroed buffer supplies the terminator that the string comparison needs after the six
    // bytes read.
    char data[16] = {0};
    EXPECT_EQ(6u, RawCall<uint32_t>(file, FILE_SLOT_READ, static_cast<void*>(data), 16u));
    EXPECT_STREQ("456789", data);
    EXPECT_EQ(10u, RawCall<uint32_t>(file, FILE_SLOT_TELL));
    EXPECT_TRUE(RawCall<uint32_t>(file, FILE_SLOT_AT_END) & 0xFF);
    EXPECT_EQ(nullptr, RawCall<File*>(file, FILE_SLOT_GET_BACKING_FILE));
    EXPECT_EQ(buffer, RawCall<FileBuffer*>(file, FILE_SLOT_GET_SOURCE_BUFFER));
    EXPECT_FALSE(RawCall<uint32_t>(file, FILE_SLOT_OPEN_WRITE) & 0xFF);

    EXPECT_TRUE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_NEXT) & 0xFF);
    file = RawCall<File*>(directory, DIRECTORY_SLOT_GET_FILE);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(RawCall<uint32_t>(file, FILE_SLOT_IS_A, 24u) & 0xFF);
    // The encrypted file is handed out and answers queries, but it cannot be rewound for reading,
    // so a caller has to check this answer.
    EXPECT_FALSE(RawCall<uint32_t>(file, FILE_SLOT_REWIND) & 0xFF);
    EXPECT_FALSE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_NEXT) & 0xFF);
    EXPECT_TRUE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_AT_END) & 0xFF);
    EXPECT_EQ(nullptr, RawCall<File*>(directory, DIRECTORY_SLOT_GET_FILE));
    // First starts the walk again.
    RawCall<void>(directory, DIRECTORY_SLOT_FIRST);
    EXPECT_FALSE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_AT_END) & 0xFF);
    file = RawCall<File*>(directory, DIRECTORY_SLOT_GET_FILE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(10u, file->size);
    // Taken down in reverse order of construction: the directory was made over the buffer, and the
    // buffer over the object's interface.
    delete directory;
    delete buffer;
    object->Release();
}

// Every member is named with its folders, stored with '\' or '/', and keeps
// them in the host's name, the file's name and its path: members of the same
// name in different folders stay apart. The extension is the last
// component's; a long archive name shortens the path, not the member name.
TEST_F(RARCrafted, MembersKeepTheirFolders) {
    struct Case {
        const char* stored;  // JSON text of the stored name
        u32 flags;
        const char* offered;
        const char* extension;
    };
    // The less plain cases: a dot in a folder name is no extension, so V1.2/README has none; of
    // C.TAR.GZ only the part after the last dot counts; and with flag 0x200 the name ends at its
    // zero byte, the bytes after it leaving no trace in what is offered.
    const Case cases[] = {
        {"dir\\\\sub\\\\file.txt", 0, "DIR/SUB/FILE.TXT", "TXT"},
        {"other/sub/file.txt", 0, "OTHER/SUB/FILE.TXT", "TXT"},
        {"file.txt", 0, "FILE.TXT", "TXT"},
        {"v1.2\\\\readme", 0, "V1.2/README", ""},
        {"a.b/c.tar.gz", 0, "A.B/C.TAR.GZ", "GZ"},
        {"ren\\\\ascii.doc\\u0000\\u0001\\u0002", 0x200, "REN/ASCII.DOC", "DOC"},
    };
    std::string blocks;
    // Each member holds its own offered name as data, so if two members called FILE.TXT were mixed
    // up, the contents would show it.
    for (const Case& c : cases)
        blocks += std::string(blocks.empty() ? "" : ",") + "{\"type\":\"file\",\"name\":\"" + c.stored +
                  "\",\"flags\":" + std::to_string(c.flags) + ",\"data\":\"" + c.offered + "\"}";
    const Bytes archive = CraftRar("{\"blocks\":[" + blocks + ",{\"type\":\"end\"}]}");

    RarArchiveHost host;
    ASSERT_TRUE(host.Open(archive, "x.rar"));
    std::vector<RarEntryView> entries = RarListEntries(&host, true);
    ASSERT_EQ(entries.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, cases[i].offered);
        EXPECT_TRUE(entries[i].bytes == Text(cases[i].offered)) << i;
    }

    // The long archive name has 4094 characters. With the slash and even the shortest member name
    // the path would pass 4095, so it is shortened for every case.
    for (const std::string& archiveName : {std::string("x.rar"), std::string(4090, 'p') + ".rar"}) {
        MemoryScanObject* object = new MemoryScanObject(archive, archiveName.c_str());
        FileBuffer* buffer = new FileBuffer(object->Itf(), nullptr, nullptr, false);
        TestEngineContext engine;
        Directory* directory = CreateRARDirectory(buffer, "*.*", engine.Build());
        ASSERT_NE(directory, nullptr);
        RawCall<void>(directory, DIRECTORY_SLOT_FIRST);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.offered);
            ASSERT_FALSE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_AT_END) & 0xFF);
            File* file = RawCall<File*>(directory, DIRECTORY_SLOT_GET_FILE);
            ASSERT_NE(file, nullptr);
            // The buffer is larger than the longest path, so the length of 4095 checked below
            // comes from the file's own limit and not from the size passed in.
            std::vector<char> text(8192);
            RawCall<void>(file, FILE_SLOT_GET_NAME, text.data(), 8192u);
            EXPECT_STREQ(c.offered, text.data());
            RawCall<void>(file, FILE_SLOT_GET_PATH, text.data(), 8192u);
            const std::string path = text.data();
            if (archiveName.size() < 100) {
                EXPECT_EQ(path, archiveName + "/" + c.offered);
            } else {
                EXPECT_EQ(path.size(), 4095u);
                // The shortened path keeps the first 20 characters of the archive name, then
                // "...", then its tail. The next check takes five characters more than the member
                // name, the length of ".rar/", to show that the cut fell inside the archive name.
                EXPECT_EQ(path.substr(20, 3), "...");
                EXPECT_EQ(path.substr(path.size() - strlen(c.offered) - 5), std::string(".rar/") + c.offered);
            }
            RawCall<void>(file, FILE_SLOT_GET_EXTENSION, text.data());
            EXPECT_STREQ(c.extension, text.data());
            // The answer is not used, since it is false after the last member. The end test at the
            // top of the loop and the one after it check the position instead.
            RawCall<uint32_t>(directory, DIRECTORY_SLOT_NEXT);
        }
        EXPECT_TRUE(RawCall<uint32_t>(directory, DIRECTORY_SLOT_AT_END) & 0xFF);
        delete directory;
        delete buffer;
        object->Release();
    }
}

}  // namespace rar_crafted_test
