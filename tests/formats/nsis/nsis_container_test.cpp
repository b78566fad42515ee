// The installer container (class 106) as a host drives it: the file-type
// identifier first, then the class factory and raw interface slots, over
// installers that makensis builds at set-up (every compressor, solid and not,
// stored, a 64-bit unicode stub) and the installers of the sample corpus,
// with the packed files and 7zz as the oracles.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/containers/container_shells.h"
#include "../container_member_checks.h"
#include "../format_test_support.h"
#include "formats/nsis/nsis_decoder.h"
#include "formats/identify/type_identify.h"
#include "host/fixtures.h"
#include "host/objects/memory_container.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/identify/test_type_identify.h"
#include "runtime/component/class_factory.h"
#include "host/decoders/zlib_deflate.h"

namespace nsis_container_test {

using namespace testhost;
using namespace containertest;

namespace {

typedef std::vector<u8> Bytes;


// The type code that the tests expect from C_TYPE_CODE on the container and from slot 14 of the
// outer table.
const u32 kNSIS = 0x4E534953;

// Builds compressible text by drawing words with a linear congruential generator. The draw uses
// the bits from 16 up, because the lowest bits of such a generator repeat after short periods. The
// result must depend on size and seed alone: a cached installer from an earlier run is compared
// with contents that each run generates again.
Bytes Text(size_t size, u32 seed) {
    static const char* const words[] = {"install", "the ", "program ", "files\n", "section ", "data, ", "of ",
                                        "output ", "directory ", "version 3 "};
    Bytes out;
    u32 state = seed;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        const char* w = words[(state >> 16) % 10];
        out.insert(out.end(), w, w + strlen(w));
    }
    // The loop stops at the first word that reaches or passes the size, so the last word may be
    // cut here.
    out.resize(size);
    return out;
}

// Packed files in the order the scripts name them.
struct PackedFile {
    // Serves twice, as the file's name in the work folder and as the argument of its File line, so
    // it must be a plain relative name.
    const char* name;
    Bytes content;
};

struct Installer {
    // Holds the variant's name for SCOPED_TRACE, not the script's text, which is kept in the cache
    // as a .nsi file.
    std::string script;
    Bytes bytes;
    // Stays empty for the small variants and where no listing could be had; the comparison with
    // the peer is then left out.
    std::vector<u64> peerSizes;  // 7zz's item sizes, in its order
    bool solid;
    // The expected Format()->Kind() after a walk. NSIS_KIND_BZIP2_1 here stands for either bzip2
    // kind, as the test accepts both.
    u32 kind;
    bool small;  // the five small files only
};

// Generated installers are kept in the build tree between runs, each beside
// the script that made it: a changed script makes it again.
std::string CacheFolder() {
    // The folder lies beside the library under test: "/b/lib/x.so" gives
    // "/b/lib/generated-inputs/nsis". A path without a slash falls back to the current directory.
    std::string library = SCANCORE_SO_PATH;
    size_t slash = library.rfind('/');
    std::string folder = (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
                         "/generated-inputs/nsis";
    // With -p an existing folder is no error, so later runs and parallel processes can repeat
    // this.
    formattest::RunCommand("mkdir -p '" + folder + "'");
    return folder;
}

// Builds the installers lazily, at the first Get() of the process, and shares them among the
// tests. Each failed step returns early from the constructor and leaves ok false, so a test has to
// look at ok before it indexes the map: operator[] on a missing name would quietly add an empty
// installer.
class Generated {
public:
    // Made once and kept to the end of the process: its buffers are not
    // released during exit.
    static Generated& Get() {
        static Generated* instance = new Generated();
        return *instance;
    }

    // Set as the constructor's last step. The file lists may already be filled while this is still
    // false.
    bool ok = false;
    std::vector<PackedFile> files;
    std::vector<PackedFile> smallFiles;
    std::map<std::string, Installer> installers;

private:
    Generated() {
        // Without makensis nothing is built, even if an earlier run left installers in the cache.
        if (!formattest::HaveTool("makensis")) return;
        formattest::TempFolder work;
        // The three sizes around 32768 lie one below, on and one above that boundary, next to an
        // empty and a one-byte file. The order counts: the small variants take the first five, and
        // the tests expect the entries in this sequence.
        files = {{"zero.bin", Bytes()},
                 {"one.bin", Bytes(1, 'A')},
                 {"f32767.bin", PatternBytes(32767, 3)},
                 {"f32768.bin", Text(32768, 4)},
                 {"f32769.bin", PatternBytes(32769, 5)},
                 {"text.txt", Text(1u << 20, 6)},
                 {"random.bin", PatternBytes(512u << 10, 7)}};
        // Must stay in step with the list above: the two large files come last so that the first
        // five are the small ones.
        smallFiles.assign(files.begin(), files.begin() + 5);
        const std::string cache = CacheFolder();
        const bool peer = formattest::HaveTool("7zz");
        // A row joins what goes into the script (compressor line, unicode target, which files)
        // with what the component must report (solid, kind). A stored installer runs no decoder,
        // so its kind stays undetermined.
        struct Variant {
            const char* name;
            const char* compressor;
            bool unicode;
            bool solid;
            u32 kind;
            bool small;
        } variants[] = {
            {"zlib", "SetCompressor zlib", false, false, NSIS_KIND_DEFLATE, false},
            {"zlib_solid", "SetCompressor /SOLID zlib", false, true, NSIS_KIND_DEFLATE, true},
            {"bzip2", "SetCompressor bzip2", false, false, NSIS_KIND_BZIP2_1, true},
            {"bzip2_solid", "SetCompressor /SOLID bzip2", false, true, NSIS_KIND_BZIP2_1, false},
            {"lzma", "SetCompressor lzma", false, false, NSIS_KIND_LZMA, false},
            {"lzma_solid", "SetCompressor /SOLID lzma", false, true, NSIS_KIND_LZMA, true},
            {"stored", "SetCompress off", false, false, NSIS_KIND_UNDETERMINED, false},
            {"lzma_solid_amd64", "SetCompressor /SOLID lzma", true, true, NSIS_KIND_LZMA, false},
            {"small_zlib", "SetCompressor zlib", false, false, NSIS_KIND_DEFLATE, true},
            {"small_bzip2_solid", "SetCompressor /SOLID bzip2", false, true, NSIS_KIND_BZIP2_1, true},
            {"small_lzma", "SetCompressor lzma", false, false, NSIS_KIND_LZMA, true},
            {"small_stored", "SetCompress off", false, false, NSIS_KIND_UNDETERMINED, true},
        };
        // The packed files are written at most once, and only when some variant has to be built,
        // so a run served wholly by the cache writes none of them.
        bool written = false;
        for (const Variant& v : variants) {
            const std::vector<PackedFile>& packed = v.small ? smallFiles : files;
            // This text is also the cache key: it is compared byte for byte with the kept .nsi, so
            // a changed compressor, file list or order leads to a new build.
            std::string script;
            if (v.unicode) script += "Unicode true\nTarget amd64-unicode\n";
            script += std::string(v.compressor) + "\nOutFile \"" + v.name + ".exe\"\nRequestExecutionLevel user\n";
            script += "Section\nSetOutPath $INSTDIR\n";
            for (const PackedFile& f : packed) script += std::string("File ") + f.name + "\n";
            script += "SectionEnd\n";
            const std::string base = cache + "/" + v.name;
            Bytes kept;
            Installer installer;
            installer.script = v.name;
            installer.solid = v.solid;
            installer.kind = v.kind;
            installer.small = v.small;
            bool fresh = false;
            // The kept installer counts only if its script matches and its bytes are there. The
            // script is put into the cache after the .exe, so a matching .nsi means that its
            // installer was already in place.
            if (!(formattest::ReadFile(base + ".nsi", &kept) && kept == Bytes(script.begin(), script.end()) &&
                  formattest::ReadFile(base + ".exe", &installer.bytes) && !installer.bytes.empty())) {
                fresh = true;
                // On a first run, twelve variants need building but the seven source files are
                // written for the first of them only.
                if (!written) {
                    for (const PackedFile& f : files)
                        if (!formattest::WriteFile(work.File(f.name), f.content)) return;
                    written = true;
                }
                if (!formattest::WriteFile(work.File(std::string(v.name) + ".nsi"), Bytes(script.begin(), script.end())))
                    return;
                // The File and OutFile lines hold bare names, so makensis has to run inside the
                // work folder.
                if (!formattest::RunCommand("cd '" + work.Path() + "' && makensis -V1 " + v.name + ".nsi >/dev/null"))
                    return;
                // Read from the work folder, not from the cache, so a failed copy below costs only
                // the cached installer and not this run's bytes.
                if (!formattest::ReadFile(work.File(std::string(v.name) + ".exe"), &installer.bytes)) return;
                // Into the cache under a private name, then renamed: parallel
                // test processes never see half a file.
                const std::string pid = std::to_string(getpid());
                // The process id keeps the private names of parallel runs apart, and mv within one
                // folder swaps the file in whole. The && chain fixes the order: the script is
                // moved in only after the installer, since its presence is what marks the
                // installer as usable.
                formattest::RunCommand("cp '" + work.File(std::string(v.name) + ".exe") + "' '" + base + ".exe." + pid +
                                       "' && mv '" + base + ".exe." + pid + "' '" + base + ".exe' && cp '" +
                                       work.File(std::string(v.name) + ".nsi") + "' '" + base + ".nsi." + pid +
                                       "' && mv '" + base + ".nsi." + pid + "' '" + base + ".nsi'");
            }
            // The peer's listing is kept beside the installer it lists.
            std::string listing;
            Bytes keptListing;
            // A kept listing is used only with an installer that also came from the cache. After a
            // rebuild it may describe the previous one, so 7zz is asked again for the variants
            // that need it.
            if (!fresh && formattest::ReadFile(base + ".7zz", &keptListing)) {
                listing.assign(keptListing.begin(), keptListing.end());
            } else if (peer && !v.small && formattest::RunCommand("7zz l -slt '" + base + ".exe'", &listing)) {
                const std::string pid = std::to_string(getpid());
                // Same pattern as for the installer: a private name first, then a rename, so that
                // no other process reads half a listing.
                formattest::WriteFile(base + ".7zz." + pid, Bytes(listing.begin(), listing.end()));
                formattest::RunCommand("mv '" + base + ".7zz." + pid + "' '" + base + ".7zz'");
            }
            if (!listing.empty()) {
                size_t at = 0;
                // 7zz describes the archive before its items, so the first Path line is the
                // installer's own and its size must not be recorded.
                bool first = true;  // the archive itself
                while ((at = listing.find("\nPath = ", at)) != std::string::npos) {
                    // Steps over "\nPath = ", eight characters with the line break; "\nSize = "
                    // has the same length. The line break in the pattern keeps "Packed Size = "
                    // from matching.
                    at += 8;
                    // Only Path lines move the position on. When the archive has no Size line of
                    // its own, this search lands in the first item, and that item is still found
                    // by the next round.
                    size_t size = listing.find("\nSize = ", at);
                    if (size == std::string::npos) break;
                    // An item listed with an empty size becomes 0, which the comparison treats as
                    // unknown.
                    if (!first) installer.peerSizes.push_back(strtoull(listing.c_str() + size + 8, nullptr, 10));
                    first = false;
                }
            }
            installers[v.name] = installer;
        }
        // Reached only when each variant has its bytes.
        ok = true;
    }
};

// The host side: allocator, engine context, identifier.
class NSISHost : public ::testing::Test {
protected:
    NSISHost() { allocator.SetMemoryManager(&memory); }

    // Declaration order matters: members are destroyed in reverse, so scoped goes before the
    // allocator it points at, and the allocator before the memory manager it was given.
    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

// One component opened on one installer after the identifier has seen it.
struct Opened {
    // The test owns one reference each to outer, parent, types and container, and the destructor
    // gives them back. Tests keep an Opened in a block of its own, because LiveBlocks() can be
    // zero only after that destructor has run.
    MemoryContainer* outer = nullptr;  // the container the parent lies in
    MemoryScanObject* parent = nullptr;
    CTypeIdentify* identify = nullptr;
    void* types = nullptr;
    // Stays null on the factory path, so Format() must not be called there.
    NSISContainerComponent* component = nullptr;  // when made directly
    void* container = nullptr;
    bool opened = false;
    // Holds the services and context that the objects above are given. The destructor's body
    // releases those objects before any member is destroyed, so the engine outlives them.
    TestEngineContext engine;

    // Runs the host's sequence in one go: parent, identification, component, open. A failed open
    // is only noted in opened, since several tests want exactly that; the other steps are expected
    // to succeed.
    explicit Opened(const Bytes& file, bool allBlocks = true, bool withTypes = true, bool viaFactory = false) {
        // Scan parameter 403 makes the walk go beyond the header block; without it a walk yields a
        // single entry.
        if (allBlocks) engine.parameters.Add(403, 1);
        EngineContext* context = engine.Build();
        outer = new MemoryContainer();
        parent = new MemoryScanObject(file, "setup.exe");
        parent->SetContainer(outer->Itf());
        identify = new CTypeIdentify(&engine.services);
        EXPECT_EQ(identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &types), 0u);
        // Has to come before the open: the component gets its knowledge of the parent from this
        // identifier, and an open without one is refused.
        static_cast<ITypeIdentify*>(types)->Identify(parent->Itf(), IDENTIFY_CONTENT, context);
        if (viaFactory) {
            void* factory = nullptr;
            EXPECT_EQ(GetClassObjectNSIS(106, IID_CLASS_FACTORY, &factory), 0u);
            // Asks for interface 3, the same number by which OuterSlots gets the container's face.
            // The 7 tried in ComponentAndEntrySlots is refused.
            EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 3u, static_cast<void*>(nullptr), &container),
                      0u);
            // The container does not need its factory any more, so this reference can go before
            // the container is used.
            RawCall<uint32_t>(factory, SLOT_RELEASE);
        } else {
            component = new NSISContainerComponent(&engine.services);
            // A new component starts with no reference; this call takes the first one. Releasing
            // container therefore ends the component, and component is a plain borrowed pointer.
            EXPECT_EQ(component->QueryInterface(IID_CONTAINER, &container), 0u);
        }
        ContainerOpenParams params = {parent->Itf(), withTypes ? static_cast<ITypeIdentify*>(types) : nullptr,
                                      context, nullptr, 0};
        // The slot answers with a bool, which fills only the low byte of the returned register,
        // hence the mask here and at the other yes-or-no slots.
        opened = RawCall<uint32_t>(container, C_OPEN_CONTAINER, &params) & 0xFF;
    }
    ~Opened() {
        // Goes first because an open container still holds a reference to the parent.
        RawCall<uint32_t>(container, SLOT_RELEASE);
        static_cast<ITypeIdentify*>(types)->Release();
        parent->Release();
        outer->Release();
    }
    // Valid only when the component was made directly. It gives the tests the facts that no
    // interface slot reports, such as Solid(), Kind() and FirstHeaderOffset().
    NSISGFS* Format() { return component->Format(); }
    RawErrorRecord* Record() { return RawCall<RawErrorRecord*>(container, SLOT_GET_ERROR); }
    // Fetches the next entry, which the caller must release, or null at the end or on failure;
    // Record()->set tells those two apart. The pointer starts out non-null, so the check also
    // proves that a refusing call clears it.
    void* Next() {
        void* entry = &entry;
        bool ok = RawCall<uint32_t>(container, C_NEXT, &entry) & 0xFF;
        EXPECT_EQ(ok, entry != nullptr);
        return entry;
    }
};

// A slot that answers true but leaves the name null shows up as "(null)" instead of crashing the
// string constructor.
std::string EntryName(void* entry) {
    const char* name = nullptr;
    EXPECT_TRUE(RawCall<uint32_t>(entry, S_GET_NAME, &name) & 0xFF);
    return name ? name : "(null)";
}

// Reads from offset 0 in pieces up to the cap, 64 MB by default. The cap matters for blocks whose
// announced size is only the open-ended bound.
Bytes ReadAll(void* entry, uint32_t piece = 65536, uint64_t cap = 1u << 26) {
    return ReadMember(entry, 0, piece, cap);
}

// The walk as a host sees it: names, sizes and contents of every entry. A
// compressed block announces the open-ended size until it is read to its
// end: the sizes are taken after the reads.
struct Walked {
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    std::vector<uint64_t> sizes;
};

const uint64_t kOpenEnded = NSISGFS::kOpenEndedSize;

// Rewinds first, so one component can be walked repeatedly. With read false the contents are empty
// placeholders that keep the three vectors the same length, and the sizes are those of unread
// entries. Callers check Record()->set themselves, because an error ends the loop just as the
// plain end does.
Walked Walk(Opened& o, bool read = true) {
    Walked w;
    EXPECT_TRUE(RawCall<uint32_t>(o.container, C_REWIND) & 0xFF);
    // Bounds the loop so that a walk that never ends fails a test instead of hanging it.
    for (int guard = 0; guard < 100000; ++guard) {
        void* entry = o.Next();
        if (!entry) break;
        w.names.push_back(EntryName(entry));
        w.contents.push_back(read ? ReadAll(entry) : Bytes());
        w.sizes.push_back(EntrySize(entry));
        RawCall<uint32_t>(entry, SLOT_RELEASE);
    }
    return w;
}

Bytes Fixture(const std::string& name) {
    Bytes bytes;
    ReadWholeFile(FixturePath("nsis/" + name), &bytes);
    return bytes;
}

const char* const kFixtures[] = {"clam-nsis.exe", "nsis_with_bzip_solid_flag.exe", "nsis_with_lzma_solid_flag.exe",
                                 "nsis_with_zlib.exe", "nsis_without_compression.exe"};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper. The do/while makes it one statement.
#define SKIP_WITHOUT_MAKENSIS()                                                 \
    do {                                                                        \
        if (!Generated::Get().ok) GTEST_SKIP() << "makensis gave no installers"; \
    } while (0)

}  // namespace

TEST_F(NSISHost, ComponentAndEntrySlots) {
    SKIP_WITHOUT_MAKENSIS();
    {
        void* factory = nullptr;
        ASSERT_EQ(GetClassObjectNSIS(106, IID_CLASS_FACTORY, &factory), 0u);
        // Starts non-null so that the refused call must be seen to clear it.
        void* refused = &refused;
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 7u, static_cast<void*>(nullptr), &refused), 3u);
        EXPECT_EQ(refused, nullptr);
        // The factory is still held at this point, so zero means both that it takes no counted
        // block and that the refused creation left none behind.
        EXPECT_EQ(allocator.LiveBlocks(), 0);
        RawCall<uint32_t>(factory, SLOT_RELEASE);

        // Goes through the factory, so from here on only raw slots are used and Format() is
        // unavailable.
        Opened o(Generated::Get().installers["small_stored"].bytes, true, true, true);
        ASSERT_TRUE(o.opened);
        void* c = o.container;
        EXPECT_EQ(RawCall<uint32_t>(c, SLOT_GET_CLASS_ID), 106u);
        EXPECT_EQ(RawCall<uint32_t>(c, C_TYPE_CODE), kNSIS);
        for (uint32_t mask : {0u, 1u, 0xFFFFFFFFu}) EXPECT_FALSE(RawCall<uint32_t>(c, C_HAS_PROPERTIES, mask) & 0xFF);
        // Closing answers true but ends nothing: the name, the refused second open and the walk
        // below are all asked of the same container afterwards.
        EXPECT_TRUE(RawCall<uint32_t>(c, C_CLOSE) & 0xFF);
        const char* name = nullptr;
        EXPECT_TRUE(RawCall<uint32_t>(c, C_GET_NAME, &name) & 0xFF);
        EXPECT_STREQ(name, "setup.exe");
        DirectoryOpenParams directory = {"/", nullptr, 0};
        // There are no directories here; the request fails with a code in the record, unlike the
        // plain end of a walk, which leaves the record unset.
        EXPECT_FALSE(RawCall<uint32_t>(c, C_OPEN_DIRECTORY, &directory) & 0xFF);
        EXPECT_EQ(o.Record()->code, uint32_t(ERR_OPERATION_FAILED));
        EXPECT_FALSE(RawCall<uint32_t>(c, C_NEXT, static_cast<void*>(nullptr)) & 0xFF);
        EXPECT_EQ(o.Record()->code, uint32_t(ERR_PARAMETER));
        void* out = &out;
        // An entry of this name exists, as the walk below shows, but opening by name is refused
        // all the same: entries are reached by walking only.
        EXPECT_FALSE(RawCall<uint32_t>(c, C_OPEN_ENTRY, "1.bin", 0u, &out) & 0xFF);
        EXPECT_EQ(out, nullptr);
        ContainerOpenParams again = {o.parent->Itf(), static_cast<ITypeIdentify*>(o.types), nullptr, nullptr, 0};
        EXPECT_FALSE(RawCall<uint32_t>(c, C_OPEN_CONTAINER, &again) & 0xFF) << "a second open is refused";
        // One reference is the test's and one the open container's; the refused second open must
        // not have added a third.
        EXPECT_EQ(o.parent->RefCount(), 2u);

        EXPECT_TRUE(RawCall<uint32_t>(c, C_REWIND) & 0xFF);
        void* entry = o.Next();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(RawCall<uint32_t>(entry, SLOT_GET_CLASS_ID), 106u);
        EXPECT_EQ(EntryName(entry), "1.bin");
        EXPECT_TRUE(RawCall<uint32_t>(entry, S_HAS_PROPERTIES, 1u) & 0xFF);
        // Bit 1 alone is granted but 3 is not, so an entry answers true only if it has all the
        // bits asked for.
        EXPECT_FALSE(RawCall<uint32_t>(entry, S_HAS_PROPERTIES, 3u) & 0xFF);
        ExpectReadOnlyMember(entry, c, o.parent->Itf());
        void* file = nullptr;
        EXPECT_TRUE(RawCall<uint32_t>(entry, S_GET_FILE_OBJECT, &file) & 0xFF) << "members are files";
        // The entry serves as its own file object, so the same pointer comes back.
        EXPECT_EQ(file, entry);
        void* root = nullptr;
        EXPECT_TRUE(RawCall<uint32_t>(entry, S_GET_ROOT, &root) & 0xFF);
        EXPECT_EQ(root, o.parent->Itf());
        ExpectNothingReadFrom(entry, EntrySize(entry));
        EXPECT_NE(RawCall<CFileCache*>(entry, S_GET_FILE_CACHE), nullptr);
        // Zero also shows that handing out the file object above took no further reference on the
        // entry.
        EXPECT_EQ(RawCall<uint32_t>(entry, SLOT_RELEASE), 0u);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The outer tables of the component and of its entry, as the host's own
// glue sees them.
TEST_F(NSISHost, OuterSlots) {
    {
        // No services and no open: the slots exercised here must work on a bare component.
        NSISContainerComponent* component = new NSISContainerComponent(nullptr);
        ASSERT_NE(component, nullptr);
        // The cast picks the base whose virtual table the bare numbers below index. Those numbers
        // are positions, so adding or moving a virtual method in that class shifts them and breaks
        // this test.
        void* outer = static_cast<CContainerObject*>(component);
        void* face = nullptr;
        ASSERT_EQ(RawCall<uint32_t>(outer, 2, 3u, &face), 0u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 3), 106u);
        // The count goes from the 1 taken by the query above to 2, and the next line brings it
        // back to 1.
        EXPECT_EQ(RawCall<uint32_t>(outer, 5), 2u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 4), 1u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 14), kNSIS);
        EXPECT_FALSE(RawCall<uint32_t>(outer, 10, 0u) & 0xFF);
        EXPECT_TRUE(RawCall<uint32_t>(outer, 11) & 0xFF);

        // A zeroed record stands for an entry that describes nothing; the entry made from it must
        // still answer with an empty name and size 0.
        GFSEntryReader record = {};
        CScanObject* entry = component->Format()->CreateEntryObject(record, static_cast<IContainer*>(face));
        ASSERT_NE(entry, nullptr);
        // The entry's table is laid out differently from the component's: the query is slot 0 here
        // but slot 2 there.
        void* entryOuter = entry;
        void* entryFace = nullptr;
        ASSERT_EQ(RawCall<uint32_t>(entryOuter, 0, 2u, &entryFace), 0u);
        EXPECT_EQ(entryFace, entry->ScanObjectInterface());
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 25), 106u);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 1), 106u);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 2), 2u);
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 3), 1u);
        // Preset to something other than the expected answer, as is size below, so that a slot
        // that writes nothing is caught.
        const char* name = "x";
        EXPECT_TRUE(RawCall<uint32_t>(entryOuter, 8, &name) & 0xFF);
        EXPECT_STREQ(name, "");
        uint64_t size = 7;
        EXPECT_TRUE(RawCall<uint32_t>(entryOuter, 9, &size) & 0xFF);
        EXPECT_EQ(size, 0u);
        // The entry was made on the component's face, so it is released before the component.
        EXPECT_EQ(RawCall<uint32_t>(entryOuter, 3), 0u);
        EXPECT_EQ(RawCall<uint32_t>(outer, 4), 0u);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Every generated installer: entry 1 is the header block, entries 2.. are
// the packed files in order, 7zz agrees on their count and sizes, a rewind
// repeats the walk, and everything comes back.
TEST_F(NSISHost, GeneratedInstallersYieldThePackedFiles) {
    SKIP_WITHOUT_MAKENSIS();
    const Generated& g = Generated::Get();
    for (const auto& item : g.installers) {
        const Installer& installer = item.second;
        SCOPED_TRACE(installer.script);
        const std::vector<PackedFile>& packed = installer.small ? g.smallFiles : g.files;
        {
            Opened o(installer.bytes);
            ASSERT_TRUE(o.opened);
            // Solidity is settled by the open itself, so it can be checked before the walk; the
            // kind is checked after it.
            EXPECT_EQ(o.Format()->Solid(), installer.solid);
            Walked w = Walk(o);
            // Non-solid installers learn the kind from their first block.
            if (installer.kind == NSIS_KIND_BZIP2_1)
                EXPECT_TRUE(o.Format()->Kind() == NSIS_KIND_BZIP2_0 || o.Format()->Kind() == NSIS_KIND_BZIP2_1);
            else
                EXPECT_EQ(o.Format()->Kind(), installer.kind);
            // The record tells the end of the entries from a failure, as both make Next() return
            // null.
            EXPECT_EQ(o.Record()->set, 0) << "a plain end";
            // One more than the packed files, for the header block in front.
            ASSERT_EQ(w.contents.size(), packed.size() + 1);
            for (size_t i = 0; i < w.names.size(); ++i) EXPECT_EQ(w.names[i], std::to_string(i + 1) + ".bin");
            // The script does not give the header block's content, so it is checked only for being
            // there.
            EXPECT_GT(w.contents[0].size(), 0u);
            // Packed file i is entry i + 1 in the vectors, whose index 0 is the header block.
            for (size_t i = 0; i < packed.size(); ++i) {
                EXPECT_EQ(w.sizes[i + 1], packed[i].content.size()) << packed[i].name;
                EXPECT_TRUE(w.contents[i + 1] == packed[i].content) << packed[i].name;
            }
            if (!installer.peerSizes.empty()) {
                // 7zz lists the packed files without the header block, so its item i is again
                // compared with entry i + 1.
                ASSERT_EQ(installer.peerSizes.size(), packed.size());
                for (size_t i = 0; i < packed.size(); ++i)
                    if (installer.peerSizes[i]) {
                        EXPECT_EQ(installer.peerSizes[i], w.sizes[i + 1]);
                    }
            }
            // Unread, a decoded block's size is the open-ended bound; a
            // stored one's is known.
            Walked again = Walk(o, false);
            EXPECT_EQ(again.names, w.names);
            ASSERT_EQ(again.sizes.size(), w.sizes.size());
            for (size_t i = 0; i < w.sizes.size(); ++i)
                EXPECT_TRUE(again.sizes[i] == w.sizes[i] || (again.sizes[i] == kOpenEnded && !installer.solid &&
                                                             installer.kind != NSIS_KIND_UNDETERMINED))
                    << i;
        }
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }
}

// Without scan parameter 403 only the header block is yielded.
TEST_F(NSISHost, WithoutParameter403OnlyTheHeaderBlock) {
    SKIP_WITHOUT_MAKENSIS();
    for (const char* script : {"small_lzma", "small_bzip2_solid", "small_stored"}) {
        // Two components are open on the same bytes at once; each keeps its own walk and
        // parameters.
        Opened all(Generated::Get().installers[script].bytes);
        Opened one(Generated::Get().installers[script].bytes, false);
        ASSERT_TRUE(one.opened) << script;
        Walked w = Walk(one);
        ASSERT_EQ(w.contents.size(), 1u) << script;
        // Stopping after the header block counts as a plain end, not as an error.
        EXPECT_EQ(one.Record()->set, 0);
        Walked full = Walk(all);
        ASSERT_FALSE(full.sizes.empty());
        // Both walks read the entry first, so these are final sizes and not open-ended bounds.
        EXPECT_EQ(w.sizes[0], full.sizes[0]) << script;
    }
}

// The corpus installers: each opens with its compression; clam-nsis's one
// packed file equals 7zz's extraction.
TEST_F(NSISHost, CorpusInstallers) {
    SKIP_WITHOUT_FIXTURES();
    // A kind of 0 turns the kind check off. The solid bzip2 row uses it, as there are two bzip2
    // kinds to tell apart.
    struct Expect {
        const char* name;
        bool solid;
        u32 kind;
    } expects[] = {
        {"clam-nsis.exe", false, NSIS_KIND_LZMA},
        {"nsis_with_bzip_solid_flag.exe", true, 0},
        {"nsis_with_lzma_solid_flag.exe", true, NSIS_KIND_LZMA},
        {"nsis_with_zlib.exe", false, NSIS_KIND_DEFLATE},
        {"nsis_without_compression.exe", false, NSIS_KIND_UNDETERMINED},
    };
    formattest::TempFolder dir;
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        {
            Opened o(Fixture(e.name));
            ASSERT_TRUE(o.opened);
            EXPECT_EQ(o.Format()->Solid(), e.solid);
            Walked w = Walk(o);
            if (e.kind) {
                EXPECT_EQ(o.Format()->Kind(), e.kind);
            }
            ASSERT_GE(w.contents.size(), 1u);
            EXPECT_GT(w.contents[0].size(), 0u);
            EXPECT_EQ(o.Record()->set, 0);
            if (std::string(e.name) == "clam-nsis.exe" && formattest::HaveTool("7zz")) {
                ASSERT_TRUE(formattest::RunCommand("cd '" + dir.Path() + "' && 7zz x -y '" +
                                                   FixturePath("nsis/clam-nsis.exe") + "' >/dev/null"));
                std::string found;
                // The name 7zz gives the extracted file is not fixed in the test, so it is looked
                // up; the folder is fresh, so the one file in it is the right one.
                ASSERT_TRUE(formattest::RunCommand("cd '" + dir.Path() + "' && find . -type f | head -1", &found));
                while (!found.empty() && found.back() == '\n') found.pop_back();
                Bytes extracted;
                ASSERT_TRUE(formattest::ReadFile(dir.Path() + "/" + found, &extracted));
                // Index 0 is the header block, so the packed file is index 1.
                ASSERT_GE(w.contents.size(), 2u);
                EXPECT_TRUE(w.contents[1] == extracted);
            }
        }
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }
}

// Parents that are no installer of ours: false, the record unset, no
// reference kept.
TEST_F(NSISHost, NotAnInstaller) {
    SKIP_WITHOUT_MAKENSIS();
    const Bytes good = Generated::Get().installers["small_zlib"].bytes;
    // The offsets of the damage below are counted from here, so the offset is taken from the
    // intact installer first.
    u64 header = 0;
    {
        Opened o(good);
        ASSERT_TRUE(o.opened);
        header = o.Format()->FirstHeaderOffset();
    }
    ASSERT_GT(header, 0u);
    struct Case {
        const char* what;
        Bytes file;
        bool withTypes;
    };
    std::vector<Case> cases;
    cases.push_back({"no identifier", good, false});
    cases.push_back({"not a PE file", Text(100000, 1), true});
    // The file ends one byte before the place where the first header would begin.
    cases.push_back({"cut before the sections' end", Bytes(good.begin(), good.begin() + header - 1), true});
    // The first header is 28 bytes long, so 27 of them must not be enough.
    cases.push_back({"first header cut short", Bytes(good.begin(), good.begin() + header + 27), true});
    for (size_t at : {size_t(4), size_t(7), size_t(11)}) {
        Bytes b = good;
        // One flipped bit in any of these bytes must already break the match.
        b[header + at] ^= 0x01;
        cases.push_back({"signature", b, true});
    }
    {
        Bytes b = good;
        b[header + 8] = 0;  // the text ends early
        cases.push_back({"short signature", b, true});
    }
    for (const Case& c : cases) {
        {
            Opened o(c.file, true, c.withTypes);
            EXPECT_FALSE(o.opened) << c.what;
            // A file that is not an installer is no error: the open says false and the record
            // stays unset.
            EXPECT_EQ(o.Record()->set, 0) << c.what;
            // Only the test's own reference is left, so the failed open gave back whatever it
            // took.
            EXPECT_EQ(o.parent->RefCount(), 1u) << c.what;
            void* out = &out;
            // Walking after a failed open must be harmless and must clear the pointer.
            EXPECT_FALSE(RawCall<uint32_t>(o.container, C_NEXT, &out) & 0xFF);
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(allocator.LiveBlocks(), 0) << c.what;
    }

    // A PE mask whose section table is empty.
    {
        TestEngineContext engine;
        TestTypeIdentify types;
        TestPEHandler pe;
        // The file itself is a good installer and the mask says PE, so only the empty section
        // table can be the ground for refusing it. The format object is driven directly, without a
        // component around it.
        types.mask = 0x50;
        types.pe = &pe;
        MemoryScanObject* parent = new MemoryScanObject(good, "setup.exe");
        NSISGFS format(nullptr);
        ContainerOpenParams params = {parent->Itf(), &types, engine.Build(), nullptr, 0};
        EXPECT_FALSE(format.Open(&params));
        EXPECT_FALSE(format.Error()->IsSet());
        parent->Release();
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Installers built by hand behind a real stub: the header-length field, zero
// words, cut prefixes and blocks no decoder takes.
class HandMade : public NSISHost {
protected:
    // Keeps the real installer's bytes up to 20 bytes into its first header, which leaves off just
    // the two length fields that Make writes anew. A skip here also keeps the test body from
    // running.
    void SetUp() override {
        if (!Generated::Get().ok) GTEST_SKIP() << "makensis gave no installers";
        const Bytes& stored = Generated::Get().installers["small_stored"].bytes;
        Opened o(stored);
        ASSERT_TRUE(o.opened);
        const u64 header = o.Format()->FirstHeaderOffset();
        stub.assign(stored.begin(), stored.begin() + header + 20);
    }
    // The stub with its first header (header-length field `headerLength`)
    // and `data` behind it; the data-length field counts the data.
    Bytes Make(u32 headerLength, const Bytes& data, u32 dataLength = 0) {
        Bytes b = stub;
        b.resize(b.size() + 8);
        formattest::Put32(b, b.size() - 8, headerLength);
        // The field counts the 28 bytes of the first header as well: 20 from the stub and the two
        // words added here. With 58 bytes of data it becomes 86. A dataLength of 0 asks for this
        // computed value, while other values are written as they are.
        formattest::Put32(b, b.size() - 4, dataLength ? dataLength : static_cast<u32>(data.size() + 28));
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // Appends a prefix word and then the content. The prefix is not derived from the content, so a
    // test can announce more than it supplies. Its top bit marks a compressed block and the rest
    // is the stored length.
    static void Block(Bytes& data, u32 prefix, const Bytes& content) {
        data.resize(data.size() + 4);
        formattest::Put32(data, data.size() - 4, prefix);
        data.insert(data.end(), content.begin(), content.end());
    }
    Bytes stub;
};

// The walk allows one entry for every 24 bytes, counted from the header-length field or from the
// length of block 1, whichever gives more, and the header block itself is one of them.
TEST_F(HandMade, EntryLimitFollowsTheHeader) {
    // Header length 47: one entry, unless block 1 is long enough for more.
    Bytes data;
    Block(data, 40, Bytes(40, 'h'));
    Block(data, 3, Bytes(3, 'a'));
    Block(data, 3, Bytes(3, 'b'));
    {
        // 47 / 24 and 40 / 24 both give 1, so the two small blocks are never reached.
        Opened o(Make(47, data));
        ASSERT_TRUE(o.opened);
        Walked w = Walk(o);
        EXPECT_EQ(w.contents.size(), 1u);
    }
    Bytes longer;
    Block(longer, 72, Bytes(72, 'h'));  // three entries' worth
    Block(longer, 3, Bytes(3, 'a'));
    Block(longer, 3, Bytes(3, 'b'));
    Block(longer, 3, Bytes(3, 'c'));
    {
        // The field still gives 1, but block 1 gives 72 / 24 = 3: the header block, 'a' and 'b'.
        // The 'c' block lies beyond the limit.
        Opened o(Make(47, longer));
        ASSERT_TRUE(o.opened);
        Walked w = Walk(o);
        ASSERT_EQ(w.contents.size(), 3u);
        EXPECT_EQ(w.contents[2], Bytes(3, 'b'));
    }
    {
        // 240 / 24 = 10 entries would be allowed, so here the walk ends because the four blocks
        // are used up.
        Opened o(Make(24 * 10, longer));
        ASSERT_TRUE(o.opened);
        EXPECT_EQ(Walk(o).contents.size(), 4u);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// A compressed first block raises the limit by its decoded length, which is
// counted only as far as the walk needs.
TEST_F(HandMade, EntryLimitFollowsACompressedFirstBlock) {
    // The lengths lie on both sides of a step in the limit: 72 / 24 = 3 but 71 / 24 = 2. Only the
    // decoded length can give these counts, since the header field of 47 gives 1.
    for (u32 headerBytes : {72u, 71u}) {
        SCOPED_TRACE(headerBytes);
        const Bytes packed = testhost::ZlibDeflate(Bytes(headerBytes, 'h'), 9);
        ASSERT_FALSE(packed.empty());
        Bytes data;
        Block(data, 0x80000000u | static_cast<u32>(packed.size()), packed);
        Block(data, 3, Bytes(3, 'a'));
        Block(data, 3, Bytes(3, 'b'));
        Block(data, 3, Bytes(3, 'c'));
        Opened o(Make(47, data));
        ASSERT_TRUE(o.opened);
        Walked w = Walk(o);
        // 72 bytes: three entries' worth; 71: two.
        ASSERT_EQ(w.contents.size(), headerBytes / 24);
        EXPECT_EQ(w.contents[0], Bytes(headerBytes, 'h'));
        // With three entries the last is 'b', with two it is 'a'.
        EXPECT_EQ(w.contents.back(), Bytes(3, w.contents.size() == 3 ? 'b' : 'a'));
        // Without reads the same entries must come, so the limit may not depend on the host having
        // read block 1.
        EXPECT_EQ(Walk(o, false).names, w.names);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Blocks that claim 256 MB (LZMA, as xz writes it less its size field):
// opening and walking decode none of it, whether it is the header block or
// a later one, and reading an entry decodes only what is read.
TEST_F(HandMade, BlocksClaimingHugeSizesOpenQuickly) {
    formattest::TempFolder dir;
    Bytes alone;
    if (!formattest::RunCommand("cd '" + dir.Path() + "' && truncate -s 256M z && xz --format=lzma -1 -c z > z.lzma") ||
        !formattest::ReadFile(dir.File("z.lzma"), &alone) || alone.size() < 14)
        GTEST_SKIP() << "xz missing";
    // An .lzma file starts with 5 bytes of properties and 8 bytes of size. The installer's blocks
    // lack the size, so bytes 5 to 12 are left out and the stream follows the properties directly.
    // This is also why fewer than 14 bytes are rejected above.
    Bytes bomb(alone.begin(), alone.begin() + 5);
    bomb.insert(bomb.end(), alone.begin() + 13, alone.end());
    const u32 prefix = 0x80000000u | static_cast<u32>(bomb.size());
    Bytes headerFirst;
    Block(headerFirst, prefix, bomb);
    Block(headerFirst, 3, Bytes(3, 'a'));
    Bytes laterToo;
    Block(laterToo, prefix, bomb);
    Block(laterToo, prefix, bomb);
    Block(laterToo, 3, Bytes(3, 'a'));
    struct Case {
        const char* what;
        Bytes data;
        u32 headerLength;
        // The field of 2400 allows 100 entries, so the block count decides. The field of 47 allows
        // only one, so there the second entry depends on the decoded length of the first block.
        size_t entries;
    } const cases[] = {
        {"header block, limit from the header", headerFirst, 24 * 100, 2},
        {"header block, limit from its length", headerFirst, 47, 2},
        {"header and file blocks", laterToo, 24 * 100, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The time covers both open and walk. The limit of 20 seconds is loose on purpose, so
            // that a slow machine passes.
            const auto started = std::chrono::steady_clock::now();
            Opened o(Make(c.headerLength, c.data));
            ASSERT_TRUE(o.opened);
            EXPECT_FALSE(o.Format()->Solid());
            Walked w = Walk(o, false);
            EXPECT_EQ(w.names.size(), c.entries);
            // Nothing has been read, so the entry can announce only the open-ended bound and not
            // 256 MB.
            EXPECT_EQ(w.sizes[0], kOpenEnded);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
            EXPECT_EQ(o.Record()->set, 0);
            // The first 64 KB of the claim read as zeros.
            EXPECT_TRUE(RawCall<uint32_t>(o.container, C_REWIND) & 0xFF);
            void* entry = o.Next();
            ASSERT_NE(entry, nullptr);
            // The cap equals one piece, so the test itself asks for only 64 KB of the block.
            EXPECT_EQ(ReadMember(entry, 0, 65536, 65536), Bytes(65536, 0));
            RawCall<uint32_t>(entry, SLOT_RELEASE);
        }
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }
}

TEST_F(HandMade, ZeroWordsCutPrefixesAndUndecodableBlocks) {
    struct Case {
        const char* what;
        Bytes data;
        u32 dataLength;
        // Contents and sizes are listed separately because they can differ: an undecodable block
        // reads empty but still announces its stored length.
        std::vector<Bytes> expected;
        std::vector<u64> sizes;
    };
    std::vector<Case> cases;
    {
        // A zero-length block, then zero words up to the next prefix.
        Bytes d;
        Block(d, 10, Bytes(10, 'h'));
        Block(d, 0, Bytes());
        d.resize(d.size() + 12, 0);
        Block(d, 2, Bytes(2, 'z'));
        d.resize(d.size() + 4, 0);  // the check word
        cases.push_back({"zero words", d, 0, {Bytes(10, 'h'), Bytes(), Bytes(2, 'z')}, {10, 0, 2}});
    }
    {
        // A prefix that runs past the end is cut to what is there.
        Bytes d;
        Block(d, 10, Bytes(10, 'h'));
        Block(d, 1000, Bytes(6, 'c'));
        // The prefix says 1000 but 6 bytes follow, so both the content and the announced size
        // become 6.
        cases.push_back({"cut", d, 0, {Bytes(10, 'h'), Bytes(6, 'c')}, {10, 6}});
    }
    {
        // A zero-length block whose next prefix is cut short is the end.
        Bytes d;
        Block(d, 10, Bytes(10, 'h'));
        Block(d, 0, Bytes());
        d.insert(d.end(), {0x30, 0, 0});
        cases.push_back({"cut prefix after zero block", d, 0, {Bytes(10, 'h'), Bytes()}, {10, 0}});
        // Four bytes of prefix promising more than the two bytes left: skipped too.
        Bytes e;
        Block(e, 10, Bytes(10, 'h'));
        Block(e, 0, Bytes());
        Block(e, 0x30, Bytes(2, 'x'));
        cases.push_back({"short last prefix after zero block", e, 0, {Bytes(10, 'h'), Bytes()}, {10, 0}});
    }
    {
        // A compressed block nothing decodes: inside the declared data an
        // empty entry of its length, beyond it the end.
        Bytes d;
        Block(d, 10, Bytes(10, 'h'));
        // Marked as compressed, with 8 stored bytes that no decoder accepts. Its prefix starts at
        // offset 14 of the data, after 4 + 10 bytes of the first block.
        Block(d, 0x80000000u | 8, Bytes(8, 0xFF));
        Block(d, 2, Bytes(2, 'q'));
        d.resize(d.size() + 4, 0);
        // The declared length is computed and covers all blocks. The walk steps over the bad block
        // by its stored length and still finds 'q'.
        cases.push_back({"undecodable inside", d, 0, {Bytes(10, 'h'), Bytes(), Bytes(2, 'q')}, {10, 8, 2}});
        // The same bytes, but the declared data ends after the 28 header bytes and the 14 of the
        // first block. The bad block now begins beyond it and ends the walk.
        cases.push_back({"undecodable beyond", d, 28 + 14, {Bytes(10, 'h')}, {10}});
    }
    for (const Case& c : cases) {
        {
            // 2400 / 24 allows 100 entries, so no case here ends because of the entry limit.
            Opened o(Make(24 * 100, c.data, c.dataLength));
            ASSERT_TRUE(o.opened) << c.what;
            EXPECT_FALSE(o.Format()->Solid()) << c.what;
            Walked w = Walk(o);
            EXPECT_EQ(w.contents, c.expected) << c.what;
            EXPECT_EQ(w.sizes, c.sizes) << c.what;
            EXPECT_EQ(o.Record()->set, 0) << c.what;
        }
        EXPECT_EQ(allocator.LiveBlocks(), 0) << c.what;
    }
}

// A first block of which only part decodes does not make the installer
// solid.
TEST_F(HandMade, PartialFirstBlockIsNotSolid) {
    Bytes text = Text(300, 9);
    Bytes packed;
    ASSERT_TRUE(testhost::ZlibDeflate(text, &packed, 9));
    // The stream is placed without a prefix, so its first four bytes also sit where a block prefix
    // would be.
    ASSERT_TRUE(packed[0] && packed[1] && packed[2] && packed[3]);
    Bytes data = packed;
    // The stream decodes to 300 bytes, far short of the 2400 that the header field announces, and
    // the filler after it continues nothing.
    data.resize(data.size() + 100000, 0x55);
    Opened o(Make(24 * 100, data));
    ASSERT_TRUE(o.opened);
    EXPECT_FALSE(o.Format()->Solid());
    EXPECT_EQ(o.Format()->Kind(), u32(NSIS_KIND_UNDETERMINED));
    // Called without a rewind: a freshly opened container already stands before its first entry.
    void* entry = o.Next();
    ASSERT_NE(entry, nullptr);
    RawCall<uint32_t>(entry, SLOT_RELEASE);
}

// Cut and damaged installers end with false, fewer or shorter entries, never
// a crash, and give every block back.
TEST_F(NSISHost, TruncatedAndDamagedInstallersEndCleanly) {
    std::vector<Bytes> files;
    if (FixturesPresent())
        for (const char* name : kFixtures) files.push_back(Fixture(name));
    if (Generated::Get().ok) {
        // The small scripts only: the big ones add time, not paths.
        for (const char* script : {"small_zlib", "small_bzip2_solid", "small_lzma"}) {
            Bytes b = Generated::Get().installers[script].bytes;
            files.push_back(b);
        }
    }
    if (files.empty()) GTEST_SKIP() << "no installers";
    // A fixed seed makes the damage the same on each run over the same files, so a failure can be
    // repeated.
    u32 seed = 11;
    for (const Bytes& good : files) {
        u64 header = 0;
        {
            Opened o(good);
            ASSERT_TRUE(o.opened);
            header = o.Format()->FirstHeaderOffset();
        }
        const size_t tail = good.size() - header;
        std::vector<Bytes> variants;
        // Spreads up to eight cuts over the part from the first header on. A tail of 900 bytes
        // gives steps of 101 and cuts at 0, 101, up to 707 past the header. The added 1 keeps the
        // step from being zero.
        const size_t step = tail / 9 + 1;
        for (size_t cut = header; cut < good.size() && variants.size() < 8; cut += step)
            variants.push_back(Bytes(good.begin(), good.begin() + cut));
        for (int flip = 0; flip < 10; ++flip) {
            Bytes b = good;
            seed = seed * 1103515245u + 12345u;
            // Mostly within the first 64 KB of the data: the headers and
            // the first blocks.
            size_t span = std::min<size_t>(tail, 65536);
            // Place and bit come from different shifts of the same generator state. Flips stay at
            // or after the first header, so the stub in front is left intact.
            size_t at = header + (seed >> 8) % span;
            b[at] ^= static_cast<u8>(1u << ((seed >> 4) % 8));
            variants.push_back(b);
        }
        for (const Bytes& b : variants) {
            {
                Opened o(b);
                // Refusing a damaged file is as good an outcome as opening it.
                if (!o.opened) continue;
                EXPECT_TRUE(RawCall<uint32_t>(o.container, C_REWIND) & 0xFF);
                // Damage can make up entries, so both their number and the bytes read from each
                // are bounded to keep the run short.
                for (int n = 0; n < 64; ++n) {
                    void* entry = o.Next();
                    if (!entry) break;
                    Bytes got = ReadAll(entry, 65536, 4u << 20);
                    // The size is asked for after the read. An entry may deliver less than it
                    // announces but never more.
                    EXPECT_LE(got.size(), EntrySize(entry));
                    RawCall<uint32_t>(entry, SLOT_RELEASE);
                }
            }
            EXPECT_EQ(allocator.LiveBlocks(), 0);
        }
    }
}

// Refused allocations anywhere in an open or a walk give false with
// ERR_OUT_OF_MEMORY or whole entries, never entries that read empty, and leak
// nothing; the walk goes on at the next call.
TEST_F(NSISHost, RefusedAllocations) {
    SKIP_WITHOUT_FIXTURES();
    for (const char* name : {"nsis_with_lzma_solid_flag.exe", "nsis_with_zlib.exe"}) {
        const Bytes file = Fixture(name);
        // Made without any refusal, this is what each later entry is measured against.
        Walked reference;
        {
            Opened o(file);
            ASSERT_TRUE(o.opened);
            reference = Walk(o);
        }
        ASSERT_GE(reference.contents.size(), 1u);
        bool completed = false;
        int refusedOpens = 0, refusedEntries = 0;
        // Moves the point of refusal forward by one allocation at a time up to 60, then by seven,
        // until a run delivers everything.
        for (long allowed = 0; allowed < 400 && !completed; allowed += (allowed < 60 ? 1 : 7)) {
            {
                // Sets things up by hand instead of through Opened, whose constructor already
                // opens the container: the refusals must begin after the test's own objects exist
                // and before the open.
                TestEngineContext engine;
                engine.parameters.Add(403, 1);
                EngineContext* context = engine.Build();
                MemoryContainer* outer = new MemoryContainer();
                MemoryScanObject* parent = new MemoryScanObject(file, "setup.exe");
                parent->SetContainer(outer->Itf());
                CTypeIdentify* identify = new CTypeIdentify(&engine.services);
                void* types = nullptr;
                identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &types);
                static_cast<ITypeIdentify*>(types)->Identify(parent->Itf(), IDENTIFY_CONTENT, context);
                NSISContainerComponent* component = new NSISContainerComponent(nullptr);
                void* c = nullptr;
                component->QueryInterface(IID_CONTAINER, &c);
                ContainerOpenParams params = {parent->Itf(), static_cast<ITypeIdentify*>(types), context, nullptr, 0};
                // From here on the allocator grants this many more requests and then refuses.
                allocator.RefuseAfter(allowed);
                bool opened = RawCall<uint32_t>(c, C_OPEN_CONTAINER, &params) & 0xFF;
                size_t index = 0;
                bool whole = opened;
                if (!opened) {
                    ++refusedOpens;
                } else {
                    // A run counts as complete only when it yields all the reference entries, so a
                    // fixture used here may hold at most 20 of them.
                    for (int n = 0; n < 20; ++n) {
                        void* entry = nullptr;
                        bool ok = RawCall<uint32_t>(c, C_NEXT, &entry) & 0xFF;
                        if (!ok) {
                            RawErrorRecord* record = RawCall<RawErrorRecord*>(c, SLOT_GET_ERROR);
                            // An unset record is the plain end and leaves whole as it is. A set
                            // one must name the lack of memory.
                            if (!record->set) break;
                            EXPECT_EQ(record->code, uint32_t(ERR_OUT_OF_MEMORY)) << allowed;
                            ++refusedEntries;
                            whole = false;
                            break;
                        }
                        // Lifted while the entry is read and compared, because the refusals are
                        // aimed at the open and the step to the next entry, not at the reads.
                        allocator.RefuseAfter(-1);
                        ASSERT_LT(index, reference.contents.size());
                        EXPECT_TRUE(ReadAll(entry) == reference.contents[index]) << allowed << " entry " << index;
                        EXPECT_EQ(EntrySize(entry), reference.sizes[index]) << allowed;
                        RawCall<uint32_t>(entry, SLOT_RELEASE);
                        ++index;
                        // Armed afresh, so each step to a next entry gets the full allowance
                        // again.
                        allocator.RefuseAfter(allowed);
                    }
                }
                allocator.RefuseAfter(-1);
                // Without the count, a walk that ended early with an unset record would pass for a
                // complete one.
                if (whole && index == reference.contents.size()) completed = true;
                RawCall<uint32_t>(c, SLOT_RELEASE);
                static_cast<ITypeIdentify*>(types)->Release();
                parent->Release();
                outer->Release();
            }
            EXPECT_EQ(allocator.LiveBlocks(), 0) << allowed;
        }
        EXPECT_TRUE(completed) << name;
        // Makes sure the sweep really met refusals; otherwise the test could pass without having
        // exercised a single one.
        EXPECT_GE(refusedOpens + refusedEntries, 3) << name;
    }
}

}  // namespace nsis_container_test
