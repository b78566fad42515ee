// Writing ZIP members back: a host opens a member for writing, writes new
// content and commits (or deletes and commits). The results are checked with
// unzip, 7zz and python's zipfile; failed writes and resizes of the archive
// must leave it as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_pack.h"
#include "formats/zip/zip_records.h"
#include "host/decoders/zip_members.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/objects/nth_fault_object.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "runtime/component/class_factory.h"
#include "scanaccess/objects/virtual_file.h"

namespace zip_replace_test {


using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// Slot numbers for RawCall, grouped by the object they are called on: H_ on the handler, E_ on an
// entry the walk answers, S_ on an opened member. A number means nothing without its object: 12 is
// H_NEXT on a handler but S_READ on a member.
enum : unsigned {
    H_SET_OPTION = 8, H_OPEN = 10, H_REWIND = 11, H_NEXT = 12,
    E_OPEN_MEMBER = 0, E_GET_INFO = 2,
    S_GET_SIZE = 11, S_READ = 12, S_OPEN_WRITE = 13, S_CLOSE_WRITE = 14, S_WRITE = 15, S_SET_SIZE = 16,
    S_DELETE = 18, S_COMMIT = 19,
};

// A yes/no answer is taken from the low byte of the raw 32-bit result alone, so 0x100 counts as
// false and 0x101 as true.
bool Ok(uint32_t raw) { return (raw & 0xFF) != 0; }


// Replaces a file that already exists; binary mode keeps the archive bytes from being translated
// as text.
void SaveFile(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One handler with an engine context (writing needs one), deterministic
// rewrites unless told otherwise.
struct Handler {
    // Holds the one reference that CreateInstance hands out. The destructor body gives it back
    // before the engine and memory fields are destroyed, so the handler can still use them while
    // it goes away.
    void* zh = nullptr;
    TestEngineContext engine;
    TestMemoryManager memory;

    // With keepDate false, option 4 is cleared and a rewritten entry takes the current date. With
    // context false, option 2 is not set at all, and opening a member for writing is then refused.
    explicit Handler(bool keepDate = true, bool context = true) {
        void* factory = nullptr;
        EXPECT_EQ(GetClassObjectTypeZip(92, IID_CLASS_FACTORY, &factory), 0u);
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 31u, static_cast<void*>(nullptr), &zh), 0u);
        // The factory is needed only to create the handler; its own reference is dropped here so
        // the allocator count comes out even at the end of the test.
        RawCall<uint32_t>(factory, SLOT_RELEASE);
        u8 keep = keepDate ? 1 : 0;
        SetOption(4, &keep);
        engine.options.SetByte(2, 1);
        engine.SetMemoryManager(&memory);
        // Temporary copies in memory.
        engine.parameters.Add(590, 1);
        engine.services.SetModeFlag(1);
        if (context) {
            // Options are passed by address, and the context is no exception: the value is a
            // pointer to the EngineContext pointer, not the context itself.
            EngineContext* built = engine.Build();
            EXPECT_TRUE(SetOption(2, &built));
        }
    }
    ~Handler() { RawCall<uint32_t>(zh, SLOT_RELEASE); }
    bool SetOption(uint32_t option, const void* value) { return Ok(RawCall<uint32_t>(zh, H_SET_OPTION, option, value)); }
    bool Open(IScanObject* archive) { return Ok(RawCall<uint32_t>(zh, H_OPEN, archive)); }
    bool Rewind() { return Ok(RawCall<uint32_t>(zh, H_REWIND)); }
    // Null ends the walk. Callers don't release the entry, unlike a member from E_OPEN_MEMBER, and
    // some of them collect entries and use them after further calls of Next.
    void* Next() { return RawCall<void*>(zh, H_NEXT); }
};

const ZIPEntryInfo* InfoOf(void* entry) { return RawCall<const ZIPEntryInfo*>(entry, E_GET_INFO); }
// The name is taken with its stated length, so it may hold zero bytes and need not be terminated.
std::string NameOf(void* entry) { return std::string(InfoOf(entry)->name, InfoOf(entry)->nameLength); }

// Reads from the offset reached so far until a read answers 0 bytes. For a 20000-byte member that
// is one or more reads adding up to 20000, then one at offset 20000 that brings nothing.
Bytes ReadMember(void* member) {
    Bytes out;
    Bytes buffer(65536);
    for (;;) {
        // Reset on each round, so a failed read that leaves it alone ends the loop instead of
        // repeating the previous count.
        uint64_t done = 0;
        EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_READ, static_cast<uint64_t>(out.size()), buffer.data(),
                                         static_cast<uint64_t>(buffer.size()), &done)));
        // A count above the buffer size would make the insert below run past the buffer, so it
        // ends the loop too.
        if (done == 0 || done > buffer.size()) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    }
    return out;
}

struct Listed {
    std::string name;
    Bytes content;
    // Kept for the check that incompressible content is stored. SameWalk leaves it out, because a
    // replacement may change the method while the content is right.
    u32 method;
};

// Every member the handler walks, with its content.
std::vector<Listed> WalkAll(Handler& h) {
    std::vector<Listed> out;
    // Starting over makes the result independent of how far an earlier walk on the same handler
    // had gone.
    EXPECT_TRUE(h.Rewind());
    while (void* entry = h.Next()) {
        void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
        // A member that can't be opened is listed with empty content instead of being dropped, so
        // later members keep their positions in the list.
        Listed l = {NameOf(entry), member ? ReadMember(member) : Bytes(), InfoOf(entry)->method};
        if (member) RawCall<uint32_t>(member, SLOT_RELEASE);
        out.push_back(l);
        // Ends a walk that would go round in circles; the limit lies above the 65536 members of
        // the largest archive made in these tests.
        if (out.size() > 100000) break;
    }
    return out;
}

// Walks a copy of the bytes with a new handler, so the answer depends on the archive alone and not
// on what an earlier handler remembers. A refused open gives an empty list, which is why callers
// check the original's list before relying on it.
std::vector<Listed> WalkBytes(const Bytes& zip) {
    MemoryScanObject* archive = new MemoryScanObject(zip, "archive.zip");
    std::vector<Listed> out;
    {
        // The inner scope destroys the handler, and with it its hold on the archive, before the
        // archive is released.
        Handler h;
        if (h.Open(archive->Itf())) out = WalkAll(h);
    }
    archive->Release();
    return out;
}

// Compares by position, so the order of the members counts and two members of the same name are
// told apart.
bool SameWalk(const std::vector<Listed>& a, const std::vector<Listed>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].content != b[i].content) return false;
    return true;
}

// Answers the first entry of that name, or null when there is none. It moves the handler's walk: a
// following Next goes on behind the entry found.
void* FindEntry(Handler& h, const std::string& name) {
    EXPECT_TRUE(h.Rewind());
    while (void* entry = h.Next())
        if (NameOf(entry) == name) return entry;
    return nullptr;
}

// Writes content into the member through its raw slots and commits; a null
// content deletes it. The answer of Commit.
bool Rewrite(void* member, const Bytes* content) {
    // Null and empty differ: a null pointer deletes the member, while a pointer to an empty vector
    // writes a member of 0 bytes.
    if (!content) {
        EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_DELETE)));
        return Ok(RawCall<uint32_t>(member, S_COMMIT));
    }
    // A refusal is answered as false without a test failure, since some callers provoke it. The
    // steps from here to the commit are expected to succeed even with a fault armed on the
    // archive, so such a fault may show only here or in the commit.
    if (!Ok(RawCall<uint32_t>(member, S_OPEN_WRITE))) return false;
    // Cut to 0 first so that the new length is that of the content: 10 bytes written over a member
    // of 60000 must leave 10.
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_SET_SIZE, static_cast<uint64_t>(0))));
    uint64_t done = 0;
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_WRITE, static_cast<uint64_t>(0), content->data(),
                                     static_cast<uint64_t>(content->size()), &done)));
    EXPECT_EQ(done, content->size());
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_CLOSE_WRITE)));
    // The archive gets its new member at this point; closing the write comes first, as the commit
    // works on finished content.
    return Ok(RawCall<uint32_t>(member, S_COMMIT));
}

// Replaces (or deletes) the named member of the archive in place.
bool ReplaceIn(MemoryScanObject* archive, const std::string& name, const Bytes* content, Handler& h) {
    if (!h.Open(archive->Itf())) return false;
    void* entry = FindEntry(h, name);
    if (!entry) return false;
    // Opened from the entry's current info. The member is a reference of its own and is released
    // below whether the rewrite succeeded or not.
    void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
    if (!member) return false;
    bool ok = Rewrite(member, content);
    // Read back through the same member object, which must by now point at the new data. After a
    // deletion there is nothing to read.
    if (ok && content) {
        // The member now reads as what was written.
        EXPECT_EQ(ReadMember(member), *content);
    }
    RawCall<uint32_t>(member, SLOT_RELEASE);
    return ok;
}

struct Corpus {
    // The corpus is a function static, so the directory with the archives and results lives until
    // the program ends and is shared by the tests.
    ~Corpus() { RemoveTree(dir); }
    std::string dir;
    bool ok = false;
};

// Builds the archives on the first call and answers the same corpus afterwards. Tests assert ok
// before using a file, since a missing tool or a failed script leaves it false.
Corpus& Generated() {
    static Corpus corpus;
    static bool made = false;
    if (made) return corpus;
    // Set before the work starts, so a script that fails is not run again by the next test.
    made = true;
    corpus.dir = MakeTempDir("zipreplace");
    const std::string d = corpus.dir;
    // Zip64 records everywhere, as one writer leaves them: the local Zip64
    // field's compressed size left at 0, the central one holding every value
    // (the values in order give the compressed size and the offset, as
    // python's zipfile reads them), a 32-bit end record with a wrong
    // directory offset and size before its comment.
    std::ofstream(d + "/always64.py")
        << "import struct,zlib\n"
           "data=b'This is a test.';name=b'a.txt'\n"
           "c=zlib.compressobj(9,8,-15);p=c.compress(data)+c.flush();assert len(p)==len(data)\n"
           "crc=zlib.crc32(data);ntfs=struct.pack('<HHIHHQQQ',10,32,0,1,24,1,2,3)\n"
           "lx=struct.pack('<HHQQ',1,16,len(data),0)+ntfs\n"
           "cx=struct.pack('<HHQQQI',1,28,len(data),0,0,0)+ntfs\n"
           "local=struct.pack('<IHHHHHIIIHH',0x04034B50,45,0,8,0,33,crc,0xFFFFFFFF,len(data),len(name),len(lx))"
           "+name+lx+p\n"
           "central=struct.pack('<IHHHHHHIIIHHHHHII',0x02014B50,45,45,0,8,0,33,crc,0xFFFFFFFF,len(data),len(name),"
           "len(cx),0,0,0,0,0xFFFFFFFF)+name+cx\n"
           "z64=struct.pack('<IQHHIIQQQQ',0x06064B50,44,45,45,0,0,1,1,len(central),len(local))\n"
           "loc=struct.pack('<IIQI',0x07064B50,0,len(local)+len(central),1)\n"
           "end=struct.pack('<IHHHHIIH',0x06054B50,0,0,0xFFFF,0xFFFF,127,114,40)+b'written with Zip64 records everywhere...'\n"
           "open('always64.zip','wb').write(local+central+z64+loc+end)\n";
    // The fixed seed gives the same members on each run. stream.zip is zipped from a pipe to a
    // pipe, so its sizes follow the data. sfx.zip has a 4096-byte stub its offsets don't count,
    // and zip -A corrects them in sfxA.zip. py64.zip forces Zip64 on members of 520, 1040 and 1560
    // bytes. The four backslashes before n become two in the script and one after the shell's
    // double quotes, so python sees a newline escape.
    std::ofstream(d + "/make.sh")
        << "set -e\nmkdir -p in/dir\ncd in\n"
           "python3 -c \"import random\nr=random.Random(5)\n"
           "open('text.txt','w').write(''.join('line %d of the member text\\\\n' % i for i in range(3000)))\n"
           "open('random.bin','wb').write(r.randbytes(9000))\n"
           "open('dir/sub.txt','w').write('sub '*300)\"\n"
           "zip -q -0 -r ../store.zip .\nzip -q -9 -r ../deflate.zip .\n"
           "echo 'an archive comment' | zip -q -z -r ../comment.zip .\n"
           "cat text.txt | zip -q - - > ../stream.zip\ncd ..\n"
           "head -c 4096 /dev/zero | tr '\\0' 'S' > stub\ncat stub deflate.zip > sfx.zip\n"
           "cp sfx.zip sfxA.zip\nzip -q -A sfxA.zip\n"
           "python3 -c \"import zipfile\nz=zipfile.ZipFile('py64.zip','w',zipfile.ZIP_DEFLATED)\n"
           "[z.open(n,'w',force_zip64=True).write(b'small member '*k*40) for k,n in enumerate(['a','b','c'],1)]\n"
           "z.close()\"\n"
           "python3 always64.py\n";
    // The script stops at its first failing command, including the length assertion in
    // always64.py, so ok means that it ran to its end.
    corpus.ok = RunCommand("cd '" + d + "' && sh make.sh");
    return corpus;
}

// Generates the corpus if that has not happened yet. It is used for result files as well, which
// puts them in the directory that is removed at the end.
std::string Gen(const std::string& name) { return Generated().dir + "/" + name; }

// Routes allocations through a counting allocator for the length of a test. After the body no
// block may be left, so handlers, members and archives have to be released inside it, which is why
// handlers sit in inner scopes or go out of scope with the body.
class ZipReplace : public ::testing::Test {
protected:
    ZipReplace() { allocator.SetMemoryManager(&memory); }
    void TearDown() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    TestMemoryManager memory;
    TestAllocator allocator;
    // Declared last, so it is destroyed first and the allocator is still there when it is taken
    // out of use.
    ScopedAllocator scoped{&allocator};
};

// Text that deflates well, cut to exactly the size asked for: 10 gives the first ten letters of
// the first line. The running size in each line keeps the lines from being identical.
Bytes TextContent(size_t size) {
    std::string s;
    while (s.size() < size) s += "replacement text " + std::to_string(s.size()) + "\n";
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

// Bytes that deflate can't shrink. mt19937 gives the same sequence for a seed everywhere, so a
// failure can be repeated.
Bytes RandomContent(size_t size, unsigned seed) {
    std::mt19937 r(seed);
    Bytes b(size);
    for (u8& c : b) c = static_cast<u8>(r());
    return b;
}

}  // namespace

// The packed output is unpacked with zlib itself, so the packer is not judged by code of its own.
TEST_F(ZipReplace, PackerDeflatesWithOrWithoutTrailer) {
    Handler h;
    EngineContext* context = h.engine.Build();
    Bytes content = TextContent(20000);
    MemoryScanObject* source = new MemoryScanObject(content);
    for (u8 noTrailer : {1, 0}) {
        // A new target for each round: leftover bytes of a longer first result would spoil the
        // size comparison.
        VirtualFile* target = VirtualFile::CreateSized(context, 0, 0);
        ASSERT_NE(target, nullptr);
        ZIPPack pack;
        ASSERT_TRUE(pack.SetParams(-1, 1, noTrailer));
        ASSERT_FALSE(target->GetError()->IsSet());
        ASSERT_TRUE(pack.Encode(source->Itf(), target)) << pack.Status();
        EXPECT_EQ(pack.InputSize(), content.size());
        EXPECT_EQ(pack.Crc(), crc32(0, content.data(), static_cast<uInt>(content.size())));
        EXPECT_EQ(pack.Method(), 8u);
        u64 size = 0;
        ASSERT_TRUE(target->GetSize(&size));
        // The target holds nothing but the packer's output, so the reported size has to include
        // the 4 trailer bytes when they are written.
        EXPECT_EQ(pack.CompressedSize(), size);
        Bytes packed(size);
        u64 got = 0;
        ASSERT_TRUE(target->Read(0, packed.data(), size, &got));
        // Raw deflate, then the Adler-32 most significant byte first.
        Bytes out(content.size() + 10);
        z_stream z;
        memset(&z, 0, sizeof(z));
        // Minus 15 means raw deflate with no zlib header or checksum. Inflate then stops at the
        // end of the deflate stream and leaves the trailer unread, which the count below relies
        // on.
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = packed.data();
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        // The output buffer has 10 bytes to spare, so a stream that unpacks to more than the
        // source shows up here and is not hidden by a full buffer.
        EXPECT_EQ(z.total_out, content.size());
        // What inflate did not consume is the trailer: nothing, or the 4 bytes of the Adler-32.
        EXPECT_EQ(packed.size() - z.total_in, noTrailer ? 0u : 4u);
        inflateEnd(&z);
        // Drops the spare bytes, which would make the vectors differ in length.
        out.resize(content.size());
        EXPECT_EQ(out, content);
        if (!noTrailer) {
            u32 adler = static_cast<u32>(adler32(1, content.data(), static_cast<uInt>(content.size())));
            const u8* t = packed.data() + packed.size() - 4;
            // Most significant byte first: the bytes 12 34 56 78 give 0x12345678. This is the
            // reverse of the byte order of the ZIP records around it.
            EXPECT_EQ(static_cast<u32>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3], adler);
        }
        delete target;
    }
    // A target that refuses writing.
    MemoryScanObject* refusing = new MemoryScanObject();
    refusing->ShortWriteAt(0);
    ZIPPack pack;
    EXPECT_FALSE(pack.Encode(source->Itf(), refusing->Itf()));
    // A missing source is answered with false, like a failed write.
    EXPECT_FALSE(pack.Encode(nullptr, refusing->Itf()));
    refusing->Release();
    source->Release();
}

// Every archive kind, the first and last member (and a middle one), each
// replaced by shorter, longer and incompressible content or deleted; one
// python run and one unzip/7zz run judge all results.
TEST_F(ZipReplace, ReplacedArchivesPassPeers) {
    ASSERT_TRUE(Generated().ok);
    const char* archives[] = {"store.zip", "deflate.zip", "comment.zip", "stream.zip", "sfx.zip", "sfxA.zip",
                              "py64.zip",  "always64.zip"};
    // Indexed by v below: 0 is shorter, 1 longer, 2 random and so stored. Variant 3 has no element
    // here and stands for deletion.
    const Bytes variants[] = {TextContent(10), TextContent(60000), RandomContent(3000, 1)};
    std::string cases;
    ASSERT_TRUE(RunCommand("mkdir -p '" + Gen("peers") + "'"));
    // Numbers the result files across all archives, so no result overwrites another.
    int n = 0;
    for (const char* name : archives) {
        Bytes original = FileBytes(Gen(name));
        std::vector<Listed> walked = WalkBytes(original);
        ASSERT_FALSE(walked.empty()) << name;
        // Positions in the walk: the first member has everything behind it to move, the last has
        // only the directory, and the middle one has members on both sides.
        std::vector<size_t> picks = {0};
        if (walked.size() > 1) picks.push_back(walked.size() - 1);
        if (walked.size() > 2 && std::string(name) == "deflate.zip") picks.push_back(walked.size() / 2);
        // unzip and 7zz take a stub before an archive whose offsets ignore it
        // as damage (exit 1 and 2): its results go to python only.
        bool peersAccept = std::string(name) != "sfx.zip";
        for (size_t pick : picks) {
            for (int v = 0; v <= 3; ++v) {
                if (v == 3 && walked.size() == 1) continue;  // an archive with no member left
                // Past the first member: longer content and deletion, which move the rest.
                if (pick != 0 && (v == 0 || v == 2)) continue;
                SCOPED_TRACE(std::string(name) + " " + walked[pick].name + " variant " + std::to_string(v));
                const Bytes* content = v < 3 ? &variants[v] : nullptr;
                // Each case starts from the unchanged original, so results don't build on one
                // another.
                MemoryScanObject* archive = new MemoryScanObject(original, name);
                {
                    Handler h;
                    EXPECT_TRUE(ReplaceIn(archive, walked[pick].name, content, h));
                    // The same handler walks the new archive.
                    std::vector<Listed> after = WalkAll(h);
                    std::vector<Listed> expected = walked;
                    if (content) {
                        expected[pick].content = *content;
                    } else {
                        // The members behind the deleted one move up by one place, as they must in
                        // the walk.
                        expected.erase(expected.begin() + static_cast<long>(pick));
                    }
                    EXPECT_TRUE(SameWalk(after, expected));
                    // So does a fresh one.
                    EXPECT_TRUE(SameWalk(WalkBytes(archive->Content()), expected));
                    if (v == 2) {
                        for (const Listed& l : after)
                            if (l.name == walked[pick].name) {
                                // Deflate would make random bytes longer, so the member has to be
                                // stored, which is method 0.
                                EXPECT_EQ(l.method, 0u);
                            }
                    }
                }
                // Results for unzip and 7zz go into their own folder, where a wildcard picks them
                // up; those of sfx.zip stay outside it and reach only python through the cases
                // file.
                std::string result = Gen((peersAccept ? "peers/r" : "r") + std::to_string(n++) + ".zip");
                SaveFile(result, archive->Content());
                archive->Release();
                std::string contentFile = "-";
                if (content) {
                    // Named by variant, so the file is written again with the same bytes and each
                    // case line can refer to it.
                    contentFile = Gen("v" + std::to_string(v));
                    SaveFile(contentFile, *content);
                }
                // The member's name goes as hex: names may hold anything.
                std::string hex;
                // Unsigned matters: the byte E9 prints as e9, while a negative char would widen to
                // ffffffe9 and be cut to ff by the three-byte buffer.
                for (unsigned char c : walked[pick].name) {
                    char two[3];
                    snprintf(two, sizeof(two), "%02x", c);
                    hex += two;
                }
                // Four fields split at white space by the script: result, original, name in hex,
                // content file. A dash as content means the member was deleted. Paths with spaces
                // would break the line apart.
                cases += result + " " + Gen(name) + " " + hex + " " + contentFile + "\n";
            }
        }
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // python opens it.
    std::ofstream(Gen("cases")) << cases;
    // python: testzip passes, every member reads as expected.
    std::ofstream(Gen("check.py"))
        << "import sys, zipfile\n"
           "bad = []\n"
           "for line in open(sys.argv[1]):\n"
           "    result, original, hexname, content = line.split()\n"
           "    name = bytes.fromhex(hexname)\n"
           "    try:\n"
           "        r = zipfile.ZipFile(result); o = zipfile.ZipFile(original)\n"
           "        if r.testzip() is not None: bad.append(result + ' testzip'); continue\n"
           "        raw = lambda i: i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437', 'surrogateescape')\n"
           "        want = [(raw(i), o.read(i)) for i in o.infolist()]\n"
           "        want = [(n, open(content, 'rb').read() if n == name else d) for n, d in want\n"
           "                if not (n == name and content == '-')]\n"
           "        got = [(raw(i), r.read(i)) for i in r.infolist()]\n"
           "        if got != want: bad.append(result + ' members')\n"
           "    except Exception as e:\n"
           "        bad.append(result + ' ' + repr(e))\n"
           "print('\\n'.join(bad))\n";
    std::string out = Gen("peers.out");
    // The script collects problems and still exits with 0; a failed command means that python
    // itself could not do the job. The verdict is in its output, with the error stream added.
    ASSERT_TRUE(RunCommand("python3 '" + Gen("check.py") + "' '" + Gen("cases") + "' > '" + out + "' 2>&1"));
    // One run of each peer over all results.
    EXPECT_TRUE(RunCommand("cd '" + Gen("peers") + "' && unzip -tqq '*.zip' > /dev/null"));
    // The quotes keep the shell from expanding the pattern, so the tool gets it whole and tests
    // the archives in one run.
    EXPECT_TRUE(RunCommand("cd '" + Gen("peers") + "' && 7zz t '*.zip' > /dev/null"));
    Bytes verdict = FileBytes(out);
    std::string text(verdict.begin(), verdict.end());
    // With no problem found the script prints one empty line, so anything beyond white space is a
    // list of failed results.
    EXPECT_TRUE(text.find_first_not_of("\n ") == std::string::npos) << text;
}

// For every N, the Nth write or resize of the archive fails (refused, or a
// write cut short): the replacement answers false and the archive, the
// handler's entries and its directory are as before (a retry succeeds), or
// N lies past the last call and it succeeds.
TEST_F(ZipReplace, FailedWritesAndResizesLeaveTheArchiveAsItWas) {
    ASSERT_TRUE(Generated().ok);
    const Bytes original = FileBytes(Gen("deflate.zip"));
    const std::vector<Listed> walked = WalkBytes(original);
    ASSERT_GE(walked.size(), 3u);
    const Bytes longer = TextContent(70000), shorter = TextContent(10);
    // Longer content moves the tail up, shorter content and deletion move it down, so the failures
    // fall into different sequences of writes and resizes.
    const Bytes* contents[] = {&longer, &shorter, nullptr};
    const size_t pick = walked.size() / 2;
    for (const Bytes* content : contents) {
        std::vector<Listed> expected = walked;
        if (content)
            expected[pick].content = *content;
        else
            expected.erase(expected.begin() + static_cast<long>(pick));
        u32 total = 0;
        {
            NthFaultObject* archive = new NthFaultObject(original, "a.zip");
            Handler h;
            // Fault number 0 never comes up: the run succeeds and serves to count the calls a full
            // replacement makes.
            archive->Arm(0, NthFaultObject::REFUSE);
            ASSERT_TRUE(ReplaceIn(archive, walked[pick].name, content, h));
            total = archive->Calls();
            archive->Release();
        }
        // Guards against a loop that tests next to nothing, as it would if the calls were not
        // counted.
        ASSERT_GT(total, 2u);
        for (NthFaultObject::Kind kind : {NthFaultObject::REFUSE, NthFaultObject::SHORTEN}) {
            // Shortened writes once, with the content that moves the tail up.
            if (kind == NthFaultObject::SHORTEN && content != &longer) continue;
            // One step past the last call, so a run without a fault is covered too: with 5 calls,
            // 1 to 5 must fail and 6 must succeed.
            for (u32 n = 1; n <= total + 1; ++n) {
                SCOPED_TRACE(testing::Message() << (content ? content->size() : 0) << " bytes, call " << n << " kind "
                                                << kind);
                NthFaultObject* archive = new NthFaultObject(original, "a.zip");
                Handler h;
                ASSERT_TRUE(h.Open(archive->Itf()));
                void* entry = FindEntry(h, walked[pick].name);
                ASSERT_NE(entry, nullptr);
                void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
                ASSERT_NE(member, nullptr);
                // Armed only after the archive and member are open, so n counts from the start of
                // the rewrite.
                archive->Arm(n, kind);
                bool ok = Rewrite(member, content);
                RawCall<uint32_t>(member, SLOT_RELEASE);
                // Disarmed before the checks, so that the retry below runs without a fault.
                archive->Arm(0, kind);
                if (!ok) {
                    EXPECT_LE(n, total);
                    // Byte for byte, not merely readable: data already moved and a size already
                    // changed must have been put back.
                    EXPECT_TRUE(archive->Content() == original);
                    // The same handler is asked, which shows that its entries and directory were
                    // not left in the state of the failed replacement.
                    EXPECT_TRUE(SameWalk(WalkAll(h), walked));
                    // The handler still knows the archive: the retry succeeds.
                    entry = FindEntry(h, walked[pick].name);
                    ASSERT_NE(entry, nullptr);
                    member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
                    ASSERT_NE(member, nullptr);
                    EXPECT_TRUE(Rewrite(member, content));
                    RawCall<uint32_t>(member, SLOT_RELEASE);
                } else {
                    // Success is allowed only when the fault was never reached; a swallowed
                    // failure of one of the counted calls ends up here.
                    EXPECT_GT(n, total);
                }
                // Both ways meet here: after a first success or a successful retry, the old
                // handler and a new one see the same result.
                EXPECT_TRUE(SameWalk(WalkAll(h), expected));
                EXPECT_TRUE(SameWalk(WalkBytes(archive->Content()), expected));
                archive->Release();
            }
        }
    }
}

TEST_F(ZipReplace, RefusalsLeaveTheArchiveAlone) {
    ASSERT_TRUE(Generated().ok);
    const Bytes original = FileBytes(Gen("deflate.zip"));
    MemoryScanObject* archive = new MemoryScanObject(original, "a.zip");
    {
        // Without an engine context there is nothing to write into.
        Handler h(true, false);
        ASSERT_TRUE(h.Open(archive->Itf()));
        void* entry = h.Next();
        void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
        // Reading needs no engine context, so the member still opens and the refusal comes from
        // the write slot.
        ASSERT_NE(member, nullptr);
        EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_OPEN_WRITE)));
        RawCall<uint32_t>(member, SLOT_RELEASE);
    }
    {
        // A member never written: Commit answers false.
        Handler h;
        ASSERT_TRUE(h.Open(archive->Itf()));
        void* entry = h.Next();
        void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
        ASSERT_NE(member, nullptr);
        // Opening a member makes no change, so there is nothing to commit and the answer must not
        // be a success.
        EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_COMMIT)));
        RawCall<uint32_t>(member, SLOT_RELEASE);
    }
    // Neither refusal may have touched the archive.
    EXPECT_TRUE(archive->Content() == original);
    // A member that is part of a larger object (not its own file) is not
    // rewritten.
    archive->SetIsFile(false);
    {
        Handler h;
        ASSERT_TRUE(h.Open(archive->Itf()));
        void* entry = h.Next();
        void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
        EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_OPEN_WRITE)));
        RawCall<uint32_t>(member, SLOT_RELEASE);
    }
    archive->Release();
    // A walk that had to resynchronise: opened leniently at the start of a
    // 64-byte stub, it finds no header there and jumps to the first member.
    Bytes damaged(64, 'S');
    // The offsets in the directory stay as they were and are now 64 too low.
    damaged.insert(damaged.end(), original.begin(), original.end());
    archive = new MemoryScanObject(damaged, "a.zip");
    {
        Handler h;
        u8 lenient = 1;
        ASSERT_TRUE(h.SetOption(5, &lenient));
        // Slot 9 is the open that takes a start offset. With 0 the walk begins on the stub and has
        // to search for a header.
        ASSERT_TRUE(Ok(RawCall<uint32_t>(h.zh, 9u, archive->Itf(), static_cast<uint64_t>(0))));
        std::vector<void*> entries;
        while (void* entry = h.Next()) entries.push_back(entry);
        ASSERT_FALSE(entries.empty());
        for (void* entry : entries) {
            void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
            // A damaged walk may answer entries that can't be opened; those are passed over, and
            // the others must refuse writing.
            if (!member) continue;
            EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_OPEN_WRITE)));
            RawCall<uint32_t>(member, SLOT_RELEASE);
        }
    }
    EXPECT_TRUE(archive->Content() == damaged);
    archive->Release();
}

namespace {

u32 Le32(const u8* p) { return ZipU32(p); }

// A central record for "n": deflated, sizes 10 and 20, local offset 0.
Bytes CentralRecordBytes() {
    // The fixed part and one byte for the name. Fields not set below stay 0, among them the extra
    // length and, at 42, the local offset.
    Bytes r(ZIP_CENTRAL_FIXED + 1, 0);
    ZipPut32(r.data(), ZIP_SIG_CENTRAL);
    // Version made by: 3 in the high byte is the host system, 0x1E in the low byte the version.
    // The test below expects the 3 to survive and the low byte to be replaced.
    ZipPut16(r.data() + 4, 0x031E);
    ZipPut16(r.data() + 6, 20);
    ZipPut16(r.data() + 10, 8);
    ZipPut32(r.data() + 20, 10);
    ZipPut32(r.data() + 24, 20);
    ZipPut16(r.data() + 28, 1);
    r[46] = 'n';
    return r;
}

}  // namespace

// Sizes and offsets from 0xFFFFFFFF on go into the Zip64 field of a central
// record, only those that need it, in the order uncompressed size,
// compressed size, local offset; below it they stay in the fixed part.
TEST_F(ZipReplace, CentralRecordZip64Thresholds) {
    struct Case {
        u64 compressed, uncompressed, offset;
        // In a 32-bit field 0xFFFFFFFF is the marker for a value kept in the Zip64 field, so a
        // value that happens to equal it must move there as well, while 0xFFFFFFFE may stay.
        u32 values;  // 64-bit values in the Zip64 field
    } cases[] = {
        {10, 20, 0xFFFFFFFEull, 0},
        {10, 20, 0xFFFFFFFFull, 1},
        {10, 20, 1ull << 32, 1},
        {0xFFFFFFFFull, 20, 5, 1},
        {0xFFFFFFFEull, 0xFFFFFFFEull, 5, 0},
        {1ull << 32, 1ull << 33, 1ull << 34, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.compressed << " " << c.uncompressed << " " << c.offset);
        MemoryScanObject* archive = new MemoryScanObject(CentralRecordBytes());
        ASSERT_TRUE(archive->OpenWrite());
        {
            CCDEntry record(nullptr, nullptr, archive->Itf(), nullptr);
            ASSERT_TRUE(record.Parse(0, false));
            // A copy: changes to it reach the record only through ApplyInfo.
            ZIPEntryInfo info = *record.GetInfo();
            // With no new name the record keeps its own of one byte, so the extra field starts at
            // 46 + 1 = 47, where it is looked for below.
            info.name = nullptr;
            info.compressedSize = c.compressed;
            info.uncompressedSize = c.uncompressed;
            ASSERT_TRUE(record.ApplyInfo(&info, 0, 0));
            record.SetOffset(c.offset);
            // Well past the 47 bytes of the source record, so the write doesn't overlap what was
            // parsed.
            const u64 at = 100;
            ASSERT_TRUE(record.Write(at, false));
            // Taken after the write, which may grow the content and move it in memory.
            const u8* w = archive->Content().data() + at;
            bool zip64 = c.values != 0;
            EXPECT_EQ(ZipU16(w + 6), zip64 ? 45 : 20);
            // The low byte follows the version needed, 45 (0x2D) with Zip64 and 20 (0x14) without;
            // the high byte 3 comes from the source record.
            EXPECT_EQ(ZipU16(w + 4), zip64 ? 0x032D : 0x0314);
            EXPECT_EQ(Le32(w + 20), c.compressed >= 0xFFFFFFFFull ? 0xFFFFFFFFu : c.compressed);
            EXPECT_EQ(Le32(w + 24), c.uncompressed >= 0xFFFFFFFFull ? 0xFFFFFFFFu : c.uncompressed);
            EXPECT_EQ(Le32(w + 42), c.offset >= 0xFFFFFFFFull ? 0xFFFFFFFFu : c.offset);
            // 4 bytes of field header and 8 per value: 12 for one value, 28 for three.
            EXPECT_EQ(ZipU16(w + 30), zip64 ? 4 + 8 * c.values : 0);
            if (zip64) {
                EXPECT_EQ(ZipU16(w + 47), 1);
                EXPECT_EQ(ZipU16(w + 49), 8 * c.values);
            }
            // Read back, the record is the same.
            CCDEntry again(nullptr, nullptr, archive->Itf(), nullptr);
            // Parsing undoes the markers in the fixed order, so values written in a wrong order
            // would come back swapped.
            ASSERT_TRUE(again.Parse(at, false));
            EXPECT_FALSE(again.IsDamaged());
            EXPECT_EQ(again.GetInfo()->compressedSize, c.compressed);
            EXPECT_EQ(again.GetInfo()->uncompressedSize, c.uncompressed);
            EXPECT_EQ(again.GetOffset(), c.offset);
        }
        archive->Release();
    }
}

// A local header takes a Zip64 field of both sizes (16 bytes) when either
// needs 64 bits; with the sizes after the data its descriptor grows to 8-byte
// sizes.
TEST_F(ZipReplace, LocalHeaderZip64Thresholds) {
    // Header, a name of one byte and 5 bytes of data, 36 bytes in all, which is the extent
    // expected after parsing.
    Bytes header(ZIP_LOCAL_FIXED + 1 + 5, 0);
    ZipPut32(header.data(), ZIP_SIG_LOCAL);
    ZipPut16(header.data() + 4, 10);
    ZipPut32(header.data() + 18, 5);
    ZipPut32(header.data() + 22, 5);
    ZipPut16(header.data() + 26, 1);
    header[30] = 'n';
    struct Case {
        u16 flags;
        u64 compressed, uncompressed;
        // Expected lengths in bytes. The extra field is 4 + 16 = 20 or absent. A descriptor has a
        // CRC and two sizes: 4 + 4 + 4 = 12, or 4 + 8 + 8 = 20 with Zip64.
        u64 extra, descriptor;
    } cases[] = {
        {0, 0xFFFFFFFEull, 0xFFFFFFFEull, 0, 0},
        {0, 0xFFFFFFFFull, 1, 20, 0},
        {0, 1, 1ull << 32, 20, 0},
        {8, 7, 9, 0, 12},
        {8, 1ull << 32, 9, 20, 20},
    };
    for (const Case& c : cases) {
        MemoryScanObject* archive = new MemoryScanObject(header);
        {
            CLFHEntry local(nullptr, nullptr, archive->Itf(), nullptr, 0, 0);
            ASSERT_TRUE(local.Parse(false));
            EXPECT_EQ(local.Extent(), ZIP_LOCAL_FIXED + 1 + 5u);
            ZIPEntryInfo info = *local.GetInfo();
            // Flag 8 puts the sizes behind the data and so adds a descriptor to the extent.
            info.flags = c.flags;
            info.method = 8;
            info.compressedSize = c.compressed;
            info.uncompressedSize = c.uncompressed;
            ASSERT_TRUE(local.ApplyInfo(&info, 0, 0));
            EXPECT_EQ(local.UsesZip64(), c.extra != 0);
            // Pure arithmetic, with no such data in the archive: the last case gives 30 + 1 + 20 +
            // 4294967296 + 20 = 4294967367, which a 32-bit sum could not hold.
            EXPECT_EQ(local.Extent(), ZIP_LOCAL_FIXED + 1 + c.extra + c.compressed + c.descriptor);
            EXPECT_EQ(local.GetInfo()->extraLength, c.extra);
        }
        archive->Release();
    }
}

// Removing a member of an archive of 0x10000 entries: at 0xFFFF entries the
// end record holds markers and Zip64 end records follow the directory.
TEST_F(ZipReplace, EntryCountThresholdsOfTheEndRecords) {
    ASSERT_TRUE(Generated().ok);
    std::string path = Gen("count.zip");
    // Empty members keep the file small; what counts is their number, 65536, one more than the
    // count wanted after the deletion.
    ASSERT_TRUE(RunCommand("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + path +
                           "','w')\n[z.writestr('m%05d' % i, b'') for i in range(0x10000)]\nz.close()\""));
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(path), "count.zip");
    {
        Handler h;
        ASSERT_TRUE(h.Open(archive->Itf()));
        for (u32 expected : {0xFFFFu}) {
            SCOPED_TRACE(expected);
            void* entry = h.Next();
            ASSERT_NE(entry, nullptr);
            void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
            ASSERT_NE(member, nullptr);
            // Deletes the first member, so 65535 remain and the whole directory has to be
            // rewritten.
            EXPECT_TRUE(Rewrite(member, nullptr));
            RawCall<uint32_t>(member, SLOT_RELEASE);
            const Bytes& zip = archive->Content();
            // The archive has no comment, so the end record is exactly its last ZIP_END_FIXED
            // bytes.
            const u8* end = zip.data() + zip.size() - ZIP_END_FIXED;
            ASSERT_EQ(Le32(end), ZIP_SIG_END);
            // The counts at 8 and 10 are for this disk and in total. 0xFFFF is the true number
            // here and the marker at once, which makes this the lowest count that needs the Zip64
            // records.
            EXPECT_EQ(ZipU16(end + 8), expected);
            EXPECT_EQ(ZipU16(end + 10), expected);
            bool zip64 = Le32(end - ZIP_LOCATOR_SIZE) == ZIP_SIG_LOCATOR;
            EXPECT_EQ(zip64, expected == 0xFFFF);
            if (zip64) {
                // The locator gives the absolute offset of the Zip64 end record in its bytes 8 to
                // 15.
                const u8* record = zip.data() + ZipU64(end - ZIP_LOCATOR_SIZE + 8);
                ASSERT_EQ(Le32(record), ZIP_SIG_ZIP64_END);
                // The 64-bit total stands here without any marker, so this is where readers find
                // the number.
                EXPECT_EQ(ZipU64(record + 32), expected);
            }
            SaveFile(path, zip);
            EXPECT_TRUE(RunCommand("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + path +
                                   "')\nassert len(z.infolist())==" + std::to_string(expected) +
                                   " and z.testzip() is None\""));
        }
    }
    archive->Release();
}

// A host deleting or rewriting members as the walk answers them: the walk
// goes on over the moved members and, past the local headers, over the
// rewritten directory without answering any record again. The directory
// in offset order, and one listing the records backwards.
TEST_F(ZipReplace, MembersChangedDuringTheWalk) {
    ASSERT_TRUE(Generated().ok);
    const std::string dir = Gen("walkchange");
    // Member i holds its text i + 1 times, so the contents all differ. The script finds the
    // directory's size and start 12 bytes into the 22-byte end record, cuts the records apart by
    // 46 plus the three lengths at 28, and writes them back in reverse. The local headers don't
    // move.
    ASSERT_TRUE(RunCommand("mkdir -p '" + dir + "' && cd '" + dir +
                           "' && python3 -c \"import zipfile,struct\n"
                           "z=zipfile.ZipFile('ordered.zip','w',zipfile.ZIP_DEFLATED)\n"
                           "[z.writestr('m%02d' % i, b'member %d ' % i * (i + 1)) for i in range(40)]\nz.close()\n"
                           "d=bytearray(open('ordered.zip','rb').read())\n"
                           "size,start=struct.unpack_from('<II',d,len(d)-10)\nrecords=[];at=start\n"
                           "while at<start+size:\n k=46+sum(struct.unpack_from('<HHH',d,at+28))\n"
                           " records.append(bytes(d[at:at+k]));at+=k\n"
                           "d[start:start+size]=b''.join(reversed(records))\nopen('backwards.zip','wb').write(d)\""));
    const Bytes longer = TextContent(5000);
    for (const char* name : {"ordered.zip", "backwards.zip"}) {
        SCOPED_TRACE(name);
        std::vector<Listed> expected = WalkBytes(FileBytes(dir + "/" + name));
        ASSERT_EQ(expected.size(), 40u);
        MemoryScanObject* archive = new MemoryScanObject(FileBytes(dir + "/" + name), name);
        {
            Handler h;
            ASSERT_TRUE(h.Open(archive->Itf()));
            // answered counts what the walk gave out; kept is the index in expected of the current
            // entry. After a deletion kept stays: with m01 gone, m02 is at index 1.
            size_t answered = 0, kept = 0;
            while (void* entry = h.Next()) {
                // Stops a walk that answers records again before it reads past the end of
                // expected.
                ASSERT_LT(answered, 40u);
                EXPECT_EQ(NameOf(entry), expected[kept].name);
                // Slot 1 tells local headers, 0, from central records. Each member is met at its
                // local header, so a central one here would be a second answer.
                EXPECT_EQ(RawCall<uint32_t>(entry, 1u), 0u) << "central record answered: " << NameOf(entry);
                // Deletes entries 1, 4, 7 and so on, and lengthens 0, 5, 10 and so on. Where both
                // apply, as at 10 and 25, deletion wins, and 27 members are left.
                const bool remove = answered % 3 == 1, grow = answered % 5 == 0;
                ++answered;
                if (!remove && !grow) {
                    ++kept;
                    continue;
                }
                void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
                ASSERT_NE(member, nullptr);
                EXPECT_TRUE(Rewrite(member, remove ? nullptr : &longer));
                RawCall<uint32_t>(member, SLOT_RELEASE);
                if (remove)
                    expected.erase(expected.begin() + static_cast<long>(kept));
                else
                    expected[kept++].content = longer;
            }
            // Members that moved while the walk went on were neither skipped nor answered twice.
            EXPECT_EQ(answered, 40u);
        }
        EXPECT_TRUE(SameWalk(WalkBytes(archive->Content()), expected));
        SaveFile(dir + "/changed.zip", archive->Content());
        EXPECT_TRUE(RunCommand("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + dir +
                               "/changed.zip')\nassert z.testzip() is None and len(z.infolist())==" +
                               std::to_string(expected.size()) + "\""));
        archive->Release();
    }
}

// Members opened before a replacement moved their data keep reading it;
// option 6 cleared puts the Adler-32 trailer behind the deflate data, and
// without option 4 the entry carries the date of the rewrite.
TEST_F(ZipReplace, OpenMembersFollowTheMoveAndOptionsShapeTheEntry) {
    ASSERT_TRUE(Generated().ok);
    const Bytes original = FileBytes(Gen("deflate.zip"));
    MemoryScanObject* archive = new MemoryScanObject(original, "a.zip");
    {
        Handler h(false);
        u8 off = 0;
        ASSERT_TRUE(h.SetOption(6, &off));
        ASSERT_TRUE(h.Open(archive->Itf()));
        std::vector<void*> entries;
        while (void* entry = h.Next()) entries.push_back(entry);
        ASSERT_GE(entries.size(), 3u);
        std::vector<void*> open;
        std::vector<Bytes> before;
        // Starts at 1, because entry 0 is the one to be rewritten; the others lie behind it and
        // are moved.
        for (size_t i = 1; i < entries.size(); ++i) {
            open.push_back(RawCall<void*>(entries[i], E_OPEN_MEMBER, InfoOf(entries[i])));
            ASSERT_NE(open.back(), nullptr);
            before.push_back(ReadMember(open.back()));
        }
        void* first = RawCall<void*>(entries[0], E_OPEN_MEMBER, InfoOf(entries[0]));
        const Bytes content = TextContent(60000);
        ASSERT_TRUE(Rewrite(first, &content));
        RawCall<uint32_t>(first, SLOT_RELEASE);
        for (size_t i = 0; i < open.size(); ++i) {
            // These members were opened at the old positions. Reading them now gives the old
            // content only if their offsets were moved along with the data.
            EXPECT_EQ(ReadMember(open[i]), before[i]);
            RawCall<uint32_t>(open[i], SLOT_RELEASE);
        }
        const Bytes& zip = archive->Content();
        // The entry from before the rewrite describes the new member now, so its compressed size
        // fits the new data.
        const ZIPEntryInfo* info = InfoOf(entries[0]);
        EXPECT_EQ(info->method, 8u);
        // The local header of the rewritten member (no descriptors here).
        const u8* header = zip.data();
        // Steps from header to header by the fixed part, name, extra and the compressed size at
        // 18. That works only while the size stands in the header; with a descriptor it could be
        // 0.
        while (Le32(header) == ZIP_SIG_LOCAL &&
               std::string(reinterpret_cast<const char*>(header) + 30, ZipU16(header + 26)) != NameOf(entries[0]))
            header += ZIP_LOCAL_FIXED + ZipU16(header + 26) + ZipU16(header + 28) + Le32(header + 18);
        ASSERT_EQ(Le32(header), ZIP_SIG_LOCAL);
        u64 data = static_cast<u64>(header - zip.data()) + ZIP_LOCAL_FIXED + ZipU16(header + 26) + ZipU16(header + 28);
        ASSERT_LE(data + info->compressedSize, zip.size());
        // The compressed size includes the trailer, so the Adler-32 is the last 4 bytes of the
        // member's data.
        const u8* t = zip.data() + data + info->compressedSize - 4;
        u32 adler = static_cast<u32>(adler32(1, content.data(), static_cast<uInt>(content.size())));
        EXPECT_EQ(static_cast<u32>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3], adler);
        time_t now = time(nullptr);
        struct tm parts;
        localtime_r(&now, &parts);
        // The upper 7 bits of the date hold the years since 1980, in local time. Only the year is
        // compared, so the time between the rewrite and this check hardly matters.
        EXPECT_EQ((ZipU16(header + 12) >> 9) + 1980, parts.tm_year + 1900);
    }
    archive->Release();
}

}  // namespace zip_replace_test
