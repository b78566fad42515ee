// The example host's `scan [OPTIONS] SETDIR PATH...` command: the scanning
// road from a signature set to a verdict for every file and every member of
// its containers.
#pragma once

#include <cstdio>

class IHostAllocator;
class IMemoryManager;
class IClassRegistry;
class IHostCryptoProvider;
struct EntryTable;
class IDatabase;

// Loads the DAT set in SETDIR (find.dat, names.dat, repair.dat and, when
// present, extra.dat) through class 7, then scans every PATH: folders are
// walked recursively in name order, symbolic links inside them are not
// followed and get a SKIPPED line, as special files do; a link named as a
// PATH is followed. Each file and each member of a ZIP, RAR, NSIS,
// compressed SWF or gzip container gets one line on standard output,
// `PATH: OK`, `PATH: ERROR` or `PATH: SKIPPED`, or one `PATH: NAME FOUND` line
// a name found, with what else happened in parentheses; a container's lines
// carry the names found in its members and how many of them were not
// scanned. A summary follows.
//
// ERROR lines are what could not be read (a path that does not exist, a file
// or folder that cannot be opened or read, wherever the read failed, a
// member's temporary file) and failures of the host; what the library cannot
// decode inside a readable file (damage, an unsupported method or format, an
// encrypted member) is a note or a SKIPPED line.
// A PATH that is no file or folder (a FIFO, a device) gets a SKIPPED line
// and is not read. SETDIR and the repair folder must name folders.
// Answers 1 when something was found, else 2 when an error occurred, a PATH
// was not read or the scan could not run (bad options, a folder argument that
// names no folder, a set that does not load), else 0; 2 whatever was found
// when standard output could not be written.
//
// Options (before or among the paths; `--` ends them):
//   --max-depth N          containers opened inside one another (16)
//   --max-member-bytes N   bytes scanned of one member: of a larger one, its first N (100M)
//   --max-file-bytes N     bytes read and decoded for one file, members included (400M)
//   --max-members N        members walked in one container (10000)
//   --repair DIR           repaired copies of the files found are written into DIR
//   --stats                the summary splits the time by stage
//   --help                 the usage on standard output, status 0
// Sizes take a K, M or G suffix (powers of 1024).
int ScanTree(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
             int argc, char** argv);

// The same scan with the host's crypto provider for the set's signatures
// (ScanTree uses the test host's, which checks the toy scheme of the sample
// sets).
int ScanTreeWith(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
                 IHostCryptoProvider* crypto, int argc, char** argv);

// The scan command's usage: its options with their defaults and the exit
// statuses.
void PrintScanUsage(FILE* out);

// Whether the scan's arguments ask for the usage (`--help` before any `--`).
bool ScanWantsHelp(int argc, char** argv);

// The scan of ScanTreeWith with the signature set kept from one scan to the
// next: a scan naming the folder the last one loaded uses that set again
// (its files are not read again; a set that did not load is tried again).
// The set's blocks stay allocated until the session goes.
class ScanSession {
public:
    ScanSession(const EntryTable* table, IHostAllocator* allocator, IMemoryManager* memory, IClassRegistry* registry,
                IHostCryptoProvider* crypto);
    ~ScanSession();
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // The arguments and the answer of ScanTreeWith.
    int Scan(int argc, char** argv);
    // The set the last scan loaded; null when none did.
    IDatabase* Database() const;

private:
    struct State;
    const EntryTable* m_table;
    IHostAllocator* m_allocator;
    IMemoryManager* m_memory;
    IClassRegistry* m_registry;
    IHostCryptoProvider* m_crypto;
    State* m_state = nullptr;
};
