// The ZIP structure handler (class 92) as a host drives it: raw interface
// slots of the handler, its entries and their member objects; walks of
// archives made by zip, 7zz and python's zipfile compared with python's
// listing and unzip's extraction; damaged and truncated archives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_file.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/shell_tools.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/decoders/zip_bomb_streams.h"
#include "host/decoders/zip_members.h"
#include "runtime/component/class_factory.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZIP_TEST_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIP_TEST_POISONS 1
#endif
#endif
#ifdef ZIP_TEST_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace zip_handler_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

enum : unsigned {
    H_SET_OPTION = 8, H_OPEN_AT = 9, H_OPEN = 10, H_REWIND = 11, H_NEXT = 12,
    E_OPEN_MEMBER = 0, E_IS_CENTRAL = 1, E_GET_INFO = 2, E_GET_LOCAL_INFO = 3,
    S_GET_FILE_CACHE = 8, S_HAS_PROPERTIES = 9, S_GET_NAME = 10, S_GET_SIZE = 11, S_READ = 12,
    S_OPEN_WRITE = 13, S_RENAME = 17, S_GET_PARENT = 23,
};

bool Ok(uint32_t raw) { return (raw & 0xFF) != 0; }

// One handler made through the class factory, released at the end.
struct Handler {
    void* zh = nullptr;
    TestEngineContext engine;

    // smallCaches: members build 32 KB page heaps (engine option 2), which
    // keeps many short walks light on the sanitizer's allocator.
    explicit Handler(bool withContext = false, bool smallCaches = false) {
        void* factory = nullptr;
        EXPECT_EQ(GetClassObjectTypeZip(92, IID_CLASS_FACTORY, &factory), 0u);
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 31u, static_cast<void*>(nullptr), &zh), 0u);
        RawCall<uint32_t>(factory, SLOT_RELEASE);
        u8 deterministic = 1;
        SetOption(4, &deterministic);
        if (smallCaches) engine.options.SetByte(2, 1);
        if (withContext || smallCaches) {
            EngineContext* context = engine.Build();
            EXPECT_TRUE(SetOption(2, &context));
        }
    }
    ~Handler() { RawCall<uint32_t>(zh, SLOT_RELEASE); }
    bool SetOption(uint32_t option, const void* value) { return Ok(RawCall<uint32_t>(zh, H_SET_OPTION, option, value)); }
    bool Open(IScanObject* archive) { return Ok(RawCall<uint32_t>(zh, H_OPEN, archive)); }
    bool OpenAt(IScanObject* archive, uint64_t offset) { return Ok(RawCall<uint32_t>(zh, H_OPEN_AT, archive, offset)); }
    bool Rewind() { return Ok(RawCall<uint32_t>(zh, H_REWIND)); }
    void* Next() { return RawCall<void*>(zh, H_NEXT); }
};

struct Walked {
    std::string name;
    u32 method, flags, crc, central;
    u64 csize, size;
    void* entry;
};

const ZIPEntryInfo* InfoOf(void* entry) { return RawCall<const ZIPEntryInfo*>(entry, E_GET_INFO); }

std::vector<Walked> Walk(Handler& h, size_t bound = 1000000) {
    std::vector<Walked> out;
    while (void* entry = h.Next()) {
        const ZIPEntryInfo* info = InfoOf(entry);
        Walked w = {std::string(info->name, info->nameLength), info->method, info->flags, info->crc,
                    RawCall<uint32_t>(entry, E_IS_CENTRAL), info->compressedSize, info->uncompressedSize, entry};
        out.push_back(w);
        if (out.size() > bound) {
            ADD_FAILURE() << "walk does not end";
            break;
        }
    }
    return out;
}

// The member's content read through the raw Read slot, up to cap bytes.
Bytes ReadMember(void* member, u64 cap = 1u << 26, u32 piece = 65536) {
    Bytes out;
    Bytes buffer(piece);
    while (out.size() < cap) {
        uint64_t done = 0;
        EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_READ, static_cast<uint64_t>(out.size()), buffer.data(),
                                         static_cast<uint64_t>(piece), &done)));
        if (done == 0 || done > piece) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    }
    return out;
}

Bytes ReadEntry(void* entry, u64 cap = 1u << 26) {
    void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
    if (!member) return Bytes();
    Bytes content = ReadMember(member, cap);
    RawCall<uint32_t>(member, SLOT_RELEASE);
    return content;
}

u32 Crc(const Bytes& b) { return static_cast<u32>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

// Opened from its directory and at offset 0, the archive gives one member,
// met as its local header (its central record agrees with it and is not
// answered again), deflated to as many bytes as it holds (so in the archives
// these tests make), with `expected` as its bytes.
void ExpectOneMemberBothWays(MemoryScanObject* archive, const std::string& name, const Bytes& expected) {
    for (bool openAtZero : {false, true}) {
        SCOPED_TRACE(openAtZero);
        Handler h(true);
        ASSERT_TRUE(openAtZero ? h.OpenAt(archive->Itf(), 0) : h.Open(archive->Itf()));
        std::vector<Walked> walked = Walk(h);
        ASSERT_EQ(walked.size(), 1u);
        EXPECT_EQ(walked[0].name, name);
        EXPECT_EQ(walked[0].central, 0u);
        EXPECT_EQ(walked[0].method, 8u);
        EXPECT_EQ(walked[0].csize, expected.size());
        EXPECT_EQ(walked[0].size, expected.size());
        Bytes content = ReadEntry(walked[0].entry);
        EXPECT_EQ(content, expected);
        EXPECT_EQ(Crc(content), walked[0].crc);
    }
}

struct Listed {
    std::string name;
    u32 method, flags, crc;
    u64 csize, size;
};

// python's zipfile listing of an archive, written by the corpus set-up as
// <archive>.list: method, flags, CRC, sizes and the hex of the stored name.
bool PythonList(const std::string& path, std::vector<Listed>* out) {
    std::ifstream in(path + ".list");
    if (!in.good()) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Listed l;
        std::string hex;
        fields >> l.method >> l.flags >> l.crc >> l.csize >> l.size >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) l.name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out->push_back(l);
    }
    return true;
}

// Archives made once for the whole program.
struct Corpus {
    ~Corpus() { RemoveTree(dir); }
    std::string dir;
    bool ok = false;
};

Corpus& Generated() {
    static Corpus corpus;
    static bool made = false;
    if (made) return corpus;
    made = true;
    corpus.dir = MakeTempDir("zipwalk");
    const std::string d = corpus.dir;
    // One python run before the archivers and one after them: process
    // start-up dominates the set-up.
    std::string script =
        "set -e; cd '" + d + "'; mkdir -p in/dir; cd in; "
        "python3 -c \"import random\nr=random.Random(7)\n"
        "open('text.txt','w').write(''.join('line %d of the member text\\n' % i for i in range(6000)))\n"
        "open('random.bin','wb').write(r.randbytes(20000))\n"
        "open('empty.txt','w').close()\nopen('dir/sub.txt','w').write('sub '*300)\"; "
        "zip -q -0 -r ../store.zip . ; zip -q -9 -r ../deflate.zip . ; zip -q -Z bzip2 -r ../bzip2.zip . ; "
        "zip -q -fz -r ../zip64f.zip . ; echo 'an archive comment' | zip -q -z -r ../comment.zip . ; "
        "zip -q -P secret -r ../crypt.zip . ; cat text.txt | zip -q - - | cat > ../stream.zip ; "
        "zip -q -9 ../small.zip empty.txt dir/sub.txt ; "
        "7zz a -tzip -mm=Deflate64 ../d64.zip . > /dev/null ; 7zz a -tzip -mem=AES256 -psecret ../aes.zip . > /dev/null ; "
        "cd .. ; head -c 4096 /dev/zero | tr '\\0' 'S' > stub ; cat stub deflate.zip > sfx.zip ; cp sfx.zip sfxA.zip ; "
        "zip -q -A sfxA.zip ; "
        "python3 -c \"import zipfile,glob\nz=zipfile.ZipFile('py64.zip','w')\n"
        "[z.open(n,'w',force_zip64=True).write(b'small member '*k) for k,n in enumerate(['a','b','c'],1)]\nz.close()\n"
        "z=zipfile.ZipFile('many.zip','w')\n[z.writestr('m%05d' % i, b'') for i in range(70000)]\nz.close()\n"
        "z=zipfile.ZipFile('names.zip','w')\n"
        "[z.writestr(zipfile.ZipInfo(n),d) for n,d in [('d/',b''),('e\\\\..',b''),('f\\\\.',b''),('g',b''),('h/',b'x'),('k',b'kk')]]\n"
        "z.close()\n"
        // Sizes that read all ones in both headers and a Zip64 field holding
        // only those (the compressed size), as .NET's zip writers leave them.
        "import struct,zlib\ndef part64(members):\n"
        " out=b'';cd=b''\n"
        " for n,d in members:\n"
        "  c=zlib.compressobj(9,8,-15);p=c.compress(d)+c.flush();x=struct.pack('<HHQ',1,8,len(p))\n"
        "  h=struct.pack('<HHHHHIIIHH',45,0,8,0,33,zlib.crc32(d),0xFFFFFFFF,len(d),len(n),len(x))\n"
        "  cd+=struct.pack('<IH',0x02014B50,45)+h+struct.pack('<HHHII',0,0,0,0,len(out))+n+x\n"
        "  out+=struct.pack('<I',0x04034B50)+h+n+x+p\n"
        " return out+cd+struct.pack('<IHHHHIIH',0x06054B50,0,0,len(members),len(members),len(cd),len(out),0)\n"
        "open('part64.zip','wb').write(part64([(b'first.txt',b'first member '*300),(b'second.txt',b'second '*500)]))\n"
        // Headers of every length around the walk's 2 KB reads, the directory's
        // 64 KB ones and the largest piece taken from a pool, and one central
        // record larger than a directory read.
        "r=__import__('random').Random(11)\nz=zipfile.ZipFile('window.zip','w',zipfile.ZIP_DEFLATED)\n"
        "for i in range(400):\n"
        " k=r.choice([0,1,900,1100,2000,2100,4000]);e=r.choice([0,0,1000,2100,6000])\n"
        " zi=zipfile.ZipInfo('w%03d' % i+'n'*k);zi.compress_type=8\n"
        " zi.extra=struct.pack('<HH',0xCAFE,e)+b'x'*e if e else b''\n"
        " zi.comment=b'c'*r.choice([0,70,3000])\n"
        " z.writestr(zi,b'member %d ' % i*r.randrange(1,60))\n"
        "zi=zipfile.ZipInfo('h'*60000);zi.extra=struct.pack('<HH',0xCAFE,60000)+b'x'*60000;zi.comment=b'c'*60000\n"
        "z.writestr(zi,b'the longest record');z.close()\n"
        "for p in glob.glob('*.zip'):\n"
        " z=zipfile.ZipFile(p)\n"
        " open(p+'.list','w').write(''.join('%d %d %d %d %d %s\\n' % (i.compress_type, i.flag_bits, i.CRC, "
        "i.compress_size, i.file_size, i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437', "
        "'surrogateescape').hex()) for i in z.infolist()))\"";
    corpus.ok = RunCommand("sh -c \"" + [&] {
                               std::string escaped;
                               for (char c : script) {
                                   if (c == '"' || c == '\\' || c == '$' || c == '`') escaped.push_back('\\');
                                   escaped.push_back(c);
                               }
                               return escaped;
                           }() + "\"");
    return corpus;
}

std::string Gen(const char* name) { return Generated().dir + "/" + name; }

// Walks with Open (or OpenAt 0) and compares with python's listing; every
// member's bytes against the listed CRC, encrypted members empty.
void CheckAgainstPython(const std::string& path, bool openAtZero, bool withContext) {
    SCOPED_TRACE(path);
    std::vector<Listed> listed;
    ASSERT_TRUE(PythonList(path, &listed));
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(path), "archive.zip");
    {
        Handler h(withContext);
        ASSERT_TRUE(openAtZero ? h.OpenAt(archive->Itf(), 0) : h.Open(archive->Itf()));
        std::vector<Walked> walked = Walk(h);
        std::vector<Listed> files;
        for (const Listed& l : listed)
            if (l.name.empty() || l.name.back() != '/') files.push_back(l);
        ASSERT_EQ(walked.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].name);
            EXPECT_EQ(walked[i].name, files[i].name);
            EXPECT_EQ(walked[i].central, 0u);
            EXPECT_EQ(walked[i].method, files[i].method);
            EXPECT_EQ(walked[i].csize, files[i].csize);
            EXPECT_EQ(walked[i].size, files[i].size);
            void* member = RawCall<void*>(walked[i].entry, E_OPEN_MEMBER, InfoOf(walked[i].entry));
            ASSERT_NE(member, nullptr);
            bool encrypted = files[i].flags & 1;
            EXPECT_EQ(Ok(RawCall<uint32_t>(member, S_HAS_PROPERTIES, 0x2000u)), encrypted);
            Bytes content = ReadMember(member);
            if (encrypted) {
                EXPECT_TRUE(content.empty());
            } else {
                EXPECT_EQ(content.size(), files[i].size);
                EXPECT_EQ(Crc(content), files[i].crc);
                uint64_t size = 0;
                EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_GET_SIZE, &size)));
                EXPECT_EQ(size, files[i].size);
            }
            RawCall<uint32_t>(member, SLOT_RELEASE);
        }
    }
    archive->Release();
}

class ZipHandler : public ::testing::Test {
protected:
    ZipHandler() { allocator.SetMemoryManager(&memory); }
    void TearDown() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

TEST(ZipRecords, EntryInfoLayoutAndExtraFields) {
    HOST_LAYOUT_ASSERT(sizeof(ZIPEntryInfo) == 32, "host record");
    // {id 9, 2 bytes} {id 1, 4 bytes} {id 7, 0 bytes}
    u8 block[] = {9, 0, 2, 0, 'a', 'b', 1, 0, 4, 0, 1, 2, 3, 4, 7, 0, 0, 0};
    u32 at = 0;
    EXPECT_TRUE(CZIPEntry::FindExtraField(block, sizeof(block), 1, &at));
    EXPECT_EQ(at, 6u);
    EXPECT_FALSE(CZIPEntry::FindExtraField(block, sizeof(block), 2, &at));
    // A record claiming more than is left ends the walk.
    EXPECT_FALSE(CZIPEntry::FindExtraField(block, 8, 1, &at));
    EXPECT_EQ(CZIPEntry::RemoveExtraField(block, sizeof(block), 1), 8u);
    const u8 rest[] = {9, 0, 2, 0, 'a', 'b', 7, 0, 0, 0};
    EXPECT_EQ(memcmp(block, rest, sizeof(rest)), 0);
    // The last record reaches the end: everything from its start goes.
    EXPECT_EQ(CZIPEntry::RemoveExtraField(block, 10, 7), 4u);
    EXPECT_EQ(CZIPEntry::RemoveExtraField(block, 10, 5), 0u);
}

// Pieces of a walk's pool are 8-aligned and apart; with AddressSanitizer the
// byte after each is poisoned, so an overrun out of one is reported. Pieces
// too large for a chunk are left to the heap.
TEST_F(ZipHandler, PoolPiecesAreAlignedAndFenced) {
    struct Piece {
        u8* at;
        u32 size;
    };
    std::vector<Piece> pieces;
    ZipBlockPool pool;
    const u32 sizes[] = {1, 7, 8, 9, 46, 200, 1024, 1025, 4096};
    for (int round = 0; round < 40; ++round) {
        for (u32 size : sizes) {
            u8* at = static_cast<u8*>(pool.Take(size));
            if (size > 1024) {
                EXPECT_EQ(at, nullptr) << size;
                continue;
            }
            ASSERT_NE(at, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u);
#ifdef ZIP_TEST_POISONS
            EXPECT_TRUE(__asan_address_is_poisoned(at + size)) << size;
#endif
            memset(at, static_cast<int>(pieces.size() & 0xFF), size);
            pieces.push_back({at, size});
        }
    }
    for (size_t i = 0; i < pieces.size(); ++i)
        for (u32 k = 0; k < pieces[i].size; ++k) ASSERT_EQ(pieces[i].at[k], i & 0xFF) << i;
    pool.Release();
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    // A rollback gives back every piece since the mark, the chunks begun
    // since with them, and the next piece comes from the mark again.
    ASSERT_NE(pool.Take(8), nullptr);
    const long blocks = allocator.LiveBlocks();
    const ZipBlockPool::Mark mark = pool.Here();
    u8* first = static_cast<u8*>(pool.Take(24));
    for (int i = 0; i < 20; ++i) ASSERT_NE(pool.Take(1000), nullptr);
    EXPECT_GT(allocator.LiveBlocks(), blocks);
    pool.Rollback(mark);
    EXPECT_EQ(allocator.LiveBlocks(), blocks);
#ifdef ZIP_TEST_POISONS
    EXPECT_TRUE(__asan_address_is_poisoned(first));
#endif
    EXPECT_EQ(pool.Take(24), first);
    pool.Release();
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(ZipHandler, RawSlotsOfHandlerEntryAndMember) {
    Handler h;
    void* itf = nullptr;
    EXPECT_EQ(RawCall<uint32_t>(h.zh, SLOT_QUERY_INTERFACE, 0u, &itf), 0u);
    EXPECT_EQ(itf, h.zh);
    RawCall<uint32_t>(itf, SLOT_RELEASE);
    EXPECT_EQ(RawCall<uint32_t>(h.zh, SLOT_QUERY_INTERFACE, 2u, &itf), 3u);
    EXPECT_EQ(RawCall<uint32_t>(h.zh, SLOT_GET_CLASS_ID), 92u);
    EXPECT_EQ(h.Next(), nullptr);  // nothing opened
    EXPECT_FALSE(h.SetOption(9, &itf));  // no such option
    u16 method = 4;
    EXPECT_TRUE(h.SetOption(3, &method));

    Generated();
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(Gen("deflate.zip")), "deflate.zip");
    archive->SetProperties(PROP_FILE | PROP_INHERITED);
    ASSERT_TRUE(h.Open(archive->Itf()));
    void* entry = h.Next();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(RawCall<uint32_t>(entry, E_IS_CENTRAL), 0u);
    EXPECT_EQ(RawCall<const ZIPEntryInfo*>(entry, E_GET_LOCAL_INFO), InfoOf(entry));
    void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_QUERY_INTERFACE, 0u, &itf), 3u);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_QUERY_INTERFACE, 2u, &itf), 3u);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_GET_CLASS_ID), 0xFFFFFFFFu);
    EXPECT_NE(RawCall<void*>(member, S_GET_FILE_CACHE), nullptr);
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_HAS_PROPERTIES, 0x11u)));
    const char* name = nullptr;
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_GET_NAME, &name)));
    EXPECT_STREQ(name, InfoOf(entry)->name);
    EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_OPEN_WRITE)));
    EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_RENAME, "x")));
    void* parent = &parent;
    EXPECT_FALSE(Ok(RawCall<uint32_t>(member, S_GET_PARENT, &parent)));
    // Counted: a second open and an AddRef/Release pair keep the object.
    EXPECT_EQ(RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry)), member);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_ADD_REF), 3u);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_RELEASE), 2u);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_RELEASE), 1u);
    Bytes content = ReadMember(member);
    EXPECT_EQ(Crc(content), InfoOf(entry)->crc);
    EXPECT_EQ(RawCall<uint32_t>(member, SLOT_RELEASE), 0u);
    // A member left open dies with its handler.
    ASSERT_NE(RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry)), nullptr);
    archive->Release();
}

// An archive whose GetFileCache answers null.
class NoCacheObject : public MemoryScanObject {
public:
    using MemoryScanObject::MemoryScanObject;
    CFileCache* GetFileCache() override { return nullptr; }
};

TEST_F(ZipHandler, RefusesArchivesWithoutCacheOrDirectory) {
    Generated();
    Bytes zip = FileBytes(Gen("store.zip"));
    NoCacheObject* plain = new NoCacheObject(zip, "a.zip");
    Handler h;
    EXPECT_FALSE(h.Open(plain->Itf()));
    EXPECT_FALSE(h.OpenAt(plain->Itf(), 0));
    plain->Release();
    // Not a local header at the start, no end record, and a 513-byte tail
    // beyond the allowed 512.
    Bytes tail = zip;
    tail.insert(tail.end(), 513, 'T');
    Bytes cases[] = {Bytes(zip.begin(), zip.end() - 22), tail};
    for (size_t i = 0; i < 2; ++i) {
        MemoryScanObject* object = new MemoryScanObject(cases[i]);
        Handler k;
        EXPECT_FALSE(k.Open(object->Itf())) << i;
        object->Release();
    }
    // One byte cut from the front: OpenAt 0 finds no local header, Open
    // derives the displaced directory and walks the members still whole.
    MemoryScanObject* shifted = new MemoryScanObject(Bytes(zip.begin() + 1, zip.end()));
    {
        Handler k;
        EXPECT_FALSE(k.OpenAt(shifted->Itf(), 0));
        EXPECT_TRUE(k.Open(shifted->Itf()));
        size_t walked = Walk(k).size();
        EXPECT_GE(walked, 3u);
        EXPECT_LE(walked, 4u);
    }
    shifted->Release();
    // 512 trailing bytes are allowed.
    tail.resize(zip.size() + 512);
    MemoryScanObject* object = new MemoryScanObject(tail);
    Handler k;
    EXPECT_TRUE(k.Open(object->Itf()));
    EXPECT_EQ(Walk(k).size(), 4u);
    object->Release();
}

TEST_F(ZipHandler, GeneratedArchivesWalkAndReadLikePython) {
    ASSERT_TRUE(Generated().ok);
    const char* archives[] = {"store.zip", "deflate.zip", "bzip2.zip", "zip64f.zip", "comment.zip", "crypt.zip",
                              "d64.zip",   "aes.zip",     "sfx.zip",   "sfxA.zip",   "py64.zip",   "part64.zip",
                              "window.zip"};
    for (const char* name : archives) CheckAgainstPython(Gen(name), false, false);
    CheckAgainstPython(Gen("deflate.zip"), true, true);
    CheckAgainstPython(Gen("sfxA.zip"), false, true);
}

TEST_F(ZipHandler, MemberBytesMatchUnzip) {
    ASSERT_TRUE(Generated().ok);
    for (const char* archiveName : {"bzip2.zip", "d64.zip"}) {
        MemoryScanObject* archive = new MemoryScanObject(FileBytes(Gen(archiveName)));
        Handler h;
        ASSERT_TRUE(h.Open(archive->Itf()));
        // unzip -p writes every member in directory order.
        std::string out = Gen("unzipped");
        ASSERT_TRUE(RunCommand("unzip -p '" + Gen(archiveName) + "' > '" + out + "'"));
        Bytes all;
        for (const Walked& w : Walk(h)) {
            Bytes content = ReadEntry(w.entry);
            all.insert(all.end(), content.begin(), content.end());
        }
        EXPECT_EQ(all, FileBytes(out)) << archiveName;
        archive->Release();
    }
}

TEST_F(ZipHandler, StreamedMembersAndDescriptorOption) {
    ASSERT_TRUE(Generated().ok);
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(Gen("stream.zip")));
    Handler h;
    ASSERT_TRUE(h.OpenAt(archive->Itf(), 0));
    std::vector<Walked> walked = Walk(h);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_TRUE(walked[0].flags & 8);
    EXPECT_EQ(ReadEntry(walked[0].entry), FileBytes(Generated().dir + "/in/text.txt"));
    // Option 7: the walk stops at the first entry whose sizes follow its data.
    u8 on = 1;
    ASSERT_TRUE(h.SetOption(7, &on));
    ASSERT_TRUE(h.Rewind());
    EXPECT_NE(h.Next(), nullptr);
    EXPECT_EQ(h.Next(), nullptr);
    archive->Release();
}

TEST_F(ZipHandler, SecondWalkAnswersTheSameLocalEntriesAndNoCentralRecords) {
    ASSERT_TRUE(Generated().ok);
    Bytes zip = FileBytes(Gen("store.zip"));
    // Cut the first member's local header sizes to 0: its central record then
    // differs and is answered after the locals, with state 1.
    MemoryScanObject* archive = new MemoryScanObject(zip);
    Handler h;
    ASSERT_TRUE(h.Open(archive->Itf()));
    std::vector<Walked> first = Walk(h);
    ASSERT_TRUE(h.Rewind());
    std::vector<Walked> second = Walk(h);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].entry, second[i].entry);
    archive->Release();

    // The first member's local sizes changed: the walk cannot follow it, and
    // the directory answers the changed record (1) and the records whose
    // local headers were only reached through it (2).
    std::vector<Listed> listed;
    ASSERT_TRUE(PythonList(Gen("store.zip"), &listed));
    Bytes damaged = zip;
    damaged[18] ^= 0x40;
    damaged[22] ^= 0x40;
    MemoryScanObject* broken = new MemoryScanObject(damaged);
    Handler k;
    ASSERT_TRUE(k.Open(broken->Itf()));
    std::vector<Walked> walked = Walk(k, 100);
    ASSERT_GE(walked.size(), 2u);
    EXPECT_EQ(walked[0].central, 0u);
    EXPECT_EQ(walked[1].central, 1u);
    EXPECT_EQ(walked[1].name, walked[0].name);
    EXPECT_EQ(Crc(ReadEntry(walked[1].entry)), walked[1].crc);
    std::map<std::string, int> seen;
    for (const Walked& w : walked) seen[w.name]++;
    for (const Listed& l : listed)
        if (l.name.back() != '/') {
            EXPECT_GE(seen[l.name], 1) << l.name;
        }
    for (size_t i = 2; i < walked.size(); ++i) {
        EXPECT_EQ(walked[i].central, 2u);
        EXPECT_NE(RawCall<const ZIPEntryInfo*>(walked[i].entry, E_GET_LOCAL_INFO), nullptr);
        EXPECT_EQ(Crc(ReadEntry(walked[i].entry)), walked[i].crc);
    }
    broken->Release();
}

TEST_F(ZipHandler, LeadInsAndDirectoryEntries) {
    ASSERT_TRUE(Generated().ok);
    std::string made = Gen("names.zip");
    Bytes zip = FileBytes(made);
    for (u32 leadIn : {0u, 0x30304B50u, 0x08074B50u}) {
        Bytes file = zip;
        if (leadIn) file.insert(file.begin(), {static_cast<u8>(leadIn), static_cast<u8>(leadIn >> 8),
                                               static_cast<u8>(leadIn >> 16), static_cast<u8>(leadIn >> 24)});
        MemoryScanObject* archive = new MemoryScanObject(file);
        Handler h;
        ASSERT_TRUE(h.OpenAt(archive->Itf(), 0)) << leadIn;
        std::vector<Walked> walked = Walk(h);
        std::vector<std::string> names;
        for (const Walked& w : walked) names.push_back(w.name);
        EXPECT_EQ(names, (std::vector<std::string>{"g", "h/", "k"})) << leadIn;
        // Open finds the archive displaced by the lead-in through the end record.
        Handler k;
        ASSERT_TRUE(k.Open(archive->Itf()));
        EXPECT_EQ(Walk(k).size(), 3u);
        archive->Release();
    }
}

TEST_F(ZipHandler, StoredMethodOptionReadsRawData) {
    SKIP_WITHOUT_FIXTURES();
    std::string path = FixturePath("zip/zip-ada_many_formats.zip");
    Bytes zip = FileBytes(path);
    ASSERT_FALSE(zip.empty());
    std::vector<ZipMember> members;
    ASSERT_TRUE(CutZipMembers(path, &members));
    MemoryScanObject* archive = new MemoryScanObject(zip);
    Handler h;
    u16 reduce4 = 5;
    ASSERT_TRUE(h.SetOption(3, &reduce4));
    ASSERT_TRUE(h.Open(archive->Itf()));
    std::vector<Walked> walked = Walk(h);
    ASSERT_EQ(walked.size(), members.size());
    int raw = 0, decoded = 0;
    for (size_t i = 0; i < walked.size(); ++i) {
        Bytes content = ReadEntry(walked[i].entry);
        if (walked[i].method == 5) {
            EXPECT_EQ(content, members[i].raw);
            ++raw;
        } else if (walked[i].method <= 12 && walked[i].method != 7 && walked[i].method != 10 && walked[i].method != 11) {
            // Every member holds the same file.
            EXPECT_EQ(Crc(content), 0x840ff735u) << walked[i].name << " method " << walked[i].method;
            EXPECT_EQ(content.size(), 81682u);
            ++decoded;
        }
    }
    EXPECT_GT(raw, 0);
    EXPECT_GT(decoded, 4);
    archive->Release();
}

TEST_F(ZipHandler, ManyEntriesWithZip64EndRecords) {
    ASSERT_TRUE(Generated().ok);
    Bytes zip = FileBytes(Gen("many.zip"));
    MemoryScanObject* archive = new MemoryScanObject(zip);
    Handler h;
    ASSERT_TRUE(h.Open(archive->Itf()));
    std::vector<Walked> walked = Walk(h);
    ASSERT_EQ(walked.size(), 70000u);
    EXPECT_EQ(walked[0].name, "m00000");
    EXPECT_EQ(walked[69999].name, "m69999");
    CZCDHandler directory(nullptr, nullptr, false);
    ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
    EXPECT_TRUE(directory.HasZip64());
    EXPECT_EQ(directory.RecordCount(), 70000u);
    EXPECT_EQ(directory.EndRecordEntries(), 70000u);
    EXPECT_FALSE(directory.IsInconsistent());
    archive->Release();
}

// A directory holds a few bytes a record, not an entry each: the 70000
// records of many.zip while the directory is read and after, and a walk
// that stops after its first members; entries are made for the records
// asked for and stay the same objects.
TEST_F(ZipHandler, DirectoryHoldsAFewBytesARecord) {
    ASSERT_TRUE(Generated().ok);
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(Gen("many.zip")));
    const unsigned long long records = 70000, perRecord = 10, besides = 256 * 1024;
    {
        const unsigned long long before = allocator.LiveBytes();
        allocator.ResetPeak();
        CZCDHandler directory(nullptr, nullptr, false);
        ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
        ASSERT_EQ(directory.RecordCount(), records);
        EXPECT_LT(allocator.PeakBytes() - before, perRecord * records + besides);
        EXPECT_LT(allocator.LiveBytes() - before, perRecord * records + besides);
        CCDEntry* last = directory.FindRecord(directory.LastLocalOffset());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::string(last->GetInfo()->name), "m69999");
        EXPECT_EQ(directory.FindRecord(directory.LastLocalOffset()), last);
        EXPECT_EQ(std::string(directory.NextRecord()->GetInfo()->name), "m00000");
    }
    {
        const unsigned long long before = allocator.LiveBytes();
        allocator.ResetPeak();
        Handler h;
        ASSERT_TRUE(h.Open(archive->Itf()));
        for (int i = 0; i < 100; ++i) ASSERT_NE(h.Next(), nullptr);
        EXPECT_LT(allocator.PeakBytes() - before, perRecord * records + besides);
    }
    archive->Release();
}

// python's zipfile archives whose central records are shuffled and whose
// first local header gives wrong sizes: the walk leaves the local headers at
// once and meets every other one through the directory, far from offset
// order. Four times the entries may cost about four times the work, not
// sixteen times (both sizes well beyond the processor's caches).
TEST_F(ZipHandler, ShuffledLocalHeadersCostLinearTime) {
    TempDir temp("zipshuffle");
    const std::string& dir = temp.Path();
    const int counts[2] = {30000, 120000};
    std::string script =
        "import zipfile,random,struct\n"
        "for n in (" + std::to_string(counts[0]) + "," + std::to_string(counts[1]) + "):\n"
        " p='" + dir + "/shuffled%d.zip' % n\n"
        " z=zipfile.ZipFile(p,'w')\n"
        " [z.writestr('m%05d' % i, b'member %d' % i) for i in range(n)]\n"
        " z.close()\n"
        " d=bytearray(open(p,'rb').read())\n"
        " size,start=struct.unpack_from('<II',d,len(d)-10)\n"
        " records=[];at=start\n"
        " while at<start+size:\n"
        "  k=46+sum(struct.unpack_from('<HHH',d,at+28))\n"
        "  records.append(bytes(d[at:at+k]));at+=k\n"
        " random.Random(5).shuffle(records)\n"
        " d[start:start+size]=b''.join(records)\n"
        " d[18]^=0x40;d[22]^=0x40\n"
        " open(p,'wb').write(d)\n";
    {
        std::ofstream out(dir + "/make.py");
        out << script;
    }
    ASSERT_TRUE(RunCommand(PythonCommand() + " '" + dir + "/make.py'"));
    double seconds[2];
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(counts[k]);
        MemoryScanObject* archive =
            new MemoryScanObject(FileBytes(dir + "/shuffled" + std::to_string(counts[k]) + ".zip"));
        seconds[k] = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::clock_t start = std::clock();
            Handler h(false, true);
            ASSERT_TRUE(h.Open(archive->Itf()));
            std::vector<Walked> walked = Walk(h, 200000);
            // The first member as its local header, then every central
            // record: the damaged one (1) and those reached through it (2).
            ASSERT_EQ(walked.size(), static_cast<size_t>(counts[k]) + 1);
            std::vector<bool> seen(counts[k]);
            for (size_t i = 1; i < walked.size(); ++i) {
                EXPECT_EQ(walked[i].central, walked[i].name == walked[0].name ? 1u : 2u);
                seen[std::stoi(walked[i].name.substr(1))] = true;
            }
            EXPECT_EQ(std::count(seen.begin(), seen.end(), true), counts[k]);
            seconds[k] = std::min(seconds[k], static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        }
        archive->Release();
    }
    EXPECT_LT(seconds[1], 8 * seconds[0]) << seconds[0] << " s for " << counts[0] << " entries, " << seconds[1]
                                           << " s for " << counts[1];
}

TEST_F(ZipHandler, DirectoryBaseOfSelfExtractingFile) {
    ASSERT_TRUE(Generated().ok);
    // Without zip -A the recorded offsets are 4096 too small.
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(Gen("sfx.zip")));
    CZCDHandler primary(nullptr, nullptr, false);
    ASSERT_TRUE(primary.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
    EXPECT_EQ(primary.Base(), 4096u);
    EXPECT_EQ(primary.FirstLocalOffset(), 4096u);
    archive->Release();
    MemoryScanObject* fixed = new MemoryScanObject(FileBytes(Gen("sfxA.zip")));
    CZCDHandler derived(nullptr, nullptr, false);
    ASSERT_TRUE(derived.OpenFromEnd(fixed->Itf(), fixed->Itf()->GetFileCache(), 512, true));
    EXPECT_EQ(derived.Base(), 0u);
    EXPECT_EQ(derived.FirstLocalOffset(), 4096u);
    fixed->Release();
}

// The handler walks the archive's one member "-", whose bytes are `text`,
// and places its directory from the Zip64 records, `base` bytes on.
void ExpectLoneZip64MemberBehind(MemoryScanObject* archive, const std::string& text, u64 base) {
    {
        Handler h;
        ASSERT_TRUE(h.Open(archive->Itf()));
        std::vector<Walked> walked = Walk(h);
        ASSERT_EQ(walked.size(), 1u);
        EXPECT_EQ(walked[0].name, "-");
        EXPECT_EQ(walked[0].size, text.size());
        Bytes content = ReadEntry(walked[0].entry);
        EXPECT_EQ(std::string(content.begin(), content.end()), text);
    }
    CZCDHandler directory(nullptr, nullptr, false);
    ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
    EXPECT_TRUE(directory.HasZip64());
    EXPECT_EQ(directory.Base(), base);
    EXPECT_EQ(directory.FirstLocalOffset(), base);
    EXPECT_FALSE(directory.IsInconsistent());
    EXPECT_FALSE(directory.IsDamaged());
}

// A streaming writer's Zip64 archive behind 14 bytes it did not count: the
// locator's offset is short by them, as are the directory's. python's zipfile
// and unzip list its one member from the record before the locator.
TEST_F(ZipHandler, Zip64ArchiveBehindUncountedLeadIn) {
    SKIP_WITHOUT_FIXTURES();
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(FixturePath("zip/zip64_demo.zip")));
    ExpectLoneZip64MemberBehind(archive, "Hello, world!\n", 14);
    archive->Release();
}

// A Zip64 archive that zip writes from a pipe behind a short script: its end
// record marks no Zip64 field, yet its directory ends at the Zip64 end record,
// and neither the locator nor the Zip64 end record counts the script. unzip
// and python's zipfile list its member; so does the handler, from the Zip64
// records with the script's length as the base, whether the member was piped
// in or read from a file.
TEST_F(ZipHandler, PipedZip64ArchiveAfterAScript) {
    if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    TempDir temp("pipedzip64");
    const std::string& dir = temp.Path();
    const std::string script = "#!/bin/sh\necho hi\nexit 0\n";
    ASSERT_TRUE(RunCommand("cd '" + dir + "' && printf '" + script + "' > s && printf 'print(1)\\n' > m.py && "
                           "zip -q -0 < m.py > a.zip && cat m.py | zip -q -fz > b.zip && "
                           "cat s a.zip > a.exe && cat s b.zip > b.exe"));
    for (const char* name : {"a.exe", "b.exe"}) {
        SCOPED_TRACE(name);
        MemoryScanObject* archive = new MemoryScanObject(FileBytes(dir + "/" + name));
        ExpectLoneZip64MemberBehind(archive, "print(1)\n", 25);
        archive->Release();
    }
}

// An archive written with Zip64 records everywhere: the local header's Zip64
// field holds the uncompressed size and a compressed size of 0 its writer
// never filled in; the central record's holds every value (uncompressed size
// 15, compressed size 0, local offset 0, disk 0) though only the compressed
// size and the offset read all ones, so that the values in order give 15 and
// 0 as python's zipfile takes them; the 32-bit end record's directory offset
// and size are wrong, the Zip64 end record and its locator right. python
// reads the one member. Beside it the same archive whose locator counts 0
// disks, and one whose Zip64 fields are laid out as in
// Zip.zip64.compressedonly.zip: each declares 8 bytes more than it holds (16
// in the local header for the compressed size alone, 28 in the central record
// for the compressed size, the offset and the disk), so that its last 8 bytes
// are the head of the NTFS record after it and the local header's second
// size reads 0x20000A, past the end of the archive. Then the first archive
// with damage python refuses: the Zip64 end record's signature, its directory
// offset and size (those of the 32-bit record), the central record's Zip64
// field cut to one value. None of them yields the member from the damaged
// directory.
TEST_F(ZipHandler, ArchiveWithZip64RecordsEverywhere) {
    TempDir temp("zipalways64");
    const std::string& dir = temp.Path();
    std::string script =
        "import struct,zlib,zipfile\n"
        "data=b'This is a test.'\n"
        "c=zlib.compressobj(9,8,-15);p=c.compress(data)+c.flush()\n"
        "assert len(p)==15\n"
        "crc=zlib.crc32(data);name=b'a.txt'\n"
        "ntfs=struct.pack('<HHIHHQQQ',10,32,0,1,24,1,2,3)\n"
        "def build(lx=struct.pack('<HHQQ',1,16,len(data),0),z64sig=0x06064B50,z64at=None,z64size=None,"
        "cx=struct.pack('<HHQQQI',1,28,len(data),0,0,0),disks=1):\n"
        " local=struct.pack('<IHHHHHIIIHH',0x04034B50,45,0,8,0,33,crc,0xFFFFFFFF,len(data),len(name),"
        "len(lx+ntfs))+name+lx+ntfs+p\n"
        " central=struct.pack('<IHHHHHHIIIHHHHHII',0x02014B50,45,45,0,8,0,33,crc,0xFFFFFFFF,len(data),"
        "len(name),len(cx+ntfs),0,0,0,0,0xFFFFFFFF)+name+cx+ntfs\n"
        " at=len(local)\n"
        " z64=struct.pack('<IQHHIIQQQQ',z64sig,44,45,45,0,0,1,1,z64size or len(central),z64at or at)\n"
        " loc=struct.pack('<IIQI',0x07064B50,0,at+len(central),disks)\n"
        " comment=(b'written with Zip64 records everywhere. '*4)[:131]\n"
        " return local+central+z64+loc+struct.pack('<IHHHHIIH',0x06054B50,0,0,0xFFFF,0xFFFF,127,114,131)+comment\n"
        "d='" + dir + "/'\n"
        "whole=build();assert whole.find(b'PK\\x01\\x02')==106 and whole.find(b'PK\\x06\\x06')==225\n"
        "short=build(lx=struct.pack('<HHQ',1,16,len(p)),cx=struct.pack('<HHQQI',1,28,len(p),0,0))\n"
        "assert short.find(b'PK\\x01\\x02')==98 and struct.unpack_from('<Q',short,30+5+12)[0]==0x20000A\n"
        "for n,b in [('always64',whole),('disks0',build(disks=0)),('short64',short)]:\n"
        " open(d+n+'.zip','wb').write(b)\n"
        " z=zipfile.ZipFile(d+n+'.zip')\n"
        " assert [(i.filename,i.header_offset,i.compress_size,i.file_size) for i in z.infolist()]==[('a.txt',0,15,15)]\n"
        " open(d+n+'.read','wb').write(z.read('a.txt'))\n"
        "for k,a in enumerate([dict(z64sig=0x06064B51),dict(z64at=114,z64size=127),"
        "dict(cx=struct.pack('<HHQ',1,8,len(data)))]):\n"
        " open(d+'damaged%d.zip' % k,'wb').write(build(**a))\n"
        " try:\n"
        "  zipfile.ZipFile(d+'damaged%d.zip' % k).read('a.txt');print('python reads damaged%d.zip' % k)\n"
        " except zipfile.BadZipFile:\n"
        "  pass\n";
    {
        std::ofstream out(dir + "/make.py");
        out << script;
    }
    std::string printed;
    ASSERT_TRUE(RunTool(PythonCommand() + " '" + dir + "/make.py'", &printed));
    EXPECT_EQ(printed, "");
    const struct {
        const char* name;
        u64 directoryStart;
    } archives[] = {{"always64", 106}, {"disks0", 106}, {"short64", 98}};
    for (const auto& a : archives) {
        SCOPED_TRACE(a.name);
        const std::string base = dir + "/" + a.name;
        Bytes expected = FileBytes(base + ".read");
        ASSERT_EQ(expected.size(), 15u);
        MemoryScanObject* archive = new MemoryScanObject(FileBytes(base + ".zip"));
        ExpectOneMemberBothWays(archive, "a.txt", expected);
        CZCDHandler directory(nullptr, nullptr, false);
        ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
        EXPECT_TRUE(directory.HasZip64());
        EXPECT_EQ(directory.GetStart(), a.directoryStart);
        EXPECT_FALSE(directory.IsDamaged());
        EXPECT_FALSE(directory.IsInconsistent());
        CCDEntry* record = directory.FindRecord(0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetInfo()->compressedSize, 15u);
        EXPECT_EQ(record->GetInfo()->uncompressedSize, 15u);
        archive->Release();
    }

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        MemoryScanObject* damaged = new MemoryScanObject(FileBytes(dir + "/damaged" + std::to_string(k) + ".zip"));
        {
            Handler h(true);
            // The Zip64 end record's directory offset leads to no central
            // record: the walk has only the local header, whose compressed
            // size stays 0. The others leave no directory at all.
            ASSERT_EQ(h.Open(damaged->Itf()), k == 1);
            if (k == 1) {
                std::vector<Walked> walked = Walk(h);
                ASSERT_EQ(walked.size(), 1u);
                EXPECT_EQ(walked[0].central, 0u);
                EXPECT_EQ(walked[0].csize, 0u);
                EXPECT_TRUE(ReadEntry(walked[0].entry).empty());
            }
        }
        damaged->Release();
    }
}

// The archive the rebuilds above follow, as its writer left it (a .NET zip
// library asked for Zip64 always; unzip, 7zz and lsar give up on it): one
// member, met as its local header and not again as its central record,
// whether the walk starts from the directory or at offset 0, with the bytes
// python's zipfile reads.
TEST_F(ZipHandler, Zip64CompressedOnlyFixtureAnswersItsMemberOnce) {
    SKIP_WITHOUT_FIXTURES();
    const std::string path = FixturePath("zip/Zip.zip64.compressedonly.zip");
    std::string printed;
    ASSERT_TRUE(RunTool(PythonCommand() + " -c \"import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                                          "print(' '.join(i.filename for i in z.infolist()),"
                                          "z.read('test/test.txt').hex())\" '" + path + "'",
                        &printed));
    std::istringstream fields(printed);
    std::string names, hex;
    fields >> names >> hex;
    ASSERT_EQ(names, "test/test.txt");
    Bytes expected;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        expected.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(expected.size(), 15u);
    MemoryScanObject* archive = new MemoryScanObject(FileBytes(path));
    ExpectOneMemberBothWays(archive, "test/test.txt", expected);
    archive->Release();
}

// Every member read up to a cap; the walk must end.
size_t WalkAndRead(const Bytes& file, bool openAtZero, u64 cap = 1u << 20) {
    MemoryScanObject* archive = new MemoryScanObject(file);
    size_t count = 0;
    {
        Handler h(false, true);
        u8 lenient = 1;
        if (openAtZero) h.SetOption(5, &lenient);
        if (openAtZero ? h.OpenAt(archive->Itf(), 0) : h.Open(archive->Itf())) {
            for (const Walked& w : Walk(h, 200000)) {
                ReadEntry(w.entry, cap);
                ++count;
            }
        }
    }
    archive->Release();
    return count;
}

TEST_F(ZipHandler, EveryTruncationEndsTheWalk) {
    ASSERT_TRUE(Generated().ok);
    std::string small = Gen("small.zip");
    Bytes zip = FileBytes(small);
    ASSERT_GT(zip.size(), 100u);
    for (size_t length = 0; length <= zip.size(); ++length) {
        Bytes cut(zip.begin(), zip.begin() + length);
        EXPECT_LE(WalkAndRead(cut, false), 8u) << length;
        EXPECT_LE(WalkAndRead(cut, true), 8u) << length;
    }
    // Flipped bytes in every header field.
    for (size_t at = 0; at < zip.size(); ++at) {
        Bytes flipped = zip;
        flipped[at] ^= 0xFF;
        WalkAndRead(flipped, false);
        WalkAndRead(flipped, true);
    }
}

TEST_F(ZipHandler, FixturesWalkAsPythonReadsThem) {
    SKIP_WITHOUT_FIXTURES();
    // zip-members.txt: "== file" then one line per member.
    std::ifstream in(FixturePath("zip-members.txt"));
    ASSERT_TRUE(in.good());
    std::map<std::string, std::vector<Listed>> expected;
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0) {
            current = line.substr(3);
            expected[current];
            continue;
        }
        std::istringstream fields(line);
        std::string word;
        Listed l;
        fields >> word >> l.method >> word >> std::hex >> l.flags >> std::dec >> word >> l.size >> word >> l.csize;
        if (!fields) continue;
        std::getline(fields, l.name);
        size_t start = l.name.find_first_not_of(' ');
        l.name = start == std::string::npos ? "" : l.name.substr(start);
        expected[current].push_back(l);
    }
    std::string listing = Generated().dir + "/fixtures.txt";
    ASSERT_TRUE(RunCommand("ls '" + FixturePath("zip") + "' > '" + listing + "'"));
    std::ifstream names(listing);
    int compared = 0;
    while (std::getline(names, line)) {
        SCOPED_TRACE(line);
        Bytes file = FileBytes(FixturePath("zip/" + line));
        WalkAndRead(file, true, 1u << 18);
        MemoryScanObject* archive = new MemoryScanObject(file);
        Handler h(false, true);
        bool opened = h.Open(archive->Itf());
        std::vector<Walked> walked;
        if (opened) walked = Walk(h, 100000);
        auto found = expected.find(line);
        if (opened && found != expected.end() && !found->second.empty()) {
            // Each member python lists is walked (as a local header or a
            // central record) with its method; decodable members read fully.
            for (const Listed& l : found->second) {
                if (!l.name.empty() && l.name.back() == '/') continue;
                bool ascii = true;
                for (char c : l.name) ascii = ascii && c > 0x1F && c < 0x7F;
                if (!ascii || l.name.empty()) continue;
                const Walked* match = nullptr;
                for (const Walked& w : walked)
                    if (w.name == l.name && !match) match = &w;
                if (!match) {
                    ADD_FAILURE() << "not walked: " << l.name;
                    continue;
                }
                EXPECT_EQ(match->method, l.method) << l.name;
                bool decodable = !(l.flags & 1) && (l.method <= 6 || l.method == 8 || l.method == 9 || l.method == 12);
                if (decodable && l.size < (1u << 22) && match->size == l.size && match->csize == l.csize) {
                    Bytes content = ReadEntry(match->entry);
                    EXPECT_EQ(content.size(), l.size) << l.name;
                    if (l.method < 2 || l.method > 5) {
                        EXPECT_EQ(Crc(content), match->crc) << l.name;
                    }
                    ++compared;
                }
            }
        }
        archive->Release();
    }
    EXPECT_GT(compared, 30);
}

// Little-endian fields appended to a byte string.
void Put(Bytes* b, u64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) b->push_back(static_cast<u8>(value >> (8 * i)));
}

// A central record of a stored empty member with the comment length given
// (the comment's bytes are not written).
void PutCentral(Bytes* b, const std::string& name, u32 localOffset, u16 commentLength = 0) {
    Put(b, ZIP_SIG_CENTRAL, 4);
    Put(b, 20, 2);
    Put(b, 20, 2);
    Put(b, 0, 2);   // flags
    Put(b, 0, 2);   // method
    Put(b, 0, 4);   // time and date
    Put(b, 0, 4);   // CRC
    Put(b, 0, 8);   // sizes
    Put(b, name.size(), 2);
    Put(b, 0, 2);   // extra field
    Put(b, commentLength, 2);
    Put(b, 0, 8);   // disk, attributes
    Put(b, localOffset, 4);
    b->insert(b->end(), name.begin(), name.end());
}

// An end record without a comment.
void PutEnd(Bytes* b, u16 records, u32 directorySize, u32 directoryOffset) {
    Put(b, ZIP_SIG_END, 4);
    Put(b, 0, 4);
    Put(b, records, 2);
    Put(b, records, 2);
    Put(b, directorySize, 4);
    Put(b, directoryOffset, 4);
    Put(b, 0, 2);
}

// zip's streamed member states its sizes in the directory alone, so the
// walk reads it only with the archive's own directory. A stray end record
// after the archive names no directory, one at the start of a 1,000-byte
// comment has more bytes after it than allowed, and a locator misses a
// Zip64 end record with extensible data behind 100 bytes the writer did not
// count: the handler opens on the archive's directory and reads the member
// with its sizes. An end record alone that names nothing still opens, with
// no records.
TEST_F(ZipHandler, EndRecordsThatNameNoDirectoryGiveWay) {
    ASSERT_TRUE(Generated().ok);
    const Bytes streamed = FileBytes(Gen("stream.zip"));
    const Bytes text = FileBytes(Generated().dir + "/in/text.txt");
    ASSERT_GE(streamed.size(), ZIP_END_FIXED);
    const size_t end = streamed.size() - ZIP_END_FIXED;
    ASSERT_EQ(ZipU32(&streamed[end]), ZIP_SIG_END);
    Bytes stray = streamed;
    PutEnd(&stray, 1, ZIP_CENTRAL_FIXED, 0x7000);
    Bytes commented(streamed.begin(), streamed.end() - 2);
    Put(&commented, 1000, 2);
    PutEnd(&commented, 1, ZIP_CENTRAL_FIXED, 0x7000);
    commented.resize(streamed.size() + 1000, 'c');
    Bytes moved(100, 'J');
    moved.insert(moved.end(), streamed.begin(), streamed.begin() + end);
    const Bytes extensible = {1, 0, 2, 0, 0, 0, 'x', 'y'};
    Put(&moved, ZIP_SIG_ZIP64_END, 4);
    Put(&moved, 44 + extensible.size(), 8);
    Put(&moved, 45, 2);
    Put(&moved, 45, 2);
    Put(&moved, 0, 8);  // disks
    Put(&moved, 1, 8);
    Put(&moved, 1, 8);
    Put(&moved, ZipU32(&streamed[end + 12]), 8);  // directory size and offset
    Put(&moved, ZipU32(&streamed[end + 16]), 8);
    moved.insert(moved.end(), extensible.begin(), extensible.end());
    Put(&moved, ZIP_SIG_LOCATOR, 4);
    Put(&moved, 0, 4);
    Put(&moved, end, 8);
    Put(&moved, 1, 4);
    PutEnd(&moved, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    const std::pair<const char*, const Bytes*> cases[] = {
        {"stray end record", &stray}, {"end record in the comment", &commented}, {"Zip64 locator", &moved}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        MemoryScanObject* archive = new MemoryScanObject(*c.second);
        {
            Handler h;
            ASSERT_TRUE(h.Open(archive->Itf()));
            std::vector<Walked> walked = Walk(h);
            ASSERT_EQ(walked.size(), 1u);
            EXPECT_TRUE(walked[0].flags & ZIP_FLAG_DESCRIPTOR);
            EXPECT_EQ(ReadEntry(walked[0].entry), text);
        }
        archive->Release();
    }
    Bytes alone;
    PutEnd(&alone, 0, 0, 0);
    MemoryScanObject* archive = new MemoryScanObject(alone);
    {
        CZCDHandler directory(nullptr, nullptr, false);
        ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
        EXPECT_EQ(directory.RecordCount(), 0u);
    }
    archive->Release();
}

// A directory read fails after Open: python's 70,000 members with the first
// local header's compressed size damaged, so that the walk goes on through
// the directory, and a read refused inside it. The walk ends with the read
// error in the handler's record, not as a complete walk.
TEST_F(ZipHandler, DirectoryReadThatFailsAfterOpenIsAnError) {
    ASSERT_TRUE(Generated().ok);
    Bytes zip = FileBytes(Gen("many.zip"));
    zip[18] ^= 0x40;
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        MemoryScanObject* archive = new MemoryScanObject(zip);
        {
            Handler h;
            ASSERT_TRUE(h.Open(archive->Itf()));
            // The directory takes the last 3.6 MB.
            if (refused) archive->RefuseReadAt(zip.size() - 2000000);
            std::vector<Walked> walked = Walk(h, 200000);
            const ErrorRecord* record = RawCall<ErrorRecord*>(h.zh, SLOT_GET_ERROR);
            if (refused) {
                EXPECT_LT(walked.size(), 70001u);
                EXPECT_TRUE(record->IsSet());
                EXPECT_EQ(record->code, static_cast<u32>(ERR_READ_FAILED));
            } else {
                EXPECT_EQ(walked.size(), 70001u);
                EXPECT_FALSE(record->IsSet());
            }
        }
        archive->Release();
    }
}

// Records dropped from a directory count the bytes they take as they were
// read, cut at the archive's end: a record whose comment runs past the end
// (over the end record), dropped because the derived base puts its local
// header below the archive's start, or removed by a caller. The directory's
// bytes are then the end record alone.
TEST_F(ZipHandler, DroppedRecordCutAtTheEndCountsAsCut) {
    struct Case {
        bool derived;
        u32 recordedOffset;
        bool remove;
    } const cases[] = {{true, 100, false}, {false, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.derived);
        Bytes zip;
        PutCentral(&zip, "a", 0, 1000);
        PutEnd(&zip, 1, static_cast<u32>(zip.size()), c.recordedOffset);
        MemoryScanObject* archive = new MemoryScanObject(zip);
        {
            CZCDHandler directory(nullptr, nullptr, false);
            ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, c.derived));
            EXPECT_EQ(directory.RecordCount(), 1u);
            EXPECT_TRUE(directory.IsDamaged());
            if (c.remove) {
                EXPECT_EQ(directory.TotalSize(), zip.size() + ZIP_END_FIXED);
                ASSERT_TRUE(directory.RemoveRecord(0));
            }
            EXPECT_EQ(directory.TotalSize(), ZIP_END_FIXED);
        }
        archive->Release();
    }
}

// Two records for one local offset: the first in directory order answers
// for it, wherever the records lie in the directory.
TEST_F(ZipHandler, FirstOfTwoRecordsForOneOffsetAnswers) {
    const std::vector<std::vector<std::pair<std::string, u32>>> directories = {
        {{"first", 0}, {"second", 0}},
        {{"other", 40}, {"first", 0}, {"second", 0}},
        {{"first", 0}, {"other", 40}, {"second", 0}},
    };
    for (const auto& records : directories) {
        Bytes zip(80, 0);
        const u32 start = static_cast<u32>(zip.size());
        for (const auto& r : records) PutCentral(&zip, r.first, r.second);
        PutEnd(&zip, static_cast<u16>(records.size()), static_cast<u32>(zip.size() - start), start);
        MemoryScanObject* archive = new MemoryScanObject(zip);
        {
            CZCDHandler directory(nullptr, nullptr, false);
            ASSERT_TRUE(directory.OpenFromEnd(archive->Itf(), archive->Itf()->GetFileCache(), 512, false));
            ASSERT_EQ(directory.RecordCount(), records.size());
            ZIPEntryInfo info;
            ASSERT_TRUE(directory.FindRecordInfo(0, &info));
            CCDEntry* record = directory.FindRecord(0);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(std::string(record->GetInfo()->name, record->GetInfo()->nameLength), "first");
            EXPECT_EQ(directory.FirstLocalOffset(), 0u);
            EXPECT_EQ(directory.NextLocalOffsetAfter(0), records.size() == 3 ? 40u : 0u);
        }
        archive->Release();
    }
}

// A shrunk member whose stated size is below its compressed size states no
// size: opening it learns the size by decoding, up to the handler's bound.
// 256 MB of zeros (a few hundred bytes packed): under a 1 MB bound the
// opening decodes about 1 MB and leaves the size unstated, and a read learns
// it when it reaches the end; a stream within the bound is sized on open.
TEST_F(ZipHandler, SizeDecodingOnOpenStopsAtTheBound) {
    u64 real = 0;
    const Bytes raw = ShrinkZeros(256u << 20, &real);
    u64 small = 0;
    const Bytes within = ShrinkZeros(300000, &small);
    struct Case {
        const Bytes* raw;
        u64 real;
        u64 bound;
        u64 sizeOnOpen;
    } const cases[] = {
        {&raw, real, 1u << 20, ZIP_UNSTATED_SIZE_CEILING},
        {&within, small, 1u << 20, small},
        {&within, small, ~0ull, small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        MemoryScanObject* archive = new MemoryScanObject(WrapZipMember(*c.raw, 1, 0, 0));
        {
            Handler h(true);
            ASSERT_TRUE(h.SetOption(ZIP_OPTION_SIZE_DECODE_LIMIT, &c.bound));
            ASSERT_TRUE(h.Open(archive->Itf()));
            void* entry = h.Next();
            ASSERT_NE(entry, nullptr);
            void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
            ASSERT_NE(member, nullptr);
            uint64_t size = 0;
            EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_GET_SIZE, &size)));
            EXPECT_EQ(size, c.sizeOnOpen);
            if (c.real <= (8u << 20)) {
                Bytes content = ReadMember(member, 16u << 20);
                EXPECT_EQ(content.size(), c.real);
                EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](u8 b) { return b == 0; }));
            } else {
                EXPECT_EQ(ReadMember(member, 2u << 20).size(), 2u << 20);
            }
            EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_GET_SIZE, &size)));
            EXPECT_EQ(size, c.real <= (8u << 20) ? c.real : ZIP_UNSTATED_SIZE_CEILING);
            RawCall<uint32_t>(member, SLOT_RELEASE);
        }
        archive->Release();
    }
}

// A deflated member whose stream stops at a fault rather than at its end
// (a block type that does not exist after its bytes, its data cut short) has
// its bytes up to the fault, and its record set once a read (or the opening
// that learns an unstated size) meets the fault; a whole stream leaves the
// record unset.
TEST_F(ZipHandler, AMemberWhoseDeflateStreamFailsSetsItsRecord) {
    Bytes text(5000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<u8>("member text "[i % 12]);
    Bytes whole, flushed;
    {
        z_stream z = {};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        Bytes out(deflateBound(&z, static_cast<uLong>(text.size())) + 16);
        z.next_in = text.data();
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        flushed.assign(out.begin(), out.end() - z.avail_out);
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        whole.assign(out.begin(), out.end() - z.avail_out);
        deflateEnd(&z);
    }
    Bytes typeThree = flushed;
    typeThree.push_back(0x07);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    struct Case {
        const char* what;
        const Bytes* raw;
        u64 declared;
        bool fails;
    } const cases[] = {
        {"whole", &whole, text.size(), false},
        {"a block of type 3 after its bytes", &typeThree, text.size(), true},
        {"a block of type 3, size stated below the compressed size", &typeThree, 10, true},
        {"cut short", &cut, text.size(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryScanObject* archive = new MemoryScanObject(WrapZipMember(*c.raw, 8, 0, c.declared));
        {
            Handler h(true);
            ASSERT_TRUE(h.Open(archive->Itf()));
            void* entry = h.Next();
            ASSERT_NE(entry, nullptr);
            ZIPEntryInfo info = *InfoOf(entry);
            info.uncompressedSize = std::max<u64>(info.uncompressedSize, 1u << 20);
            if (c.declared < c.raw->size()) info.uncompressedSize = c.declared;
            void* member = RawCall<void*>(entry, E_OPEN_MEMBER, &info);
            ASSERT_NE(member, nullptr);
            const Bytes content = ReadMember(member);
            if (c.raw != &cut) {
                EXPECT_TRUE(content == text);
            }
            EXPECT_TRUE(std::equal(content.begin(), content.end(), text.begin()));
            RawErrorRecord* record = RawCall<RawErrorRecord*>(member, SLOT_GET_ERROR);
            EXPECT_EQ(record->set != 0, c.fails);
            if (c.fails) {
                EXPECT_EQ(record->code, static_cast<u32>(ERR_OPERATION_FAILED));
            }
            RawCall<uint32_t>(member, SLOT_RELEASE);
        }
        archive->Release();
    }
}

}  // namespace

}  // namespace zip_handler_test
