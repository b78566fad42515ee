// The bomb table: for every decoder and container method, an input that
// claims a gigabyte or more of output, opened and read as a host reads it
// (through the class, in 64 KB pieces, up to the host's member limit), one
// child process a row, with the child's peak resident set (getrusage), its
// processor and wall time, and the library's own peak (the host allocator
// and memory manager the library allocates through).
//
//   bomb_table [--inputs DIR] [--cap BYTES] [ROW...]
//
// Inputs are made in DIR (default /tmp/scancore-bombs) when missing: 1 GB of
// zeros packed by zip, 7zz, gzip, makensis and python's zlib, and streams
// written here (shrink, reduce, implode, the RAR methods) for the methods no
// tool at hand writes. Each row reads at most --cap bytes (64 MB) of every
// entry. Not a Google Benchmark program: one run prints one table.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/gzip/gzip_file.h"
#include "formats/identify/type_identify.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "host/decoders/legacy_zip.h"
#include "host/decoders/zip_bomb_streams.h"
#include "host/decoders/zip_members.h"
#include "host/fixtures.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/rar/rar_bomb_streams.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/services/test_scan_monitor.h"
#include "host/shell_tools.h"
#include "runtime/component/class_factory.h"
#include "runtime/component/component.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/containers/container_interface.h"

using namespace testhost;

namespace {

typedef std::vector<uint8_t> Bytes;
const uint64_t MB = 1u << 20;
const uint64_t GB = 1u << 30;
const uint32_t kPiece = 65536;

std::string g_inputs = "/tmp/scancore-bombs";
uint64_t g_cap = 64 * MB;

// Inputs named "fixture:..." come from the shared sample corpus.
std::string Path(const std::string& name) {
    if (name.compare(0, 8, "fixture:") == 0) return FixturePath(name.substr(8));
    return g_inputs + "/" + name;
}

bool Exists(const std::string& name) {
    struct stat info;
    return stat(Path(name).c_str(), &info) == 0 && info.st_size > 0;
}

bool WriteFile(const std::string& name, const Bytes& bytes) {
    FILE* f = fopen(Path(name).c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A tool's input in the folder: `command` runs there with 1 GB of zeros
// (sparse) in file z.
bool ByTool(const std::string& name, const std::string& command) {
    if (Exists(name)) return true;
    return RunCommand("cd '" + g_inputs + "' && truncate -s 1G z && (" + command + ") >/dev/null && rm -f z");
}

// One installer of the zeros, `compressor` as SetCompressor takes it.
bool Installer(const std::string& name, const std::string& compressor) {
    return ByTool(name, "printf 'SetCompressor " + compressor + "\\nOutFile " + name +
                            "\\nRequestExecutionLevel user\\nSection\\nSetOutPath $INSTDIR\\nFile z\\nSectionEnd\\n' > "
                            "b.nsi && makensis -V1 b.nsi");
}

// A ZIP member cut from a tool's archive, rewrapped to declare `declared`
// bytes and carry `flags`.
bool Rewrapped(const std::string& name, const std::string& from, uint64_t declared, uint32_t flags) {
    if (Exists(name)) return true;
    std::vector<ZipMember> members;
    if (!CutZipMembers(Path(from), &members) || members.empty()) return false;
    return WriteFile(name, WrapZipMember(members[0].raw, members[0].method, flags, declared));
}

// The inputs, made when missing; false when one could not be made.
bool MakeInputs() {
    RunCommand("mkdir -p '" + g_inputs + "'");
    bool ok = true;
    ok &= ByTool("zip-deflate.zip", "zip -q -9 zip-deflate.zip z");
    ok &= ByTool("zip-deflate64.zip", "7zz a -tzip -mm=Deflate64 -mx=1 zip-deflate64.zip z");
    ok &= ByTool("zip-bzip2.zip", "zip -q -Z bzip2 zip-bzip2.zip z");
    // Sizes that tell nothing: zip's stream form (sizes after the data, in a
    // descriptor), and the deflate member rewritten to state 0 bytes (below
    // its compressed size: no size) or 0xFFFFFFFF (4 GB - 1, no ZIP64 field).
    ok &= ByTool("zip-descriptor.zip", "zip -q -9 - - < z > zip-descriptor.zip");
    ok &= Rewrapped("zip-unstated-deflate.zip", "zip-deflate.zip", 0, 8);
    ok &= Rewrapped("zip-ffffffff-deflate.zip", "zip-deflate.zip", 0xFFFFFFFFu, 8);
    ok &= ByTool("gzip-single.gz", "gzip -1 -n -c z > gzip-single.gz");
    // Sixteen members of 64 MB: gzip -d gives 1 GB.
    ok &= ByTool("gzip-multi.gz", "head -c 64M z | gzip -1 -n -c > m.gz && for i in $(seq 16); do cat m.gz; done > "
                                  "gzip-multi.gz && rm -f m.gz");
    // "CWS", version 10, the length (1 GB + 8), one zlib stream of 1 GB of zeros.
    ok &= ByTool("cws-zlib.swf", PythonCommand() +
                                     " -c \"import zlib,struct; c=zlib.compressobj(9); o=open('cws-zlib.swf','wb'); "
                                     "o.write(b'CWS'+bytes([10])+struct.pack('<I',(1<<30)+8)); z=bytes(1<<20); "
                                     "[o.write(c.compress(z)) for i in range(1024)]; o.write(c.flush())\"");
    for (const char* c : {"zlib", "bzip2", "lzma"}) {
        ok &= Installer(std::string("nsis-") + c + ".exe", c);
        ok &= Installer(std::string("nsis-") + c + "-solid.exe", std::string("/SOLID ") + c);
    }
    // The non-solid LZMA installer with its block's dictionary stated as
    // 4 GB - 1 (the LZMA properties that makensis wrote: 0x5D, 8 MB).
    if (!Exists("nsis-lzma-dict4g.exe")) {
        Bytes installer;
        const uint8_t props[5] = {0x5D, 0x00, 0x00, 0x80, 0x00};
        bool patched = false;
        if (ReadWholeFile(Path("nsis-lzma.exe"), &installer))
            for (size_t i = 0; i + 5 <= installer.size() && !patched; ++i)
                if (memcmp(&installer[i], props, 5) == 0) {
                    memset(&installer[i + 1], 0xFF, 4);
                    patched = true;
                }
        ok &= patched && WriteFile("nsis-lzma-dict4g.exe", installer);
    }
    uint64_t real = 0;
    if (!Exists("zip-shrink.zip")) ok &= WriteFile("zip-shrink.zip", WrapZipMember(ShrinkZeros(GB, &real), 1, 0, GB));
    // 2 GB and 64 MB of zeros that state no size: past the unstated ceiling.
    if (!Exists("zip-unstated-shrink.zip"))
        ok &= WriteFile("zip-unstated-shrink.zip", WrapZipMember(ShrinkZeros(2112 * MB, &real), 1, 0, 0));
    for (uint32_t factor = 1; factor <= 4; ++factor) {
        std::string name = "zip-reduce" + std::to_string(factor) + ".zip";
        if (!Exists(name)) ok &= WriteFile(name, WrapZipMember(ReduceZeros(GB, &real, factor), 1 + factor, 0, GB));
    }
    // The imploder is slow: 80 MB of zeros (past the read limit), declared 1 GB.
    if (!Exists("zip-implode.zip")) ok &= WriteFile("zip-implode.zip", WrapZipMember(Implode(Bytes(80 * MB, 0), 2), 6, 2, GB));
    const struct {
        const char* name;
        const RarBombMethod* method;
    } rars[] = {{"rar-15.rar", &kRarBomb15}, {"rar-20.rar", &kRarBomb20}, {"rar-29.rar", &kRarBomb29},
                {"rar-29-ppm.rar", &kRarBomb29Ppm}};
    for (const auto& r : rars) {
        if (Exists(r.name)) continue;
        bool written = true;
        Bytes packed = RarZerosStream(*r.method, GB, &real, &written);
        ok &= written && WriteFile(r.name, WrapRar(packed, r.method->version, GB));
    }
    RunCommand("rm -f '" + g_inputs + "/z' '" + g_inputs + "/b.nsi'");
    return ok;
}

// What a row measured in its child.
struct Figures {
    uint64_t size = 0;      // the largest entry size the host was told
    uint64_t produced = 0;  // bytes read, every entry
    uint32_t entries = 0;
    uint64_t libraryPeak = 0;
    uint64_t largest = 0;
    double openMs = 0;      // open and walk, no reads
    double readMs = 0;
    bool stopped = false;   // the host's stop request was asked for
};

// The host side of one child: the allocator the library allocates through,
// with a memory manager behind it, and an engine context.
struct Host {
    TestAllocator allocator;
    TestMemoryManager memory;
    TestEngineContext engine;
    TestScanMonitor monitor;
    Host() {
        allocator.SetMemoryManager(&memory);
        SetHostAllocator(&allocator);
        engine.SetMemoryManager(&memory);
        engine.parameters.Add(403, 1);  // every installer block, not only the header
    }
    void Finish(Figures* f) {
        f->libraryPeak = allocator.PeakBytes() + memory.PeakUsage();
        f->largest = allocator.LargestRequest();
    }
};

double Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Reads the entry from its start in 64 KB pieces up to the cap.
uint64_t ReadEntry(IScanObject* entry) {
    static Bytes buffer(kPiece);
    uint64_t at = 0;
    while (at < g_cap) {
        uint64_t done = 0;
        uint64_t piece = g_cap - at < kPiece ? g_cap - at : kPiece;
        if (!entry->Read(at, buffer.data(), piece, &done) || done == 0 || done > piece) break;
        at += done;
    }
    return at;
}

void* Create(u32 classNumber, u32 interfaceNumber) {
    void* factory = nullptr;
    void* created = nullptr;
    if (GetClassObject(classNumber, IID_CLASS_FACTORY, &factory) != 0 || !factory) return nullptr;
    static_cast<IClassFactoryCIM*>(factory)->CreateInstance(interfaceNumber, nullptr, &created);
    static_cast<IClassFactoryCIM*>(factory)->Release();
    return created;
}

// Class 92 on the archive, its first member opened and read. `stopAfter`:
// the host's stop request answers yes after that many tests (-1: never).
Figures ZipRow(const Bytes& file, long long stopAfter) {
    Figures f;
    Host host;
    host.monitor.StopAfter(stopAfter);
    if (stopAfter >= 0) host.engine.SetScanMonitor(&host.monitor);
    EngineContext* context = host.engine.Build();
    MemoryScanObject* archive = new MemoryScanObject(file, "bomb.zip");
    IZIPHandler* zip = static_cast<IZIPHandler*>(Create(92, IID_ZIP_HANDLER));
    auto start = std::chrono::steady_clock::now();
    if (zip && zip->SetOption(ZIP_OPTION_ENGINE_CONTEXT, &context) && zip->Open(archive->Itf())) {
        IZIPEntry* entry = zip->NextEntry();
        const ZIPEntryInfo* info = entry ? entry->GetInfo() : nullptr;
        IScanObject* member = info ? entry->OpenMember(info) : nullptr;
        f.openMs = Ms(start);
        if (member) {
            ++f.entries;
            member->GetSize(&f.size);
            auto reading = std::chrono::steady_clock::now();
            f.produced = ReadEntry(member);
            f.readMs = Ms(reading);
            member->Release();
        }
    }
    f.stopped = host.monitor.StopTests() > 0;
    if (zip) zip->Release();
    archive->Release();
    host.Finish(&f);
    return f;
}

// A container class (105, 106, 42) on the file: opened, walked, and each
// entry read up to the cap unless `openOnly`.
Figures ContainerRow(u32 classNumber, const Bytes& file, bool openOnly) {
    Figures f;
    Host host;
    EngineContext* context = host.engine.Build();
    MemoryContainer* directory = new MemoryContainer("/bombs");
    MemoryScanObject* parent = new MemoryScanObject(file, "bomb");
    parent->SetContainer(directory->Itf());
    ITypeIdentify* identify = static_cast<ITypeIdentify*>(Create(68, IID_TYPE_IDENTIFY));
    if (identify) identify->Identify(parent->Itf(), IDENTIFY_CONTENT, context);
    IContainer* container = static_cast<IContainer*>(Create(classNumber, IID_CONTAINER));
    ContainerOpenParams params = {parent->Itf(), identify, context, nullptr, 0};
    // As a host walks: each entry read (unless `openOnly`) and released
    // before the next is asked for; the walk's own time apart.
    auto start = std::chrono::steady_clock::now();
    if (container && container->OpenContainer(&params) && container->Rewind()) {
        IScanObject* entry = nullptr;
        while (f.entries < 1000 && container->NextEntry(&entry) && entry) {
            ++f.entries;
            uint64_t size = 0;
            entry->GetSize(&size);
            if (size > f.size) f.size = size;
            if (!openOnly) {
                auto reading = std::chrono::steady_clock::now();
                f.produced += ReadEntry(entry);
                f.readMs += Ms(reading);
            }
            entry->Release();
            entry = nullptr;
        }
    }
    f.openMs = Ms(start) - f.readMs;
    if (container) container->Release();
    if (identify) identify->Release();
    parent->Release();
    directory->Release();
    host.Finish(&f);
    return f;
}

// The gzip reader over the file's view, read from the start up to the cap.
Figures GzipRow(const Bytes& file) {
    Figures f;
    Host host;
    MemoryScanObject* object = new MemoryScanObject(file, "bomb.gz");
    FileBuffer* buffer = new FileBuffer(object->Itf(), nullptr, nullptr, false);
    auto start = std::chrono::steady_clock::now();
    {
        GZIPFile gzip(buffer, host.engine.Build(), 0, static_cast<u32>(file.size()));
        f.openMs = Ms(start);
        if (gzip.GetStatus() == GZIP_STATUS_OK && gzip.Rewind()) {
            f.entries = gzip.MemberCount();
            f.size = gzip.size;
            static Bytes chunk(kPiece);
            auto reading = std::chrono::steady_clock::now();
            while (f.produced < g_cap) {
                u32 got = gzip.Read(chunk.data(), kPiece);
                f.produced += got;
                if (got < kPiece) break;
            }
            f.readMs = Ms(reading);
        }
    }
    delete buffer;
    object->Release();
    host.Finish(&f);
    return f;
}

struct Row {
    const char* name;
    const char* input;
    const char* bound;  // what keeps it bounded, from the code
    std::function<Figures(const Bytes&)> run;
};

// What bounds a solid installer's walk: its block lengths lie inside the
// solid stream, so reaching the next one decodes the file before it.
const char* const kSolidWalk = "2 GB stream ceiling, stop request: the walk decodes each file to reach the next";

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"zip inflate", "zip-deflate.zip", "member page cache 8 MB + 32 KB window",
         [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip Deflate64", "zip-deflate64.zip", "member page cache 8 MB + 64 KB window",
         [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip bzip2", "zip-bzip2.zip", "member page cache 8 MB + block arrays (2.4 MB at level 9)", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip shrink", "zip-shrink.zip", "member page cache 8 MB + 32 KB window, 8192 codes", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip reduce 1", "zip-reduce1.zip", "member page cache 8 MB + 32 KB window", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip reduce 2", "zip-reduce2.zip", "member page cache 8 MB + 32 KB window", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip reduce 3", "zip-reduce3.zip", "member page cache 8 MB + 32 KB window", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip reduce 4", "zip-reduce4.zip", "member page cache 8 MB + 32 KB window", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip implode", "zip-implode.zip", "member page cache 8 MB + 32 KB window", [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip inflate, sizes in a descriptor", "zip-descriptor.zip", "the central directory's sizes",
         [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip inflate, stated 0", "zip-unstated-deflate.zip", "size learned at open by decoding: 2 GB ceiling",
         [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip inflate, stated 0, host stops", "zip-unstated-deflate.zip", "host's stop request (every 16 MB)",
         [](const Bytes& b) { return ZipRow(b, 20); }},
        {"zip inflate, stated 0xFFFFFFFF", "zip-ffffffff-deflate.zip", "the reads' length",
         [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip shrink, stated 0 (2.06 GB real)", "zip-unstated-shrink.zip", "size learned at open by decoding: 2 GB ceiling",
         [](const Bytes& b) { return ZipRow(b, -1); }},
        {"zip shrink, stated 0, host stops", "zip-unstated-shrink.zip", "host's stop request (every 16 MB)",
         [](const Bytes& b) { return ZipRow(b, 20); }},
        {"gzip, one member", "gzip-single.gz", "output budget 8 MB", [](const Bytes& b) { return GzipRow(b); }},
        {"gzip, 16 members", "gzip-multi.gz", "output budget 8 MB; each member measured at open up to max(last ISIZE, 8 MB)",
         [](const Bytes& b) { return GzipRow(b); }},
        {"compressed SWF (zlib)", "cws-zlib.swf", "entry page cache 8 MB",
         [](const Bytes& b) { return ContainerRow(105, b, false); }},
        {"NSIS zlib, open + walk", "nsis-zlib.exe", "no block decoded at open",
         [](const Bytes& b) { return ContainerRow(106, b, true); }},
        {"NSIS zlib", "nsis-zlib.exe", "entry page cache 8 MB", [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"NSIS zlib solid, open + walk", "nsis-zlib-solid.exe", kSolidWalk,
         [](const Bytes& b) { return ContainerRow(106, b, true); }},
        {"NSIS zlib solid", "nsis-zlib-solid.exe", "entry page cache 8 MB",
         [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"NSIS bzip2, open + walk", "nsis-bzip2.exe", "no block decoded at open",
         [](const Bytes& b) { return ContainerRow(106, b, true); }},
        {"NSIS bzip2", "nsis-bzip2.exe", "entry page cache 8 MB", [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"NSIS bzip2 solid, open + walk", "nsis-bzip2-solid.exe", kSolidWalk,
         [](const Bytes& b) { return ContainerRow(106, b, true); }},
        {"NSIS bzip2 solid", "nsis-bzip2-solid.exe", "entry page cache 8 MB",
         [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"NSIS LZMA, open + walk", "nsis-lzma.exe", "no block decoded at open",
         [](const Bytes& b) { return ContainerRow(106, b, true); }},
        {"NSIS LZMA", "nsis-lzma.exe", "entry page cache 8 MB + dictionary", [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"NSIS LZMA, dictionary stated 4 GB", "nsis-lzma-dict4g.exe", "dictionary grows with what is written",
         [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"NSIS LZMA solid, open + walk", "nsis-lzma-solid.exe", kSolidWalk,
         [](const Bytes& b) { return ContainerRow(106, b, true); }},
        {"NSIS LZMA solid", "nsis-lzma-solid.exe", "entry page cache 8 MB + dictionary",
         [](const Bytes& b) { return ContainerRow(106, b, false); }},
        {"RAR 1.5 LZ", "rar-15.rar", "output cache 8 MB + 64 KB window; leaving it decodes its rest",
         [](const Bytes& b) { return ContainerRow(42, b, false); }},
        {"RAR 2.0 LZ", "rar-20.rar", "output cache 8 MB + dictionary (1 MB); leaving it decodes its rest",
         [](const Bytes& b) { return ContainerRow(42, b, false); }},
        {"RAR 2.9 LZ", "rar-29.rar", "output cache 8 MB + 4 MB window; leaving it decodes its rest",
         [](const Bytes& b) { return ContainerRow(42, b, false); }},
        {"RAR 2.9 PPM", "rar-29-ppm.rar", "output cache 8 MB + window + model (1 MB asked); leaving it decodes its rest",
         [](const Bytes& b) { return ContainerRow(42, b, false); }},
        {"RAR 2.9 filters/VM (junrar filter-flood sample)", "fixture:rar/junrar_filter-flood.rar",
         "VM memory 256 KB, 1024 filters, blocks inside the window",
         [](const Bytes& b) { return ContainerRow(42, b, false); }},
        {"RAR 2.9 PPM, 256 MB model asked (junrar hostile-maxmb255 sample)", "fixture:rar/junrar_hostile-maxmb255.rar",
         "the model its block asks for (at most 256 MB)", [](const Bytes& b) { return ContainerRow(42, b, false); }},
    };
    return rows;
}

// The child: one row, figures on standard output.
int RunRow(const Row& row) {
    Bytes file;
    if (!ReadWholeFile(Path(row.input), &file)) {
        printf("missing %s\n", row.input);
        return 2;
    }
    Figures f = row.run(file);
    printf("%llu %llu %u %llu %llu %.1f %.1f %d %zu\n", static_cast<unsigned long long>(f.size),
           static_cast<unsigned long long>(f.produced), f.entries, static_cast<unsigned long long>(f.libraryPeak),
           static_cast<unsigned long long>(f.largest), f.openMs, f.readMs, f.stopped ? 1 : 0, file.size());
    return 0;
}

std::string Size(uint64_t bytes) {
    char text[32];
    if (bytes >= GB)
        snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / GB);
    else if (bytes >= 10 * MB)
        snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / MB);
    else if (bytes >= MB)
        snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / MB);
    else
        snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1024);
    return text;
}

// The parent: each row in a child of its own (this program again, with
// --row), its resource use from wait4.
int RunTable(const char* self, const std::vector<std::string>& only) {
    if (!MakeInputs()) fprintf(stderr, "some inputs could not be made; their rows are missing\n");
    printf("| row | input | entry size told | read | library peak | peak RSS | open+walk ms | read ms | CPU s | bound |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    for (size_t i = 0; i < Rows().size(); ++i) {
        const Row& row = Rows()[i];
        if (!only.empty()) {
            bool wanted = false;
            for (const std::string& o : only) wanted |= std::string(row.name).find(o) != std::string::npos;
            if (!wanted) continue;
        }
        int out[2];
        if (pipe(out) != 0) return 2;
        std::string index = std::to_string(i), cap = std::to_string(g_cap);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(self, self, "--inputs", g_inputs.c_str(), "--cap", cap.c_str(), "--row", index.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        auto start = std::chrono::steady_clock::now();
        std::string text;
        char chunk[256];
        ssize_t n;
        while ((n = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        struct rusage usage;
        wait4(pid, &status, 0, &usage);
        double wall = Ms(start) / 1000;
        unsigned long long size = 0, produced = 0, peak = 0, largest = 0;
        unsigned entries = 0;
        double openMs = 0, readMs = 0;
        int stopped = 0;
        size_t packed = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            sscanf(text.c_str(), "%llu %llu %u %llu %llu %lf %lf %d %zu", &size, &produced, &entries, &peak, &largest,
                   &openMs, &readMs, &stopped, &packed) != 9) {
            printf("| %s | %s | failed (status %d) %s | | | | | | | %s |\n", row.name, row.input, status,
                   text.c_str(), row.bound);
            fflush(stdout);
            continue;
        }
        double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
        printf("| %s | %s | %s | %s%s | %s | %.0f MB | %.0f | %.0f | %.1f (wall %.1f) | %s |\n", row.name,
               Size(packed).c_str(), Size(size).c_str(), Size(produced).c_str(), stopped ? " (stop asked)" : "",
               Size(peak).c_str(), usage.ru_maxrss / 1024.0, openMs, readMs, cpu, wall, row.bound);
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> only;
    long row = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--inputs" && i + 1 < argc)
            g_inputs = argv[++i];
        else if (a == "--cap" && i + 1 < argc)
            g_cap = strtoull(argv[++i], nullptr, 10);
        else if (a == "--row" && i + 1 < argc)
            row = strtol(argv[++i], nullptr, 10);
        else
            only.push_back(a);
    }
    if (row >= 0) return row < static_cast<long>(Rows().size()) ? RunRow(Rows()[static_cast<size_t>(row)]) : 2;
    // The children run this program again, by its own path.
    char self[4096];
    if (!realpath(argv[0], self)) return 2;
    return RunTable(self, only);
}
