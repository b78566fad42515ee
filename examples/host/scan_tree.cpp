// Folder entries and file sizes in 64 bits: a 32-bit build would otherwise
// refuse files past 2 GiB and folders on file systems with large inode numbers.
#define _FILE_OFFSET_BITS 64

#include "scan_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "database/manager/db_manager.h"
#include "database/query/query_interfaces.h"
#include "formats/gzip/gzip_file.h"
#include "formats/identify/type_identify.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_crypto_provider.h"
#include "machine/external/external_engine.h"
#include "machine/interpreter/vm_records.h"
#include "machine/virtran_if.h"
#include "runtime/component/create_component.h"
#include "runtime/component/entry_table.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/queue.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "file_scan_object.h"
#include "host_kit.h"

namespace {

const u16 kProductId = 77;  // the product the sample sets' defaults list

// Scan parameter that lets a container hand out every entry, not only its
// first (an installer's header block).
const u16 kParameterEveryEntry = 403;

// Tables and columns of the loaded set (the driver tables and the names).
const u32 kTableDriversByType = 7;
const u32 kTableNames = 9;
const u32 kColumnTypeMask = 2;
const u32 kColumnDriverEntry = 4;
const u32 kColumnDriverId = 5;
const u32 kColumnRepairCode = 6;
const u32 kColumnNameText = 14;
const u32 kColumnNameLength = 15;

// Property bits of container members (the engine file kinds 24 and 25).
const u32 kPropertyEncrypted = 0x2000;
const u32 kPropertyUndecodable = 0x4000;

// Bytes one read asks for.
const u32 kReadPiece = 65536;

const u64 kMiB = 1024 * 1024;

// Files and members up to this size are scanned from memory; larger ones
// from their file, or from a temporary file the member is written into, so
// that the scan's memory does not grow with the sizes the limits allow.
const u64 kInMemoryBytes = 2 * kMiB;

// Container classes that speak the container interface, in the order they
// are tried; ZIP (its own interface) and gzip (the library's reader over the
// object's view) follow.
const u32 kContainerClasses[] = {106, 105, 42};
const u32 kZipClass = 92;

struct Limits {
    u64 depth = 16;
    u64 memberBytes = 64 * kMiB;
    u64 fileBytes = 256 * kMiB;
    u64 members = 10000;
};

struct Options {
    Limits limits;
    const char* repairDir = nullptr;
    bool stats = false;
    bool help = false;
    const char* setDir = nullptr;
    std::vector<const char*> paths;
};

double Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Adds the time from construction to destruction to one stage's total.
class StageClock {
public:
    explicit StageClock(double* total) : m_total(total), m_start(Now()) {}
    ~StageClock() { *m_total += Now() - m_start; }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    double* m_total;
    double m_start;
};

struct Totals {
    u64 files = 0;         // files read and scanned
    u64 filesSkipped = 0;  // files named or walked but not scanned (links, special files, limits)
    u64 filesFailed = 0;   // files named or walked that could not be read
    u64 members = 0;         // members read and scanned
    u64 membersSkipped = 0;  // members with a line that were not scanned (SKIPPED or ERROR)
    u64 bytes = 0;
    u64 infected = 0;    // files with a detection, in themselves or in a member
    u64 detections = 0;  // detections in files and members
    u64 errors = 0;      // ERROR lines: what could not be read, and failures of the host
    u64 damaged = 0;     // lines noting what could not be decoded or opened
    u64 limits = 0;
    u64 encrypted = 0;
    double load = 0, reading = 0, identify = 0, containers = 0, machine = 0, repair = 0;
};

// A size or count: digits with an optional K, M or G suffix.
bool ParseSize(const char* text, u64* out) {
    if (!text || *text < '0' || *text > '9') return false;
    u64 value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (~0ull - 9) / 10) return false;
        value = value * 10 + static_cast<u64>(*p - '0');
    }
    u64 scale = 1;
    if (*p == 'K' || *p == 'k') scale = 1024, ++p;
    else if (*p == 'M' || *p == 'm') scale = kMiB, ++p;
    else if (*p == 'G' || *p == 'g') scale = 1024 * kMiB, ++p;
    if (*p || value > ~0ull / scale) return false;
    *out = value * scale;
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    bool optionsEnd = false;
    std::vector<const char*> words;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (optionsEnd || strncmp(arg, "--", 2) != 0) {
            words.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        if (strcmp(arg, "--stats") == 0) {
            options->stats = true;
            continue;
        }
        if (strcmp(arg, "--help") == 0) {
            options->help = true;
            return true;
        }
        const struct {
            const char* name;
            u64* value;
        } sizes[] = {{"--max-depth", &options->limits.depth},
                     {"--max-member-bytes", &options->limits.memberBytes},
                     {"--max-file-bytes", &options->limits.fileBytes},
                     {"--max-members", &options->limits.members}};
        bool known = false;
        for (const auto& size : sizes) {
            if (strcmp(arg, size.name) != 0) continue;
            known = true;
            if (i + 1 >= argc || !ParseSize(argv[i + 1], size.value)) {
                fprintf(stderr, "%s takes a number\n", arg);
                return false;
            }
            ++i;
        }
        if (known) continue;
        if (strcmp(arg, "--repair") == 0 && i + 1 < argc) {
            options->repairDir = argv[++i];
            continue;
        }
        fprintf(stderr, "unknown option %s\n", arg);
        return false;
    }
    if (words.size() < 2) {
        fprintf(stderr, "scan takes SETDIR and at least one PATH\n");
        return false;
    }
    options->setDir = words[0];
    options->paths.assign(words.begin() + 1, words.end());
    return true;
}

// The component's error record as text.
std::string RecordText(IUnknownCIM* component) {
    char text[64];
    ErrorRecord* record = component ? component->GetError() : nullptr;
    if (!record || !record->IsSet() || !record->Format(text, sizeof text)) return "no error recorded";
    return text;
}

const char* SetStatusText(u16 status) {
    switch (status) {
    case DAT_SET_FAILED: return "the set failed to load";
    case DAT_SET_FILE_UNUSABLE: return "the file is unusable";
    case DAT_SET_READ_FAILED: return "the file could not be read (damaged or truncated)";
    case DAT_SET_OUT_OF_MEMORY: return "out of memory";
    case DAT_SET_MALFORMED: return "the file is malformed";
    case DAT_SET_OPEN_FAILED: return "the file could not be opened as a DAT file (damaged, truncated or another format)";
    case DAT_SET_KIND_TWICE: return "a file kind is given twice";
    case DAT_SET_KIND_UNKNOWN: return "the file kind is unknown";
    case DAT_SET_WRONG_TYPE: return "the file belongs to another set type";
    case DAT_SET_CONFIGURATION: return "the set's configuration refuses this product";
    case DAT_SET_EXTRA_EMPTY: return "the extra file is empty";
    default: return "the file was refused";
    }
}

// The host's external engine: this host has no emulator, so every request
// answers "no result" and no value.
class NoExternalEngine : public IExternalEngine {
public:
    void Unused0() override {}
    void Unused1() override {}
    void Unused2() override {}
    void Unused3() override {}
    void Unused4() override {}
    void Unused5() override {}
    void Unused6() override {}
    void Unused7() override {}
    void SetObject(u32, void*) override {}
    void SetValue(u32, u32) override {}
    void SetSwitch(u32) override {}
    void SetArray(u32, const u8* const*, u32) override {}
    u32 Execute(const u8*, u32) override { return 0xFFFFFFFF; }
    bool GetValue(u32, u32*) override { return false; }
};

// The DAT set of SETDIR, registered and loaded through class 7.
class SignatureSet {
public:
    ~SignatureSet() {
        if (m_manager) m_manager->Release();
        for (testhost::MemoryScanObject* object : m_objects)
            if (object) object->Release();
    }

    // False with the reason (naming the file) when the set does not load.
    bool Load(const EntryTable* table, IHostServices* services, const std::string& dir, std::string* why) {
        static const char* const kNames[4] = {"find.dat", "names.dat", "repair.dat", "extra.dat"};
        std::string paths[4];
        for (int i = 0; i < 4; ++i) {
            paths[i] = dir + "/" + kNames[i];
            std::vector<u8> content;
            struct stat info;
            if (i == 3 && stat(paths[i].c_str(), &info) != 0 && errno == ENOENT) break;  // optional
            errno = 0;
            if (!example::ReadFile(paths[i].c_str(), &content)) {
                *why = paths[i] + ": " + (errno ? strerror(errno) : "cannot be read");
                return false;
            }
            m_objects[i] = new testhost::MemoryScanObject(std::move(content), paths[i].c_str());
            m_streams[i] = m_objects[i]->Itf();
        }
        const bool withExtra = m_objects[3] != nullptr;
        DatFileStatus* setFiles[3] = {&m_files[0], &m_files[1], &m_files[2]};
        DatFileStatus* extraFiles[1] = {&m_files[3]};
        m_setFiles.assign(setFiles, setFiles + 3);
        m_extraFiles.assign(extraFiles, extraFiles + 1);
        m_setStatus.fileCount = 3;
        m_setStatus.files = m_setFiles.data();
        m_extraStatus.fileCount = 1;
        m_extraStatus.files = m_extraFiles.data();
        m_set = {3, m_streams, &m_setStatus};
        m_extra = {1, m_streams + 3, &m_extraStatus};

        void* factory = nullptr;
        void* out = nullptr;
        if (table->GetClassObject(7, IID_CLASS_FACTORY, &factory) == RESULT_OK) {
            static_cast<IClassFactoryCIM*>(factory)->CreateInstance(IID_DB_MANAGER, services, &out);
            static_cast<IClassFactoryCIM*>(factory)->Release();
        }
        m_manager = static_cast<IDBManager*>(out);
        if (!m_manager) {
            *why = "class 7 could not be created";
            return false;
        }
        if (!m_manager->SetDatabaseMode(2) || !m_manager->RegisterDatabaseSet(2, &m_set) ||
            (withExtra && !m_manager->RegisterDatabaseSet(4, &m_extra))) {
            *why = dir + ": the database manager refused the set: " + RecordText(m_manager);
            return false;
        }
        const bool loaded = m_manager->LoadDatabaseSets(nullptr, false);
        // The file whose status is set names the reason. A set that loaded
        // without its repair file or its extra file is used without them.
        const bool usable = loaded && m_setStatus.setStatus == DAT_SET_OK;
        for (int i = 0; i < 3; ++i) {
            if (m_files[i].status == DAT_SET_OK) continue;
            if (usable && m_files[i].kind == DAT_FILE_REPAIR) {
                m_warning = paths[i] + ": " + SetStatusText(m_files[i].status) + "; no repair programs";
                continue;
            }
            *why = paths[i] + ": " + SetStatusText(m_files[i].status);
            return false;
        }
        if (!usable || !m_manager->GetNewestDatabase(&m_db) || !m_db) {
            *why = dir + ": " +
                   (m_setStatus.setStatus != DAT_SET_OK ? SetStatusText(m_setStatus.setStatus)
                                                        : std::string("the set did not load: ") + RecordText(m_manager));
            return false;
        }
        if (withExtra && m_files[3].status != DAT_SET_OK)
            m_warning += (m_warning.empty() ? "" : "; ") + paths[3] + ": " + SetStatusText(m_files[3].status) +
                         "; its drivers are not used";
        return true;
    }

    IDatabase* Database() const { return m_db; }
    const std::string& Warning() const { return m_warning; }

private:
    testhost::MemoryScanObject* m_objects[4] = {};
    IScanObject* m_streams[4] = {};
    DatFileStatus m_files[4] = {};
    std::vector<DatFileStatus*> m_setFiles, m_extraFiles;
    DatSetStatus m_setStatus = {};
    DatSetStatus m_extraStatus = {};
    DatSetDescriptor m_set = {};
    DatSetDescriptor m_extra = {};
    IDBManager* m_manager = nullptr;
    IDatabase* m_db = nullptr;
    std::string m_warning;
};

// A detection program of the set: its driver record (header first), its
// repair program or null, and its driver id (its row in the names table).
struct Driver {
    const u8* program;
    const u8* repair;
    u32 id;
};

// What one scanned object came to.
struct Verdict {
    std::vector<const Driver*> hits;
    std::vector<std::string> inside;  // detection names found in its members, each once
    std::vector<std::string> notes;
    bool error = false;    // a failure of the host: the line counts as an error
    bool damaged = false;  // something in it could not be decoded or opened
    u64 members = 0;       // its members that got a line
    u64 unscanned = 0;     // those of them that were not scanned
};

// Bytes left for one top-level file, members included.
struct FileBudget {
    u64 left = 0;
    bool spent = false;  // the limit was reached: nothing more is decoded
};

enum ReadOutcome { READ_WHOLE, READ_SHORT, READ_OVER_LIMIT, READ_FAILED, READ_CRC_MISMATCH, READ_DAMAGED };

// The bytes of a member as they are read: in memory up to kInMemoryBytes,
// then in an unlinked temporary file.
class Body {
public:
    Body() = default;
    ~Body() {
        if (m_fd >= 0) close(m_fd);
    }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // False when the temporary file cannot be made or written; Failure()
    // tells which and why.
    bool Append(const u8* bytes, size_t count) {
        if (m_fd < 0 && m_size + count <= kInMemoryBytes) {
            m_bytes.insert(m_bytes.end(), bytes, bytes + count);
            m_size += count;
            return true;
        }
        if (m_fd < 0) {
            m_fd = example::OpenTemporaryFile();
            if (m_fd < 0) {
                m_failure = std::string("could not be made: ") + strerror(errno);
                return false;
            }
            if (!WriteAll(m_bytes.data(), m_bytes.size())) return false;
            std::vector<u8>().swap(m_bytes);
        }
        if (!WriteAll(bytes, count)) return false;
        m_size += count;
        return true;
    }
    const std::string& Failure() const { return m_failure; }
    u64 Size() const { return m_size; }
    bool InMemory() const { return m_fd < 0; }
    std::vector<u8>& Bytes() { return m_bytes; }
    // Hands the temporary file over (to a scanned object that closes it).
    int TakeFile() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    bool WriteAll(const u8* bytes, size_t count) {
        while (count) {
            const ssize_t n = write(m_fd, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_failure = std::string("could not be written: ") + strerror(n < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }

    std::vector<u8> m_bytes;
    int m_fd = -1;
    u64 m_size = 0;
    std::string m_failure;
};

// A scanned object, in memory or in a file, placed in a container that
// stands for where it lies (its folder, or the path of the container it came
// from): containers name themselves and their members from the two.
struct Placed {
    // The bytes in memory.
    Placed(std::vector<u8> content, const std::string& where, const std::string& name)
        : place(new testhost::MemoryContainer(where.c_str())) {
        size = content.size();
        memory = new testhost::MemoryScanObject(std::move(content), name.c_str());
        memory->SetContainer(place->Itf());
        object = memory;
        itf = memory->Itf();
    }
    // The bytes in the open file `fd` (taken), `length` of them.
    Placed(int fd, u64 length, const std::string& where, const std::string& name)
        : place(new testhost::MemoryContainer(where.c_str())), size(length) {
        file = new example::FileScanObject(fd, length, name.c_str());
        file->SetContainer(place->Itf());
        object = file;
        itf = file->Itf();
    }
    ~Placed() {
        object->Release();
        place->Release();
    }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

    // The errno of the first read of the file that failed; 0 when none did
    // (always for bytes in memory).
    int ReadError() const { return file ? file->ReadError() : 0; }

    // Up to `count` bytes from `offset`; fewer at the end.
    size_t ReadAt(u64 offset, u8* out, size_t count) {
        u64 done = 0;
        if (!itf->Read(offset, out, count, &done)) return 0;
        return static_cast<size_t>(std::min<u64>(done, count));
    }

    testhost::MemoryContainer* place;
    CScanObject* object = nullptr;
    IScanObject* itf = nullptr;
    testhost::MemoryScanObject* memory = nullptr;  // null for an object in a file
    example::FileScanObject* file = nullptr;       // null for an object in memory
    u64 size = 0;
};

class Scanner {
public:
    Scanner(IHostServices* services, IHostAllocator* allocator, IMemoryManager* memory, IDatabase* db,
            const Options& options, Totals* totals)
        : m_item{sizeof(ParameterItem), kParameterEveryEntry, 0, 1},
          m_list{0, 1, &m_item},
          m_parameters(&m_list),
          m_context{0, nullptr, &m_parameters, nullptr, memory, services, nullptr},
          m_services(services),
          m_allocator(allocator),
          m_db(db),
          m_options(options),
          m_totals(totals),
          m_start(Now()),
          m_progress(isatty(2) != 0) {}

    ~Scanner() {
        if (m_machine) {
            m_machine->Control(VIRTRAN_CONTROL_FREE_DETECTIONS);
            m_machine->Control(VIRTRAN_CONTROL_FREE_NOTES);
            m_machine->Release();
        }
        if (m_progressShown) fputs("\r\033[K", stderr);
    }

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The machine attached with the set and the external engine, and the
    // file types the identifier knows; false with the reason.
    bool Start(std::string* why) {
        void* created = nullptr;
        if (CreateComponent(&created, 6, IID_VIRTRAN, m_services, nullptr) != RESULT_OK || !created) {
            *why = "class 6 could not be created";
            return false;
        }
        m_machine = static_cast<IVirtranIF*>(created);
        if (!m_machine->Attach(&m_context)) {
            *why = "class 6 could not attach: " + RecordText(m_machine);
            return false;
        }
        m_machine->SetParameter(VIRTRAN_PARAM_DATABASE, m_db, 0);
        m_machine->SetParameter(VIRTRAN_PARAM_EXTERNAL_ENGINE, static_cast<IExternalEngine*>(&m_engine), 0);
        ITypeIdentify* identify = CreateIdentify();
        if (!identify) {
            *why = "class 68 could not be created";
            return false;
        }
        const u32* types = nullptr;
        u32 count = 0;
        identify->GetKnownFileTypes(&types, &count);
        if (types) m_knownTypes.assign(types, types + count);
        identify->Release();
        return true;
    }

    // A path named on the command line: a symbolic link is followed.
    void ScanPath(const char* path) {
        struct stat info;
        if (stat(path, &info) != 0) {
            FailFile(path, std::string("cannot open: ") + strerror(errno));
            return;
        }
        if (S_ISDIR(info.st_mode))
            ScanFolder(path);
        else
            ScanFile(path, info);
    }

private:
    ITypeIdentify* CreateIdentify() {
        void* created = nullptr;
        if (CreateComponent(&created, 68, IID_TYPE_IDENTIFY, m_services, nullptr) != RESULT_OK || !created)
            return nullptr;
        return static_cast<ITypeIdentify*>(created);
    }

    void PrintError(const std::string& path, const std::string& reason) {
        printf("%s: ERROR (%s)\n", example::EscapeName(path).c_str(), reason.c_str());
        ++m_totals->errors;
    }

    // A file named or walked that could not be read.
    void FailFile(const std::string& path, const std::string& reason) {
        PrintError(path, reason);
        ++m_totals->filesFailed;
    }

    void SkipFile(const std::string& path, const std::string& reason) {
        printf("%s: SKIPPED (%s)\n", example::EscapeName(path).c_str(), reason.c_str());
        ++m_totals->filesSkipped;
    }

    // A member that is not scanned: what could not be decoded or opened.
    void SkipMember(const std::string& path, const std::string& reason, Verdict* parent) {
        printf("%s: SKIPPED (%s)\n", example::EscapeName(path).c_str(), reason.c_str());
        CountMember(parent, false);
        ++m_totals->damaged;
    }

    // A member that got its line, scanned or not, in the totals and in its
    // container's count.
    void CountMember(Verdict* parent, bool scanned) {
        ++(scanned ? m_totals->members : m_totals->membersSkipped);
        if (!parent) return;
        ++parent->members;
        if (!scanned) ++parent->unscanned;
    }

    // A member whose bytes could not be kept in its temporary file.
    void MemberNotStored(const std::string& path, const std::string& why, Verdict* parent) {
        PrintError(path, "member not scanned: its temporary file " + why);
        CountMember(parent, false);
    }

    // Entries in name order; symbolic links are not followed, and they and
    // special files get a SKIPPED line.
    void ScanFolder(const std::string& path) {
        std::vector<std::string> names;
        {
            StageClock clock(&m_totals->reading);
            DIR* folder = opendir(path.c_str());
            if (!folder) {
                const int error = errno;
                PrintError(path, std::string("cannot open folder: ") + strerror(error));
                return;
            }
            errno = 0;
            while (dirent* entry = readdir(folder)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
                errno = 0;
            }
            const int error = errno;
            closedir(folder);
            if (error) PrintError(path, std::string("cannot list folder: ") + strerror(error));
            std::sort(names.begin(), names.end());
        }
        const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
        for (const std::string& name : names) {
            const std::string child = prefix + name;
            struct stat info;
            if (lstat(child.c_str(), &info) != 0) {
                FailFile(child, std::string("cannot open: ") + strerror(errno));
                continue;
            }
            if (S_ISLNK(info.st_mode))
                SkipFile(child, "symbolic link");
            else if (S_ISDIR(info.st_mode))
                ScanFolder(child);
            else
                ScanFile(child, info);
        }
    }

    void ScanFile(const std::string& path, const struct stat& named) {
        if (!S_ISREG(named.st_mode)) {
            SkipFile(path, "not a regular file");
            return;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            FailFile(path, std::string("cannot read: ") + strerror(errno));
            return;
        }
        // What was opened, which may have been replaced since it was named.
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd);
            SkipFile(path, "not a regular file");
            return;
        }
        if (static_cast<u64>(info.st_size) > m_options.limits.fileBytes) {
            close(fd);
            SkipFile(path, "limit: file larger than " + std::to_string(m_options.limits.fileBytes) + " bytes");
            ++m_totals->limits;
            return;
        }
        const char* slash = strrchr(path.c_str(), '/');
        std::string folder;
        if (slash) folder = slash == path.c_str() ? std::string("/") : std::string(path.c_str(), slash);
        const std::string name = slash ? slash + 1 : path;
        u64 size = static_cast<u64>(info.st_size);
        std::unique_ptr<Placed> placed;
        if (size > kInMemoryBytes) {
            // Scanned from the file: the object ends at the size it had.
            placed.reset(new Placed(fd, size, folder, name));
        } else {
            std::vector<u8> content;
            std::string why;
            bool read = false;
            {
                StageClock clock(&m_totals->reading);
                read = ReadWholeFile(fd, &content, &why);
            }
            close(fd);
            if (!read) {
                FailFile(path, "cannot read: " + why);
                return;
            }
            size = content.size();
            placed.reset(new Placed(std::move(content), folder, name));
        }
        FileBudget budget;
        budget.left = m_options.limits.fileBytes - std::min<u64>(size, m_options.limits.fileBytes);
        Verdict verdict;
        ScanObject(*placed, path, 0, &budget, true, &verdict);
        // A file read from disk as it is scanned may fail part way.
        ++(placed->ReadError() ? m_totals->filesFailed : m_totals->files);
        placed.reset();
        if (!verdict.hits.empty() || !verdict.inside.empty()) ++m_totals->infected;
        ShowProgress();
    }

    // The file as it is now; one that grew past the per-file limit meanwhile
    // is read up to the limit + 1.
    bool ReadWholeFile(int fd, std::vector<u8>* out, std::string* why) {
        std::vector<u8> piece(kReadPiece);
        for (;;) {
            const ssize_t n = read(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                *why = strerror(errno);
                return false;
            }
            if (n == 0) break;
            out->insert(out->end(), piece.begin(), piece.begin() + n);
            if (out->size() > m_options.limits.fileBytes) {
                *why = "the file grew past the per-file limit while it was read";
                return false;
            }
        }
        return true;
    }

    // Identifies the object, runs the set's programs for its type, walks it
    // when it is a container and prints its line (after its members' lines):
    // the names found in it, its own first, then those found in its members.
    // `verdict` may come with notes; the detection names go on to `parent`.
    void ScanObject(Placed& placed, const std::string& path, u64 depth, FileBudget* budget, bool topLevel,
                    Verdict* verdict, Verdict* parent = nullptr) {
        m_totals->bytes += placed.size;
        // Nothing to identify or run programs on: the identifier refuses an
        // object without a first byte.
        if (placed.size == 0) {
            verdict->notes.push_back("empty");
            PrintVerdict(path, *verdict);
            return;
        }
        ITypeIdentify* identify = nullptr;
        FileBufferPlus* record = nullptr;
        u32 mask = 0;
        {
            StageClock clock(&m_totals->identify);
            identify = CreateIdentify();
            if (!identify) {
                verdict->notes.push_back("class 68 could not be created");
                verdict->error = true;
            } else if (!identify->Identify(placed.itf, IDENTIFY_CONTENT, &m_context)) {
                verdict->notes.push_back("type not identified: " + RecordText(identify));
                verdict->damaged = true;
            } else {
                mask = identify->GetFileTypeMask();
                record = new FileBufferPlus(placed.itf, identify, nullptr, &m_context, m_services, m_db, false);
            }
        }
        if (record) {
            StageClock clock(&m_totals->machine);
            RunPrograms(record, mask, verdict);
        }
        if (identify) Walk(placed, identify, record, path, depth, budget, verdict);
        delete record;
        if (identify) identify->Release();
        if (verdict->unscanned)
            verdict->notes.push_back(std::to_string(verdict->unscanned) + " of " + std::to_string(verdict->members) +
                                     " members not scanned");

        if (topLevel && m_options.repairDir) Repair(placed, path, verdict);
        // An object read from its file may have failed to be read anywhere
        // on the way (identification, programs, containers, repair): what
        // was scanned is not the whole of it. The line is an error; what the
        // failed reads made the library note is not damage of the object.
        if (const int error = placed.ReadError()) {
            verdict->notes.insert(verdict->notes.begin(), std::string("cannot read: ") + strerror(error));
            verdict->error = true;
            verdict->damaged = false;
        }
        PrintVerdict(path, *verdict);
        if (parent) {
            for (const Driver* hit : verdict->hits) AddName(&parent->inside, NameOf(hit->id));
            for (const std::string& name : verdict->inside) AddName(&parent->inside, name);
        }
    }

    static void AddName(std::vector<std::string>* names, const std::string& name) {
        if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    }

    void PrintVerdict(const std::string& path, const Verdict& verdict) {
        std::string notes;
        for (const std::string& note : verdict.notes) notes += (notes.empty() ? " (" : "; ") + note;
        if (!notes.empty()) notes += ")";
        const std::string shown = example::EscapeName(path);
        if (verdict.error) ++m_totals->errors;
        if (verdict.damaged) ++m_totals->damaged;
        m_totals->detections += verdict.hits.size();
        std::vector<std::string> names;
        for (const Driver* hit : verdict.hits) AddName(&names, NameOf(hit->id));
        for (const std::string& name : verdict.inside) AddName(&names, name);
        if (!names.empty()) {
            for (size_t i = 0; i < names.size(); ++i)
                printf("%s: %s FOUND%s\n", shown.c_str(), example::EscapeName(names[i]).c_str(),
                       i == 0 ? notes.c_str() : "");
        } else if (verdict.error) {
            printf("%s: ERROR%s\n", shown.c_str(), notes.c_str());
        } else {
            printf("%s: OK%s\n", shown.c_str(), notes.c_str());
        }
    }

    // The detection programs whose type mask shares a bit with `mask`: the
    // drivers table 7 lists under each known file type that does, each once,
    // in the order of the known types and then of the table's rows.
    const std::vector<Driver>& DriversFor(u32 mask) {
        auto cached = m_drivers.find(mask);
        if (cached != m_drivers.end()) return cached->second;
        std::vector<Driver>& drivers = m_drivers[mask];
        std::set<const u8*> seen;
        for (u32 type : m_knownTypes) {
            if (!(type & mask)) continue;
            IResultSet* rows = nullptr;
            const addr_word key = type;
            if (!m_db->Query(kTableDriversByType, kColumnTypeMask, &key, &rows) || !rows) continue;
            addr_word entry = 0;
            for (bool ok = rows->First(kColumnDriverEntry, &entry); ok; ok = rows->Next(kColumnDriverEntry, &entry)) {
                const u8* program = WordAddress<const u8>(entry);
                if (!program || !seen.insert(program).second) continue;
                addr_word id = 0, repair = 0;
                if (!rows->GetValue(kColumnDriverId, &id)) continue;
                if (!rows->GetValue(kColumnRepairCode, &repair)) repair = 0;
                drivers.push_back({program, WordAddress<const u8>(repair), static_cast<u32>(id)});
            }
            rows->Release();
        }
        return drivers;
    }

    // The detection name of a driver id from the names table (a last byte 7
    // is not part of it); the id in brackets when the table has no row.
    std::string NameOf(u32 id) {
        std::string name;
        IResultSet* rows = nullptr;
        const addr_word key = id;
        if (m_db->Query(kTableNames, kColumnDriverId, &key, &rows) && rows) {
            addr_word text = 0, length = 0;
            if (rows->First(kColumnNameText, &text) && rows->GetValue(kColumnNameLength, &length) && text) {
                length &= 0xFF;
                const char* bytes = WordAddress<const char>(text);
                name.assign(bytes, bytes + length);
                while (!name.empty() && (name.back() == 7 || name.back() == 0)) name.pop_back();
            }
            rows->Release();
        }
        if (name.empty()) name = "[driver " + std::to_string(id) + "]";
        return name;
    }

    // Detection road: each program loaded in idle mode (its header read),
    // started in detection mode and run; the queue is taken after the run.
    void RunPrograms(FileBufferPlus* record, u32 mask, Verdict* verdict) {
        m_machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
        bool failed = false;
        for (const Driver& driver : DriversFor(mask)) {
            m_machine->Control(VIRTRAN_CONTROL_END);
            m_machine->LoadProgram(driver.program);
            m_machine->Control(VIRTRAN_CONTROL_DETECT);
            const u16 result = m_machine->Run();
            const u32 records = TakeDetections();
            if (result == RUN_DETECTED || records > 0) verdict->hits.push_back(&driver);
            if (result == RUN_ERROR) failed = true;
            m_machine->Control(VIRTRAN_CONTROL_END);
        }
        if (failed) {
            verdict->notes.push_back("a signature program failed: " + RecordText(m_machine));
            verdict->damaged = true;
        }
    }

    // Pops the queued detection records (the host's, released through its
    // allocator) and answers how many there were.
    u32 TakeDetections() {
        IQueue* queue = nullptr;
        if (!m_machine->GetInfo(VIRTRAN_INFO_DETECTIONS, &queue) || !queue) return 0;
        u32 count = 0;
        while (!queue->IsEmpty()) {
            DetectionRecord* record = WordAddress<DetectionRecord>(queue->PopFront(nullptr));
            if (!record) break;
            ++count;
            m_allocator->Free(record->name);
            m_allocator->Free(record);
        }
        return count;
    }

    // Opens the object with the first container that accepts it and scans
    // every member; a container at the depth limit is named, not opened. A
    // container that knows the format but refuses the object is told on its
    // line, with the reason.
    void Walk(Placed& placed, ITypeIdentify* identify, FileBufferPlus* record, const std::string& path, u64 depth,
              FileBudget* budget, Verdict* verdict) {
        if (budget->spent) return;
        const bool atLimit = depth >= m_options.limits.depth;
        double started = Now();
        std::string refused;
        for (u32 classNumber : kContainerClasses) {
            void* created = nullptr;
            if (CreateComponent(&created, classNumber, IID_CONTAINER, m_services, nullptr) != RESULT_OK || !created)
                continue;
            IContainer* container = static_cast<IContainer*>(created);
            ContainerOpenParams params = {placed.itf, identify, &m_context, nullptr, 0};
            if (!container->OpenContainer(&params)) {
                // A container refuses another format with no error recorded.
                ErrorRecord* error = container->GetError();
                if (refused.empty() && error && error->IsSet() && Recognises(classNumber, placed))
                    refused = ContainerName(classNumber) + " refused: " + RecordText(container);
                container->Release();
                continue;
            }
            if (atLimit) {
                DepthLimit(verdict);
            } else {
                u64 count = 0;
                IScanObject* member = nullptr;
                bool complete = false;
                for (;;) {
                    if (budget->spent) break;
                    member = nullptr;
                    if (!container->NextEntry(&member) || !member) {
                        complete = true;
                        break;
                    }
                    if (count >= m_options.limits.members) {
                        member->Release();
                        MemberLimit(verdict);
                        break;
                    }
                    ++count;
                    const char* name = nullptr;
                    std::string memberName = member->GetName(&name) && name ? name : "";
                    const bool encrypted = member->HasProperties(kPropertyEncrypted);
                    m_totals->containers += Now() - started;
                    ScanMember(member, memberName, path, depth, budget, encrypted, verdict);
                    started = Now();
                    member->Release();
                }
                if (complete) {
                    ErrorRecord* walk = container->GetError();
                    if (walk && walk->IsSet()) Damaged(verdict, count, RecordText(container));
                }
                // A container that opens an archive whose headers it cannot
                // read hands out nothing.
                const std::string why = count == 0 ? NotOpened(placed, std::string()) : std::string();
                if (!why.empty()) {
                    verdict->notes.push_back("not opened: " + why);
                    verdict->damaged = true;
                }
            }
            container->Release();
            m_totals->containers += Now() - started;
            return;
        }
        if (WalkZip(placed, path, depth, budget, verdict, atLimit, &started) ||
            WalkGzip(placed, record, path, depth, budget, verdict, atLimit, &started)) {
            m_totals->containers += Now() - started;
            return;
        }
        const std::string why = NotOpened(placed, refused);
        if (!why.empty()) {
            verdict->notes.push_back("not opened: " + why);
            verdict->damaged = true;
        }
        m_totals->containers += Now() - started;
    }

    // Why no container opened an object whose format one of them knows:
    // what its first bytes tell, else the refusing container's record;
    // empty for an object of no container format.
    std::string NotOpened(Placed& placed, const std::string& refused) {
        u8 head[16] = {};
        const size_t got = placed.ReadAt(0, head, sizeof head);
        static const u8 kRar5[8] = {'R', 'a', 'r', '!', 0x1A, 7, 1, 0};
        static const u8 kRar4[7] = {'R', 'a', 'r', '!', 0x1A, 7, 0};
        static const u8 kRar14[4] = {'R', 'E', '~', '^'};
        if (got >= sizeof kRar5 && memcmp(head, kRar5, sizeof kRar5) == 0) return "RAR 5 format";
        if (got >= sizeof kRar14 && memcmp(head, kRar14, sizeof kRar14) == 0) return "RAR 1.4 format";
        // The main header follows the marker: its flags at 10, bit 0x80 for
        // headers encrypted with a password.
        if (got >= 12 && memcmp(head, kRar4, sizeof kRar4) == 0 && head[9] == 0x73 && (head[10] & 0x80))
            return "RAR archive with encrypted headers";
        return refused;
    }

    static std::string ContainerName(u32 classNumber) {
        switch (classNumber) {
        case 106: return "NSIS installer";
        case 105: return "compressed SWF movie";
        case 42: return "RAR archive";
        default: return "class " + std::to_string(classNumber);
        }
    }

    // Whether the object carries the marker of the container class's format
    // (a container may record an error for an object of another format).
    bool Recognises(u32 classNumber, Placed& placed) {
        static const char kNsis[] = "NullsoftInst";
        static const char kRar[] = "Rar!\x1A\x07";
        const char* marker = classNumber == 106 ? kNsis : classNumber == 42 ? kRar : nullptr;
        if (classNumber == 105) {
            u8 head[3] = {};
            return placed.ReadAt(0, head, 3) == 3 && memcmp(head, "CWS", 3) == 0;
        }
        if (!marker) return false;
        // A self-extracting archive or an installer carries its marker after
        // the program: the object is searched.
        const size_t length = strlen(marker);
        std::vector<u8> piece(kReadPiece + length);
        size_t kept = 0;
        for (u64 offset = 0; offset < placed.size;) {
            const size_t got = placed.ReadAt(offset, piece.data() + kept, kReadPiece);
            if (got == 0) break;
            const size_t filled = kept + got;
            if (std::search(piece.begin(), piece.begin() + filled, marker, marker + length) != piece.begin() + filled)
                return true;
            kept = std::min(filled, length - 1);
            memmove(piece.data(), piece.data() + filled - kept, kept);
            offset += got;
        }
        return false;
    }

    void Damaged(Verdict* verdict, u64 members, const std::string& record) {
        verdict->notes.push_back("damaged archive: walk ended after " + std::to_string(members) + " members: " + record);
        verdict->damaged = true;
    }

    // Reads one member up to the limits and scans what it holds.
    // `crc`, when given, is the CRC-32 the archive records for the member.
    void ScanMember(IScanObject* member, const std::string& name, const std::string& parentPath, u64 depth,
                    FileBudget* budget, bool encrypted, Verdict* parent, const u32* crc = nullptr) {
        if (encrypted) {
            const std::string path = parentPath + "/" + (name.empty() ? "?" : name);
            ++m_totals->encrypted;
            printf("%s: SKIPPED (encrypted member, not scanned)\n", example::EscapeName(path).c_str());
            CountMember(parent, false);
            return;
        }
        const double started = Now();
        // A member that tells no size is read to its end, up to the limit. A
        // stated size is the archive's claim (some containers state a
        // placeholder until the member has been read to its end): a member
        // said to be over the limit is read up to it and judged by what comes.
        u64 declared = 0;
        const bool sized = member->GetSize(&declared);
        const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
        const u64 wanted = sized && declared <= limit ? declared : limit + 1;
        Body body;
        ReadOutcome outcome = READ_WHOLE;
        std::vector<u8> piece(kReadPiece);
        uLong sum = crc32(0L, Z_NULL, 0);
        bool stored = true;
        while (body.Size() < wanted) {
            const u64 want = std::min<u64>(wanted - body.Size(), kReadPiece);
            u64 done = 0;
            if (!member->Read(body.Size(), piece.data(), want, &done)) {
                outcome = READ_FAILED;
                break;
            }
            if (done == 0) break;
            done = std::min(done, want);
            if (crc) sum = crc32(sum, piece.data(), static_cast<uInt>(done));
            if (!body.Append(piece.data(), static_cast<size_t>(done))) {
                stored = false;
                break;
            }
        }
        m_totals->containers += Now() - started;
        if (!stored) {
            MemberNotStored(parentPath + "/" + (name.empty() ? "?" : name), body.Failure(), parent);
            return;
        }
        u64 statedSize = 0;
        if (!sized || (body.Size() <= limit && member->GetSize(&statedSize) && statedSize == body.Size()))
            declared = body.Size();
        if (body.Size() > limit)
            outcome = READ_OVER_LIMIT;
        else if (outcome == READ_WHOLE && body.Size() < declared)
            outcome = READ_SHORT;
        if (member->HasProperties(kPropertyUndecodable) && body.Size() == 0 && outcome != READ_OVER_LIMIT)
            outcome = READ_FAILED;
        if (crc && outcome == READ_WHOLE && (sum & 0xFFFFFFFFul) != *crc) outcome = READ_CRC_MISMATCH;
        ScanRead(&body, outcome, declared, name.empty() ? "?" : name, parentPath, depth, budget, parent);
    }

    // `damage`, when given, says how the member is damaged (in place of the
    // outcome's own words).
    void ScanRead(Body* body, ReadOutcome outcome, u64 declared, const std::string& name, const std::string& parentPath,
                  u64 depth, FileBudget* budget, Verdict* parent, const std::string& damage = std::string()) {
        const std::string path = parentPath + "/" + name;
        if (outcome == READ_OVER_LIMIT) {
            CountMember(parent, false);
            // The smaller of the two limits was the one applied.
            if (budget->left >= m_options.limits.memberBytes) {
                printf("%s: SKIPPED (limit: member larger than %llu bytes)\n", example::EscapeName(path).c_str(),
                       static_cast<unsigned long long>(m_options.limits.memberBytes));
            } else {
                budget->spent = true;
                printf("%s: SKIPPED (limit: %llu bytes per file reached, the rest of the file is not scanned)\n",
                       example::EscapeName(path).c_str(), static_cast<unsigned long long>(m_options.limits.fileBytes));
            }
            ++m_totals->limits;
            return;
        }
        if (outcome != READ_WHOLE && body->Size() == 0) {
            SkipMember(path, damage.empty() ? "member cannot be decoded" : damage, parent);
            return;
        }
        budget->left -= std::min<u64>(budget->left, body->Size());
        Verdict verdict;
        if (!damage.empty())
            verdict.notes.push_back(damage);
        else if (outcome == READ_CRC_MISMATCH)
            verdict.notes.push_back("damaged member: its CRC-32 does not match");
        else if (outcome != READ_WHOLE)
            verdict.notes.push_back("damaged member: " + std::to_string(body->Size()) + " of " +
                                    std::to_string(declared) + " bytes decoded");
        verdict.damaged = outcome != READ_WHOLE;
        {
            std::unique_ptr<Placed> placed(body->InMemory() ? new Placed(std::move(body->Bytes()), parentPath, name)
                                                            : new Placed(body->TakeFile(), body->Size(), parentPath, name));
            ScanObject(*placed, path, depth + 1, budget, false, &verdict, parent);
            // A temporary file that failed to be read back: not scanned.
            CountMember(parent, placed->ReadError() == 0);
        }
        ShowProgress();
    }

    // Stored, shrink, reduce, implode, deflate, Deflate64 and bzip2.
    static bool KnownZipMethod(u16 method) { return method <= 6 || method == 8 || method == 9 || method == 12; }

    bool WalkZip(Placed& placed, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                 bool atLimit, double* started) {
        void* created = nullptr;
        if (CreateComponent(&created, kZipClass, IID_ZIP_HANDLER, m_services, nullptr) != RESULT_OK || !created)
            return false;
        IZIPHandler* zip = static_cast<IZIPHandler*>(created);
        EngineContext* context = &m_context;
        if (!zip->SetOption(ZIP_OPTION_ENGINE_CONTEXT, &context) || !zip->Open(placed.itf)) {
            // A file that starts as a ZIP archive but that the handler refuses
            // is told as damaged, and scanned as it is.
            u8 head[4] = {};
            if (placed.ReadAt(0, head, 4) == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4) {
                ErrorRecord* record = zip->GetError();
                verdict->notes.push_back(record && record->IsSet() ? "damaged ZIP archive, not opened: " + RecordText(zip)
                                                                   : "damaged ZIP archive, not opened");
                verdict->damaged = true;
            }
            zip->Release();
            return false;
        }
        if (atLimit) {
            DepthLimit(verdict);
            zip->Release();
            return true;
        }
        zip->Rewind();
        u64 count = 0;
        bool complete = false;
        for (;;) {
            if (budget->spent) break;
            IZIPEntry* entry = zip->NextEntry();
            if (!entry) {
                complete = true;
                break;
            }
            if (count >= m_options.limits.members) {
                MemberLimit(verdict);
                break;
            }
            const ZIPEntryInfo* info = entry->GetInfo();
            if (!info) continue;
            ++count;
            std::string name;
            if (info->name) name.assign(info->name, info->nameLength);
            // Folder entries hold nothing.
            if (!name.empty() && name.back() == '/' && info->uncompressedSize == 0) continue;
            const bool encrypted = (info->flags & ZIP_FLAG_ENCRYPTED) != 0;
            if (!encrypted && !KnownZipMethod(info->method)) {
                SkipMember(path + "/" + name, "compression method " + std::to_string(info->method) + " is not supported",
                           verdict);
                continue;
            }
            IScanObject* member = encrypted ? nullptr : entry->OpenMember(info);
            m_totals->containers += Now() - *started;
            if (encrypted || member) {
                ScanMember(member, name, path, depth, budget, encrypted, verdict, &info->crc);
            } else {
                SkipMember(path + "/" + name, "member cannot be opened: " + RecordText(zip), verdict);
            }
            *started = Now();
            if (member) member->Release();
        }
        if (complete) {
            ErrorRecord* walk = zip->GetError();
            if (walk && walk->IsSet()) Damaged(verdict, count, RecordText(zip));
        }
        zip->Release();
        return true;
    }

    // A gzip file (RFC 1952) read through the library's gzip reader over the
    // object's view, and walked with zlib as gzip -dc reads it: every member
    // in turn, bytes after the last one ignored, a cut file as far as it
    // decodes. The reader sizes a member by its trailer, which anyone can
    // change: where it gives fewer bytes than zlib decodes, zlib's are scanned
    // and the line says so.
    bool WalkGzip(Placed& placed, FileBufferPlus* record, const std::string& path, u64 depth, FileBudget* budget,
                  Verdict* verdict, bool atLimit, double* started) {
        u8 head[10] = {};
        if (!record || placed.ReadAt(0, head, sizeof head) < sizeof head || head[0] != 0x1F || head[1] != 0x8B ||
            head[2] != 8)
            return false;
        const u64 size = placed.size;
        if (size > 0xFFFFFFFFull) return false;  // the reader's offsets are 32-bit
        if (atLimit) {
            DepthLimit(verdict);
            return true;
        }
        GZIPFile gzip(record, &m_context, 0, static_cast<u32>(size));
        if (gzip.GetStatus() != GZIP_STATUS_OK || !gzip.Rewind()) {
            verdict->notes.push_back("damaged gzip file, not opened");
            verdict->damaged = true;
            return true;
        }
        const char* stored = gzip.GetNameText();
        std::string name = stored && *stored ? stored : "";
        if (name.empty()) name = "?";
        const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
        std::unique_ptr<Body> body(new Body);
        std::vector<u8> piece(kReadPiece);
        bool kept = true;
        for (;;) {
            const u64 room = limit + 1 - body->Size();
            const u32 want = static_cast<u32>(std::min<u64>(room, kReadPiece));
            const u32 got = std::min(gzip.Read(piece.data(), want), want);
            if (got == 0) break;
            if (!body->Append(piece.data(), got)) {
                kept = false;
                break;
            }
            if (body->Size() > limit) break;
        }
        ReadOutcome outcome = body->Size() > limit ? READ_OVER_LIMIT : READ_WHOLE;
        std::string notes;
        if (kept && outcome == READ_WHOLE) {
            GzipStream stream = InflateGzip(placed, limit, nullptr);
            if (stream.produced > limit) {
                outcome = READ_OVER_LIMIT;
            } else {
                if (stream.produced > body->Size()) {
                    // Decoded again, this time kept: the reader's bytes are not all.
                    const u64 given = body->Size();
                    body.reset(new Body);
                    stream = InflateGzip(placed, limit, body.get());
                    kept = stream.kept;
                    stream.notes.push_back("scanned through zlib: the gzip reader gave " + std::to_string(given) +
                                           " of " + std::to_string(body->Size()) + " bytes");
                }
                for (const std::string& note : stream.notes) notes += (notes.empty() ? "" : "; ") + note;
                if (stream.damaged) {
                    outcome = READ_DAMAGED;
                    if (body->Size() == 0) notes += ", nothing decoded";
                }
            }
        }
        if (!kept) {
            ++m_totals->members;
            PrintError(path + "/" + name,
                       std::string("member not scanned: its temporary file could not be written: ") + strerror(errno));
            return true;
        }
        m_totals->containers += Now() - *started;
        ScanRead(body.get(), outcome, body->Size(), name, path, depth, budget, verdict, notes);
        *started = Now();
        return true;
    }

    // What zlib makes of a gzip file.
    struct GzipStream {
        u64 produced = 0;  // bytes decoded, counted up to one past the limit
        std::vector<std::string> notes;
        bool damaged = false;  // a member is cut short, undecodable or fails its trailer
        bool kept = true;      // false when the bytes could not all be kept
    };

    // Decodes the gzip file as gzip -dc does, into `out` when given, up to
    // one byte past `limit`: each member's trailer is checked, and a member
    // whose trailer does not match is told and the walk goes on to the next.
    // Bytes after the last member that start no member header are ignored
    // and told.
    GzipStream InflateGzip(Placed& placed, u64 limit, Body* out) {
        GzipStream result;
        z_stream stream = {};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return result;  // no memory: the reader's bytes stand
        std::vector<u8> input(kReadPiece), output(kReadPiece);
        u64 offset = 0;      // where the next read starts
        bool ended = false;  // the last member read is over, its trailer read
        std::string damage;
        for (;;) {
            if (stream.avail_in == 0) {
                const size_t got = offset < placed.size ? placed.ReadAt(offset, input.data(), input.size()) : 0;
                if (got == 0) {
                    if (!ended) damage = "damaged gzip member: cut short";
                    break;
                }
                offset += got;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(got);
            }
            if (ended) {
                // Another member follows only where its header does.
                u8 next[2] = {stream.next_in[0], 0};
                const u64 at = offset - stream.avail_in;
                if (stream.avail_in >= 2)
                    next[1] = stream.next_in[1];
                else if (placed.ReadAt(at + 1, next + 1, 1) != 1)
                    next[1] = 0;
                if (next[0] != 0x1F || next[1] != 0x8B) {
                    result.notes.push_back(TrailingNote(placed, at));
                    break;
                }
                inflateReset(&stream);
                ended = false;
            }
            const uInt room = static_cast<uInt>(std::min<u64>(output.size(), limit + 1 - result.produced));
            stream.next_out = output.data();
            stream.avail_out = room;
            const int status = inflate(&stream, Z_NO_FLUSH);
            const uInt made = room - stream.avail_out;
            if (made && out && !out->Append(output.data(), made)) {
                result.kept = false;
                break;
            }
            result.produced += made;
            if (status == Z_STREAM_END) {
                ended = true;
                continue;
            }
            if (status == Z_DATA_ERROR) {
                const std::string why = stream.msg ? stream.msg : "";
                // A check that fails leaves the input after the stored CRC-32
                // (its ISIZE follows) or after the ISIZE: the next member, if
                // any, is read from there.
                u64 resume = 0;
                if (why == "incorrect data check") {
                    AddNote(&result, "damaged gzip member: its CRC-32 does not match");
                    resume = offset - stream.avail_in + 4;
                } else if (why == "incorrect length check") {
                    AddNote(&result, "damaged gzip member: its ISIZE does not match");
                    resume = offset - stream.avail_in;
                } else {
                    damage = "damaged gzip member: " + (why.empty() ? std::string("bad data") : why);
                    break;
                }
                if (resume >= placed.size) break;
                offset = resume;
                stream.avail_in = 0;
                ended = true;
                continue;
            }
            // No memory, or no progress: what was decoded stands.
            if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0)) break;
            if (result.produced > limit) break;
        }
        inflateEnd(&stream);
        if (!damage.empty()) AddNote(&result, damage);
        return result;
    }

    static void AddNote(GzipStream* result, const std::string& damage) {
        if (std::find(result->notes.begin(), result->notes.end(), damage) == result->notes.end())
            result->notes.push_back(damage);
        result->damaged = true;
    }

    // The note for the bytes from `at` to the end of a gzip file, after its
    // last member: zeros (a tape's padding) or other bytes.
    std::string TrailingNote(Placed& placed, u64 at) {
        const u64 count = placed.size - at;
        bool zeros = true;
        std::vector<u8> piece(kReadPiece);
        for (u64 offset = at; zeros && offset < placed.size;) {
            const size_t got = placed.ReadAt(offset, piece.data(), piece.size());
            if (got == 0) break;
            zeros = std::all_of(piece.begin(), piece.begin() + got, [](u8 byte) { return byte == 0; });
            offset += got;
        }
        return std::to_string(count) + (zeros ? " zero" : "") + (count == 1 ? " byte" : " bytes") +
               " after the last gzip member ignored";
    }

    void DepthLimit(Verdict* verdict) {
        verdict->notes.push_back("limit: container not opened at nesting depth " +
                                 std::to_string(m_options.limits.depth));
        ++m_totals->limits;
    }

    void MemberLimit(Verdict* verdict) {
        verdict->notes.push_back("limit: only the first " + std::to_string(m_options.limits.members) +
                                 " members scanned");
        ++m_totals->limits;
    }

    // Runs the repair programs of the drivers that found the file over a
    // copy of it and writes the copy into the repair folder.
    void Repair(Placed& placed, const std::string& path, Verdict* verdict) {
        if (verdict->hits.empty()) {
            if (!verdict->inside.empty()) verdict->notes.push_back("not repaired: the detection lies inside a container");
            return;
        }
        StageClock clock(&m_totals->repair);
        std::vector<const Driver*> repairs;
        for (const Driver* hit : verdict->hits)
            if (hit->repair) repairs.push_back(hit);
        if (repairs.empty()) {
            verdict->notes.push_back("no repair program");
            return;
        }
        // The copy is made in memory (the file is within the per-file limit).
        std::vector<u8> content;
        if (placed.memory) {
            content = placed.memory->Content();
        } else {
            content.resize(static_cast<size_t>(placed.size));
            if (placed.ReadAt(0, content.data(), content.size()) != content.size()) {
                // A copy of part of the file is no repaired file.
                verdict->notes.push_back("not repaired: the file could not be read whole");
                return;
            }
        }
        testhost::MemoryScanObject* copy = new testhost::MemoryScanObject(std::move(content));
        const char* name = nullptr;
        if (placed.itf->GetName(&name) && name) copy->SetName(name);
        ITypeIdentify* identify = CreateIdentify();
        std::string outcome;
        bool deleted = false, failed = false, changed = false;
        if (identify && identify->Identify(copy->Itf(), IDENTIFY_CONTENT, &m_context) && copy->OpenWrite()) {
            FileBufferPlus* record =
                new FileBufferPlus(copy->Itf(), identify, nullptr, &m_context, m_services, m_db, false);
            m_machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
            for (const Driver* driver : repairs) {
                // The detection program's header gives the type mask the
                // repair run is checked against.
                m_machine->Control(VIRTRAN_CONTROL_END);
                m_machine->LoadProgram(driver->program);
                m_machine->Control(VIRTRAN_CONTROL_REPAIR);
                m_machine->LoadProgram(driver->repair);
                const u16 result = m_machine->Run();
                u16 repairOutcome = 0;
                m_machine->GetInfo(VIRTRAN_INFO_REPAIR_OUTCOME, &repairOutcome);
                m_machine->Control(VIRTRAN_CONTROL_FREE_NOTES);
                m_machine->Control(VIRTRAN_CONTROL_END);
                if (repairOutcome & REPAIR_OUTCOME_DELETED) deleted = true;
                if (result == RUN_ERROR || (repairOutcome & REPAIR_OUTCOME_FAILED)) failed = true;
                if (result == RUN_NOTHING_FOUND) changed = true;
            }
            delete record;
            copy->CloseWrite();
        } else {
            failed = true;
        }
        if (identify) identify->Release();
        if (deleted) {
            outcome = "repair: the file is to be deleted, no copy written";
        } else if (failed) {
            outcome = "repair failed";
            ++m_totals->errors;
        } else if (!changed) {
            outcome = "repair: nothing to repair";
        } else {
            std::string target;
            std::string why;
            if (WriteRepaired(path, copy->Content(), &target, &why)) {
                outcome = "repaired copy: " + target;
            } else {
                outcome = "repaired copy not written: " + why;
                ++m_totals->errors;
            }
        }
        copy->Release();
        verdict->notes.push_back(outcome);
    }

    // DIR/NAME, or DIR/NAME.N when another file of this scan took the name
    // or the name is taken in DIR already; never over the scanned file. The
    // copy is written under a temporary name in DIR and named once it is
    // whole: a failed write leaves nothing behind.
    bool WriteRepaired(const std::string& path, const std::vector<u8>& bytes, std::string* target, std::string* why) {
        const char* slash = strrchr(path.c_str(), '/');
        const std::string base = slash ? slash + 1 : path;
        const std::string wanted = std::string(m_options.repairDir) + "/" + base;
        std::string temporary = std::string(m_options.repairDir) + "/.scancore-repair-XXXXXX";
        const int fd = mkostemp(&temporary[0], O_CLOEXEC);
        if (fd < 0) {
            *why = wanted + ": " + strerror(errno);
            return false;
        }
        // mkostemp makes the file for its owner alone; the copy gets the
        // mode of a new file.
        const mode_t mask = umask(0);
        umask(mask);
        int error = fchmod(fd, 0644 & ~mask) == 0 ? 0 : errno;
        size_t done = 0;
        while (!error && done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = n < 0 ? errno : ENOSPC;
            else done += static_cast<size_t>(n);
        }
        if (close(fd) != 0 && !error) error = errno;
        if (error) {
            unlink(temporary.c_str());
            *why = wanted + ": " + strerror(error);
            return false;
        }
        for (unsigned n = 0; n < 1000; ++n) {
            std::string candidate = wanted;
            if (n) candidate += "." + std::to_string(n);
            if (m_written.count(candidate)) continue;
            error = RenameNoReplace(temporary, candidate);
            if (error == EEXIST) continue;
            if (error) {
                unlink(temporary.c_str());
                *why = candidate + ": " + strerror(error);
                return false;
            }
            m_written.insert(candidate);
            *target = candidate;
            return true;
        }
        unlink(temporary.c_str());
        *why = "no free name for " + base;
        return false;
    }

    // Gives the file `from` the name `to` unless a file has that name: 0, or
    // the errno (EEXIST for a name taken).
    static int RenameNoReplace(const std::string& from, const std::string& to) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system or kernel without the flag: a second link, which
        // refuses a name taken, then the first one removed.
        if (link(from.c_str(), to.c_str()) != 0) return errno;
        unlink(from.c_str());
        return 0;
    }

    // Files done and the rate, on standard error when it is a terminal and
    // the scan has run for more than a second.
    void ShowProgress() {
        if (!m_progress) return;
        const double now = Now();
        if (now - m_start < 1.0 || now - m_lastProgress < 0.25) return;
        m_lastProgress = now;
        m_progressShown = true;
        fflush(stdout);
        fprintf(stderr, "\r\033[K%llu files, %llu members, %.1f MiB/s", static_cast<unsigned long long>(m_totals->files),
                static_cast<unsigned long long>(m_totals->members),
                static_cast<double>(m_totals->bytes) / kMiB / (now - m_start));
        fflush(stderr);
    }

    ParameterItem m_item;
    ParameterList m_list;
    CParameterHandler m_parameters;
    EngineContext m_context;
    IHostServices* m_services;
    IHostAllocator* m_allocator;
    IDatabase* m_db;
    const Options& m_options;
    Totals* m_totals;
    NoExternalEngine m_engine;
    IVirtranIF* m_machine = nullptr;
    std::vector<u32> m_knownTypes;
    std::map<u32, std::vector<Driver>> m_drivers;
    std::set<std::string> m_written;
    double m_start;
    double m_lastProgress = 0;
    bool m_progress;
    bool m_progressShown = false;
};

void PrintSummary(const Totals& totals, const Options& options, double seconds) {
    const double mib = static_cast<double>(totals.bytes) / kMiB;
    const double span = seconds > 0 ? seconds : 1e-9;
    const auto count = [](u64 value) { return static_cast<unsigned long long>(value); };
    printf("\n----------- SCAN SUMMARY -----------\n");
    printf("Files scanned: %llu\n", count(totals.files));
    printf("Files skipped: %llu\n", count(totals.filesSkipped));
    printf("Files not read: %llu\n", count(totals.filesFailed));
    printf("Members scanned: %llu\n", count(totals.members));
    printf("Members skipped: %llu\n", count(totals.membersSkipped));
    printf("Data scanned: %.2f MiB (%llu bytes)\n", mib, count(totals.bytes));
    printf("Found: %llu infected file%s (%llu detection%s)\n", count(totals.infected), totals.infected == 1 ? "" : "s",
           count(totals.detections), totals.detections == 1 ? "" : "s");
    printf("Errors: %llu\n", count(totals.errors));
    printf("Damaged or unsupported: %llu\n", count(totals.damaged));
    printf("Limits reached: %llu\n", count(totals.limits));
    printf("Encrypted members: %llu\n", count(totals.encrypted));
    printf("Time: %.3f s (%.1f files/s, %.2f MiB/s)\n", seconds, static_cast<double>(totals.files) / span, mib / span);
    if (options.stats)
        printf("Stages: load %.3f s, read %.3f s, identify %.3f s, containers %.3f s, machine %.3f s, repair %.3f s\n",
               totals.load, totals.reading, totals.identify, totals.containers, totals.machine, totals.repair);
}

// Flushes standard output; true, told on standard error, when something
// written to it was lost.
bool OutputLost() {
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !ferror(stdout)) return false;
    fprintf(stderr, "the scan's output could not be written%s%s\n", !flushed && error ? ": " : "",
            !flushed && error ? strerror(error) : "");
    return true;
}

const char kScanUsage[] =
    "usage: scancore_example_host [LIBRARY] scan [OPTIONS] SETDIR PATH...\n"
    "\n"
    "Scans each PATH with the DAT set in SETDIR (find.dat, names.dat, repair.dat\n"
    "and, when present, extra.dat). Folders are walked in name order; symbolic\n"
    "links inside them are not followed (a link named as PATH is). Members of ZIP,\n"
    "RAR, NSIS, compressed SWF and gzip containers are scanned in turn. Each file\n"
    "and member gets one line: PATH: NAME FOUND, PATH: OK, PATH: ERROR or\n"
    "PATH: SKIPPED, with notes in parentheses; a container's line names what was\n"
    "found inside it and tells how many of its members were not scanned. A summary\n"
    "follows.\n"
    "\n"
    "Options (before or among the paths; -- ends them):\n"
    "  --max-depth N          containers opened inside one another (default 16)\n"
    "  --max-member-bytes N   largest member scanned; a larger one is skipped whole\n"
    "                         (default 64M)\n"
    "  --max-file-bytes N     bytes read and decoded for one file, members included\n"
    "                         (default 256M)\n"
    "  --max-members N        members walked in one container (default 10000)\n"
    "  --repair DIR           repaired copies of the files found are written into DIR\n"
    "                         (default: no repair)\n"
    "  --stats                the summary splits the time by stage (default: off)\n"
    "  --help                 this text\n"
    "Sizes take a K, M or G suffix (powers of 1024).\n"
    "\n"
    "Exit status:\n"
    "  0  every path was read and nothing was found\n"
    "  1  something was found\n"
    "  2  nothing was found and an error occurred: a path that does not exist, a\n"
    "     file or folder that cannot be opened or read, a member's temporary file\n"
    "     that cannot be made, written or read, a path too long; or the scan could\n"
    "     not run (bad options, a signature set that does not load); and, whatever\n"
    "     was found, when the output could not be written (told on standard error)\n"
    "What cannot be decoded inside a readable file (a damaged archive or member, an\n"
    "unsupported method, an encrypted member, a container not opened) is a note on\n"
    "its line and does not change the exit status.\n";

}  // namespace

int ScanTree(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
             int argc, char** argv) {
    testhost::TestCryptoProvider crypto;
    return ScanTreeWith(table, allocator, memory, registry, &crypto, argc, argv);
}

int ScanTreeWith(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
                 IHostCryptoProvider* crypto, int argc, char** argv) {
    ScanSession session(table, allocator, memory, registry, crypto);
    return session.Scan(argc, argv);
}

struct ScanSession::State {
    State(IClassRegistry* registry, IHostCryptoProvider* crypto) : services(registry, crypto, kProductId) {}
    example::HostServices services;
    SignatureSet set;
    std::string setDir;
    bool loaded = false;
};

ScanSession::ScanSession(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory,
                         IClassRegistry* registry, IHostCryptoProvider* crypto)
    : m_table(table), m_allocator(allocator), m_memory(memory), m_registry(registry), m_crypto(crypto) {}

ScanSession::~ScanSession() {
    if (!m_state) return;
    // The set's blocks go back to the allocator they came from.
    func_table.SetHostAllocator(m_allocator);
    delete m_state;
    func_table.SetHostAllocator(nullptr);
}

IDatabase* ScanSession::Database() const { return m_state && m_state->loaded ? m_state->set.Database() : nullptr; }

int ScanSession::Scan(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fputs("\n", stderr);
        PrintScanUsage(stderr);
        return 2;
    }
    if (options.help) {
        PrintScanUsage(stdout);
        return 0;
    }
    if (options.repairDir) {
        struct stat info;
        if (stat(options.repairDir, &info) != 0 || !S_ISDIR(info.st_mode)) {
            fprintf(stderr, "%s: the repair folder must exist\n", options.repairDir);
            return 2;
        }
    }
    const double started = Now();
    // The scanned objects and their page caches are built by this program's
    // own copy of the library's classes, which allocates through the same
    // host allocator as the loaded library.
    func_table.SetHostAllocator(m_allocator);
    int status = 2;
    {
        Totals totals;
        std::string why;
        bool ran = false;
        // The set of the last scan serves a scan of the same folder; another
        // folder, or a set that did not load, is loaded afresh.
        if (!m_state || !m_state->loaded || m_state->setDir != options.setDir) {
            delete m_state;
            m_state = new State(m_registry, m_crypto);
            m_state->setDir = options.setDir;
            StageClock clock(&totals.load);
            m_state->loaded = m_state->set.Load(m_table, &m_state->services, options.setDir, &why);
        }
        if (!m_state->loaded) {
            fprintf(stderr, "cannot load the signature set: %s\n", why.c_str());
        } else {
            const SignatureSet& set = m_state->set;
            if (!set.Warning().empty()) fprintf(stderr, "warning: %s\n", set.Warning().c_str());
            Scanner scanner(&m_state->services, m_allocator, m_memory, set.Database(), options, &totals);
            if (!scanner.Start(&why)) {
                fprintf(stderr, "cannot start the scan: %s\n", why.c_str());
            } else {
                for (const char* path : options.paths) scanner.ScanPath(path);
                ran = true;
                status = totals.infected > 0 ? 1 : totals.errors > 0 ? 2 : 0;
            }
        }
        if (ran) PrintSummary(totals, options, Now() - started);
    }
    func_table.SetHostAllocator(nullptr);
    // The caller cannot tell what was found from lines it did not get.
    if (OutputLost()) status = 2;
    return status;
}

void PrintScanUsage(FILE* out) { fputs(kScanUsage, out); }

bool ScanWantsHelp(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}
