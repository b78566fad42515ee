// The PE handler against pefile and objdump on real images: mingw-w64
// builds made here (PE32 and PE32+ programs and libraries, alignment
// variants, an added section) and the shared PE and NSIS samples. Edits are
// made on copies and read back by pefile. Truncations and flipped header
// fields of every file attach or refuse without reading outside the object.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "formats/pe/pe_handler.h"
#include "formats/pe/pe_header.h"
#include "../format_test_support.h"
#include "host/fixtures.h"

namespace pe_peer_test {

using namespace formattest;

namespace {

// Images are collected once for the whole suite, from the fixtures and from programs compiled into
// a temporary folder. RunPefile turns the output of one script run into facts per path, and
// ExpectAgreement attaches a handler to the same bytes and compares the two views. The editing
// test first predicts the bytes of each edit itself, then sends the results through that same
// comparison. Exercise works on damaged images, where no answer is compared and only bounds and
// termination matter. Where a tool or the samples are missing, the tests that need them are
// skipped.
const char* const PYTHON = "/usr/bin/python3";

// The answers for the entry point and the conversions stay text and are compared with
// std::to_string of the handler's result, so the comparison does not depend on the width or sign
// of that result.
struct PeerFacts {
    bool parsed = false;
    std::vector<uint64_t> fields;
    std::vector<std::pair<uint32_t, uint32_t>> directories;  // rva, size
    std::vector<std::vector<uint32_t>> sections;              // VS VA SRD PRD characteristics
    std::string entry;
    std::vector<std::pair<uint32_t, std::string>> rvas, offsets;
};

// Starts the script once for all paths and reads its output as one record per line, the first word
// naming the kind. If the command fails the map is empty, which the callers take as pefile not
// being installed. Paths are put in single quotes, so they must not contain one.
std::map<std::string, PeerFacts> RunPefile(const std::vector<std::string>& paths) {
    std::map<std::string, PeerFacts> facts;
    std::string command = std::string(PYTHON) + " " + SCANCORE_SOURCE_DIR + "/tests/formats/pe/pe_fields.py";
    for (const std::string& p : paths) command += " '" + p + "'";
    std::string out;
    if (!RunCommand(command, &out)) return facts;
    std::istringstream lines(out);
    std::string line;
    // Points at the file whose records are being read. It stays null until the first "file" line,
    // and whatever is printed before that is dropped.
    PeerFacts* current = nullptr;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "file") {
            // The path is the rest of the line after "file ", not the next word, so a path with
            // spaces stays whole.
            std::string path = line.substr(5);
            // Elements of a std::map keep their address while others are added, so the pointer
            // holds until the next "file" line replaces it.
            current = &facts[path];
            // A file counts as parsed unless an "error" line follows it.
            current->parsed = true;
        } else if (!current) {
            continue;
        } else if (kind == "error") {
            current->parsed = false;
        } else if (kind == "field") {
            // The index is read only to step over it. Values are appended, so fields, directories
            // and sections take their position from the order of the lines, and the script has to
            // print them in index order.
            unsigned index;
            uint64_t value;
            in >> index >> value;
            current->fields.push_back(value);
        } else if (kind == "dir") {
            unsigned index;
            uint32_t rva, size;
            in >> index >> rva >> size;
            current->directories.push_back({rva, size});
        } else if (kind == "section") {
            unsigned index;
            std::vector<uint32_t> s(5);
            in >> index >> s[0] >> s[1] >> s[2] >> s[3] >> s[4];
            current->sections.push_back(s);
        } else if (kind == "entry") {
            in >> current->entry;
        } else if (kind == "rva" || kind == "offset") {
            uint32_t value;
            std::string answer;
            in >> value >> answer;
            (kind == "rva" ? current->rvas : current->offsets).push_back({value, answer});
        }
    }
    return facts;
}

// Compares the handler's view of `bytes` with pefile's facts.
void ExpectAgreement(const std::string& name, const std::vector<uint8_t>& bytes, const PeerFacts& peer,
                     bool conversions) {
    // The assertions below end only this function. The caller goes on with its next image, and the
    // trace tells which image a failure belongs to.
    SCOPED_TRACE(name);
    ASSERT_TRUE(peer.parsed) << "pefile refused it";
    ObjectPtr object = MakeObject(bytes);
    CPEHandler handler;
    ASSERT_TRUE(handler.Attach(object->Itf()));
    CPEHeader* header = handler.Header();
    // Checked before the loop, because the vector is then indexed by field number.
    ASSERT_EQ(peer.fields.size(), 11u);
    for (uint32_t i = 0; i < PE_FIELD_COUNT; ++i)
        EXPECT_EQ(header->GetField(i, PE_ACCESS_CACHED), peer.fields[i]) << "field " << i;
    EXPECT_EQ(handler.GetImageBase(), peer.fields[PE_FIELD_IMAGE_BASE]);
    for (size_t i = 0; i < peer.directories.size() && i < 16; ++i) {
        EXPECT_EQ(handler.GetDirectoryRVA(static_cast<uint32_t>(i)), peer.directories[i].first) << "dir " << i;
        EXPECT_EQ(handler.GetDirectorySize(static_cast<uint32_t>(i)), peer.directories[i].second) << "dir " << i;
    }
    ASSERT_EQ(handler.GetSectionCount(), peer.sections.size());
    uint32_t sizeOfImage = static_cast<uint32_t>(peer.fields[PE_FIELD_SIZE_OF_IMAGE]);
    for (size_t i = 0; i < peer.sections.size(); ++i) {
        const PESectionRecord* row = handler.GetSection(static_cast<int32_t>(i));
        const std::vector<uint32_t>& s = peer.sections[i];
        // The handler extends the last section to the end of the image, while pefile reports the
        // size stored in the header. With a section at 0x4000 of size 0x500 and SizeOfImage
        // 0x5000, the expected size is 0x1000 and not 0x500. Other sections keep the stored size,
        // and so does a last one that already reaches the end. The sum is made in 64 bits so that
        // it cannot wrap.
        uint32_t virtualSize = s[0];
        if (i + 1 == peer.sections.size() && static_cast<uint64_t>(s[0]) + s[1] < sizeOfImage)
            virtualSize = sizeOfImage - s[1];
        EXPECT_EQ(row->VirtualSize, virtualSize) << "section " << i;
        EXPECT_EQ(row->VirtualAddress, s[1]) << "section " << i;
        EXPECT_EQ(row->SizeOfRawData, s[2]) << "section " << i;
        EXPECT_EQ(row->PointerToRawData, s[3]) << "section " << i;
        EXPECT_EQ(row->Characteristics, s[4]) << "section " << i;
        EXPECT_EQ(handler.GetSectionCharacteristics(static_cast<int32_t>(i), false), s[4]) << "section " << i;
    }
    if (!conversions) return;
    EXPECT_EQ(std::to_string(handler.GetEntryPointOffset()), peer.entry);
    // The conversions take 32-bit addresses, so only the low half of a PE32+ base is used:
    // 0x140000000 becomes 0x40000000, and RVA 0x1000 is asked for as 0x40001000.
    uint32_t base = static_cast<uint32_t>(peer.fields[PE_FIELD_IMAGE_BASE]);
    // Without this, a script that printed no conversions would let both loops pass with nothing
    // compared.
    ASSERT_FALSE(peer.rvas.empty());
    for (auto& c : peer.rvas) EXPECT_EQ(std::to_string(handler.VAToOffset(base + c.first)), c.second) << "rva " << c.first;
    for (auto& c : peer.offsets)
        EXPECT_EQ(std::to_string(handler.OffsetToVA(c.first) - base), c.second) << "offset " << c.first;
}

struct Sample {
    std::string name;
    std::string path;
    bool built;  // made here by mingw-w64: conversions are compared too
};

class PEPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder.reset(new TempFolder);
        // The list is static and outlives a run of the suite. When the tests are repeated in one
        // process, old entries would point into the previous temporary folder.
        samples.clear();
        if (FixturesPresentHere()) {
            for (const char* folderName : {"pe", "nsis"}) {
                std::string out;
                // The listing is split at white space, so a fixture's name must not contain any.
                RunCommand("ls " + testhost::FixturePath(folderName), &out);
                std::istringstream names(out);
                std::string name;
                while (names >> name) samples.push_back({name, testhost::FixturePath(folderName) + "/" + name, false});
            }
        }
        // Both compilers are needed. With either one absent the fixtures remain the only samples,
        // and Built returns null for each name.
        if (!HaveTool("i686-w64-mingw32-gcc") || !HaveTool("x86_64-w64-mingw32-gcc")) return;
        const std::string dir = folder->Path();
        WriteText(dir + "/m.c",
                  "#include <stdio.h>\n"
                  "static const char text[] = \"handler sample\";\n"
                  "int table[1024] = {1, 2, 3};\n"
                  "int main(int argc, char** argv) { (void)argv; table[argc] = 4; puts(text); return table[2]; }\n");
        WriteText(dir + "/d.c", "__declspec(dllexport) int twice(int x) { return 2 * x; }\n");
        std::vector<uint8_t> blob(3000);
        for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + 5);
        WriteFile(dir + "/blob", blob);
        // The flags make .extra a loaded section with contents, so it gets raw data and an address
        // like the linked ones. The blob's relative name resolves because each command first
        // changes into the folder.
        const std::string addSection =
            "--add-section .extra=blob --set-section-flags .extra=contents,alloc,load,readonly,data ";
        // The order matters: the two objcopy commands read i686.exe and x64.exe, which earlier
        // entries produce. The address given for .extra includes the image base, so 0x40c000
        // stands for RVA 0xC000 and 0x14000d000 for RVA 0xD000.
        struct Build {
            const char* name;
            std::string command;
        } builds[] = {
            {"i686.exe", "i686-w64-mingw32-gcc -O1 -s -o i686.exe m.c"},
            {"i686.dll", "i686-w64-mingw32-gcc -O1 -s -shared -o i686.dll d.c"},
            {"x64.exe", "x86_64-w64-mingw32-gcc -O1 -s -o x64.exe m.c"},
            {"x64.dll", "x86_64-w64-mingw32-gcc -O1 -s -shared -o x64.dll d.c"},
            {"i686-align.exe",
             "i686-w64-mingw32-gcc -O1 -s -Wl,--file-alignment=0x1000,--section-alignment=0x2000 -o i686-align.exe m.c"},
            {"i686-small.exe",
             "i686-w64-mingw32-gcc -O1 -s -Wl,--file-alignment=0x80,--section-alignment=0x80 -o i686-small.exe m.c"},
            {"i686-extra.exe",
             "i686-w64-mingw32-objcopy " + addSection + "--change-section-address .extra=0x40c000 i686.exe i686-extra.exe"},
            {"x64-extra.exe", "x86_64-w64-mingw32-objcopy " + addSection +
                                  "--change-section-address .extra=0x14000d000 x64.exe x64-extra.exe"},
        };
        for (const Build& b : builds) {
            // A command that fails only leaves its image out of the list; AgreesWithPefile notices
            // it by counting.
            if (RunCommand("cd '" + dir + "' && " + b.command)) samples.push_back({b.name, dir + "/" + b.name, true});
        }
    }
    static void TearDownTestSuite() { folder.reset(); }

    static bool FixturesPresentHere() { return testhost::FixturesPresent(); }
    static void WriteText(const std::string& path, const std::string& text) {
        WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    static std::vector<uint8_t> Load(const Sample& s) {
        std::vector<uint8_t> bytes;
        ReadFile(s.path, &bytes);
        return bytes;
    }
    // Finds an image compiled here and passes over a fixture of the same name. Null means it was
    // not built, and the callers then skip.
    static const Sample* Built(const std::string& name) {
        for (const Sample& s : samples)
            if (s.built && s.name == name) return &s;
        return nullptr;
    }

    // Made anew for each test, unlike the folder and the samples, which the suite shares.
    testhost::CacheHost host;
    static std::unique_ptr<TempFolder> folder;
    static std::vector<Sample> samples;
};

std::unique_ptr<TempFolder> PEPeerTest::folder;
std::vector<Sample> PEPeerTest::samples;

TEST_F(PEPeerTest, AgreesWithPefile) {
    if (samples.empty()) GTEST_SKIP() << "no samples: neither fixtures nor mingw-w64";
    std::vector<std::string> paths;
    for (const Sample& s : samples) paths.push_back(s.path);
    std::map<std::string, PeerFacts> facts = RunPefile(paths);
    if (facts.empty()) GTEST_SKIP() << "pefile is not installed";
    size_t built = 0;
    for (const Sample& s : samples) {
        // A path the script never mentioned gets an empty entry here with parsed false, so it is
        // reported as a failure and not passed over.
        ExpectAgreement(s.name, Load(s), facts[s.path], s.built);
        built += s.built;
    }
    if (HaveTool("i686-w64-mingw32-gcc")) {
        EXPECT_EQ(built, 8u) << "every mingw-w64 build ran";
    }
}

TEST_F(PEPeerTest, LibrariesAndLayoutsAsObjdumpReadsThem) {
    for (const char* name : {"i686.dll", "x64.dll", "x64.exe", "i686-align.exe"}) {
        const Sample* s = Built(name);
        if (!s) GTEST_SKIP() << "mingw-w64 is not installed";
        // The first letter of the name selects the objdump for the image's architecture.
        std::string tool = name[0] == 'x' ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
        std::string out;
        ASSERT_TRUE(RunCommand(tool + " -p '" + s->path + "'", &out));
        std::vector<uint8_t> bytes = Load(*s);
        ObjectPtr object = MakeObject(bytes);
        CPEHandler handler;
        ASSERT_TRUE(handler.Attach(object->Itf()));
        // Looks for the key at the start of a line, so the same word in the middle of another line
        // does not match, and reads the next word as hexadecimal: "00000010" gives 16. A missing
        // key gives all ones, which shows up as a mismatch.
        auto value = [&](const std::string& key) -> uint64_t {
            size_t at = out.find("\n" + key);
            if (at == std::string::npos) return ~0ull;
            std::istringstream in(out.substr(at + key.size() + 1));
            std::string hex;
            in >> hex;
            return std::stoull(hex, nullptr, 16);
        };
        EXPECT_EQ(handler.GetImageBase(), value("ImageBase")) << name;
        EXPECT_EQ(handler.GetSizeOfImage(), value("SizeOfImage")) << name;
        EXPECT_EQ(handler.GetSectionAlignment(), value("SectionAlignment")) << name;
        EXPECT_EQ(handler.GetEntryPointRVA(), value("AddressOfEntryPoint")) << name;
        EXPECT_EQ(handler.GetDirectoryCount(), value("NumberOfRvaAndSizes")) << name;
        uint32_t characteristics = handler.Header()->GetField16(PE_FIELD_CHARACTERISTICS, PE_ACCESS_CACHED);
        // Bit 0x2000 of the characteristics marks a DLL, so it has to be set for the two .dll
        // names and clear for the others.
        EXPECT_EQ((characteristics & 0x2000) != 0, std::string(name).find(".dll") != std::string::npos) << name;
        EXPECT_EQ(handler.Header()->GetField(PE_FIELD_SIZE_OF_OPTIONAL_HEADER, PE_ACCESS_CACHED),
                  name[0] == 'x' ? 240u : 224u);
        // mingw-w64 lays sections out back to back: SizeOfImage recomputed
        // from the section sizes is the linker's.
        ASSERT_TRUE(handler.UpdateSizeOfImage()) << name;
        // The recomputed value equals the stored one, so the whole file must still match, not just
        // the field.
        EXPECT_EQ(object->Content(), bytes) << name;
    }
}

// Bytes outside the edited header fields stay as they were.
TEST_F(PEPeerTest, EditsReadBackByPefile) {
    std::vector<std::string> outputs;
    std::vector<std::vector<uint8_t>> edited;
    for (const char* name : {"i686.exe", "x64-extra.exe", "i686-small.exe"}) {
        const Sample* s = Built(name);
        if (!s) GTEST_SKIP() << "mingw-w64 is not installed";
        std::vector<uint8_t> original = Load(*s);
        uint32_t lfanew = Get32(original, 60);

        // 1. The last section cut off whole, SizeOfImage recomputed.
        {
            ObjectPtr object = MakeObject(original);
            CPEHandler handler;
            ASSERT_TRUE(handler.Attach(object->Itf()));
            uint32_t count = handler.GetSectionCount();
            int32_t last = static_cast<int32_t>(handler.GetLastRawSection());
            ASSERT_EQ(last, static_cast<int32_t>(count - 1)) << name;
            // The position and the header slot are read before the removal, since the section can
            // no longer be asked for afterwards.
            uint32_t start = handler.GetSectionRawOffset(last);
            uint32_t slot = handler.GetSectionHeaderOffset(count - 1);
            ASSERT_TRUE(handler.RemoveSectionRange(last, 0, 0, 0, true, true)) << name;
            // The expected file ends where the section's raw data began, so anything that followed
            // the data goes with it.
            std::vector<uint8_t> expected(original.begin(), original.begin() + start);
            Put16(expected, lfanew + 6, count - 1);
            std::fill(expected.begin() + slot, expected.begin() + slot + 40, 0);
            // This value comes from the handler itself. The comparison shows that the file holds
            // the size the handler reports, not that the size is right.
            Put32(expected, lfanew + 80, handler.GetSizeOfImage());
            // Directories inside the removed section are cleared.
            for (uint32_t d = 0; d < 16; ++d) {
                // An optional header of 240 bytes means PE32+, whose directories start 16 bytes
                // later than those of PE32.
                uint32_t at = handler.Header()->GetField16(PE_FIELD_SIZE_OF_OPTIONAL_HEADER, PE_ACCESS_CACHED) == 240
                                  ? lfanew + 136 + 8 * d
                                  : lfanew + 120 + 8 * d;
                // Which entries were cleared is learned from the result. Each of them must have
                // pointed at or beyond the start of the section that is now last, and both its
                // halves must be zero.
                if (Get32(object->Content(), at) == 0 && Get32(original, at) != 0) {
                    EXPECT_GE(Get32(original, at), handler.GetSectionRVA(static_cast<int32_t>(count - 2))) << name;
                    Put32(expected, at, 0);
                    Put32(expected, at + 4, 0);
                }
            }
            EXPECT_EQ(object->Content(), expected) << name;
            outputs.push_back(folder->File(std::string("cut-") + name));
            edited.push_back(object->Content());
        }
        // 2. The last file-alignment unit of the first section, the rest of
        // the file moved down; then new characteristics and entry point.
        {
            ObjectPtr object = MakeObject(original);
            CPEHandler handler;
            ASSERT_TRUE(handler.Attach(object->Itf()));
            uint32_t unit = handler.Header()->GetField32(PE_FIELD_FILE_ALIGNMENT, PE_ACCESS_CACHED);
            uint32_t start = handler.GetSectionRawOffset(0), size = handler.GetSectionRawSize(0);
            // The first section has to keep some raw data after losing one unit.
            ASSERT_GE(size, 2 * unit);
            ASSERT_EQ(handler.NextSectionByRawOffset(0), 1) << name;
            // With no gap between the sections, the expected file is the original with one unit
            // taken out, and no padding has to be worked out.
            ASSERT_EQ(handler.GetSectionRawOffset(1), start + size) << "raw data back to back";
            ASSERT_TRUE(handler.RemoveSectionRange(0, start + size - unit, unit, 0, false, false)) << name;
            ASSERT_TRUE(handler.SetSectionCharacteristics(1, 0xC0000040, true));
            ASSERT_TRUE(handler.SetEntryPointRVA(handler.GetSectionRVA(0) + 0x10));
            // The part before the last unit is joined to what follows the section. With a start of
            // 0x400, a size of 0x1800 and a unit of 0x200, bytes 0x1A00 to 0x1BFF disappear.
            std::vector<uint8_t> expected(original.begin(), original.begin() + (start + size - unit));
            expected.insert(expected.end(), original.begin() + start + size, original.end());
            uint32_t table = handler.GetSectionTableOffset();
            Put32(expected, table + 16, size - unit);
            // The first section keeps its place and only its raw size shrinks, so the pointers are
            // adjusted from the second one on. A pointer of 0, as in a section without raw data,
            // is not above the start and stays 0; 0x1C00 becomes 0x1A00 with a unit of 0x200.
            for (uint32_t i = 1; i < handler.GetSectionCount(); ++i) {
                uint32_t pointer = Get32(original, table + 40 * i + 20);
                if (pointer > start) Put32(expected, table + 40 * i + 20, pointer - unit);
            }
            Put32(expected, table + 40 + 36, 0xC0000040);
            Put32(expected, lfanew + 40, handler.GetSectionRVA(0) + 0x10);
            EXPECT_EQ(object->Content(), expected) << name;
            outputs.push_back(folder->File(std::string("shrunk-") + name));
            edited.push_back(object->Content());
        }
    }
    // All results are written before the script runs, so a single run covers them. The byte
    // comparisons above have already been made when a missing pefile skips the rest.
    for (size_t i = 0; i < outputs.size(); ++i) ASSERT_TRUE(WriteFile(outputs[i], edited[i]));
    std::map<std::string, PeerFacts> facts = RunPefile(outputs);
    if (facts.empty()) GTEST_SKIP() << "pefile is not installed";
    for (size_t i = 0; i < outputs.size(); ++i) ExpectAgreement(outputs[i], edited[i], facts[outputs[i]], true);
}

// Runs every read-only operation with values from the image on the object
// (reset to `bytes` first) and, with `edit`, two cuts and a SizeOfImage
// update. Nothing may read outside the object or loop without end.
void Exercise(testhost::MemoryScanObject* object, const std::vector<uint8_t>& bytes, bool edit) {
    // The object is reused between calls and an earlier call may have edited or shortened it, so
    // the bytes are put back first.
    object->Content() = bytes;
    ASSERT_TRUE(object->SetSize(bytes.size()));  // drops the cached pages
    u64 size = bytes.size();
    CPEHandler handler;
    // Refusing a damaged image is a valid outcome.
    if (!handler.Attach(object->Itf())) return;
    uint32_t count = handler.GetSectionCount();
    ASSERT_LE(count, 0xFFFFu);
    if (count) {
        // An accepted image must have its whole section table inside the file, 40 bytes for each
        // section.
        ASSERT_LE(static_cast<u64>(handler.GetSectionTableOffset()) + 40ull * count, size);
    }
    // The limit keeps the run short when the section count itself was flipped to a large number.
    // The results are ignored; the calls only have to return.
    for (uint32_t i = 0; i < count && i < 128; ++i) {
        const PESectionRecord* row = handler.GetSection(static_cast<int32_t>(i));
        ASSERT_NE(row, nullptr);
        handler.FindSectionByRVA(row->VirtualAddress + row->EffectiveVirtualSize / 2);
        handler.FindSectionByOffset(row->PointerToRawData);
        handler.VAToOffset(static_cast<uint32_t>(handler.GetImageBase()) + row->VirtualAddress);
        handler.OffsetToVA(row->PointerToRawData + row->SizeOfRawData - 1);
        handler.GetSectionCharacteristics(static_cast<int32_t>(i), false);
        handler.NextSectionByRawOffset(static_cast<int32_t>(i));
    }
    handler.GetEntryPointRVA();
    handler.GetLastRawSection();
    if (!edit || count == 0) return;
    int32_t middle = static_cast<int32_t>(count / 2);
    const PESectionRecord* row = handler.GetSection(middle);
    // The row is read for the arguments of this cut and not used afterwards, when the sections may
    // have changed.
    handler.RemoveSectionRange(middle, row->PointerToRawData + row->SizeOfRawData / 2, 0, 0, false, true);
    // The count is asked for again, since the one above dates from before the first cut.
    if (handler.GetSectionCount() > 0) handler.RemoveSectionRange(0, 0, 0, 0, true, true);
    handler.UpdateSizeOfImage();
    ASSERT_LE(object->Content().size(), bytes.size()) << "edits never grow the file";
}

TEST_F(PEPeerTest, TruncationsAndFlippedFieldsStayInside) {
    if (samples.empty()) GTEST_SKIP() << "no samples";
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> bytes = Load(s);
        ObjectPtr object = MakeObject(bytes);
        // Every prefix (or a spread of them), longest first, cut in place.
        std::vector<size_t> lengths = PrefixLengths(bytes.size());
        // The object is shortened in place and its lost bytes are not restored, so the lengths
        // have to run downwards.
        for (size_t k = lengths.size(); k-- > 0;) {
            ASSERT_TRUE(object->SetSize(lengths[k]));
            CPEHandler handler;
            if (handler.Attach(object->Itf())) {
                // The e_lfanew field takes bytes 60 to 63, so a file shorter than 64 bytes must
                // have been refused.
                ASSERT_GE(lengths[k], 64u);
                for (uint32_t i = 0; i < handler.GetSectionCount() && i < 8; ++i)
                    handler.FindSectionByOffset(handler.GetSectionRawOffset(static_cast<int32_t>(i)));
                handler.VAToOffset(static_cast<uint32_t>(handler.GetImageBase()) + handler.GetEntryPointRVA());
            }
            if (HasFatalFailure()) return;
        }

        // Flipped fields: every operation on the flipped image; the edits
        // where the field steers them (alignment and raw data placement),
        // on files small enough to keep the run short.
        if (bytes.size() < 64) continue;
        uint32_t lfanew = Get32(bytes, 60);
        uint32_t fileSize = static_cast<uint32_t>(bytes.size());
        bool small = bytes.size() <= 20000;
        // Changes one field in a fresh copy, so flips do not add up, and does nothing when the
        // field does not lie wholly in the file. Edits run only if both the caller asks for them
        // and the file is small.
        auto flip = [&](size_t at, int width, uint32_t value, bool edit) {
            if (at + width > bytes.size()) return;
            std::vector<uint8_t> copy = bytes;
            if (width == 2)
                Put16(copy, at, value);
            else
                Put32(copy, at, value);
            Exercise(object.get(), copy, edit && small);
        };
        for (uint32_t v : {0u, 1u, 0x40u, fileSize - 1, fileSize, 0x7FFFFFFFu, 0xFFFFFFFFu}) flip(60, 4, v, false);
        // The remaining fields are found through the original e_lfanew, so an image whose value
        // points past its end has nothing more to flip.
        if (lfanew >= bytes.size()) continue;
        for (uint32_t v : {0u, 1u, 2u, 0x60u, 0x7FFFu, 0xFFFFu}) {
            flip(lfanew + 6, 2, v, false);   // NumberOfSections
            flip(lfanew + 20, 2, v, false);  // SizeOfOptionalHeader
        }
        // Zero would break a division, 3 is no power of two, and the two largest values make
        // rounding up overflow 32 bits.
        for (uint32_t v : {0u, 1u, 3u, 0x200u, 0x80000000u, 0xFFFFFFFFu}) {
            flip(lfanew + 56, 4, v, false);  // SectionAlignment
            flip(lfanew + 60, 4, v, true);   // FileAlignment
            flip(lfanew + 80, 4, v, false);  // SizeOfImage
        }
        // The section table follows the 24 bytes of signature and file header and the optional
        // header: 0x80 + 24 + 224 = 0x178. If the size field is cut off, 0 stands in for it.
        uint32_t table = lfanew + 24 + (lfanew + 22 <= bytes.size() ? Get16(bytes, lfanew + 20) : 0);
        uint32_t sections = lfanew + 8 <= bytes.size() ? Get16(bytes, lfanew + 6) : 0;
        for (uint32_t i = 0; i < sections && i < 12; ++i) {
            // The values sit on the edges: nothing, the last byte of the file, just past it, and
            // sums with the other field that can exceed 32 bits.
            for (uint32_t v : {0u, fileSize - 1, fileSize, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                bool edit = i < 4 && (v == 0 || v == fileSize || v == 0xFFFFFFFFu);
                flip(table + 40 * i + 20, 4, v, edit);  // PointerToRawData
                flip(table + 40 * i + 16, 4, v, edit);  // SizeOfRawData
            }
        }
        // A fatal failure inside Exercise ends only that call, so it is checked here to stop
        // before the next sample.
        if (HasFatalFailure()) return;
    }
}

}  // namespace

}  // namespace pe_peer_test
