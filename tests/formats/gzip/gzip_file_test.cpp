// The gzip member reader: header parsing, resumable inflate in any read order,
// the output cache budget, truncated and hostile members, and the member seen
// as a scanned object. Inputs come from gzip itself, a python3 script that
// writes every optional header field, and the shared fixtures; python3 zlib
// and gzip -l are the peers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/gzip/gzip_file.h"
#include "host/cache_host.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_scan_monitor.h"
#include "host/decoders/zip_members.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/objects/file_to_iscan.h"
#include "host/decoders/zlib_deflate.h"

namespace gzip_file_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

Bytes ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    ReadWholeFile(path, &bytes);
    return Bytes(bytes.begin(), bytes.end());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Capture(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char line[8192];
    while (fgets(line, sizeof(line), pipe)) text += line;
    pclose(pipe);
    return text;
}

// Text-like content that compresses into dynamic and stored blocks alike.
Bytes MakeContent(size_t size, u32 seed = 7) {
    Bytes out;
    out.reserve(size);
    std::mt19937 random(seed);
    const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\t", "eta ", "theta\n"};
    while (out.size() < size) {
        if (random() % 16 == 0) {
            for (int i = 0; i < 64 && out.size() < size; ++i) out.push_back(static_cast<u8>(random()));
        } else {
            const char* word = words[random() % 8];
            while (*word && out.size() < size) out.push_back(static_cast<u8>(*word++));
        }
    }
    return out;
}

// The peer: the first deflate stream after the header, inflated by python3
// zlib, and the last ISIZE of the file.
// Arguments: pairs of input and output paths.
const char* kPeerScript =
    "import sys, zlib, struct\n"
    "for src, dst in zip(sys.argv[1::2], sys.argv[2::2]):\n"
    "    d = open(src, 'rb').read()\n"
    "    flg = d[3]; p = 10\n"
    "    if flg & 4: p += 2 + struct.unpack('<H', d[p:p+2])[0]\n"
    "    if flg & 8: p = d.index(b'\\0', p) + 1\n"
    "    if flg & 16: p = d.index(b'\\0', p) + 1\n"
    "    if flg & 2: p += 2\n"
    "    o = zlib.decompressobj(-15)\n"
    "    try:\n"
    "        out = o.decompress(d[p:len(d) - 8])\n"
    "    except zlib.error:\n"
    "        out = b''\n"
    "    isize = struct.unpack('<I', d[-4:])[0]\n"
    "    open(dst, 'wb').write(out[:isize])\n";

// Inputs are made on first use, each kind once per test program.
struct GzipInputs {
    std::string dir;
    Bytes content;
    Bytes small;  // the content of the header variants
    bool ok = false;
    int variants = -1;  // -1 not tried, 0 failed, 1 made

    ~GzipInputs() {
        if (!dir.empty()) RunCommand("rm -rf '" + dir + "'");
    }
};

GzipInputs& Inputs() {
    static GzipInputs in;
    if (!in.dir.empty()) return in;
    in.dir = MakeTempDir("gzip");
    if (in.dir.empty()) return in;
    in.content = MakeContent(300000);
    WriteFile(in.dir + "/content.bin", in.content);
    in.small.assign(in.content.begin(), in.content.begin() + 40000);
    WriteFile(in.dir + "/small.bin", in.small);
    in.ok = true;
    return in;
}

// gzip's member of the content: options such as "-6" or "-n".
Bytes Gzipped(const std::string& options) {
    GzipInputs& in = Inputs();
    std::string path = in.dir + "/gz" + options + ".gz";
    Bytes bytes = ReadFile(path);
    if (bytes.empty() && RunCommand("gzip " + options + " -c '" + in.dir + "/content.bin' > '" + path + "'"))
        bytes = ReadFile(path);
    return bytes;
}

bool VariantsMade() {
    GzipInputs& in = Inputs();
    if (in.variants < 0) {
        std::string script = std::string(SCANCORE_SOURCE_DIR) + "/tests/tools/gzip_variants.py";
        in.variants = in.ok && RunCommand("python3 '" + script + "' '" + in.dir + "/small.bin' '" + in.dir +
                                          "/variants'");
    }
    return in.variants == 1;
}

Bytes Variant(const std::string& name) { return ReadFile(Inputs().dir + "/variants/" + name + ".gz"); }

// A scanned object holding `bytes`, a buffered view over it and a context.
struct GzipHost {
    CacheHost cache;
    TestEngineContext context;
    MemoryScanObject* object;
    FileBuffer* buffer;

    explicit GzipHost(const Bytes& bytes, const char* name = "report.txt.gz") {
        object = new MemoryScanObject(bytes, name);
        buffer = new FileBuffer(object->Itf(), nullptr, nullptr, false);
    }
    ~GzipHost() {
        delete buffer;
        object->Release();
    }
    std::unique_ptr<GZIPFile> Open(u32 start, u32 end) {
        return std::unique_ptr<GZIPFile>(new GZIPFile(buffer, context.Build(), start, end));
    }
    std::unique_ptr<GZIPFile> Open() { return Open(0, static_cast<u32>(object->Content().size())); }
};

std::string NameOf(File* file) {
    char name[5000];
    file->GetName(name, sizeof(name));
    return name;
}

// Every byte, read forward in pieces of `piece`.
Bytes ReadForward(File* file, u32 piece) {
    Bytes out;
    if (!file->Rewind()) return out;
    Bytes chunk(piece);
    for (;;) {
        u32 got = file->Read(chunk.data(), piece);
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        if (got < piece) break;
    }
    return out;
}

}  // namespace

TEST(GzipFile, GzipLevelsInflateByteExactInEveryOrder) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    for (const char* options : {"-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "-n"}) {
        SCOPED_TRACE(options);
        Bytes member = Gzipped(options);
        if (member.empty()) GTEST_SKIP() << "gzip missing";
        GzipHost host(member);
        auto file = host.Open();
        ASSERT_EQ(file->GetStatus(), 0u);
        EXPECT_TRUE(file->IsA(GZIP_KIND_READABLE));
        EXPECT_FALSE(file->IsA(GZIP_KIND_UNUSABLE));
        EXPECT_EQ(static_cast<USwitchable*>(file.get())->GetTypeCode(), TYPE_CODE_GZIP);
        EXPECT_EQ(file->GetWord(), TYPE_CODE_GZIP);
        EXPECT_EQ(static_cast<File*>(file.get())->GetTypeCode(), 0x3F3F3F3Fu) << "the file's own code stays";
        ASSERT_EQ(file->size, in.content.size());
        EXPECT_EQ(ReadForward(file.get(), 65535), in.content);

        // Backward in 4 KB pieces.
        Bytes back(in.content.size());
        for (u32 end = file->size; end > 0;) {
            u32 start = end > 4096 ? end - 4096 : 0;
            ASSERT_TRUE(file->Seek(start));
            ASSERT_EQ(file->Read(back.data() + start, end - start), end - start);
            end = start;
        }
        EXPECT_EQ(back, in.content);
        // Output stays cached: no restart under the default 8 MB budget.
        EXPECT_EQ(file->Restarts(), 0u);
    }
}

TEST(GzipFile, RandomReadsAcrossTheBudgetMatchAFlatCopy) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    GzipHost host(Gzipped("-6"));
    // A 64 KB budget makes backward reads miss the cache and restart inflate.
    host.context.options.Set(1, 65536);
    auto file = host.Open();
    ASSERT_EQ(file->GetStatus(), 0u);
    ASSERT_TRUE(file->Rewind());
    std::mt19937 random(3);
    Bytes buffer(70000);
    for (int i = 0; i < 120; ++i) {
        u32 at = random() % file->size;
        u32 count = 1 + random() % 65535;
        ASSERT_TRUE(file->Seek(at));
        u32 got = file->Read(buffer.data(), count);
        ASSERT_EQ(got, std::min<u32>(count, file->size - at));
        ASSERT_EQ(0, memcmp(buffer.data(), in.content.data() + at, got)) << "at " << at << " count " << count;
        EXPECT_EQ(file->Tell(), at + got);
    }
    EXPECT_GT(file->Restarts(), 0u);
    EXPECT_FALSE(file->Seek(file->size)) << "a position at the size is refused";
}

TEST(GzipFile, HeaderFieldsAndNames) {
    const GzipInputs& in = Inputs();
    if (!VariantsMade()) GTEST_SKIP() << "python3 missing";
    std::ifstream manifest(in.dir + "/variants/variants.txt");
    std::string line;
    int rows = 0;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string variant, name;
        int flags = 0, readable = 0;
        fields >> variant >> flags >> name >> readable;
        SCOPED_TRACE(variant);
        ++rows;
        GzipHost host(Variant(variant));
        auto file = host.Open();
        if (!readable) {
            EXPECT_EQ(file->GetStatus(), GZIP_STATUS_NOT_A_MEMBER);
            EXPECT_TRUE(file->IsA(GZIP_KIND_UNUSABLE));
            EXPECT_EQ(file->size, 0u);
            char byte;
            EXPECT_EQ(file->Read(&byte, 1), 0u);
            continue;
        }
        ASSERT_EQ(file->GetStatus(), 0u);
        if (variant == "longname")
            EXPECT_GE(NameOf(file.get()).size(), 4000u) << "the first 4095 bytes, then the rest is skipped";
        else
            EXPECT_EQ(NameOf(file.get()), name == "-" ? "report.txt" : name);
        EXPECT_EQ(ReadForward(file.get(), 40000), in.small);
    }
    EXPECT_GE(rows, 13);
}

TEST(GzipFile, SizeEdgesAndPresetDictionary) {
    const GzipInputs& in = Inputs();
    if (!VariantsMade()) GTEST_SKIP() << "python3 missing";
    {
        // ISIZE above the real output: the size shrinks at the end.
        GzipHost host(Variant("isize_large"));
        auto file = host.Open();
        EXPECT_EQ(file->size, in.small.size() + 1000);
        EXPECT_EQ(ReadForward(file.get(), 65535), in.small);
        EXPECT_EQ(file->size, in.small.size());
    }
    {
        // ISIZE below it: the content is cut there.
        GzipHost host(Variant("isize_small"));
        auto file = host.Open();
        Bytes half(in.small.begin(), in.small.begin() + in.small.size() / 2);
        EXPECT_EQ(ReadForward(file.get(), 65535), half);
    }
    for (const char* empty : {"isize_zero", "empty"}) {
        GzipHost host(Variant(empty));
        auto file = host.Open();
        EXPECT_EQ(file->GetStatus(), 0u) << empty;
        EXPECT_EQ(file->size, 0u);
        char byte;
        EXPECT_TRUE(file->Rewind());
        EXPECT_EQ(file->Read(&byte, 1), 0u);
    }
    {
        // 78 BB asks for a preset dictionary: no zlib header, inflated as is.
        GzipHost host(Variant("presetdict"));
        auto file = host.Open();
        ASSERT_EQ(file->GetStatus(), 0u);
        EXPECT_NE(ReadForward(file.get(), 65535), in.small);
    }
}

TEST(GzipFile, RefusedRanges) {
    Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    GzipHost host(member);
    struct Case {
        u32 start, end;
    } cases[] = {{0, 10}, {0, 9}, {5, 5}, {10, 0}, {0, 18}, {0, 0xFFFFFFFF}, {0xFFFFFFF0, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        auto file = host.Open(c.start, c.end);
        EXPECT_EQ(file->GetStatus(), GZIP_STATUS_NOT_A_MEMBER) << c.start << ".." << c.end;
        EXPECT_TRUE(file->IsA(GZIP_KIND_UNUSABLE));
    }
    // The whole 20 bytes: an empty stored stream and ISIZE 0.
    auto whole = host.Open(0, 20);
    EXPECT_EQ(whole->GetStatus(), 0u);
    // An FEXTRA length that runs past the range.
    Bytes extra = member;
    extra[3] = 0x04;
    extra[10] = 0xFF;
    extra[11] = 0xFF;
    GzipHost extraHost(extra);
    EXPECT_EQ(extraHost.Open()->GetStatus(), GZIP_STATUS_NOT_A_MEMBER);
}

// Members made by gzip and concatenated (a larger first member, an empty
// one, a smaller last one, one with a stored name): the content is gzip -dc's
// of the same file, its size the sum, in any read order; bytes after the
// last member that are no member are left out.
TEST(GzipFile, ConcatenatedMembersDecodeLikeGzipD) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    // The first member fills the header walk's 32 KB pieces exactly.
    WriteFile(in.dir + "/m1.bin", Bytes(in.content.begin(), in.content.begin() + 98304));
    WriteFile(in.dir + "/m2.bin", Bytes());
    WriteFile(in.dir + "/m3.bin", Bytes(in.content.begin() + 100000, in.content.begin() + 120000));
    WriteFile(in.dir + "/m4.bin", Bytes(in.content.begin() + 5000, in.content.begin() + 45000));
    const std::string cat = in.dir + "/cat.gz";
    ASSERT_TRUE(RunCommand("cd '" + in.dir + "' && gzip -9 -c m1.bin > cat.gz && gzip -c m2.bin >> cat.gz && "
                           "gzip -1 -n -c m3.bin >> cat.gz && gzip -N -c m4.bin >> cat.gz && "
                           "gzip -dc cat.gz > cat.out"));
    const Bytes expected = ReadFile(in.dir + "/cat.out");
    ASSERT_EQ(expected.size(), 98304u + 20000 + 40000);
    const Bytes file = ReadFile(cat);
    Bytes trailing = file;
    trailing.insert(trailing.end(), {0, 0, 0, 0, 0x1F, 0x8B, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0});
    for (const Bytes* bytes : {static_cast<const Bytes*>(&file), static_cast<const Bytes*>(&trailing)}) {
        GzipHost host(*bytes);
        auto gz = host.Open();
        ASSERT_EQ(gz->GetStatus(), 0u);
        EXPECT_EQ(gz->MemberCount(), 4u);
        ASSERT_EQ(gz->size, expected.size());
        EXPECT_EQ(ReadForward(gz.get(), 65535), expected);
        EXPECT_EQ(ReadForward(gz.get(), 777), expected);
    }
    // Backward and random reads with an output budget below the content
    // (but above the largest member, which the walk must measure): every
    // read that misses the cache starts its member again.
    GzipHost host(file);
    host.context.options.Set(1, 131072);
    auto gz = host.Open();
    ASSERT_EQ(gz->GetStatus(), 0u);
    ASSERT_TRUE(gz->Rewind());
    Bytes back(expected.size());
    for (u32 end = gz->size; end > 0;) {
        u32 start = end > 5000 ? end - 5000 : 0;
        ASSERT_TRUE(gz->Seek(start));
        ASSERT_EQ(gz->Read(back.data() + start, end - start), end - start);
        end = start;
    }
    EXPECT_EQ(back, expected);
    std::mt19937 random(8);
    Bytes buffer(65535);
    for (int i = 0; i < 60; ++i) {
        u32 at = random() % gz->size;
        u32 count = 1 + random() % 65535;
        ASSERT_TRUE(gz->Seek(at));
        u32 got = gz->Read(buffer.data(), count);
        ASSERT_EQ(got, std::min<u32>(count, gz->size - at));
        ASSERT_EQ(0, memcmp(buffer.data(), expected.data() + at, got)) << "at " << at << " count " << count;
    }
    EXPECT_GT(gz->Restarts(), 0u);
}

// Many empty members before the content: the walk measures them all with one
// decoder, so opening costs allocations that do not grow with their number
// (the member table's growth aside).
TEST(GzipFile, ManyEmptyMembersBeforeTheContent) {
    Bytes empty, last;
    ASSERT_TRUE(ZlibDeflate(Bytes(), &empty, 6, 31));
    const Bytes content = MakeContent(50000);
    ASSERT_TRUE(ZlibDeflate(content, &last, 6, 31));
    Bytes file;
    for (int i = 0; i < 5000; ++i) file.insert(file.end(), empty.begin(), empty.end());
    file.insert(file.end(), last.begin(), last.end());
    GzipHost host(file);
    const long before = host.cache.allocator.Allocations();
    auto gz = host.Open();
    ASSERT_EQ(gz->GetStatus(), 0u);
    EXPECT_LT(host.cache.allocator.Allocations() - before, 100);
    EXPECT_EQ(gz->MemberCount(), 5001u);
    ASSERT_EQ(gz->size, content.size());
    EXPECT_EQ(ReadForward(gz.get(), 65535), content);
}

// A member that decodes to far more than the file's last size field and the
// output budget allow ends the content where the budget does, however much
// more its stream holds; the members before it are whole.
TEST(GzipFile, ABombAmongMembersStopsAtTheBound) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    WriteFile(in.dir + "/lead.bin", in.small);
    if (!RunCommand("cd '" + in.dir + "' && truncate -s 64M zeros && gzip -c lead.bin > bomb.gz && "
                    "gzip -c zeros >> bomb.gz && rm -f zeros"))
        GTEST_SKIP() << "gzip missing";
    Bytes file = ReadFile(in.dir + "/bomb.gz");
    // The last size field claims 1000 bytes.
    for (int i = 0; i < 4; ++i) file[file.size() - 4 + i] = static_cast<u8>(1000 >> (8 * i));
    GzipHost host(file);
    host.context.options.Set(1, 1u << 20);
    auto gz = host.Open();
    ASSERT_EQ(gz->GetStatus(), 0u);
    EXPECT_EQ(gz->MemberCount(), 2u);
    ASSERT_EQ(gz->size, in.small.size() + (1u << 20));
    Bytes expected = in.small;
    expected.resize(expected.size() + (1u << 20), 0);
    EXPECT_EQ(ReadForward(gz.get(), 65535), expected);
}

// A member longer than the bound (the last size field or the output
// budget) with members after it: the walk decodes it to its end, so the
// members behind it are delivered too and the content is gzip -dc's, first
// or in the middle.
TEST(GzipFile, ALongMemberDoesNotHideTheMembersAfterIt) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    WriteFile(in.dir + "/tail.bin", in.small);
    if (!RunCommand("cd '" + in.dir + "' && truncate -s 20M zeros && gzip -c zeros > long1.gz && "
                    "gzip -c tail.bin >> long1.gz && gzip -c tail.bin > long2.gz && gzip -c zeros >> long2.gz && "
                    "gzip -9 -c tail.bin >> long2.gz && rm -f zeros && gzip -dc long1.gz > long1.out && "
                    "gzip -dc long2.gz > long2.out"))
        GTEST_SKIP() << "gzip missing";
    const struct {
        const char* name;
        u32 members;
    } cases[] = {{"long1", 2}, {"long2", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = ReadFile(in.dir + "/" + c.name + ".out");
        ASSERT_EQ(expected.size(), (20u << 20) + in.small.size() * (c.members - 1));
        GzipHost host(ReadFile(in.dir + "/" + c.name + ".gz"));
        auto gz = host.Open();
        ASSERT_EQ(gz->GetStatus(), 0u);
        EXPECT_EQ(gz->MemberCount(), c.members);
        ASSERT_EQ(gz->size, expected.size());
        EXPECT_TRUE(ReadForward(gz.get(), 65535) == expected);
        // The last member again, after the long one left the cache.
        Bytes tail(in.small.size());
        ASSERT_TRUE(gz->Seek(static_cast<u32>(expected.size() - tail.size())));
        ASSERT_EQ(gz->Read(tail.data(), static_cast<u32>(tail.size())), tail.size());
        EXPECT_TRUE(tail == in.small);
    }
}

// Members whose length lies at the walk's bound (the output budget, or the
// last size field when that is larger) exactly, one byte either side, or
// where several equal members each reach it: every member is delivered, as
// gzip -dc gives them. Zeros end their members on output window boundaries;
// the text content does not.
TEST(GzipFile, MembersAtTheBoundDecodeLikeGzipD) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    const u32 budget = 1u << 20;
    const u32 claim = budget + (budget >> 1);
    const Bytes text = MakeContent(budget, 11);
    WriteFile(in.dir + "/bound_text.bin", text);
    const struct {
        const char* name;
        std::vector<u32> sizes;  // zeros; 0 stands for the text content
    } cases[] = {
        {"budget+small", {budget, 40000}},
        {"budget-1+small", {budget - 1, 40000}},
        {"budget+1+small", {budget + 1, 40000}},
        {"budget x2", {budget, budget}},
        {"budget x6", {budget, budget, budget, budget, budget, budget}},
        {"small+budget", {40000, budget}},
        {"claim x2", {claim, claim}},
        {"claim-1+claim", {claim - 1, claim}},
        {"claim+1+claim", {claim + 1, claim}},
        {"text budget x2", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "cd '" + in.dir + "' && rm -f bound.gz";
        for (u32 size : c.sizes) {
            if (size)
                script += " && rm -f z && truncate -s " + std::to_string(size) + " z && gzip -c z >> bound.gz";
            else
                script += " && gzip -c bound_text.bin >> bound.gz";
        }
        script += " && gzip -dc bound.gz > bound.out && rm -f z";
        if (!RunCommand(script)) GTEST_SKIP() << "gzip missing";
        const Bytes expected = ReadFile(in.dir + "/bound.out");
        GzipHost host(ReadFile(in.dir + "/bound.gz"));
        host.context.options.Set(1, budget);
        auto gz = host.Open();
        ASSERT_EQ(gz->GetStatus(), 0u);
        EXPECT_EQ(gz->MemberCount(), c.sizes.size());
        ASSERT_EQ(gz->size, expected.size());
        EXPECT_TRUE(ReadForward(gz.get(), 65535) == expected);
    }
}

// Bytes in a member's deflate data that look like the start of another
// member (a stored block holding 1F 8B 08 00) make the reader measure it; a
// single member is still read as one: its size field counts, and a zero run
// far beyond that size is not decoded to its end at open.
TEST(GzipFile, HeaderLikeBytesInsideASingleMember) {
    const Bytes look = {0x1F, 0x8B, 0x08, 0x00};
    Bytes zeros(16u << 20, 0);
    Bytes content = look;
    content.insert(content.end(), zeros.begin(), zeros.end());
    Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    // A stored block of the four bytes, not the last one; then zlib's raw
    // stream of the zeros, which starts on the next byte.
    member.insert(member.end(), {0x00, 0x04, 0x00, 0xFB, 0xFF});
    member.insert(member.end(), look.begin(), look.end());
    Bytes rest;
    ASSERT_TRUE(ZlibDeflate(zeros, &rest, 9, -15));
    member.insert(member.end(), rest.begin(), rest.end());
    const u32 crc = static_cast<u32>(crc32(0, content.data(), static_cast<uInt>(content.size())));
    for (u32 declared : {static_cast<u32>(content.size()), 1000u}) {
        SCOPED_TRACE(declared);
        Bytes file = member;
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<u8>(crc >> (8 * i)));
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<u8>(declared >> (8 * i)));
        GzipHost host(file);
        host.context.options.Set(1, 1u << 20);
        auto gz = host.Open();
        ASSERT_EQ(gz->GetStatus(), 0u);
        EXPECT_EQ(gz->MemberCount(), 0u);
        ASSERT_EQ(gz->size, declared);
        Bytes head(std::min<u32>(declared, 1u << 20));
        ASSERT_TRUE(gz->Rewind());
        ASSERT_EQ(gz->Read(head.data(), static_cast<u32>(head.size())), head.size());
        EXPECT_EQ(0, memcmp(head.data(), content.data(), head.size()));
    }
}

// The second member's header placed across the boundaries of the pages and
// pieces the header scan reads: it is found wherever it starts.
TEST(GzipFile, SecondMemberAcrossScanBoundaries) {
    const Bytes second = PatternBytes(3000, 5);
    const Bytes member2 = ZlibDeflate(second, 6, 31);
    for (u32 boundary : {4096u, 8192u, 32768u, 65536u, 131072u}) {
        const Bytes first = PatternBytes(2 * boundary - 1000, 3);
        Bytes expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        for (u32 before : {0u, 1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::to_string(boundary) + " - " + std::to_string(before));
            // The first member: a header with an extra field as padding, the
            // content stored, the trailer.
            Bytes stream;
            ASSERT_TRUE(ZlibDeflate(first, &stream, 0, -15));
            const u32 bare = 12 + static_cast<u32>(stream.size()) + 8;
            const u32 at = boundary * 2 - before;  // where the second header starts
            ASSERT_GT(at, bare);
            const u32 pad = at - bare;
            ASSERT_LT(pad, 65536u);
            Bytes file = {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 3, static_cast<u8>(pad), static_cast<u8>(pad >> 8)};
            file.resize(file.size() + pad, 'x');
            file.insert(file.end(), stream.begin(), stream.end());
            const u32 crc = static_cast<u32>(crc32(0, first.data(), static_cast<uInt>(first.size())));
            for (int i = 0; i < 4; ++i) file.push_back(static_cast<u8>(crc >> (8 * i)));
            for (int i = 0; i < 4; ++i) file.push_back(static_cast<u8>(first.size() >> (8 * i)));
            ASSERT_EQ(file.size(), at);
            file.insert(file.end(), member2.begin(), member2.end());
            GzipHost host(file);
            auto gz = host.Open();
            ASSERT_EQ(gz->GetStatus(), 0u);
            EXPECT_EQ(gz->MemberCount(), 2u);
            EXPECT_EQ(ReadForward(gz.get(), 4096), expected);
        }
    }
}

TEST(GzipFile, FixturesAgainstPythonZlibAndGzipList) {
    SKIP_WITHOUT_FIXTURES();
    const GzipInputs& in = Inputs();
    if (in.dir.empty()) GTEST_SKIP() << "no temporary folder";
    std::string script = in.dir + "/peer.py";
    {
        std::ofstream out(script);
        out << kPeerScript;
    }
    struct Case {
        const char* file;
        u32 size;
    } cases[] = {
        {"gzip/clam.tar.gz", 10240},
        {"gzip/test_compat_gzip_1.tgz", 7168},  // eight members: gzip -dc's content
        {"gzip/test_read_filter_gzip_recursive.gz", 0},
    };
    std::string command = "python3 '" + script + "'";
    for (size_t i = 0; i < 3; ++i)
        command += " '" + FixturePath(cases[i].file) + "' '" + in.dir + "/peer" + std::to_string(i) + ".out'";
    bool peered = RunCommand(command);
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        std::string path = FixturePath(c.file);
        Bytes bytes = ReadFile(path);
        ASSERT_FALSE(bytes.empty());
        GzipHost host(bytes);
        auto file = host.Open();
        ASSERT_EQ(file->GetStatus(), 0u);
        // gzip -l lists the last member's size field alone.
        std::string listed = Capture("gzip -lq '" + path + "' 2>/dev/null");
        unsigned long long compressed = 0, uncompressed = 0;
        if (file->MemberCount() == 0 && sscanf(listed.c_str(), "%llu %llu", &compressed, &uncompressed) == 2) {
            EXPECT_EQ(file->size, uncompressed) << "gzip -l";
        }
        if (c.size) {
            EXPECT_EQ(file->size, c.size);
        }
        Bytes got = ReadForward(file.get(), 4096);
        if (file->MemberCount() > 1) {
            const std::string out = in.dir + "/dc" + std::to_string(i) + ".out";
            if (RunCommand("gzip -dc '" + path + "' > '" + out + "'")) {
                EXPECT_EQ(got, ReadFile(out)) << "gzip -dc";
            }
        } else if (peered) {
            Bytes peer = ReadFile(in.dir + "/peer" + std::to_string(i) + ".out");
            // The recursive sample has a wrong ISIZE: the reader keeps what
            // the stream gives up to it.
            EXPECT_EQ(got, Bytes(peer.begin(), peer.begin() + std::min(peer.size(), got.size())));
            if (c.size) {
                EXPECT_EQ(got, peer);
            }
        }
    }
}

TEST(GzipFile, EveryTruncationIsRefusedOrAPrefix) {
    std::vector<Bytes> files;
    if (FixturesPresent()) {
        for (const char* name :
             {"gzip/clam.tar.gz", "gzip/test_compat_gzip_1.tgz", "gzip/test_read_filter_gzip_recursive.gz"})
            files.push_back(ReadFile(FixturePath(name)));
    }

    if (VariantsMade()) files.push_back(Variant("allflags"));
    if (files.empty()) GTEST_SKIP() << "no inputs";
    for (const Bytes& whole : files) {
        // The whole first stream: the trailer's ISIZE set to its largest.
        Bytes open = whole;
        memset(open.data() + open.size() - 4, 0xFF, 4);
        GzipHost fullHost(open);
        Bytes full = ReadForward(fullHost.Open().get(), 65535);
        GzipHost host(whole);
        // Cut lengths: every one for small files, a spread for large ones.
        u32 step = whole.size() > 4000 ? static_cast<u32>(whole.size() / 100) : 1;
        for (u32 cut = 0; cut <= whole.size(); cut += step) {
            auto file = host.Open(0, cut);
            if (file->GetStatus() != 0) {
                EXPECT_EQ(file->GetStatus(), GZIP_STATUS_NOT_A_MEMBER);
                continue;
            }
            Bytes got;
            Bytes chunk(65535);
            ASSERT_TRUE(file->Rewind());
            for (int guard = 0; guard < 100000; ++guard) {
                u32 n = file->Read(chunk.data(), 65535);
                got.insert(got.end(), chunk.begin(), chunk.begin() + n);
                if (n < 65535) break;
            }
            ASSERT_LE(got.size(), full.size() + 0) << "cut " << cut;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << "cut " << cut;
        }
    }
}

TEST(GzipFile, MemberInsideALargerObjectThroughTheScanObjectAdapter) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    const Bytes& member = Gzipped("-9");
    Bytes object = MakeContent(1000, 11);
    object.insert(object.end(), member.begin(), member.end());
    Bytes tail = MakeContent(777, 12);
    object.insert(object.end(), tail.begin(), tail.end());
    GzipHost host(object, "resource.bin");
    GZIPFile* file = new GZIPFile(host.buffer, host.context.Build(), 1000, 1000 + static_cast<u32>(member.size()));
    ASSERT_EQ(file->GetStatus(), 0u);
    ASSERT_TRUE(file->Rewind());
    CFileToIScan adapter(file, true);
    IScanObject* scan = &adapter;
    u64 size = 0;
    ASSERT_TRUE(scan->GetSize(&size));
    EXPECT_EQ(size, in.content.size());
    const char* name = nullptr;
    ASSERT_TRUE(scan->GetName(&name));
    EXPECT_STREQ(name, "content.bin") << "the stored name";
    EXPECT_TRUE(scan->HasProperties(PROP_FILE));

    // Pieces of several sizes, backward, then through the adapter's cache.
    Bytes out(in.content.size());
    const u64 pieces[] = {98304, 70000, 65536, 65535, 4096, 1};
    u64 end = size;
    for (size_t i = 0; end > 0; ++i) {
        u64 count = std::min<u64>(pieces[i % 6], end);
        u64 done = 0;
        ASSERT_TRUE(scan->Read(end - count, out.data() + (end - count), count, &done));
        ASSERT_EQ(done, count);
        end -= count;
    }
    EXPECT_EQ(out, in.content);
    CFileCache* cache = scan->GetFileCache();
    ASSERT_NE(cache, nullptr);
    Bytes viaCache(in.content.size());
    u64 got = 0;
    ASSERT_TRUE(cache->Read(0, viaCache.data(), viaCache.size(), &got));
    EXPECT_EQ(got, in.content.size());
    EXPECT_EQ(viaCache, in.content);
}

TEST(GzipFile, StopRequestEndsTheRead) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    GzipHost host(Gzipped("-1"));
    TestScanMonitor monitor;
    monitor.StopAfter(0);
    host.buffer->reporter = &monitor;
    auto file = host.Open();
    ASSERT_EQ(file->GetStatus(), 0u);
    ASSERT_TRUE(file->Rewind());
    Bytes chunk(65535);
    EXPECT_LT(file->Read(chunk.data(), 65535), 65535u);
    EXPECT_GT(monitor.StopTests(), 0u);
}

TEST(GzipFile, NoMemoryForTheOutputCache) {
    const GzipInputs& in = Inputs();
    if (!in.ok) GTEST_SKIP() << "no temporary folder";
    GzipHost host(Gzipped("-1"));
    // Every allocation from now on is refused.
    host.cache.allocator.RefuseAfter(1);
    auto file = host.Open();
    EXPECT_NE(file->GetStatus(), 0u);
    EXPECT_FALSE(file->Rewind());
    host.cache.allocator.RefuseAfter(-1);
}

TEST(GzipFile, MemberAboveTheDefaultBudget) {
    // 9 MB of output: more than the 8 MB the output cache keeps by default.
    const size_t size = 9u << 20;
    Bytes content(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<u8>((i * 7) ^ (i >> 11));
    Bytes member;
    ASSERT_TRUE(testhost::ZlibDeflate(content, &member, 1, 31));

    GzipHost host(member);
    auto file = host.Open();
    ASSERT_EQ(file->GetStatus(), 0u);
    ASSERT_EQ(file->size, size);
    EXPECT_EQ(ReadForward(file.get(), 65535), content);
    EXPECT_EQ(file->Restarts(), 0u);
    // The first windows left the cache: reading them again inflates anew.
    Bytes head(4096);
    ASSERT_TRUE(file->Seek(100));
    ASSERT_EQ(file->Read(head.data(), 4096), 4096u);
    EXPECT_EQ(0, memcmp(head.data(), content.data() + 100, 4096));
    EXPECT_EQ(file->Restarts(), 1u);
    // The last ones are still there.
    ASSERT_TRUE(file->Seek(static_cast<u32>(size - 5000)));
    ASSERT_EQ(file->Read(head.data(), 4096), 4096u);
    EXPECT_EQ(0, memcmp(head.data(), content.data() + size - 5000, 4096));
}

}  // namespace gzip_file_test
