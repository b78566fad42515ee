#include "scan/scan_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/services/test_crypto_provider.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"

#include "kit/host_kit.h"
#include "scan/scanner.h"
#include "scan/signature_set.h"

using example::scan::Now;
using example::scan::Options;
using example::scan::OutputLost;
using example::scan::ParseOptions;
using example::scan::PrintSummary;
using example::scan::Scanner;
using example::scan::SignatureSet;
using example::scan::StageClock;
using example::scan::Totals;

namespace {

const u16 kProductId = 77;  // the product the sample sets' defaults list

// Whether `path`, the folder argument `what`, names a folder; else told as
// `WHAT: PATH: REASON` on standard error.
bool UsableFolder(const char* what, const char* path) {
    std::string reason;
    struct stat info;
    if (!*path)
        reason = "an empty argument names no folder";
    else if (stat(path, &info) != 0)
        reason = example::EscapeName(path) + ": " + strerror(errno);
    else if (!S_ISDIR(info.st_mode))
        reason = example::EscapeName(path) + ": " + strerror(ENOTDIR);
    if (reason.empty()) return true;
    fprintf(stderr, "%s: %s\n", what, reason.c_str());
    return false;
}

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
        example::TellTryHelp("scan");
        return 2;
    }
    if (options.help) {
        PrintScanUsage(stdout);
        return 0;
    }
    // The folders named are looked at before anything is read or written:
    // an empty name names none (it would stand for / in the set's paths).
    if (!UsableFolder("SETDIR", options.setDir) || (options.repairDir && !UsableFolder("--repair DIR", options.repairDir)))
        return 2;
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
                // A path named that is no file or folder was not read.
                status = totals.infected > 0 ? 1 : totals.errors > 0 || totals.namedSkipped > 0 ? 2 : 0;
            }
        }
        if (ran) PrintSummary(totals, options, Now() - started);
    }
    func_table.SetHostAllocator(nullptr);
    // The caller cannot tell what was found from lines it did not get.
    if (OutputLost()) status = 2;
    return status;
}
