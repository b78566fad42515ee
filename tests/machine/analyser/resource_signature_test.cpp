// The resource-directory signature: hand-made trees for the counting, the
// largest resource, the depth limit and the comparison; real PE files from
// mingw-w64 (windres resources) and the corpus against a Python model of the
// walk over pefile's tree; its registration as machine buffers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "formats/identify/type_identify.h"
#include "host/fixtures.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "host/temp_folder.h"
#include "machine/analyser/resource_signature.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace resource_signature_test {

using namespace testhost;

namespace resourcetest {

// Grows the buffer only when the field does not fit, and resize fills any gap with zeros, so
// fields may be written in any order. The value is stored lowest byte first: 0x11223344 at offset
// 4 gives 44 33 22 11.
void Put32(std::vector<u8>& b, size_t at, u32 v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

void Put16(std::vector<u8>& b, size_t at, u16 v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

// A directory header at `at` with `ids` id entries.
void Directory(std::vector<u8>& b, size_t at, u16 named, u16 ids, u32 stamp = 0, u16 major = 0) {
    // A header takes 16 bytes and its entries follow at `at + 16`, 8 bytes each. The callers write
    // them there themselves, so the counts passed here may promise more entries than exist, which
    // one test relies on.
    Put32(b, at, 0);
    Put32(b, at + 4, stamp);
    Put16(b, at + 8, major);
    Put16(b, at + 10, 0);
    Put16(b, at + 12, named);
    Put16(b, at + 14, ids);
}

// The top bit carries meaning in both fields: in `offset` it marks a subdirectory instead of a
// data entry, in `name` a string instead of an id. The remaining bits are an offset from the start
// of the tree.
void Entry(std::vector<u8>& b, size_t at, u32 name, u32 offset) {
    Put32(b, at, name);
    Put32(b, at + 4, offset);
}

// Takes 16 bytes. Only the size matters to these tests; the address is a constant that no
// expectation uses.
void Data(std::vector<u8>& b, size_t at, u32 size) {
    Put32(b, at, 0x1000);
    Put32(b, at + 4, size);
    Put32(b, at + 8, 0);
    Put32(b, at + 12, 0);
}

// type 3 / id 1 / language 0x409 over one data entry of `size` bytes.
std::vector<u8> OneResource(u32 size) {
    // The parts are packed without gaps: directories at 0, 24 and 48, their entries at 16, 40 and
    // 64, and the data entry at 72. The tree therefore ends at 88, which is where other tests
    // append a further directory or a name.
    std::vector<u8> b;
    Directory(b, 0, 0, 1, 0x11223344, 5);
    Entry(b, 16, 3, 0x80000000 | 24);
    Directory(b, 24, 0, 1);
    Entry(b, 40, 1, 0x80000000 | 48);
    Directory(b, 48, 0, 1);
    Entry(b, 64, 0x409, 72);
    Data(b, 72, size);
    return b;
}

class ResourceSignatureTest : public ::testing::Test {
protected:
    // The returned pointer lives only until the next call, which replaces both the object and the
    // signature. Copy out what is needed for a comparison before calling again.
    ResourceSignature* Make(const std::vector<u8>& bytes, u32 offset = 0) {
        host.SetObject(bytes, 0x4);
        signature.reset(new ResourceSignature(host.Record(), offset));
        return signature.get();
    }
    VmMachineHost host;
    std::unique_ptr<ResourceSignature> signature;
};

TEST_F(ResourceSignatureTest, OneResourceFeedsSevenValues) {
    std::vector<u8> tree = OneResource(0x1234);
    // The tree itself is 88 bytes. Padding it to 200 gives the object a length that can be
    // recognised in record 3.
    tree.resize(200, 0xEE);
    ResourceSignature* s = Make(tree);
    ASSERT_TRUE(s->IsValid());
    // The expected counts in these tests add up as one value per directory, one per entry and one
    // per data entry: here 3 + 3 + 1 = 7.
    EXPECT_EQ(7, s->Count());
    // Byte 0 holds the record number in its high digit, bytes 4 to 6 the size of the largest
    // resource with the low byte first, and byte 7 the number of values.
    const u8 kind1[8] = {0x10, 0, 0, 0, 0x34, 0x12, 0x00, 7};
    EXPECT_EQ(0, memcmp(kind1, s->Record(1).bytes, 8));
    // The root's time stamp and major version, 0x11223344 and 5, come back here; the lower
    // directories were written with zeros.
    const u8 kind2[8] = {0x20, 0x44, 0x33, 0x22, 0x11, 5, 0, 7};
    EXPECT_EQ(0, memcmp(kind2, s->Record(2).bytes, 8));
    const u8 kind3[8] = {0x30, 200, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(0, memcmp(kind3, s->Record(3).bytes, 8));
    for (u32 kind = 1; kind <= 3; ++kind) {
        u64 hash = 0;
        // Bytes 8 to 15 hold the same hash in each of the three records.
        memcpy(&hash, s->Record(kind).bytes + 8, 8);
        EXPECT_EQ(s->Hash(), hash);
    }
    // Compare: bits 4-6 pick the record, bit 7 and bits 0-3 are ignored.
    ResourceSignatureRecord probe = s->Record(1);
    EXPECT_TRUE(s->Compare(probe.bytes));
    // 0x9F is binary 1001 1111, so bits 4 to 6 still read 1. The values 0x40 and 0x00 below select
    // records 4 and 0, which do not exist.
    probe.bytes[0] = 0x9F;
    EXPECT_TRUE(s->Compare(probe.bytes));
    probe.bytes[0] = 0x40;
    EXPECT_FALSE(s->Compare(probe.bytes));
    probe.bytes[0] = 0x00;
    EXPECT_FALSE(s->Compare(probe.bytes));
    probe.bytes[0] = 0x20;
    EXPECT_FALSE(s->Compare(probe.bytes)) << "record 1's bytes against record 2";
    probe = s->Record(3);
    // Changing one bit of the last hash byte shows that the comparison reaches the end of the 16
    // bytes.
    probe.bytes[15] ^= 1;
    EXPECT_FALSE(s->Compare(probe.bytes));
    EXPECT_FALSE(s->Compare(nullptr));
}

TEST_F(ResourceSignatureTest, EmptyRootHashesItsCountWord) {
    std::vector<u8> root;
    Directory(root, 0, 0, 0);
    Put16(root, 12, 0);
    ResourceSignature* s = Make(root);
    ASSERT_TRUE(s->IsValid());
    EXPECT_EQ(1, s->Count());
    EXPECT_EQ(0u, s->Hash());
    Directory(root, 0, 0x0000, 0x0000);
    root[13] = 0x00;
    // A root whose entries lie past the bytes read still feeds its counts.
    Directory(root, 0, 2, 3);
    s = Make(root);
    ASSERT_TRUE(s->IsValid());
    EXPECT_EQ(1, s->Count());
    // Both counts are taken as one 32-bit word: named 2 in the low half, ids 3 in the high half.
    // With a single value fed, the hash equals that value.
    EXPECT_EQ(0x00030002u, s->Hash());
}

TEST_F(ResourceSignatureTest, LargestResourceCountsNonZeroBytesFirst) {
    std::vector<u8> b;
    Directory(b, 0, 0, 1);
    Entry(b, 16, 10, 0x80000000 | 24);
    Directory(b, 24, 0, 2);
    Entry(b, 40, 1, 0x80000000 | 56);
    Entry(b, 48, 2, 0x80000000 | 80);
    Directory(b, 56, 0, 1);
    Entry(b, 72, 0x409, 104);
    Directory(b, 80, 0, 1);
    Entry(b, 96, 0x409, 120);
    // As a number 0x00FF00 is the larger size, but it has one non-zero byte where 0x000101 has
    // two, so the second resource must win.
    Data(b, 104, 0x00FF00);
    Data(b, 120, 0x000101);
    ResourceSignature* s = Make(b);
    ASSERT_TRUE(s->IsValid());
    // Bytes 1 to 3 are 0, 1, 0, matching the zero-based entry positions on the way to the winner:
    // first type, second name, first language. The count is 4 directories + 5 entries + 2 sizes =
    // 11.
    const u8 kind1[8] = {0x10, 0, 1, 0, 0x01, 0x01, 0x00, 11};
    EXPECT_EQ(0, memcmp(kind1, s->Record(1).bytes, 8));
}

TEST_F(ResourceSignatureTest, AFourthLevelOrAShortDirectoryGivesNoSignature) {
    std::vector<u8> b = OneResource(0x10);
    // Setting the top bit turns the language entry into a link to one more directory, the fourth
    // on this path. The 15 zero bytes tried next are one short of a directory header.
    Entry(b, 64, 0x409, 0x80000000 | 88);
    Directory(b, 88, 0, 0);
    EXPECT_FALSE(Make(b)->IsValid());
    EXPECT_FALSE(Make(std::vector<u8>(15, 0))->IsValid());
    EXPECT_FALSE(Make(OneResource(0x10), 1000)->IsValid()) << "offset past the file";
    // A loop back to the root ends at the depth limit.
    b = OneResource(0x10);
    Entry(b, 64, 0x409, 0x80000000 | 0);
    EXPECT_FALSE(Make(b)->IsValid());
}

TEST_F(ResourceSignatureTest, NamesAreMixedButNotCounted) {
    std::vector<u8> named = OneResource(0x20);
    // The name string sits right behind the tree at 88: a 16-bit length, then 16-bit characters.
    // The entry still counts as one value, so the total stays 7 although the characters change the
    // hash.
    Entry(named, 40, 0x80000000 | 88, 0x80000000 | 48);
    Put16(named, 88, 3);
    Put16(named, 90, 'A');
    Put16(named, 92, 'B');
    Put16(named, 94, 'C');
    std::vector<u8> other = named;
    Put16(other, 94, 'D');
    ResourceSignature* a = Make(named);
    ASSERT_TRUE(a->IsValid());
    EXPECT_EQ(7, a->Count());
    // The hash is copied because the next Make destroys the signature that `a` points to.
    u64 hashA = a->Hash();
    ResourceSignature* b = Make(other);
    EXPECT_NE(hashA, b->Hash());
    // Every truncation and a name running past the end stay in bounds.
    Put16(named, 88, 0xFFFF);
    // There is nothing to expect here; the loop passes if no construction crashes. It runs from
    // the empty object up to the whole tree, where the length of 0xFFFF still points far beyond
    // the end.
    for (size_t cut = 0; cut <= named.size(); ++cut) Make(std::vector<u8>(named.begin(), named.begin() + cut));
}

TEST_F(ResourceSignatureTest, TheWalkEndsAfter255Values) {
    // A root with 300 id entries over one shared data entry.
    std::vector<u8> b;
    Directory(b, 0, 0, 300);
    for (u32 i = 0; i < 300; ++i) Entry(b, 16 + 8 * i, i, 16 + 8 * 300);
    Data(b, 16 + 8 * 300, 0x42);
    ResourceSignature* s = Make(b);
    ASSERT_TRUE(s->IsValid());
    // Without a limit the walk would yield 1 + 2 * 300 = 601 values. The cap keeps the count
    // within the single byte the records give it.
    EXPECT_EQ(255, s->Count());
}

// The Python model's records for a file: offset, then the three records.
struct Modelled {
    // Stays false unless the script succeeded and all three records were read, so callers test it
    // before using the other fields.
    bool present = false;
    u32 offset = 0;
    u32 count = 0;
    std::vector<std::vector<u8>> records;
};

Modelled Model(const std::string& path) {
    Modelled m;
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = python + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/resource_signature_model.py' '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return m;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    // The output counts only if the script also exits with 0; text from a run that broke off is
    // dropped.
    if (pclose(pipe) != 0) return m;
    std::istringstream in(text);
    std::string first;
    if (!(in >> first) || first == "none") return m;
    m.offset = static_cast<u32>(std::stoul(first));
    std::string hash;
    in >> m.count >> hash;
    // The count is followed by a hash word, which is read only to step over it, and then by three
    // hex strings. When the text ends early, `hex` stays empty and so does the record.
    for (int k = 0; k < 3; ++k) {
        std::string hex;
        in >> hex;
        std::vector<u8> r;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) r.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        m.records.push_back(r);
    }
    // Words are read in order, so a complete third record implies that the two before it were
    // present.
    m.present = m.records.size() == 3 && m.records[2].size() == 16;
    return m;
}

bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// mingw-w64 programs with windres resources, built into `dir`.
std::vector<std::string> BuildPrograms(const std::string& dir) {
    // Returns the programs that could be built, so an empty list means that the tools are missing
    // or failed.
    std::vector<std::string> built;
    FILE* f = fopen((dir + "/m.c").c_str(), "w");
    if (!f) return built;
    fputs("int main(void) { return 0; }\n", f);
    fclose(f);
    f = fopen((dir + "/big.bin").c_str(), "w");
    // 70000 is 0x11170, a size with three non-zero bytes, which makes this the largest resource by
    // either way of ranking.
    for (int i = 0; i < 70000; ++i) fputc('a' + i % 26, f);
    fclose(f);
    f = fopen((dir + "/r.rc").c_str(), "w");
    // Mixes numbered and named types with numbered and named entries. String tables are stored in
    // blocks of 16, so string 17 lands in a second block.
    fprintf(f,
            "100 RCDATA { \"abcdef\" }\n"
            "BIGONE RCDATA \"%s/big.bin\"\n"
            "STRINGTABLE { 1, \"one\" 2, \"two\" 17, \"seventeen\" }\n"
            "MYTYPE NAMEDRES { \"x\" }\n"
            "7 MYTYPE { \"seven\" }\n"
            "NAMEDRES MYTYPE { \"y\" }\n",
            dir.c_str());
    fclose(f);
    for (const char* compiler : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
        std::string c = compiler;
        std::string out = dir + "/" + c + ".exe";
        if (Shell(c + "-windres '" + dir + "/r.rc' -O coff -o '" + dir + "/" + c + ".o'") &&
            Shell(c + "-gcc -s -o '" + out + "' '" + dir + "/m.c' '" + dir + "/" + c + ".o'"))
            built.push_back(out);
    }
    return built;
}

TEST_F(ResourceSignatureTest, RealFilesMatchThePythonModel) {
    std::string name = testhost::TempPath("resource_sig_XXXXXX");
    ASSERT_TRUE(mkdtemp(&name[0]));
    std::vector<std::string> files = BuildPrograms(name);
    if (files.empty()) GTEST_SKIP() << "mingw-w64 missing";
    // With the tools present both the 32-bit and the 64-bit program must build; one alone is a
    // failure, not a reason to skip.
    ASSERT_EQ(2u, files.size());
    if (FixturesPresent()) {
        for (const char* f : {"pe/clam-upx.exe", "pe/clam-fsg.exe", "pe/clam.exe", "pe/corkami_normal.exe",
                              "nsis/clam-nsis.exe", "nsis/nsis_with_zlib.exe"})
            files.push_back(FixturePath(f));
    }
    int compared = 0;
    for (const std::string& path : files) {
        Modelled m = Model(path);
        if (!m.present) continue;
        std::vector<u8> bytes;
        ASSERT_TRUE(ReadWholeFile(path, &bytes));
        ResourceSignature* s = Make(bytes, m.offset);
        ASSERT_TRUE(s->IsValid()) << path;
        EXPECT_EQ(m.count, s->Count()) << path;
        for (u32 kind = 1; kind <= 3; ++kind)
            EXPECT_EQ(0, memcmp(m.records[kind - 1].data(), s->Record(kind).bytes, 16)) << path << " kind " << kind;
        ++compared;
    }
    // Files for which the model finds no resources are passed over above, so this keeps the test
    // from succeeding with nothing compared.
    EXPECT_GE(compared, 2);
    Shell(std::string("rm -rf '") + name + "'");
}

TEST_F(ResourceSignatureTest, TheAnalyserRegistersTheRecordsForAPE) {
    std::string name = testhost::TempPath("resource_sig_XXXXXX");
    ASSERT_TRUE(mkdtemp(&name[0]));
    std::vector<std::string> files = BuildPrograms(name);
    if (files.empty()) GTEST_SKIP() << "mingw-w64 missing";
    Modelled m = Model(files[0]);
    ASSERT_TRUE(m.present);
    std::vector<u8> bytes;
    ASSERT_TRUE(ReadWholeFile(files[0], &bytes));
    CTypeIdentify* identify = new CTypeIdentify(&host.engine.services);
    // The component and the interface queried from it are held separately, and both are released
    // at the end of the test.
    identify->ComponentAddRef();
    void* itf = nullptr;
    identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &itf);
    ITypeIdentify* types = static_cast<ITypeIdentify*>(itf);
    {
        FileBufferPlus* record = host.SetIdentifiedObject(bytes, types);
        ASSERT_TRUE(record->typeCode & 0x40);
        CVirtranState state;
        CVirtranFileAnalyser analyser(record, host.engine.Build(), 0, &state);
        ASSERT_NE(nullptr, analyser.Resources());
        for (u32 k = 0; k < 3; ++k) {
            u8* data = nullptr;
            u32 length = 0;
            ASSERT_TRUE(state.buffers.GetBufferData(VM_BUFFER_RESOURCE_FIRST + k, &data, &length));
            ASSERT_EQ(16u, length);
            EXPECT_EQ(0, memcmp(m.records[k].data(), data, 16)) << "buffer " << k;
        }
        EXPECT_TRUE(analyser.CompareResourceSignature(m.records[1].data()));
        // Through a program: the hash of buffer 0x60000105 into register 63,
        // also after a full reset of the run state.
        ASSERT_TRUE(host.AttachAll());
        u64 hash = 0;
        // The hash comes from record 2, the one the program reads as a buffer. Only its low 32
        // bits can be compared through the option.
        memcpy(&hash, m.records[1].data() + 8, 8);
        const std::string program = "129 u8:1 u16:0x0040 u32:0\n"
                                    "431 u8:15 text:\"J\" text:\"H\" u32:0x60000105 u32:0x08000008\n"
                                    "431 u8:16 text:\"A\" text:\"H\" u8:63\n";
        // The host sees the register's low word as option 4.
        host.Detect(VmProgram(program));
        EXPECT_EQ(static_cast<u32>(hash), host.engine.options.Value(4));
        host.Reset();
        host.Detect(VmProgram(program));
        EXPECT_EQ(static_cast<u32>(hash), host.engine.options.Value(4));
    }
    // Puts a plain object in place of the identified one before the interface handed to the host
    // is released.
    host.SetObject(std::vector<u8>(16, 0), 0x4);
    types->Release();
    identify->ComponentRelease();
    Shell(std::string("rm -rf '") + name + "'");
}

}  // namespace resourcetest

}  // namespace resource_signature_test
