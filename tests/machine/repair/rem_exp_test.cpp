// The restore of a program kept gzip-compressed as resource 8879 of a PE
// file: windres-built programs whose resource 8879 is a type, a name or a
// language id are restored byte for byte through repair row 120, on copies;
// hand-made resource trees that loop, nest too deep, point past the file or
// hold no usable member are refused without a byte written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/machine/removal_machine.h"
#include "host/temp_folder.h"
#include "machine/repair/rem_exp.h"
#include "machine/repair/vm_ops_removal.h"

namespace rem_exp_test {

using namespace testhost;

namespace {

// The same seed gives the same bytes on every run. Out of each 192 bytes the first 64 are noise
// and the other 128 are letters.
std::vector<u8> Payload(size_t size, u32 seed) {
    std::vector<u8> out(size);
    u32 x = seed;
    for (size_t i = 0; i < size; ++i) {
        // A linear congruential step, taken for text bytes too. The noise uses the top byte
        // because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        // Runs of text among noise: compressible, not trivially.
        out[i] = (i / 64) % 3 ? static_cast<u8>('a' + (i % 26)) : static_cast<u8>(x >> 24);
    }
    return out;
}

// A gzip member of `size` bytes from `next` (called with each piece's
// offset), made by zlib in pieces.
std::vector<u8> Gzip(u64 size, const std::function<void(u64, u8*, u32)>& next) {
    z_stream z;
    // Zeroed allocator fields make zlib use its own memory functions.
    memset(&z, 0, sizeof z);
    // A window value of 31 is 15 + 16: the largest window, plus the flag that makes zlib write a
    // gzip header and trailer instead of its own.
    EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
    std::vector<u8> out;
    std::vector<u8> in(65536), buffer(65536);
    u64 done = 0;
    int flush = Z_NO_FLUSH;
    do {
        // The last piece is whatever is left. For size 0 the outer loop still runs once with an
        // empty piece and Z_FINISH, which is how the empty member in the tree test gets made.
        u32 piece = static_cast<u32>(size - done < in.size() ? size - done : in.size());
        next(done, in.data(), piece);
        done += piece;
        flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in.data();
        z.avail_in = piece;
        // A completely filled output buffer may mean that deflate has more to deliver, so it is
        // called again with the same flush value until space is left over.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::vector<u8> Gzip(const std::vector<u8>& data) {
    // The lambda copies the requested slice out of `data`, which only has to live until this call
    // returns.
    return Gzip(data.size(), [&](u64 at, u8* out, u32 n) { memcpy(out, data.data() + at, n); });
}

// Little-endian store without a bounds check; the vector must already reach at + 4.
void Put32(std::vector<u8>& b, u64 at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
void Put16(std::vector<u8>& b, u64 at, u16 v) {
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

// In a resource directory entry the top bit of the second dword marks a subdirectory, with the
// remaining bits giving its offset from the root; without the bit the entry leads to a data entry.
// In the first dword the same bit marks a name string instead of an id.
const u32 kSub = 0x80000000;

// A PE32 image with one section (RVA 0x1000, file offset 0x200) that holds
// the resource directory at its start.
struct PeImage {
    // The section ties these two together: file offset = RVA - 0x1000 + 0x200. Directory offsets
    // in the trees are relative to the root, so 0x60 in a tree is file offset 0x260.
    static const u32 kRoot = 0x200;
    static const u32 kRva = 0x1000;
    static const u32 kHeader = 0x40;

    // Only the fields needed to find the resources are filled in; everything else stays 0. `size`
    // must be larger than kRoot, as the section takes up the rest of the file and its length is
    // computed by subtraction.
    explicit PeImage(u32 size = 0x1000) : bytes(size) {
        bytes[0] = 'M';
        bytes[1] = 'Z';
        Put32(bytes, 60, kHeader);
        memcpy(&bytes[kHeader], "PE\0\0", 4);
        Put16(bytes, kHeader + 4, 0x14C);
        Put16(bytes, kHeader + 6, 1);
        Put16(bytes, kHeader + 20, 0xE0);
        Put16(bytes, kHeader + 24, 0x10B);
        // 136 is 24 + 112, the resource slot of the data directories in a PE32 optional header. In
        // a PE32+ header that slot lies elsewhere.
        Put32(bytes, kHeader + 136, kRva);
        Put32(bytes, kHeader + 140, 0x400);
        // The section table starts behind the 24 bytes of signature and file header and the 0xE0
        // bytes of optional header: 0x40 + 0x18 + 0xE0 = 0x138.
        u32 section = kHeader + 24 + 0xE0;
        memcpy(&bytes[section], ".rsrc", 5);
        Put32(bytes, section + 8, size - kRoot);
        Put32(bytes, section + 12, kRva);
        Put32(bytes, section + 16, size - kRoot);
        Put32(bytes, section + 20, kRoot);
    }
    // A directory at `at` (from the root): `named` named entries first.
    PeImage& Dir(u32 at, std::vector<std::pair<u32, u32>> entries, u16 named = 0) {
        // The directory header is 16 bytes, with the two entry counts at 12 and 14, and each entry
        // adds 8. A directory with one entry thus takes 0x18 bytes, which is why the trees place
        // theirs at 0, 0x18, 0x30 and 0x48. Nothing checks for overlap, so the caller has to space
        // them.
        Put16(bytes, kRoot + at + 12, named);
        Put16(bytes, kRoot + at + 14, static_cast<u16>(entries.size() - named));
        for (size_t i = 0; i < entries.size(); ++i) {
            Put32(bytes, kRoot + at + 16 + 8 * i, entries[i].first);
            Put32(bytes, kRoot + at + 20 + 8 * i, entries[i].second);
        }
        return *this;
    }
    // A data entry at `at` for `data` placed at `where` (from the root).
    PeImage& Data(u32 at, u32 where, const std::vector<u8>& data) {
        // A data entry stores the RVA of its data, unlike the directory entries, which store
        // offsets from the root.
        Put32(bytes, kRoot + at, kRva + where);
        Put32(bytes, kRoot + at + 4, static_cast<u32>(data.size()));
        // The image grows when the data would reach past its end; without this the copy below
        // would write outside the vector.
        if (kRoot + where + data.size() > bytes.size()) bytes.resize(kRoot + where + data.size());
        memcpy(&bytes[kRoot + where], data.data(), data.size());
        return *this;
    }

    std::vector<u8> bytes;
};

// The usual three levels: 8879 as the type, data entry at 0x60.
PeImage Standard(const std::vector<u8>& member) {
    PeImage pe;
    // The chain runs from type 8879 over name 1 and language 1033 to the data entry. The member
    // itself starts 0x100 after the root, at file offset 0x300. Many refused cases begin with this
    // image and break a single field.
    pe.Dir(0, {{8879, kSub | 0x18}}).Dir(0x18, {{1, kSub | 0x30}}).Dir(0x30, {{1033, 0x60}}).Data(0x60, 0x100, member);
    return pe;
}

// What the repair reported, together with the object's bytes afterwards; a refusal is only correct
// if both agree.
struct Restored {
    RepairRun run;
    std::vector<u8> content;
};

Restored RunRestore(const std::vector<u8>& content, u32 typeMask = 0x40) {
    RemovalObjectSettings s;
    s.typeMask = typeMask;
    s.identify = true;
    RemovalMachine m(content, s);
    // A failure here is recorded but does not stop the function, so the repair still runs and the
    // caller's checks report as well.
    EXPECT_TRUE(m.Ready());
    Restored r;
    r.run = m.Repair("120\n");
    r.content = m.Content();
    return r;
}

void ExpectRestored(const Restored& r, const std::vector<u8>& payload, const std::string& what) {
    EXPECT_EQ(0, r.run.result) << what;
    EXPECT_TRUE(r.run.continued) << what;
    EXPECT_EQ(0, r.run.outcome) << what;
    EXPECT_EQ(payload.size(), r.content.size()) << what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 70000 bytes; the size
    // check before it already shows a wrong length in numbers.
    EXPECT_TRUE(payload == r.content) << what;
}

// A refusal has to show in the result, in the stopped run and in the outcome, and the object must
// equal its original byte for byte.
void ExpectRefused(const Restored& r, const std::vector<u8>& original, const std::string& what) {
    EXPECT_EQ(1, r.run.result) << what;
    EXPECT_FALSE(r.run.continued) << what;
    EXPECT_EQ(REPAIR_OUTCOME_FAILED, r.run.outcome) << what;
    EXPECT_TRUE(original == r.content) << what << ": the object was written";
}

// True only for exit status 0, so a tool that is not installed counts as a failed step. Its output
// is thrown away.
bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool WriteFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // so that an error while flushing counts as a failure.
    return fclose(f) == 0 && ok;
}

}  // namespace

// Programs built by mingw-w64 whose resources windres compiled, with the
// payload compressed by gzip(1).
class RemExpPrograms : public ::testing::Test {
protected:
    // Runs once for the whole suite. Each early return leaves s_built false, which makes the test
    // skip itself when a tool is missing.
    static void SetUpTestSuite() {
        std::string dir = testhost::TempPath("rem_exp_XXXXXX");
        if (!mkdtemp(&dir[0])) return;
        // Stored only after the directory exists; the teardown takes an empty s_dir to mean that
        // there is nothing to remove.
        s_dir = dir;
        s_small = Payload(1000, 1);
        s_large = Payload(70000, 2);
        if (!WriteFile(s_dir + "/small.bin", s_small) || !WriteFile(s_dir + "/large.bin", s_large)) return;
        // -n leaves the file name and time out of the gzip header. The .gz files created here are
        // the ones named in the resource scripts.
        if (!Shell("gzip -9 -n -k '" + s_dir + "/small.bin' '" + s_dir + "/large.bin'")) return;
        FILE* f = fopen((s_dir + "/m.c").c_str(), "w");
        if (!f) return;
        fputs("int main(void) { return 0; }\n", f);
        fclose(f);
        // Each program carries 8879 at a different level of the resource tree, next to a decoy
        // resource. Language ids are the sublanguage shifted left by 10 plus the primary language:
        // LANGUAGE 0x2AF, 8 gives 0x2000 + 0x2AF = 0x22AF, which is 8879. The decoy in that
        // script, LANGUAGE 9, 1, becomes 1033.
        const struct {
            const char* name;
            const char* rc;
        } programs[] = {
            {"type", "1 RCDATA { \"first\" }\n100 8879 \"%s/large.bin.gz\"\n"},
            {"name", "5 RCDATA { \"first\" }\n8879 RCDATA \"%s/small.bin.gz\"\n"},
            {"language",
             "LANGUAGE 9, 1\n100 RCDATA { \"other\" }\nLANGUAGE 0x2AF, 8\n100 RCDATA \"%s/small.bin.gz\"\n"},
        };
        for (const auto& p : programs) {
            std::string base = s_dir + "/" + p.name;
            FILE* rc = fopen((base + ".rc").c_str(), "w");
            if (!rc) return;
            // The script text serves as the format string; its single %s takes the directory, so a
            // new script needs exactly one.
            fprintf(rc, p.rc, s_dir.c_str());
            fclose(rc);
            if (!Shell("i686-w64-mingw32-windres '" + base + ".rc' -O coff -o '" + base + ".o'") ||
                !Shell("i686-w64-mingw32-gcc -s -o '" + base + ".exe' '" + s_dir + "/m.c' '" + base + ".o'"))
                return;
        }
        // Reached only after all three programs were linked.
        s_built = true;
    }
    static void TearDownTestSuite() {
        if (!s_dir.empty()) Shell("rm -rf '" + s_dir + "'");
    }

    static std::string s_dir;
    static bool s_built;
    static std::vector<u8> s_small, s_large;
};

std::string RemExpPrograms::s_dir;
bool RemExpPrograms::s_built = false;
std::vector<u8> RemExpPrograms::s_small, RemExpPrograms::s_large;

TEST_F(RemExpPrograms, TypeNameOrLanguageIdRestoresThePayload) {
    if (!s_built) GTEST_SKIP() << "mingw-w64 or gzip missing";
    const struct {
        const char* name;
        const std::vector<u8>* payload;
    } cases[] = {{"type", &s_large}, {"name", &s_small}, {"language", &s_small}};
    for (const auto& c : cases) {
        std::vector<u8> program;
        ASSERT_TRUE(ReadWholeFile(s_dir + "/" + c.name + ".exe", &program)) << c.name;
        // A third of each payload is noise that hardly compresses, so a program that really
        // contains the member must be larger than a quarter of it, 17500 bytes for the large one.
        ASSERT_GT(program.size(), c.payload->size() / 4) << c.name;
        // The copy in memory is what is repaired; the built file stays.
        ExpectRestored(RunRestore(program), *c.payload, c.name);
        // A program is restored as a library too.
        ExpectRestored(RunRestore(program, 0x400000), *c.payload, c.name);
        // Only PE programs and libraries are looked at.
        ExpectRefused(RunRestore(program, 0x10), program, c.name);
    }
}

// Every tree goes through the full repair row. The refused trees mostly keep a valid member within
// reach, so that a missing check shows up as a restore instead of passing unnoticed.
TEST(RemExp, ResourceTreesAndMembers) {
    const std::vector<u8> payload = Payload(1000, 3);
    const std::vector<u8> member = Gzip(payload);
    // A valid member with different content, placed where a wrong choice of entry would end up.
    // Picking it restores 300 bytes instead of 1000 and fails the comparison.
    const std::vector<u8> other = Gzip(Payload(300, 4));
    struct Case {
        const char* what;
        // A function instead of finished bytes, so that each image, the very large one included,
        // exists only while its own row runs.
        std::function<std::vector<u8>()> build;
        bool restored;
    };
    Case cases[] = {
        {"8879 as the type", [&] { return Standard(member).bytes; }, true},
        {"8879 as a language under another type and name",
         [&] {
             PeImage pe;
             pe.Dir(0, {{10, kSub | 0x18}}).Dir(0x18, {{100, kSub | 0x30}});
             // Both languages sit in one directory, and the search has to reach the second entry.
             pe.Dir(0x30, {{1033, 0x60}, {8879, 0x70}}).Data(0x60, 0x100, other).Data(0x70, 0x300, member);
             return pe.bytes;
         },
         true},
        {"named entries are passed over",
         [&] {
             PeImage pe;
             // The first entry counts as named, so its 8879 is not an id and leads to the other
             // payload. The real match follows it and points straight at a data entry, showing
             // that no further directory is needed below a match.
             pe.Dir(0, {{8879, kSub | 0x30}, {8879, 0x60}}, 1).Dir(0x30, {{1, 0x70}});
             pe.Data(0x60, 0x100, member).Data(0x70, 0x300, other);
             return pe.bytes;
         },
         true},
        {"the first entry below the match is taken, named or not",
         [&] {
             PeImage pe;
             // Below the match any entry will do: the named one comes first and leads to the
             // member, while id 2 leads to the other payload.
             pe.Dir(0, {{8879, kSub | 0x18}}).Dir(0x18, {{kSub | 0x300, kSub | 0x40}, {2, kSub | 0x58}}, 1);
             pe.Dir(0x40, {{1033, 0x80}}).Dir(0x58, {{1033, 0x90}});
             pe.Data(0x80, 0x100, member).Data(0x90, 0x300, other);
             return pe.bytes;
         },
         true},
        {"the deepest level searched",
         [&] {
             PeImage pe;
             // The match sits in the third directory, counting the root as the first. The row with
             // one more level is refused.
             pe.Dir(0, {{1, kSub | 0x18}}).Dir(0x18, {{2, kSub | 0x30}}).Dir(0x30, {{8879, 0x60}});
             pe.Data(0x60, 0x100, member);
             return pe.bytes;
         },
         true},
        {"an empty member cuts the file to nothing",
         [&] { return Standard(Gzip(std::vector<u8>())).bytes; }, true},
        {"no resource directory",
         [&] {
             PeImage pe = Standard(member);
             // A resource directory RVA of 0 says that the file has no resources, although the
             // tree is still in place.
             Put32(pe.bytes, PeImage::kHeader + 136, 0);
             return pe.bytes;
         },
         false},
        {"no entry 8879",
         [&] {
             PeImage pe;
             pe.Dir(0, {{10, kSub | 0x18}}).Dir(0x18, {{1, kSub | 0x30}}).Dir(0x30, {{1033, 0x60}});
             pe.Data(0x60, 0x100, member);
             return pe.bytes;
         },
         false},
        {"a PE32+ header",
         [&] {
             PeImage pe = Standard(member);
             // Only the header magic changes; the same image with 0x10B is restored.
             Put16(pe.bytes, PeImage::kHeader + 24, 0x20B);
             return pe.bytes;
         },
         false},
        {"the root refers to itself",
         [&] {
             PeImage pe;
             // Two loops, the root pointing to itself and a subdirectory pointing to itself, with
             // no 8879 anywhere. The search has to end by itself and report nothing.
             pe.Dir(0, {{5, kSub | 0}, {8, kSub | 0x18}}).Dir(0x18, {{6, kSub | 0x18}});
             return pe.bytes;
         },
         false},
        {"a subdirectory refers back to the root",
         [&] {
             PeImage pe;
             pe.Dir(0, {{5, kSub | 0x18}}).Dir(0x18, {{6, kSub | 0}});
             return pe.bytes;
         },
         false},
        {"the descent below the match loops",
         [&] {
             PeImage pe;
             // Here the match is found at once and the loop lies on the way down to its data, so
             // that second walk needs a limit of its own.
             pe.Dir(0, {{8879, kSub | 0x18}}).Dir(0x18, {{1, kSub | 0x18}});
             return pe.bytes;
         },
         false},
        {"the match one level too deep",
         [&] {
             PeImage pe;
             pe.Dir(0, {{1, kSub | 0x18}}).Dir(0x18, {{2, kSub | 0x30}}).Dir(0x30, {{3, kSub | 0x48}});
             // The same chain as the deepest permitted one with one directory added, which puts
             // 8879 in the fourth.
             pe.Dir(0x48, {{8879, 0x70}}).Data(0x70, 0x100, member);
             return pe.bytes;
         },
         false},
        {"the descent one level too deep",
         [&] {
             PeImage pe;
             // The match is in the root, and three more directories follow before the data entry,
             // where the standard tree has two.
             pe.Dir(0, {{8879, kSub | 0x18}}).Dir(0x18, {{1, kSub | 0x30}}).Dir(0x30, {{1, kSub | 0x48}});
             pe.Dir(0x48, {{1, 0x70}}).Data(0x70, 0x100, member);
             return pe.bytes;
         },
         false},
        {"a subdirectory without entries",
         [&] {
             PeImage pe;
             pe.Dir(0, {{8879, kSub | 0x18}}).Dir(0x18, {});
             // Writes the address of a valid data entry where the first entry would be. Code that
             // ignored the zero count would follow it and restore the payload.
             Put32(pe.bytes, PeImage::kRoot + 0x18 + 20, 0x60);
             pe.Data(0x60, 0x100, member);
             return pe.bytes;
         },
         false},
        {"an entry count past the file",
         [&] {
             PeImage pe = Standard(member);
             // The root's first entry still leads to the member. What has to stop the search is
             // the count: 65535 entries of 8 bytes do not fit in a 4096-byte file.
             Put16(pe.bytes, PeImage::kRoot + 14, 0xFFFF);
             return pe.bytes;
         },
         false},
        {"a subdirectory past the file",
         [&] {
             PeImage pe = Standard(member);
             // Offset 20 is the second dword of the root's first entry, so the subdirectory itself
             // lies outside the file.
             Put32(pe.bytes, PeImage::kRoot + 20, kSub | 0x7FFFFFF0);
             return pe.bytes;
         },
         false},
        {"a data entry past the file",
         [&] {
             PeImage pe = Standard(member);
             // The top bit is clear, so this is read as the offset of a data entry, close to 2 GiB
             // past the root.
             Put32(pe.bytes, PeImage::kRoot + 0x30 + 20, 0x7FFFFFFC);
             return pe.bytes;
         },
         false},
        {"data larger than the file",
         [&] {
             PeImage pe = Standard(member);
             // Replaces the size in the data entry and leaves its RVA valid. The size is so close
             // to 4 GiB that adding it to the start in 32 bits would wrap to a small end.
             Put32(pe.bytes, PeImage::kRoot + 0x64, 0xFFFFFF00);
             return pe.bytes;
         },
         false},
        {"data mapped past 4 GiB",
         [&] {
             PeImage pe = Standard(member);
             Put32(pe.bytes, PeImage::kRoot + 0x60, 0x2000);  // in no section: the RVA is the offset
             Put32(pe.bytes, PeImage::kHeader + 24 + 0xE0 + 8, 0xFFFFFFF0);
             Put32(pe.bytes, PeImage::kHeader + 24 + 0xE0 + 20, 0xFFFFF000);
             return pe.bytes;
         },
         false},
        {"the resource root outside the file",
         [&] {
             PeImage pe = Standard(member);
             Put32(pe.bytes, PeImage::kHeader + 136, 0x00900000);
             return pe.bytes;
         },
         false},
        {"data that is no gzip member",
         [&] {
             // As long as the real member, so that the content is the only difference.
             std::vector<u8> text(member.size(), 'x');
             return Standard(text).bytes;
         },
         false},
        {"a member whose length word claims more than it holds",
         [&] {
             std::vector<u8> forged = member;
             // The last four bytes of a gzip member hold the uncompressed length. They claim 5000
             // here while the data inflates to 1000.
             Put32(forged, forged.size() - 4, 5000);
             return Standard(forged).bytes;
         },
         false},
        {"a length word past the limit",
         [&] {
             std::vector<u8> forged = member;
             Put32(forged, forged.size() - 4, REM_EXP_COPY_LIMIT + 1);
             return Standard(forged).bytes;
         },
         false},
        {"a member that inflates past the limit",
         [&] {
             // Zeros are generated piece by piece, so the test never holds the uncompressed data
             // as a whole. The length word is genuine here and the compressed member is small,
             // unlike the forged one above.
             return Standard(Gzip(REM_EXP_COPY_LIMIT + 1ull, [](u64, u8* out, u32 n) { memset(out, 0, n); }))
                 .bytes;
         },
         false},
    };
    for (const Case& c : cases) {
        std::vector<u8> content = c.build();
        Restored r = RunRestore(content);
        if (!c.restored) {
            // `content` was copied before the run, so it serves as the original that a refused
            // repair must leave as it was.
            ExpectRefused(r, content, c.what);
        } else if (!strcmp(c.what, "an empty member cuts the file to nothing")) {
            // This row is recognised by its text, because it expects no bytes where the others
            // expect the payload. Renaming the row means changing the comparison above as well.
            ExpectRestored(r, {}, c.what);
        } else {
            ExpectRestored(r, payload, c.what);
        }
    }
}

// The search itself: where the data entry lies, and a second restore of the
// same object writes the same bytes from the copy it kept.
TEST(RemExp, LocatesTheDataAndRestoresTwice) {
    const std::vector<u8> payload = Payload(600, 5);
    PeImage pe = Standard(Gzip(payload));
    RemovalObjectSettings s;
    s.typeMask = 0x40;
    s.identify = true;
    RemovalMachine m(pe.bytes, s);
    ASSERT_TRUE(m.Ready());
    // Built directly rather than through a repair program, so that the results of the search can
    // be examined one by one.
    RemExp restore(m.Analyser(), m.record->context, &m.State());
    ASSERT_TRUE(restore.IsReady());
    // The data lies 0x100 after the root, at file offset 0x300. The sum also keeps kRoot a plain
    // value: EXPECT_EQ takes references, and the bare constant would need a definition outside the
    // class.
    EXPECT_EQ(PeImage::kRoot + 0x100, restore.DataOffset());
    // RVA 0x1010 maps to 0x210; adding 0xE00, the distance between the section's RVA and its file
    // offset, brings it back to 0x1010.
    EXPECT_EQ(PeImage::kRva + 0x10, static_cast<u32>(restore.RvaToOffset(PeImage::kRva + 0x10)) + 0xE00);
    EXPECT_EQ(0x5000u, restore.RvaToOffset(0x5000));  // in no section
    u32 entry = 0;
    // The result is the offset of the data entry from the resource root and not a file offset,
    // hence 0x60.
    EXPECT_TRUE(restore.FindResourceData(8879, 0, &entry));
    EXPECT_EQ(0x60u, entry);
    EXPECT_FALSE(restore.FindResourceData(1234, 0, &entry));
    ASSERT_TRUE(restore.Restore());
    EXPECT_TRUE(payload == m.Content());
    // Replaces the whole object with filler, so the member can no longer be found in it and a
    // second restore can succeed only from the kept copy.
    m.Content().assign(5000, 0xEE);
    // The content was changed behind the record's back, from 600 to 5000 bytes, so its size has to
    // be refreshed before the next restore cuts the object back.
    m.record->RefreshSize();
    // The copy is kept: the member is not read again.
    EXPECT_TRUE(restore.Restore());
    EXPECT_TRUE(payload == m.Content());
}

}  // namespace rem_exp_test
