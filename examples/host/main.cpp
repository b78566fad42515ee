// A minimal host engine: loads libscancore.so, installs a heap allocator and
// runs one command through the library's classes (`--help` lists them). The
// `tour` command prints the build tag and versions, creates and releases
// every component class the library serves, and creates one library
// component the way the library's own components do: through the host's
// class registry with CreateComponent.
//
// LIBRARY, the first argument, may be left out when libscancore.so lies
// beside this program: a first argument that is a command word starts the
// command.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/component/component.h"
#include "runtime/component/create_component.h"
#include "runtime/component/entry_table.h"
#include "runtime/host/host_services.h"

#include "commands/containers.h"
#include "commands/dat_sets.h"
#include "commands/dat_update.h"
#include "kit/host_classes.h"
#include "commands/identify.h"
#include "kit/interrupt.h"
#include "commands/repair.h"
#include "kit/host_kit.h"
#include "commands/run.h"
#include "scan/scan_totals.h"
#include "scan/scan_tree.h"

namespace {

// The engine memory manager, backed by the process heap: page caches and
// readers allocate from it.
class HeapMemoryManager : public IMemoryManager {
public:
    void* Allocate(u32 size) override { return malloc(size ? size : 1); }
    bool GetLimit(u32, u32*) override { return false; }
    void SetLimit(u32, u32) override {}
    u32 GetUsage() override { return 0; }
    void Free(void* block) override { free(block); }
    void Trim() override {}
    bool IsValid() override { return true; }
};

// A host allocator backed by the process heap.
class HeapAllocator : public IHostAllocator {
public:
    IMemoryManager* AcquireManager(u32) override { return nullptr; }
    void ReleaseManager(IMemoryManager*) override {}
    bool RegisterThreadManager(IMemoryManager*) override { return false; }
    IMemoryManager* UnregisterThreadManager() override { return nullptr; }
    void* Allocate(u32 size) override {
        ++live;
        return malloc(size ? size : 1);
    }
    void Free(void* block) override {
        if (!block) return;
        --live;
        free(block);
    }
    IMemoryManager* GetMemoryManager() override { return &memory; }
    void Trim() override {}

    long live = 0;
    HeapMemoryManager memory;
};

const u32 kClasses[] = {7, 79, 68, 92, 6, 106, 42, 105};

// The host's class registry: here it serves the library's classes through the
// loaded entry table; a real host adds its own classes.
class HostClassRegistry : public IClassRegistry {
public:
    explicit HostClassRegistry(const EntryTable* table) : m_table(table) {}
    void Unused0() override {}
    void Unused1() override {}
    u32 GetClassObject(u32 classNumber, IClassFactoryCIM** out) override {
        return m_table->GetClassObject(classNumber, IID_CLASS_FACTORY, reinterpret_cast<void**>(out));
    }

private:
    const EntryTable* m_table;
};

// Hands the allocator back, reports blocks the library left behind (an
// error: status 2 unless something was found) and unloads the library.
int Finish(const EntryTable* table, HeapAllocator* allocator, void* handle, int status, FILE* report) {
    table->SetHostAllocator(nullptr);
    if (allocator->live != 0) {
        fprintf(report, "live blocks after release: %ld\n", allocator->live);
        if (status != 1) status = 2;
    }
    dlclose(handle);
    return status;
}

int RunCommand(int argc, char** argv);

const char kUsage[] =
    "usage: scancore_example_host [LIBRARY] COMMAND ARGUMENTS...\n"
    "\n"
    "LIBRARY is the path of libscancore.so; it may be left out when libscancore.so\n"
    "lies beside this program.\n"
    "\n"
    "Commands:\n"
    "  scan [OPTIONS] SETDIR PATH...      scans files, folders and their containers\n"
    "                                     with the DAT set in SETDIR (scan --help)\n"
    "  identify FILE                      the file's type mask and what the handlers found\n"
    "  list FILE                          the entries of a container file or ZIP archive\n"
    "  extract FILE MEMBER                one entry (index or name) to standard output\n"
    "  run FILE PROGRAM                   runs one signature program over the file\n"
    "  repair FILE PROGRAM OUT            runs a repair program over a copy of the file\n"
    "                                     and writes the copy to OUT\n"
    "  sets FIND NAMES REPAIR EXTRA HIT MISS\n"
    "                                     loads a DAT set and prints its answers\n"
    "  update FIND NAMES REPAIR PACKAGE OUTDIR\n"
    "                                     applies an increment package, writes the new\n"
    "                                     set into OUTDIR and prints its set id\n"
    "  tour                               the build tag, the versions and every class\n"
    "  --help                             this text (COMMAND --help: the command's)\n"
    "A first `--` among a command's arguments ends its options: FILE may then\n"
    "start with `-`.\n"
    "\n"
    "Exit status, for every command:\n"
    "  0  done, and nothing was found\n"
    "  1  something was found (scan, run)\n"
    "  2  an error, or nothing done (told on standard error, with the file and\n"
    "     the reason)\n"
    "An output whose reader went away (`| head -1`) ends a command by SIGPIPE,\n"
    "as it ends other tools: status 141 in a shell, nothing told. Where SIGPIPE\n"
    "is ignored the write fails instead: status 2, told.\n";

// The commands, how many arguments each takes after its word (-1: any) and
// its usage (scan's has a text of its own).
struct Command {
    const char* word;
    int arguments;
    const char* usage;
};
const Command kCommands[] = {
    {"scan", -1, nullptr},
    {"identify", 1,
     "identify FILE\n\n"
     "Prints FILE's type mask with the names of its bits, then what the format\n"
     "handlers found: the PE entry offset and sections, the ELF entry offset, the\n"
     "SWF tags or the text's line end. FILE is read where the identifier asks, so\n"
     "a file of any size is identified without being read whole; an empty FILE has\n"
     "no type (`FILE: empty file`, status 2).\n"},
    {"list", 1,
     "list FILE\n\n"
     "Opens FILE with the first container class that accepts it, or else as a ZIP\n"
     "archive, and prints one line an entry: index, name, size and property bits.\n"
     "FILE is read where the container asks, whatever its size; an empty FILE is\n"
     "no container (`FILE: empty file`, status 2). The scan opens more: gzip, bzip2,\n"
     "xz, tar and 7z files and LZMA-compressed SWF movies are read by the scan\n"
     "alone, and list and extract refuse them.\n"},
    {"extract", 2,
     "extract FILE MEMBER\n\n"
     "Writes one entry of FILE, opened as list opens it, to standard output:\n"
     "MEMBER is its index when it is all digits, else its exact name. An entry\n"
     "not written whole (encrypted, or readable only in part) is an error, as is an\n"
     "empty FILE (`FILE: empty file`).\n"},
    {"run", 2,
     "run FILE PROGRAM\n\n"
     "Runs the signature program in PROGRAM over FILE in detection mode and\n"
     "prints the RunResult and each detection record. FILE is read where the\n"
     "program asks, whatever its size; an empty FILE is not run on and answers as\n"
     "the scan does (`FILE: OK (empty)`, status 0). PROGRAM is refused (status 2,\n"
     "named, with the reason) when it is empty or when the machine cannot step\n"
     "through it as a detection program: no instruction after its header (and the\n"
     "header's continuation), a header or an instruction that runs past its end,\n"
     "or its header names no file type.\n"},
    {"repair", 3,
     "repair FILE PROGRAM OUT\n\n"
     "Runs the repair program in PROGRAM over a memory copy of FILE, writes the\n"
     "copy to OUT (never to FILE) and prints the RunResult, RepairOutcome,\n"
     "RunStatus, the repair notes and the new size. A FILE that is empty or larger\n"
     "than 256 MiB (the memory copy's bound) is refused, and PROGRAM as run refuses\n"
     "it, as a repair program (which has no header): status 2, named, with the\n"
     "reason. OUT is replaced whole or not at all, and keeps its owner, group and\n"
     "permission bits; where its folder takes no new file or it cannot be replaced\n"
     "(a mount point), OUT is written in place, told: over its old bytes from its\n"
     "start, with the signals held, then cut to the copy's length. A symbolic link\n"
     "that names no file is not replaced. SIGHUP, SIGINT, SIGQUIT, SIGTERM and\n"
     "SIGPIPE leave no part of the copy behind; SIGKILL can leave the hidden\n"
     "temporary file (.scancore-repair-XXXXXX) beside OUT.\n"
     "\n"
     "Exit status:\n"
     "  0  OUT holds the copy\n"
     "  2  OUT was not written (told, with OUT and the reason; OUT is as it was,\n"
     "     or, where a write in place failed after its first bytes, told as\n"
     "     damaged with how many bytes of the copy it holds); or OUT holds the copy\n"
     "     but the program ended with a run error, or OUT's folder could not be\n"
     "     synced, or this report could not be written (told)\n"},
    {"sets", 6,
     "sets FIND NAMES REPAIR EXTRA HIT MISS\n\n"
     "Loads the three DAT files as a set and EXTRA as its extra set and prints the\n"
     "set's answers and the MD5 lookups of HIT and MISS (32 hex digits each).\n"},
    {"update", 5,
     "update FIND NAMES REPAIR PACKAGE OUTDIR\n\n"
     "Applies the increment package to the DAT set, writes the three new files\n"
     "into OUTDIR (a folder that exists) beside their final names, loads them as\n"
     "a set and only then puts them in place, with the owner, group and mode of\n"
     "the files they replace, and prints the new set's id. One update of a folder\n"
     "runs at a time.\n"
     "\n"
     "Exit status:\n"
     "  0  OUTDIR holds the new set\n"
     "  2  OUTDIR is as it was (told, with the reason); or OUTDIR holds the new\n"
     "     set but the folder could not be synced, or this report could not be\n"
     "     written (told)\n"},
    {"tour", 0,
     "tour\n\n"
     "Prints the build tag and the versions and creates every class the library\n"
     "serves.\n"},
};

// A command's usage, with its share of the program's exit status.
void PrintCommandUsage(const Command& command, FILE* out) {
    if (!command.usage) {
        PrintScanUsage(out);
        return;
    }
    fprintf(out, "usage: scancore_example_host [LIBRARY] %s", command.usage);
    // A usage that tells its statuses itself.
    if (strstr(command.usage, "\nExit status:")) return;
    fprintf(out, "\nExit status: 0 done, %s2 an error or nothing done.\n",
            strcmp(command.word, "run") == 0 ? "1 something was found, " : "");
}

const Command* FindCommand(const char* word) {
    for (const Command& command : kCommands)
        if (strcmp(command.word, word) == 0) return &command;
    return nullptr;
}

// libscancore.so in this program's folder, or an empty string when it is
// not there.
std::string LibraryBeside(const char* argv0) {
    std::string self;
    char link[4096];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    if (n > 0) self.assign(link, static_cast<size_t>(n));
    else if (argv0 && strchr(argv0, '/')) self = argv0;
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos) return std::string();
    const std::string beside = self.substr(0, slash + 1) + "libscancore.so";
    return access(beside.c_str(), R_OK) == 0 ? beside : std::string();
}

bool IsHelp(const char* word) { return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0; }

// Runs the command that the arguments name; `word` is set to its word.
int Dispatch(int argc, char** argv, const char** word) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (IsHelp(argv[1])) {
        fputs(kUsage, stdout);
        return 0;
    }
    // LIBRARY is left out when the first argument is a command word.
    std::string library;
    int first = 1;  // the command word's index
    if (!FindCommand(argv[1])) {
        library = argv[1];
        first = 2;
    }
    if (first >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (IsHelp(argv[first])) {
        fputs(kUsage, stdout);
        return 0;
    }
    const Command* found = FindCommand(argv[first]);
    if (!found) {
        fprintf(stderr, "unknown command %s\n", example::EscapeName(argv[first]).c_str());
        example::TellTryHelp(nullptr);
        return 2;
    }
    *word = found->word;
    // --help before any `--` asks for the command's usage, as for the scan.
    if (ScanWantsHelp(argc - first - 1, argv + first + 1)) {
        PrintCommandUsage(*found, stdout);
        return 0;
    }
    // The arguments after the command word; for a command other than the
    // scan (whose options end at `--` in its own parsing), a first `--` ends
    // the options and is dropped, so that FILE may start with `-`.
    std::vector<char*> arguments(argv + first + 1, argv + argc);
    if (strcmp(found->word, "scan") != 0)
        for (size_t i = 0; i < arguments.size(); ++i)
            if (strcmp(arguments[i], "--") == 0) {
                arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    if (found->arguments >= 0 && static_cast<int>(arguments.size()) != found->arguments) {
        fprintf(stderr, "%s takes %s\n", found->word, example::Counted(found->arguments, "argument").c_str());
        example::TellTryHelp(found->word);
        return 2;
    }
    if (library.empty()) {
        library = LibraryBeside(argv[0]);
        if (library.empty()) {
            fprintf(stderr, "no LIBRARY given and no libscancore.so beside this program\n\n%s", kUsage);
            return 2;
        }
    }
    // The arguments as the commands below read them: LIBRARY COMMAND ....
    std::vector<char*> words;
    words.push_back(argv[0]);
    words.push_back(const_cast<char*>(library.c_str()));
    words.push_back(argv[first]);
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.push_back(nullptr);
    return RunCommand(static_cast<int>(words.size()) - 1, words.data());
}

}  // namespace

// A command's answer stands only when its output was written: else it is
// told on standard error and the status is 2, whatever the command found.
int main(int argc, char** argv) {
    const char* word = "help";
    const int status = Dispatch(argc, argv, &word);
    return example::scan::OutputLost(word) ? 2 : status;
}

namespace {

int RunCommand(int argc, char** argv) {
    const char* path = argv[1];
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 2;
    }
    const EntryTable* table = static_cast<const EntryTable*>(dlsym(handle, "func_table"));
    if (!table) {
        fprintf(stderr, "%s: func_table not found\n", path);
        dlclose(handle);
        return 2;
    }

    HeapAllocator allocator;
    table->SetHostAllocator(&allocator);

    // main checked the command word and its argument count.
    const char* command = argv[2];
    if (strcmp(command, "scan") == 0 || strcmp(command, "repair") == 0) example::CatchInterrupts();
    if (strcmp(command, "scan") == 0) {
        HostClassRegistry registry(table);
        // Blocks left behind are an error of the scan: status 2 unless
        // something was found.
        const int status = ScanTree(table, &allocator, &allocator.memory, &registry, argc - 3, argv + 3);
        const int finished = Finish(table, &allocator, handle, status, stderr);
        return finished != status && status != 1 ? 2 : status;
    }
    if (strcmp(command, "sets") == 0) {
        HostClassRegistry registry(table);
        return Finish(table, &allocator, handle, LoadDatSets(table, &allocator, &registry, argv + 3), stdout);
    }
    if (strcmp(command, "update") == 0) {
        HostClassRegistry registry(table);
        return Finish(table, &allocator, handle, UpdateDatSet(table, &allocator, &registry, argv + 3), stdout);
    }
    const bool identify = strcmp(command, "identify") == 0;
    const bool list = strcmp(command, "list") == 0;
    const bool extract = strcmp(command, "extract") == 0;
    const bool run = strcmp(command, "run") == 0;
    const bool repair = strcmp(command, "repair") == 0;
    if (identify || list || extract || run || repair) {
        HostClassRegistry registry(table);
        example::HostServices services(&registry);
        int status = 2;
        if (identify)
            status = IdentifyFile(&allocator, &allocator.memory, &services, argv[3]);
        else if (run)
            status = ScanFile(&allocator, &allocator.memory, &services, argv[3], argv[4]);
        else if (repair)
            status = RepairFile(&allocator, &allocator.memory, &services, argv[3], argv[4], argv[5]);
        else if (list)
            status = ListContainer(&allocator, &allocator.memory, &services, argv[3]);
        else
            status = ExtractMember(&allocator, &allocator.memory, &services, argv[3], argv[4]);
        // Standard output of extract holds the entry's bytes only.
        return Finish(table, &allocator, handle, status, extract ? stderr : stdout);
    }

    // The tour.
    printf("build tag: %s\n", table->GetBuildTag());
    printf("version: %u\n", table->GetVersionNumber());
    printf("revision: %u\n", table->GetRevisionNumber());

    int failures = 0;
    for (u32 classNumber : kClasses) {
        void* out = nullptr;
        u32 result = table->GetClassObject(classNumber, IID_CLASS_FACTORY, &out);
        if (result != RESULT_OK) {
            printf("class %u: no factory (%u)\n", classNumber, result);
            ++failures;
            continue;
        }
        IClassFactoryCIM* factory = static_cast<IClassFactoryCIM*>(out);
        void* instance = nullptr;
        result = factory->CreateInstance(IID_UNKNOWN, nullptr, &instance);
        if (result != RESULT_OK) {
            printf("class %u: creation failed (%u)\n", classNumber, result);
            ++failures;
            factory->Release();
            continue;
        }
        IUnknownCIM* component = static_cast<IUnknownCIM*>(instance);
        char text[64];
        if (!component->GetError()->Format(text, sizeof text)) text[0] = 0;
        printf("class %u: class id %u, error record %s\n", classNumber, component->GetClassId(), text);
        component->Release();
        factory->Release();
    }

    // Class 68 with interface 20, created through the host's registry.
    HostClassRegistry registry(table);
    example::HostServices services(&registry);
    void* created = nullptr;
    u32 result = CreateComponent(&created, example::kIdentifyClass, IID_TYPE_IDENTIFY, &services, nullptr);
    if (result == RESULT_OK && created) {
        IUnknownCIM* component = static_cast<IUnknownCIM*>(created);
        printf("created through the registry: class id %u\n", component->GetClassId());
        component->Release();
    } else {
        printf("creation through the registry failed (%u)\n", result);
        ++failures;
    }
    // The registry's factory reference was given back: this one is the only one.
    void* factory = nullptr;
    if (table->GetClassObject(example::kIdentifyClass, IID_CLASS_FACTORY, &factory) == RESULT_OK) {
        u32 left = static_cast<IClassFactoryCIM*>(factory)->Release();
        printf("factory references left: %u\n", left);
        if (left != 0) ++failures;
    }

    table->SetHostAllocator(nullptr);
    printf("live blocks after release: %ld\n", allocator.live);
    dlclose(handle);
    return failures == 0 && allocator.live == 0 ? 0 : 2;
}

}  // namespace
