// The scan's walk: one Scanner identifies each file and member, runs the
// set's programs on it, opens it when it is a container and prints its line.
// The scan command's files, one job each: scan_tree.cpp runs a scan;
// scan_options parses its arguments; signature_set loads the DAT set;
// scan_objects holds a member's bytes and the scanned objects; scan_totals
// and scan_report count, print the lines, the progress and the summary; the
// Scanner's members are defined by job in scan_programs (the set's
// programs), scan_files (folders and files), scan_containers (containers and
// their members), zip/ (ZIP archives: scan_zip the walk, zip_listing the
// directory, zip_local_walk the local headers), streams/ (scan_rar what the
// RAR container does not tell, scan_movie compressed movies, scan_gzip gzip
// files, scan_streams bzip2 and xz), archives/ (tar and 7z) and scan_repair
// (repaired copies).
#pragma once

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "machine/external/external_engine.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"

#include "scan/scan_objects.h"
#include "scan/scan_options.h"
#include "scan/scan_totals.h"

class IDatabase;
class IHostAllocator;
class IHostServices;
class IMemoryManager;
class IScanObject;
class ITypeIdentify;
class IUnknownCIM;
class IVirtranIF;
class IZIPHandler;
class IZIPEntry;
class FileBufferPlus;
struct ZIPEntryInfo;

namespace example::scan {

struct RarBlocks;

// The component's error record as text.
std::string RecordText(IUnknownCIM* component);

// The note of a member that holds more than the `stated` length when that
// length is within the `limit` that cut it.
std::string HoldsMoreNote(u64 stated, u64 limit);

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
    bool membersError = false;  // the error is its members' alone, told on their lines
    bool damaged = false;  // something in it could not be decoded or opened
    u64 members = 0;       // its members that got a line, and those counted after a limit ended its walk
    u64 unscanned = 0;     // those of them that were not scanned
    u64 failed = 0;        // those of them whose line is an error
    u64 partial = 0;       // those of them a limit cut: scanned only in part
    bool restNotWalked = false;  // a limit ended its walk and what was left is not known
    bool cut = false;      // a limit cut its own bytes: a container in it ends where they end
};

// Bytes left for one top-level file, members included.
struct FileBudget {
    u64 left = 0;
    bool spent = false;  // the limit was reached: nothing more is decoded
};


// How the read of a member ended. READ_LONGER: whole, it holds more than
// its container states (a movie: more or fewer bytes than its length field).
enum ReadOutcome {
    READ_WHOLE,
    READ_SHORT,
    READ_OVER_LIMIT,
    READ_FAILED,
    READ_CRC_MISMATCH,
    READ_DAMAGED,
    READ_LONGER
};

class Scanner {
public:
    Scanner(IHostServices* services, IHostAllocator* allocator, IMemoryManager* memory, IDatabase* db,
            const Options& options, Totals* totals);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The machine attached with the set and the external engine, and the
    // file types the identifier knows; false with the reason.
    bool Start(std::string* why);

    // A path named on the command line: a symbolic link is followed.
    void ScanPath(const char* path);

private:
    // The set's programs (scan_programs.cpp).
    ITypeIdentify* CreateIdentify();
    const std::vector<Driver>& DriversFor(u32 mask);
    std::string NameOf(u32 id);
    void RunPrograms(FileBufferPlus* record, u32 mask, Verdict* verdict);
    u32 TakeDetections();

    // Folders and files (scan_files.cpp).
    void ScanFolder(const std::string& path);
    void ScanFile(const std::string& path, const struct stat& named);
    bool ReadWholeFile(int fd, u64 most, std::vector<u8>* out, std::string* why);
    void SkipOverLimit(const std::string& path);
    void ScanObject(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, bool topLevel,
                    Verdict* verdict, Verdict* parent = nullptr);

    // Containers and their members (scan_containers.cpp).
    void Walk(ScanTarget& target, ITypeIdentify* identify, FileBufferPlus* record, const std::string& path, u64 depth,
              FileBudget* budget, Verdict* verdict);
    void ScanMember(IScanObject* member, const std::string& name, const std::string& parentPath, u64 depth,
                    FileBudget* budget, bool encrypted, Verdict* parent, const u32* crc = nullptr,
                    const u64* stated = nullptr, u16 zipMethod = 8);
    void ScanMemberBytes(MemberBytes* bytes, ReadOutcome outcome, u64 declared, const std::string& name,
                         const std::string& parentPath, u64 depth, FileBudget* budget, Verdict* parent,
                         const std::string& damage = std::string());

    // ZIP archives (zip/scan_zip.cpp).
    void CountZipRest(IZIPHandler* zip, u64 walked, u64 most, Verdict* verdict);
    void ScanZipEntry(IZIPHandler* zip, IZIPEntry* entry, const ZIPEntryInfo& info, const std::string& name,
                      const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict, double* started);
    u64 ScanZipMember(IZIPHandler* zip, IZIPEntry* entry, const std::vector<const ZIPEntryInfo*>& readings,
                      u64 others, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                      double* started);
    bool WalkZip(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                 bool atLimit, double* started);
    void WalkEarlierZip(ScanTarget& target, u64 opened, const std::string& path, u64 depth, FileBudget* budget,
                        Verdict* verdict, double* started);
    IZIPHandler* NewZipHandler();
    // Where no directory is found (zip/zip_local_walk.cpp).
    bool OpenZipLocals(IZIPHandler* zip, ScanTarget& target, u64 start, Verdict* verdict);

    // What the RAR container does not tell (streams/scan_rar.cpp), from the
    // blocks of the archive `target` (read once for both): a stored member
    // cut off by the archive's end, scanned as far as it goes (false when
    // `member` is not that one), and a walk ended by a damaged header.
    bool ScanCutRarMember(ScanTarget& target, RarBlocks* blocks, IScanObject* member, const std::string& name,
                          const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict);
    void NoteDamagedRar(ScanTarget& target, RarBlocks* blocks, u64 members, Verdict* verdict);
    // A compressed movie's member (streams/scan_movie.cpp).
    void ScanMovie(ScanTarget& target, const std::string& name, const std::string& parentPath, u64 depth,
                   FileBudget* budget, Verdict* parent, u64 stated);

    // Gzip files (streams/scan_gzip.cpp).
    bool WalkGzip(ScanTarget& target, FileBufferPlus* record, const std::string& path, u64 depth, FileBudget* budget,
                  Verdict* verdict, bool atLimit, double* started);

    // bzip2 and xz files, LZMA-compressed movies (streams/scan_streams.cpp).
    bool WalkCompressed(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                        bool atLimit, double* started);

    // tar and 7z archives (archives/scan_archives.cpp).
    bool WalkArchive(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                     bool atLimit, double* started);

    // Repaired copies (scan_repair.cpp).
    void Repair(ScanTarget& target, const std::string& path, Verdict* verdict);
    bool WriteRepaired(const std::string& path, const std::vector<u8>& bytes, std::string* written, std::string* why);

    // Lines, counts and progress (scan_report.cpp).
    void PrintLine(const std::string& path, const std::string& text, bool more = false);
    // Writes out the lines PrintLine kept: before work that can take time.
    void WriteLines();
    void PrintMemberLine(const std::string& parentPath, const std::string& name, const char* text, bool more);
    void KeepLine(const std::string& path, const std::string* name, const char* text, size_t length, bool more);
    void PrintError(const std::string& path, const std::string& reason);
    void FailFile(const std::string& path, const std::string& reason);
    void SkipFile(const std::string& path, const std::string& reason);
    void SkipMember(const std::string& path, const std::string& reason, Verdict* parent);
    void CountMember(Verdict* parent, bool scanned);
    void CountUnscanned(Verdict* parent, u64 count);
    void MemberNotStored(const std::string& path, const std::string& why, Verdict* parent);
    void PrintVerdict(const std::string& path, const Verdict& verdict);
    void NoteDepthLimit(Verdict* verdict);
    void NoteMemberLimit(Verdict* verdict);
    void NoteWalkBound(Verdict* verdict, u64 entries);
    // A bound of the search for a ZIP local header left the one at `at`
    // unjudged.
    void NoteSearchLimit(Verdict* verdict, u64 at);
    // The scan's work on the file reached its bound (told once).
    void NoteWorkLimit(Verdict* verdict);
    void NoteDamagedArchive(Verdict* verdict, u64 members, const std::string& record);
    // True once a limit ended the file's scan: when its work is past its
    // bound, the first time, says so on `verdict`'s line.
    bool StopForWork(FileBudget* budget, Verdict* verdict);
    void ShowProgress();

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
    // The object whose container is walked, and where the reads of the
    // member being decoded from it began (a gzip file's one member begins
    // with the walk).
    ScanTarget* m_reading = nullptr;
    ReadMark m_member;
    // The objects whose containers are being walked, outermost first.
    std::vector<Verdict*> m_walking;
    // Above 0 while a member's other reading is scanned: no lines printed.
    int m_quiet = 0;
    // What a member's other readings found, for the line of the reading
    // scanned next.
    std::vector<std::string> m_alsoFound;
    double m_start;
    double m_lastProgress = 0;
    bool m_progress;
    std::string m_escapedOf, m_escaped;  // the last member line's container path, and it escaped
    std::string m_line;                  // a path or member name being escaped
    bool m_progressShown = false;  // progress text stands on the terminal's line
};

// Adds `name` to `names` unless it is there.
void AddName(std::vector<std::string>* names, const std::string& name);

}  // namespace example::scan
