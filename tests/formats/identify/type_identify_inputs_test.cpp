// The file-type identifier on real inputs: every folder of the sample corpus
// with the mask its kind gives, inputs made here by mingw-w64, gcc, haxe and
// by hand (texts, batch files), and file(1) as a loose peer on the kind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "../format_test_support.h"
#include "formats/pe/pe_handler.h"
#include "formats/identify/type_identify.h"
#include "host/fixtures.h"
#include "host/services/test_engine_context.h"
#include "host/temp_folder.h"

namespace type_identify_inputs_test {

using formattest::HaveTool;
using formattest::ReadFile;
using formattest::RunCommand;
using formattest::WriteFile;

namespace {

struct Sample {
    std::string name;  // folder/file or generated name
    std::string path;
    u32 expected;
};

// Through ls(1): the 32-bit directory calls fail on file systems with wide
// inode numbers.
std::vector<std::string> ListFolder(const std::string& path, bool folders) {
    std::vector<std::string> names;
    std::string listing;
    if (!RunCommand("ls -1p '" + path + "'", &listing)) return names;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string name = listing.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        const bool isFolder = name.back() == '/';
        if (isFolder) name.pop_back();
        if (isFolder == folders) names.push_back(name);
    }
    return names;
}

class Identifier {
public:
    Identifier() {
        context = engine.SetMemoryManager(&host.memory).Build();
        identify = new CTypeIdentify(&engine.services);
        identify->ComponentAddRef();
    }
    ~Identifier() { identify->ComponentRelease(); }

    bool Mask(const std::string& path, u32* mask) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(path, &bytes)) return false;
        formattest::ObjectPtr object = formattest::MakeObject(bytes);
        identify->Identify(object->Itf(), IDENTIFY_CONTENT, context);
        *mask = identify->GetFileTypeMask();
        identify->Identify(nullptr, IDENTIFY_BOOT, context);
        return true;
    }

    testhost::CacheHost host;
    testhost::TestEngineContext engine;
    EngineContext* context;
    CTypeIdentify* identify;
};

// Every folder of the corpus. The mask of a folder follows from the kind of
// its files; the exceptions are named with the rule that gives their mask.
std::vector<Sample> CorpusSamples() {
    const std::map<std::string, u32> folderMask = {
        {"pe", 0x50},   // MZ, "PE" at e_lfanew, headers attach, programs
        {"nsis", 0x50}, // installer stubs are PE programs
        {"swf", 0x7},   // CWS: compressed movies have no FWS and a NUL early
        {"elf", 0x4},   // ELF magic; the handler refuses the header
    };
    const std::map<std::string, u32> exceptions = {
        // Self-extractors: PE programs with the archive appended.
        {"rar/corkami_SFX.RAR", 0x50},
        {"rar/test_read_format_rar_sfx.exe", 0x50},
        {"rar/testfile.rar3.wincon.sfx.exe", 0x50},
        // 32-bit little-endian executables whose program headers parse.
        {"elf/yara_crash-f1fd008da535b110853885221ebfaac3f262a1c1e280f10929f7b353c44996c8", 0x10004},
        {"elf/yara_poc-93a9fd1909dd49fc2a9b654333504f249cdac58126d3cfc4728577e78cb3eb89", 0x10004},
        // Binaries without a NUL in their first 100 bytes, and no batch line.
        {"zip/test_read_format_zip_sfx", 0x100007},
        {"zip-legacy-raw/implode_hamlet_256.bin", 0x100007},
        // Texts (a byte-order mark, then prose: no batch line).
        {"zip-legacy-raw/implode_hamlet_2048.out", 0x100007},
        {"zip-legacy-raw/implode_hamlet_256.out", 0x100007},
        // A NUL early, and a ':' right after a line feed (bytes 0x44, 0x45):
        // the label rule of the batch heuristic.
        {"gzip/clam.tar.gz", 0x80007},
    };
    std::vector<Sample> samples;
    for (const std::string& folder : ListFolder(testhost::FixturePath(""), true)) {
        auto found = folderMask.find(folder);
        for (const std::string& file : ListFolder(testhost::FixturePath(folder), false)) {
            const std::string name = folder + "/" + file;
            std::vector<uint8_t> head;
            u32 expected = found != folderMask.end() ? found->second : 0x7;
            // Uncompressed movies: "FWS" and a header the walker accepts.
            if (folder == "swf" && file.size() && ReadFile(testhost::FixturePath(name), &head) && head.size() >= 3 &&
                head[0] == 'F' && head[1] == 'W' && head[2] == 'S')
                expected = 0x4004;
            auto exception = exceptions.find(name);
            if (exception != exceptions.end()) expected = exception->second;
            samples.push_back({name, testhost::FixturePath(name), expected});
        }
    }
    return samples;
}

TEST(TypeIdentifyInputs, CorpusFolders) {
    SKIP_WITHOUT_FIXTURES();
    Identifier identifier;
    std::vector<Sample> samples = CorpusSamples();
    ASSERT_GT(samples.size(), 100u);
    for (const Sample& s : samples) {
        u32 mask = 0;
        ASSERT_TRUE(identifier.Mask(s.path, &mask)) << s.name;
        EXPECT_EQ(mask, s.expected) << s.name << std::hex << " mask 0x" << mask;
    }
}

// Inputs made here; a row whose tool is missing is skipped with its reason.
class Generated : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = testhost::TempPath("type_identify_XXXXXX");
        const char* made = mkdtemp(&pattern[0]);
        if (!made) return;
        s_dir = made;
        WriteFile(s_dir + "/m.c", Text("#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n"));
        WriteFile(s_dir + "/d.c", Text("int twice(int x) { return 2 * x; }\n"));
        WriteFile(s_dir + "/dll.c", Text("__declspec(dllexport) int twice(int x) { return 2 * x; }\n"));
        WriteFile(s_dir + "/Main.hx", Text("class Main { static function main() { trace(\"hi\"); } }\n"));
        struct Build {
            const char* name;
            const char* tool;
            std::string command;
            u32 mask;
        } builds[] = {
            {"mingw.exe", "i686-w64-mingw32-gcc", "i686-w64-mingw32-gcc -O1 -s -o mingw.exe m.c", 0x50},
            {"mingw.dll", "i686-w64-mingw32-gcc", "i686-w64-mingw32-gcc -O1 -s -shared -o mingw.dll dll.c", 0x400010},
            {"mingw64.exe", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc -O1 -s -o mingw64.exe m.c", 0x50},
            {"gcc32", "gcc", "gcc -m32 -O1 -o gcc32 m.c", 0x10004},
            {"gcc32.so", "gcc", "gcc -m32 -O1 -shared -fPIC -o gcc32.so d.c", 0x10004},
            {"gcc32.o", "gcc", "gcc -m32 -O1 -c -o gcc32.o m.c", 0x4},
            {"gcc64", "gcc", "gcc -m64 -O1 -o gcc64 m.c", 0x4},
            {"haxe.swf", "haxe", "haxe -main Main -swf haxe.swf -D no-swf-compress", 0x4004},
            {"haxe-compressed.swf", "haxe", "haxe -main Main -swf haxe-compressed.swf", 0x7},
        };
        for (const Build& b : builds) {
            if (!HaveTool(b.tool)) {
                s_skipped.push_back(std::string(b.name) + ": " + b.tool + " is not installed");
                continue;
            }
            if (RunCommand("cd '" + s_dir + "' && " + b.command))
                s_samples.push_back({b.name, s_dir + "/" + b.name, b.mask});
            else
                s_failed.push_back(b.name);
        }
        struct Written {
            const char* name;
            std::string text;
            u32 mask;
        } texts[] = {
            {"prose.txt", "The quick brown fox\njumps over the lazy dog.\n", 0x100007},
            {"crlf.txt", "first line\r\nsecond line\r\n", 0x100007},
            {"utf8.txt", "gr\xC3\xBC\xC3\x9F" "e\nzwei\n", 0x100007},
            {"setup.bat", "@echo off\r\nset PATH=c:\\tools\r\n", 0x180007},
            {"label.bat", ":loop\r\ngoto loop\r\n", 0x180007},
            {"copy.bat", "copy a.txt b.txt\r\n", 0x180007},
            {"drive.bat", "c:\\dos\\keyb gr\r\n", 0x180007},
            {"append.bat", "dir >> list.txt\r\n", 0x180007},
            {"redirect.txt", "dir > list.txt\r\n", 0x100007},
        };
        for (const Written& t : texts)
            if (WriteFile(s_dir + "/" + t.name, Text(t.text))) s_samples.push_back({t.name, s_dir + "/" + t.name, t.mask});
    }
    static void TearDownTestSuite() {
        if (!s_dir.empty()) RunCommand("rm -rf '" + s_dir + "'");
    }
    static std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

    static std::string s_dir;
    static std::vector<Sample> s_samples;
    static std::vector<std::string> s_skipped;
    static std::vector<std::string> s_failed;
};

std::string Generated::s_dir;
std::vector<Sample> Generated::s_samples;
std::vector<std::string> Generated::s_skipped;
std::vector<std::string> Generated::s_failed;

TEST_F(Generated, Masks) {
    ASSERT_FALSE(s_dir.empty());
    EXPECT_TRUE(s_failed.empty()) << "a build failed: " << s_failed.front();
    for (const std::string& reason : s_skipped) std::printf("skipped %s\n", reason.c_str());
    Identifier identifier;
    for (const Sample& s : s_samples) {
        u32 mask = 0;
        ASSERT_TRUE(identifier.Mask(s.path, &mask)) << s.name;
        EXPECT_EQ(mask, s.expected) << s.name << std::hex << " mask 0x" << mask;
    }
}

// The kind file(1) names against the kind bits of the mask. Known
// disagreements are listed with their reason; any other fails.
TEST_F(Generated, FilePeerAgreesOnTheKind) {
    if (!HaveTool("file")) GTEST_SKIP() << "file is not installed";
    std::vector<Sample> samples = s_samples;
    if (testhost::FixturesPresent()) {
        std::vector<Sample> corpus = CorpusSamples();
        samples.insert(samples.end(), corpus.begin(), corpus.end());
    }
    // Sample name -> why the two may differ. None so far.
    const std::map<std::string, std::string> known = {};
    // One run of file(1) over every sample: one line each, in order.
    std::string command = "file -b --";
    for (const Sample& s : samples) command += " '" + s.path + "'";
    std::string output;
    ASSERT_TRUE(RunCommand(command, &output));
    std::vector<std::string> kinds;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        kinds.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(kinds.size(), samples.size());

    Identifier identifier;
    std::vector<std::string> disagreements;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const std::string& kind = kinds[i];
        u32 mask = 0;
        ASSERT_TRUE(identifier.Mask(s.path, &mask));
        bool agrees = true;
        if (kind.compare(0, 4, "PE32") == 0)
            agrees = (mask & 0x10) && (mask & (kind.find("(DLL)") != std::string::npos ? 0x400000 : 0x40));
        else if (kind.find("MS-DOS executable") != std::string::npos)
            agrees = (mask & 0x10) != 0;
        else if (kind.compare(0, 3, "ELF") == 0)
            agrees = (mask & 0x4) != 0 && (mask & 0x10) == 0;
        else if (kind.find("Macromedia Flash data,") != std::string::npos)
            agrees = mask == 0x4004;
        else if (kind.find("Macromedia Flash data (compressed)") != std::string::npos)
            agrees = (mask & 0x4000) == 0;
        else if (kind.find("text") != std::string::npos)
            agrees = (mask & 0x100000) != 0;
        if (!agrees) {
            char hex[16];
            std::snprintf(hex, sizeof hex, " 0x%X", mask);
            const std::string line = s.name + ": " + kind + hex;
            disagreements.push_back(line);
            if (!known.count(s.name)) ADD_FAILURE() << "disagrees with file(1): " << line;
        }
    }
    for (const std::string& line : disagreements) std::printf("disagreement: %s\n", line.c_str());
}

}  // namespace

}  // namespace type_identify_inputs_test
