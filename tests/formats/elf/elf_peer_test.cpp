// The ELF handler against pyelftools and readelf on real files: gcc -m32
// programs (dynamic, static, position-independent), a shared library, an
// object file, a native 64-bit program, a big-endian MIPS program, copies
// without a byte-order mark, and the shared ELF samples. Truncations and
// flipped program-header fields construct without reading outside the file.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "formats/elf/elf_handler.h"
#include "../format_test_support.h"
#include "host/fixtures.h"

namespace elf_peer_test {

using namespace formattest;

namespace {

// Checks CELFHandler against independent ELF readers on real binaries, then on damaged copies of
// them. The suite setup gathers sample files and whatever the installed toolchains can build, and
// derives copies with the byte-order mark zeroed. RunPyelftools runs a script over the sample
// paths and parses its lines into one ElfFacts per path, which the agreement test compares with
// the handler and with readelf. The remaining tests need no outside reader. A missing tool
// shortens the sample list or skips a test instead of failing it.
struct ElfFacts {
    bool header = false;
    bool outside = false;
    uint32_t elfClass = 0, bigEndian = 0, entry = 0, phoff = 0, phentsize = 0, phnum = 0;
    std::vector<std::vector<uint32_t>> segments;  // offset vaddr filesz memsz
    // Stays text because the script can answer "none" as well as a decimal number.
    std::string entryOffset;
    std::vector<std::pair<uint32_t, std::string>> addresses, offsets;
};

// Returns an empty map when the command fails, which the caller takes as a reason to skip. The
// output is line based: a "file" line selects the entry that the lines after it fill.
std::map<std::string, ElfFacts> RunPyelftools(const std::vector<std::string>& paths) {
    std::map<std::string, ElfFacts> facts;
    std::string command = std::string("/usr/bin/python3 ") + SCANCORE_SOURCE_DIR + "/tests/formats/elf/elf_facts.py";
    for (const std::string& p : paths) command += " '" + p + "'";
    std::string out;
    if (!RunCommand(command, &out)) return facts;
    std::istringstream lines(out);
    std::string line;
    ElfFacts* current = nullptr;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "file") {
            // Takes the rest of the line after "file ", so a path with spaces stays whole. The
            // pointer remains valid while more files are added, because std::map does not move its
            // elements.
            current = &facts[line.substr(5)];
        } else if (!current) {
            continue;
        } else if (kind == "header") {
            current->header = true;
            in >> current->elfClass >> current->bigEndian >> current->entry >> current->phoff >> current->phentsize >>
                current->phnum;
        } else if (kind == "outside") {
            current->outside = true;
        } else if (kind == "segment") {
            unsigned index;
            std::string type;
            // The index and type are read only to get past them; segments are kept in the order of
            // their lines, which must match the handler's header order.
            std::vector<uint32_t> s(4);
            in >> index >> type >> s[0] >> s[1] >> s[2] >> s[3];
            current->segments.push_back(s);
        } else if (kind == "entry") {
            in >> current->entryOffset;
        } else if (kind == "address" || kind == "offset") {
            uint32_t value;
            std::string answer;
            in >> value >> answer;
            (kind == "address" ? current->addresses : current->offsets).push_back({value, answer});
        }
    }
    return facts;
}

struct Sample {
    std::string name;
    std::string path;
};

class ELFPeerTest : public ::testing::Test {
protected:
    // Runs once before the first test, since compiling for each test would be slow; the folder and
    // lists it fills are static for that reason.
    static void SetUpTestSuite() {
        folder.reset(new TempFolder);
        samples.clear();
        if (testhost::FixturesPresent()) {
            std::string out;
            RunCommand("ls " + testhost::FixturePath("elf"), &out);
            std::istringstream names(out);
            std::string name;
            while (names >> name) samples.push_back({name, testhost::FixturePath("elf") + "/" + name});
        }
        const std::string dir = folder->Path();
        const std::string c = "int value = 3;\nint main(void) { return value - 3; }\n";
        WriteFile(dir + "/e.c", std::vector<uint8_t>(c.begin(), c.end()));
        // Defines __start, the entry symbol the MIPS linker looks for by default, so the program
        // links without a C library.
        const std::string s = ".globl __start\n.text\n__start:\n nop\n nop\n.data\n.word 1\n";
        WriteFile(dir + "/b.s", std::vector<uint8_t>(s.begin(), s.end()));
        struct Build {
            const char* name;
            const char* command;
        } builds[] = {
            {"e32", "gcc -m32 -o e32 e.c"},
            {"e32.so", "gcc -m32 -shared -fPIC -o e32.so e.c"},
            {"e32-static", "gcc -m32 -static -o e32-static e.c"},
            {"e32-pie", "gcc -m32 -pie -fPIE -o e32-pie e.c"},
            {"e32.o", "gcc -m32 -c -o e32.o e.c"},
            {"e64", "gcc -o e64 e.c"},
            {"mips", "mips-linux-gnu-as -o b.o b.s && mips-linux-gnu-ld -o mips b.o"},
        };
        for (const Build& b : builds) {
            // A build that fails just adds no sample, so a machine without 32-bit or MIPS support
            // still tests the rest.
            if (RunCommand("cd '" + dir + "' && " + b.command)) samples.push_back({b.name, dir + "/" + b.name});
        }
        // Copies without a byte-order mark: the handler decides from e_type
        // and e_machine; pyelftools reads them as ELFDATANONE and is not asked.
        for (const char* name : {"e32", "mips"}) {
            std::vector<uint8_t> bytes;
            if (!ReadFile(dir + "/" + name, &bytes)) continue;
            // Byte 5 is EI_DATA, and 0 declares no byte order. The MIPS file stores e_type 2 as 00
            // 02 and e_machine 8 as 00 08, which read little-endian as 0x0200 and 0x0800; both
            // being large shows that the file is big-endian.
            bytes[5] = 0;
            std::string path = dir + "/" + name + "-nodata";
            if (WriteFile(path, bytes)) noByteOrder.push_back({std::string(name) + "-nodata", path});
        }
    }
    static void TearDownTestSuite() { folder.reset(); }

    static std::vector<uint8_t> Load(const std::string& path) {
        std::vector<uint8_t> bytes;
        ReadFile(path, &bytes);
        return bytes;
    }

    testhost::CacheHost host;
    static std::unique_ptr<TempFolder> folder;
    static std::vector<Sample> samples;
    static std::vector<Sample> noByteOrder;
};

std::unique_ptr<TempFolder> ELFPeerTest::folder;
std::vector<Sample> ELFPeerTest::samples;
std::vector<Sample> ELFPeerTest::noByteOrder;

TEST_F(ELFPeerTest, AgreesWithPyelftoolsAndReadelf) {
    if (samples.empty()) GTEST_SKIP() << "no samples";
    std::vector<std::string> paths;
    for (const Sample& s : samples) paths.push_back(s.path);
    std::map<std::string, ElfFacts> facts = RunPyelftools(paths);
    if (facts.empty()) GTEST_SKIP() << "pyelftools is not installed";
    std::map<uint32_t, int> statuses;
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        // The lookup creates an empty entry for a path the script did not report, and the
        // assertion on `header` then stops the test.
        const ElfFacts& peer = facts[s.path];
        ASSERT_TRUE(peer.header);
        ObjectPtr object = MakeObject(Load(s.path));
        CELFHandler handler(object->Itf());
        // The order of the conditions is part of the expectation. A 64-bit file gives 1 whatever
        // its table looks like, a zero e_phoff gives 3 before any range is considered, and only
        // then does a table outside the file give 6.
        uint32_t expected = peer.elfClass == 64 ? 1 : peer.phoff == 0 ? 3 : peer.outside ? 6 : 0;
        ASSERT_EQ(handler.Status(), expected);
        // Counted before refused files are left, so the totals at the end include them.
        ++statuses[expected];
        if (expected != 0) continue;
        EXPECT_EQ(handler.IsBigEndian(), peer.bigEndian != 0);
        EXPECT_EQ(handler.Header().e_entry, peer.entry);
        EXPECT_EQ(handler.Header().e_phoff, peer.phoff);
        EXPECT_EQ(handler.Header().e_phnum, peer.phnum);
        ASSERT_EQ(handler.ProgramHeaderCount(), peer.segments.size());
        for (size_t i = 0; i < peer.segments.size(); ++i) {
            const ELFProgramHeader& h = handler.ProgramHeaders()[i];
            EXPECT_EQ(std::vector<uint32_t>({h.p_offset, h.p_vaddr, h.p_filesz, h.p_memsz}), peer.segments[i]) << i;
        }
        // With "none" there is no number to compare, so the handler's answer is not checked.
        if (peer.entryOffset != "none") {
            EXPECT_EQ(std::to_string(handler.GetEntryPointOffset()), peer.entryOffset);
        }
        for (auto& a : peer.addresses) EXPECT_EQ(std::to_string(handler.AddressToOffset(a.first)), a.second);
        for (auto& o : peer.offsets) EXPECT_EQ(std::to_string(handler.OffsetToAddress(o.first)), o.second);

        std::string out;
        // Without readelf the sample has still been compared with pyelftools above.
        if (!RunCommand("readelf -h '" + s.path + "'", &out)) continue;
        // Parses the number that follows the key in readelf's output. Base 0 accepts both the 0x
        // form of the entry point and the decimal offsets, and parsing stops at any words after
        // the number. A missing key gives all ones in 64 bits, which no 32-bit field can equal, so
        // the comparison fails rather than passing unnoticed.
        auto field = [&](const std::string& key) -> uint64_t {
            size_t at = out.find(key);
            if (at == std::string::npos) return ~0ull;
            return std::stoull(out.substr(at + key.size()), nullptr, 0);
        };
        EXPECT_EQ(handler.Header().e_entry, field("Entry point address:"));
        EXPECT_EQ(handler.Header().e_phoff, field("Start of program headers:"));
        EXPECT_EQ(handler.Header().e_phnum, field("Number of program headers:"));
    }
    // The totals depend on the full sample set, so they are checked only with the fixtures and the
    // MIPS linker present. Statuses 3 and 6 are added together, which leaves open how the refused
    // samples divide between them.
    if (testhost::FixturesPresent() && HaveTool("mips-linux-gnu-ld")) {
        // gcc programs and library, mips, two samples parse; the 64-bit
        // program, the object file and three samples are refused.
        EXPECT_EQ(statuses[0], 7);
        EXPECT_EQ(statuses[1], 1);
        EXPECT_EQ(statuses[3] + statuses[6], 4);
    }
}

TEST_F(ELFPeerTest, WithoutByteOrderMarkReadsLikeTheOriginal) {
    if (noByteOrder.empty()) GTEST_SKIP() << "gcc -m32 and mips binutils are missing";
    for (const Sample& s : noByteOrder) {
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> bytes = Load(s.path);
        ObjectPtr object = MakeObject(bytes);
        CELFHandler handler(object->Itf());
        // Puts the mark back by name: 2, big-endian, for the MIPS copy and 1, little-endian, for
        // the gcc one. The handler over these bytes serves as the reference.
        bytes[5] = s.name[0] == 'm' ? 2 : 1;
        ObjectPtr originalObject = MakeObject(bytes);
        CELFHandler original(originalObject->Itf());
        ASSERT_EQ(handler.Status(), 0u);
        EXPECT_EQ(handler.IsBigEndian(), s.name[0] == 'm');
        EXPECT_EQ(handler.GetEntryPointOffset(), original.GetEntryPointOffset());
        // Two handlers that both found nothing would agree on 0, so a real offset is required too.
        EXPECT_NE(handler.GetEntryPointOffset(), 0u);
        ASSERT_EQ(handler.ProgramHeaderCount(), original.ProgramHeaderCount());
        for (uint32_t i = 0; i < handler.ProgramHeaderCount(); ++i)
            EXPECT_EQ(handler.ProgramHeaders()[i].p_vaddr, original.ProgramHeaders()[i].p_vaddr);
    }
}

// Constructs over the bytes and converts values taken from the table; a
// parsed table lies inside the file.
void Exercise(ObjectPtr& object, u64 size) {
    CELFHandler handler(object->Itf());
    uint32_t status = handler.Status();
    // Status 4 is left out because no allocation is refused here. A failed assertion returns only
    // from this function, so callers have to ask HasFatalFailure.
    ASSERT_TRUE(status == 0 || status == 1 || status == 3 || status == 6) << status;
    if (status != 0) return;
    uint32_t count = handler.ProgramHeaderCount();
    if (count) {
        ASSERT_GE(handler.Header().e_phentsize, 32u);
        // Computed in 64 bits, because a flipped offset near 0xFFFFFFFF plus the table size would
        // wrap in 32 bits and seem to fit.
        ASSERT_LE(static_cast<u64>(handler.Header().e_phoff) + static_cast<u64>(handler.Header().e_phentsize) * count,
                  size);
    }
    handler.GetEntryPointOffset();
    // A flipped count can reach 65535, so only the first 16 headers are tried. The answers are
    // dropped; the calls are there to exercise the lookups with values from the file itself.
    for (uint32_t i = 0; i < count && i < 16; ++i) {
        const ELFProgramHeader& h = handler.ProgramHeaders()[i];
        handler.AddressToOffset(h.p_vaddr + h.p_memsz - 1);
        handler.OffsetToAddress(h.p_offset);
    }
}

TEST_F(ELFPeerTest, TruncationsAndFlippedFieldsStayInside) {
    std::vector<Sample> all = samples;
    all.insert(all.end(), noByteOrder.begin(), noByteOrder.end());
    if (all.empty()) GTEST_SKIP() << "no samples";
    for (const Sample& s : all) {
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> bytes = Load(s.path);
        ObjectPtr object = MakeObject(bytes);
        std::vector<size_t> lengths = PrefixLengths(bytes.size());
        for (size_t k = lengths.size(); k-- > 0;) {
            // One object is resized for all lengths, with a new handler constructed over each.
            ASSERT_TRUE(object->SetSize(lengths[k]));
            Exercise(object, lengths[k]);
            if (HasFatalFailure()) return;
        }
        // Shorter than an ELF32 header, so the fields changed below might not exist.
        if (bytes.size() < 52) continue;
        bool big = bytes[5] == 2;
        uint32_t size = static_cast<uint32_t>(bytes.size());
        // Starts from a fresh copy each time, so every run has exactly one changed field. The
        // value is written in the byte order the file declares, as 00 01 for a big-endian 1 of two
        // bytes.
        auto flip = [&](size_t at, int width, uint32_t value) {
            std::vector<uint8_t> copy = bytes;
            for (int i = 0; i < width; ++i)
                copy[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(value >> (8 * i));
            ObjectPtr flipped = MakeObject(copy);
            Exercise(flipped, copy.size());
        };
        // e_phoff: at size - 32 a single 32-byte record just fits, while at size the table starts
        // past the last byte. The two largest values probe the range arithmetic.
        for (uint32_t v : {0u, 1u, 52u, size - 32, size - 1, size, 0x7FFFFFFFu, 0xFFFFFFFFu}) flip(28, 4, v);
        for (uint32_t v : {0u, 1u, 2u, 0x100u, 0x8000u, 0xFFFFu}) flip(44, 2, v);
        // e_phentsize: 31, 32 and 33 surround the size of one record, and 56 is the entry size of
        // 64-bit files.
        for (uint32_t v : {0u, 1u, 31u, 32u, 33u, 56u, 0xFFFFu}) flip(42, 2, v);
        if (HasFatalFailure()) return;
    }
}

}  // namespace

}  // namespace elf_peer_test
