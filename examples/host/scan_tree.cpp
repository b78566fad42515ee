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
    u64 files = 0;
    u64 members = 0;
    u64 bytes = 0;
    u64 found = 0;
    u64 errors = 0;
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
    if (words.size() < 2) return false;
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
    std::vector<std::string> notes;
    bool error = false;
    bool foundInside = false;  // a member, or a member's member, was found
};

// Bytes left for one top-level file, members included.
struct FileBudget {
    u64 left = 0;
    bool spent = false;  // the limit was reached: nothing more is decoded
};

enum ReadOutcome { READ_WHOLE, READ_SHORT, READ_OVER_LIMIT, READ_FAILED, READ_CRC_MISMATCH };

// A scanned object in memory, placed in a container that stands for where it
// lies (its folder, or the path of the container it came from): containers
// name themselves and their members from the two.
struct Placed {
    Placed(std::vector<u8> content, const std::string& where, const std::string& name)
        : place(new testhost::MemoryContainer(where.c_str())),
          object(new testhost::MemoryScanObject(std::move(content), name.c_str())) {
        object->SetContainer(place->Itf());
    }
    ~Placed() {
        object->Release();
        place->Release();
    }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

    testhost::MemoryContainer* place;
    testhost::MemoryScanObject* object;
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

    void ScanPath(const char* path) {
        struct stat info;
        if (stat(path, &info) != 0) {
            PrintError(path, std::string("cannot open: ") + strerror(errno));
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

    // Entries in name order; symbolic links and special files are passed over.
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
                PrintError(child, std::string("cannot open: ") + strerror(errno));
                continue;
            }
            if (S_ISDIR(info.st_mode))
                ScanFolder(child);
            else if (S_ISREG(info.st_mode))
                ScanFile(child, info);
        }
    }

    void ScanFile(const std::string& path, const struct stat& info) {
        if (!S_ISREG(info.st_mode)) {
            printf("%s: SKIPPED (not a regular file)\n", example::EscapeName(path).c_str());
            return;
        }
        if (static_cast<u64>(info.st_size) > m_options.limits.fileBytes) {
            printf("%s: SKIPPED (limit: file larger than %llu bytes)\n", example::EscapeName(path).c_str(),
                   static_cast<unsigned long long>(m_options.limits.fileBytes));
            ++m_totals->limits;
            return;
        }
        std::vector<u8> content;
        std::string why;
        {
            StageClock clock(&m_totals->reading);
            if (!ReadWholeFile(path, &content, &why)) {
                PrintError(path, "cannot read: " + why);
                return;
            }
        }
        ++m_totals->files;
        FileBudget budget;
        budget.left = m_options.limits.fileBytes - std::min<u64>(content.size(), m_options.limits.fileBytes);
        const char* slash = strrchr(path.c_str(), '/');
        std::string folder;
        if (slash) folder = slash == path.c_str() ? std::string("/") : std::string(path.c_str(), slash);
        Placed placed(std::move(content), folder, slash ? slash + 1 : path.c_str());
        ScanObject(placed.object, path, 0, &budget, true);
        ShowProgress();
    }

    // The file as it is now; a file larger than the per-file limit was
    // refused before, one that grew meanwhile is read up to the limit + 1.
    bool ReadWholeFile(const std::string& path, std::vector<u8>* out, std::string* why) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            *why = strerror(errno);
            return false;
        }
        std::vector<u8> piece(kReadPiece);
        bool ok = true;
        for (;;) {
            const ssize_t n = read(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                *why = strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            out->insert(out->end(), piece.begin(), piece.begin() + n);
            if (out->size() > m_options.limits.fileBytes) {
                *why = "the file grew past the per-file limit while it was read";
                ok = false;
                break;
            }
        }
        close(fd);
        return ok;
    }

    // Identifies the object, runs the set's programs for its type, walks it
    // when it is a container and prints its line (after its members' lines).
    void ScanObject(testhost::MemoryScanObject* object, const std::string& path, u64 depth, FileBudget* budget,
                    bool topLevel, Verdict* parent = nullptr, const std::vector<std::string>& inherited = {}) {
        Verdict verdict;
        verdict.notes = inherited;
        m_totals->bytes += object->Content().size();
        // Nothing to identify or run programs on: the identifier refuses an
        // object without a first byte.
        if (object->Content().empty()) {
            verdict.notes.push_back("empty");
            PrintVerdict(path, verdict);
            return;
        }
        ITypeIdentify* identify = nullptr;
        FileBufferPlus* record = nullptr;
        u32 mask = 0;
        {
            StageClock clock(&m_totals->identify);
            identify = CreateIdentify();
            if (!identify) {
                verdict.notes.push_back("class 68 could not be created");
                verdict.error = true;
            } else if (!identify->Identify(object->Itf(), IDENTIFY_CONTENT, &m_context)) {
                verdict.notes.push_back("type not identified: " + RecordText(identify));
                verdict.error = true;
            } else {
                mask = identify->GetFileTypeMask();
                record = new FileBufferPlus(object->Itf(), identify, nullptr, &m_context, m_services, m_db, false);
            }
        }
        if (record) {
            StageClock clock(&m_totals->machine);
            RunPrograms(record, mask, &verdict);
        }
        if (identify) Walk(object, identify, record, path, depth, budget, &verdict);
        delete record;
        if (identify) identify->Release();

        if (topLevel && m_options.repairDir) Repair(object, path, &verdict);
        PrintVerdict(path, verdict);
        if (parent && (!verdict.hits.empty() || verdict.foundInside)) parent->foundInside = true;
    }

    void PrintVerdict(const std::string& path, const Verdict& verdict) {
        std::string notes;
        for (const std::string& note : verdict.notes) notes += (notes.empty() ? " (" : "; ") + note;
        if (!notes.empty()) notes += ")";
        const std::string shown = example::EscapeName(path);
        if (verdict.error) ++m_totals->errors;
        if (!verdict.hits.empty()) {
            ++m_totals->found;
            for (size_t i = 0; i < verdict.hits.size(); ++i)
                printf("%s: %s FOUND%s\n", shown.c_str(), example::EscapeName(NameOf(verdict.hits[i]->id)).c_str(),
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
            verdict->error = true;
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
    // every member; a container at the depth limit is named, not opened.
    void Walk(testhost::MemoryScanObject* object, ITypeIdentify* identify, FileBufferPlus* record,
              const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict) {
        if (budget->spent) return;
        const bool atLimit = depth >= m_options.limits.depth;
        double started = Now();
        for (u32 classNumber : kContainerClasses) {
            void* created = nullptr;
            if (CreateComponent(&created, classNumber, IID_CONTAINER, m_services, nullptr) != RESULT_OK || !created)
                continue;
            IContainer* container = static_cast<IContainer*>(created);
            ContainerOpenParams params = {object->Itf(), identify, &m_context, nullptr, 0};
            if (!container->OpenContainer(&params)) {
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
            }
            container->Release();
            m_totals->containers += Now() - started;
            return;
        }
        if (WalkZip(object, path, depth, budget, verdict, atLimit, &started) ||
            WalkGzip(object, record, path, depth, budget, verdict, atLimit, &started)) {
            m_totals->containers += Now() - started;
            return;
        }
        m_totals->containers += Now() - started;
    }

    // Stored, shrink, reduce, implode, deflate, Deflate64 and bzip2.
    static bool KnownZipMethod(u16 method) { return method <= 6 || method == 8 || method == 9 || method == 12; }

    bool WalkZip(testhost::MemoryScanObject* object, const std::string& path, u64 depth, FileBudget* budget,
                 Verdict* verdict, bool atLimit, double* started) {
        void* created = nullptr;
        if (CreateComponent(&created, kZipClass, IID_ZIP_HANDLER, m_services, nullptr) != RESULT_OK || !created)
            return false;
        IZIPHandler* zip = static_cast<IZIPHandler*>(created);
        EngineContext* context = &m_context;
        if (!zip->SetOption(ZIP_OPTION_ENGINE_CONTEXT, &context) || !zip->Open(object->Itf())) {
            // A file that starts as a ZIP archive but that the handler refuses
            // is told as damaged, and scanned as it is.
            const std::vector<u8>& bytes = object->Content();
            if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4) {
                ErrorRecord* record = zip->GetError();
                verdict->notes.push_back(record && record->IsSet() ? "damaged ZIP archive, not opened: " + RecordText(zip)
                                                                   : "damaged ZIP archive, not opened");
                verdict->error = true;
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
                ++m_totals->members;
                PrintError(path + "/" + name, "compression method " + std::to_string(info->method) + " is not supported");
                continue;
            }
            IScanObject* member = encrypted ? nullptr : entry->OpenMember(info);
            m_totals->containers += Now() - *started;
            if (encrypted || member) {
                ScanMember(member, name, path, depth, budget, encrypted, verdict, &info->crc);
            } else {
                ++m_totals->members;
                PrintError(path + "/" + name, "member cannot be opened: " + RecordText(zip));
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

    // A gzip member (RFC 1952) read through the library's gzip reader over
    // the object's view.
    bool WalkGzip(testhost::MemoryScanObject* object, FileBufferPlus* record, const std::string& path, u64 depth,
                  FileBudget* budget, Verdict* verdict, bool atLimit, double* started) {
        const std::vector<u8>& bytes = object->Content();
        if (!record || bytes.size() < 10 || bytes[0] != 0x1F || bytes[1] != 0x8B || bytes[2] != 8) return false;
        const u64 size = bytes.size();
        if (size > 0xFFFFFFFFull) return false;  // the reader's offsets are 32-bit
        if (atLimit) {
            DepthLimit(verdict);
            return true;
        }
        GZIPFile gzip(record, &m_context, 0, static_cast<u32>(size));
        if (gzip.GetStatus() != GZIP_STATUS_OK || !gzip.Rewind()) {
            verdict->notes.push_back("damaged gzip file, not opened");
            verdict->error = true;
            return true;
        }
        const char* stored = gzip.GetNameText();
        std::string name = stored && *stored ? stored : "";
        if (name.empty()) name = "?";
        const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
        std::vector<u8> content;
        std::vector<u8> piece(kReadPiece);
        for (;;) {
            const u64 room = limit + 1 - content.size();
            const u32 want = static_cast<u32>(std::min<u64>(room, kReadPiece));
            const u32 got = gzip.Read(piece.data(), want);
            if (got == 0) break;
            content.insert(content.end(), piece.begin(), piece.begin() + std::min(got, want));
            if (content.size() > limit) break;
        }
        const u64 declared = gzip.size;
        m_totals->containers += Now() - *started;
        ReadOutcome outcome = content.size() > limit ? READ_OVER_LIMIT
                              : content.size() < declared ? READ_SHORT
                                                          : READ_WHOLE;
        ScanRead(std::move(content), outcome, declared, name, path, depth, budget, verdict);
        *started = Now();
        return true;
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

    void Damaged(Verdict* verdict, u64 members, const std::string& record) {
        verdict->notes.push_back("damaged archive: walk ended after " + std::to_string(members) + " members: " + record);
        verdict->error = true;
    }

    // Reads one member up to the limits and scans what it holds.
    // `crc`, when given, is the CRC-32 the archive records for the member.
    void ScanMember(IScanObject* member, const std::string& name, const std::string& parentPath, u64 depth,
                    FileBudget* budget, bool encrypted, Verdict* parent, const u32* crc = nullptr) {
        if (encrypted) {
            const std::string path = parentPath + "/" + (name.empty() ? "?" : name);
            ++m_totals->members;
            ++m_totals->encrypted;
            printf("%s: SKIPPED (encrypted member, not scanned)\n", example::EscapeName(path).c_str());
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
        std::vector<u8> content;
        ReadOutcome outcome = READ_WHOLE;
        std::vector<u8> piece(kReadPiece);
        while (content.size() < wanted) {
            const u64 want = std::min<u64>(wanted - content.size(), kReadPiece);
            u64 done = 0;
            if (!member->Read(content.size(), piece.data(), want, &done)) {
                outcome = READ_FAILED;
                break;
            }
            if (done == 0) break;
            done = std::min(done, want);
            content.insert(content.end(), piece.begin(), piece.begin() + static_cast<size_t>(done));
        }
        u64 stated = 0;
        if (!sized || (content.size() <= limit && member->GetSize(&stated) && stated == content.size()))
            declared = content.size();
        if (content.size() > limit)
            outcome = READ_OVER_LIMIT;
        else if (outcome == READ_WHOLE && content.size() < declared)
            outcome = READ_SHORT;
        if (member->HasProperties(kPropertyUndecodable) && content.empty() && outcome != READ_OVER_LIMIT)
            outcome = READ_FAILED;
        if (crc && outcome == READ_WHOLE) {
            uLong sum = crc32(0L, Z_NULL, 0);
            for (size_t at = 0; at < content.size(); at += kReadPiece)
                sum = crc32(sum, content.data() + at, static_cast<uInt>(std::min<size_t>(kReadPiece, content.size() - at)));
            if ((sum & 0xFFFFFFFFul) != *crc) outcome = READ_CRC_MISMATCH;
        }
        m_totals->containers += Now() - started;
        ScanRead(std::move(content), outcome, declared, name.empty() ? "?" : name, parentPath, depth, budget, parent);
    }

    void ScanRead(std::vector<u8> content, ReadOutcome outcome, u64 declared, const std::string& name,
                  const std::string& parentPath, u64 depth, FileBudget* budget, Verdict* parent) {
        const std::string path = parentPath + "/" + name;
        ++m_totals->members;
        if (outcome == READ_OVER_LIMIT) {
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
        if (outcome != READ_WHOLE && content.empty()) {
            PrintError(path, "member cannot be decoded");
            return;
        }
        budget->left -= std::min<u64>(budget->left, content.size());
        std::vector<std::string> notes;
        if (outcome == READ_CRC_MISMATCH)
            notes.push_back("damaged member: its CRC-32 does not match");
        else if (outcome != READ_WHOLE)
            notes.push_back("damaged member: " + std::to_string(content.size()) + " of " + std::to_string(declared) +
                            " bytes decoded");
        Placed placed(std::move(content), parentPath, name);
        ScanObject(placed.object, path, depth + 1, budget, false, parent, notes);
        if (outcome != READ_WHOLE) ++m_totals->errors;
        ShowProgress();
    }

    // Runs the repair programs of the drivers that found the file over a
    // copy of it and writes the copy into the repair folder.
    void Repair(testhost::MemoryScanObject* object, const std::string& path, Verdict* verdict) {
        if (verdict->hits.empty()) {
            if (verdict->foundInside) verdict->notes.push_back("not repaired: the detection lies inside a container");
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
        testhost::MemoryScanObject* copy = new testhost::MemoryScanObject(object->Content());
        const char* name = nullptr;
        if (object->Itf()->GetName(&name) && name) copy->SetName(name);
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
    // or the name is taken in DIR already; never over the scanned file.
    bool WriteRepaired(const std::string& path, const std::vector<u8>& bytes, std::string* target, std::string* why) {
        const char* slash = strrchr(path.c_str(), '/');
        const std::string base = slash ? slash + 1 : path;
        for (unsigned n = 0; n < 1000; ++n) {
            std::string candidate = std::string(m_options.repairDir) + "/" + base;
            if (n) candidate += "." + std::to_string(n);
            if (m_written.count(candidate)) continue;
            const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                *why = candidate + ": " + strerror(errno);
                return false;
            }
            size_t done = 0;
            bool ok = true;
            while (done < bytes.size()) {
                const ssize_t n2 = write(fd, bytes.data() + done, bytes.size() - done);
                if (n2 < 0 && errno == EINTR) continue;
                if (n2 <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<size_t>(n2);
            }
            if (close(fd) != 0) ok = false;
            if (!ok) {
                *why = candidate + ": " + strerror(errno);
                return false;
            }
            m_written.insert(candidate);
            *target = candidate;
            return true;
        }
        *why = "no free name for " + base;
        return false;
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
        fprintf(stderr, "\r\033[K%llu files, %llu members, %.1f MB/s", static_cast<unsigned long long>(m_totals->files),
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
    const double mb = static_cast<double>(totals.bytes) / kMiB;
    const double span = seconds > 0 ? seconds : 1e-9;
    printf("\n----------- SCAN SUMMARY -----------\n");
    printf("Files scanned: %llu\n", static_cast<unsigned long long>(totals.files));
    printf("Members scanned: %llu\n", static_cast<unsigned long long>(totals.members));
    printf("Data scanned: %.2f MB (%llu bytes)\n", mb, static_cast<unsigned long long>(totals.bytes));
    printf("Found: %llu\n", static_cast<unsigned long long>(totals.found));
    printf("Errors: %llu\n", static_cast<unsigned long long>(totals.errors));
    printf("Limits reached: %llu\n", static_cast<unsigned long long>(totals.limits));
    printf("Encrypted members: %llu\n", static_cast<unsigned long long>(totals.encrypted));
    printf("Time: %.3f s (%.1f files/s, %.2f MB/s)\n", seconds,
           static_cast<double>(totals.files + totals.members) / span, mb / span);
    if (options.stats)
        printf("Stages: load %.3f s, read %.3f s, identify %.3f s, containers %.3f s, machine %.3f s, repair %.3f s\n",
               totals.load, totals.reading, totals.identify, totals.containers, totals.machine, totals.repair);
}

}  // namespace

int ScanTree(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
             int argc, char** argv) {
    testhost::TestCryptoProvider crypto;
    return ScanTreeWith(table, allocator, memory, registry, &crypto, argc, argv);
}

int ScanTreeWith(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
                 IHostCryptoProvider* crypto, int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: scan [--max-depth N] [--max-member-bytes N] [--max-file-bytes N] [--max-members N]"
                        " [--repair DIR] [--stats] SETDIR PATH...\n");
        return 2;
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
    func_table.SetHostAllocator(allocator);
    int status = 2;
    {
        example::HostServices services(registry, crypto, kProductId);
        Totals totals;
        SignatureSet set;
        std::string why;
        bool loaded = false;
        {
            StageClock clock(&totals.load);
            loaded = set.Load(table, &services, options.setDir, &why);
        }
        if (!loaded) {
            fprintf(stderr, "cannot load the signature set: %s\n", why.c_str());
        } else {
            if (!set.Warning().empty()) fprintf(stderr, "warning: %s\n", set.Warning().c_str());
            Scanner scanner(&services, allocator, memory, set.Database(), options, &totals);
            if (!scanner.Start(&why)) {
                fprintf(stderr, "cannot start the scan: %s\n", why.c_str());
            } else {
                for (const char* path : options.paths) scanner.ScanPath(path);
                status = totals.found > 0 ? 1 : 0;
            }
        }
        if (status != 2) PrintSummary(totals, options, Now() - started);
    }
    func_table.SetHostAllocator(nullptr);
    return status;
}
