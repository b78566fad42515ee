// The example host's scanning road as a fuzz harness: files written into a
// scratch folder of the process, scanned by ScanTree (examples/host/scan) with the
// test host's counting allocator, memory manager and class registry, with
// its output captured. Used by the targets that scan bytes end to end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../examples/host/scan/scan_tree.h"
#include "database/query/query_interfaces.h"
#include "fuzz_check.h"
#include "host/services/kept_blocks.h"
#include "host/services/test_allocator.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_memory_manager.h"
#include "runtime/component/entry_table.h"

// The sample signature set of examples/host/samples/scan_sample.py, written by the
// build (fuzz/CMakeLists.txt).
#ifndef SCANCORE_FUZZ_SAMPLE_SET
#error "SCANCORE_FUZZ_SAMPLE_SET names the sample set's folder"
#endif

class FuzzScanRoad {
public:
    // The limits each scan runs with.
    static constexpr uint64_t kMaxDepth = 3;
    static constexpr uint64_t kMaxMembers = 8;
    static constexpr uint64_t kMaxMemberBytes = 1 << 20;
    static constexpr uint64_t kMaxFileBytes = 4 << 20;

    struct Result {
        int status = -1;
        std::string output;
        uint64_t members = 0;
        uint64_t bytes = 0;
        bool summary = false;
    };

    FuzzScanRoad() {
        allocator.SetMemoryManager(&memory);
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/scancore-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        FUZZ_CHECK(mkdtemp(name.data()) != nullptr);
        m_dir = name.data();
    }
    ~FuzzScanRoad() {
        delete m_session;
        for (const std::string& file : m_files) unlink(file.c_str());
        rmdir(m_dir.c_str());
    }

    const std::string& Dir() const { return m_dir; }

    // Writes DIR/name (a path the destructor removes) and answers it.
    std::string Write(const std::string& name, const uint8_t* data, size_t size) {
        const std::string path = m_dir + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FUZZ_CHECK(fd >= 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd, data + done, size - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        FUZZ_CHECK(close(fd) == 0);
        bool known = false;
        for (const std::string& file : m_files) known = known || file == path;
        if (!known) m_files.push_back(path);
        return path;
    }
    void Remove(const std::string& name) { unlink((m_dir + "/" + name).c_str()); }

    // Loads the set in `setDir` once for all the scans that name it after
    // this (a warm-up scan loads it): each input then pays for its scan, not
    // for reading the whole set again. The set's blocks stay out from here
    // on; each scan must still give back all it takes. What the set keeps
    // from one scan to the next is the answer each table keeps for its next
    // query, made here for every table, so an input runs the same from here
    // as in a process of its own. Scans then use `crypto`, whatever they name.
    void KeepSet(IHostCryptoProvider* crypto, const std::string& setDir) {
        FUZZ_CHECK(m_session == nullptr);
        m_crypto = crypto;
        m_session = new ScanSession(&func_table, &allocator, &memory, &registry, crypto);
        // A few bytes, not an empty file: the scan runs the set's programs
        // and the set makes what it keeps for its queries.
        static const uint8_t kWarmUp[] = "warm-up";
        const std::string warmUp = Write("warm-up", kWarmUp, sizeof kWarmUp - 1);
        FUZZ_CHECK(Run(setDir, warmUp).status == 0);
        // A table keeps the answer last given back for its next query: one
        // query of every table now makes each keep its answer, so no scan
        // after this leaves one behind.
        IDatabase* db = m_session->Database();
        FUZZ_CHECK(db != nullptr);
        func_table.SetHostAllocator(&allocator);
        for (u32 table = 0; table < 64; ++table) {
            IResultSet* rows = nullptr;
            if (db->Query(table, 1, nullptr, &rows) && rows) rows->Release();
        }
        func_table.SetHostAllocator(nullptr);
    }

    // Large blocks a scan gives back (decoder windows, models, page heaps)
    // are kept for the next scan instead of going back to the heap.
    void KeepLargeBlocks() {
        allocator.KeepBlocksIn(&testhost::FuzzKeptBlocks());
        memory.KeepBlocksIn(&testhost::FuzzKeptBlocks());
    }

    // Scans `path` with the set in `setDir` under the limits above; the
    // host's blocks (allocator and memory manager) must all come back.
    Result Scan(IHostCryptoProvider* crypto, const std::string& setDir, const std::string& path) {
        const long blocks = allocator.LiveBlocks();
        const long pages = memory.LiveBlocks();
        m_crypto = crypto;
        Result result = Run(setDir, path);

        FUZZ_CHECK(allocator.LiveBlocks() == blocks);
        FUZZ_CHECK(memory.LiveBlocks() == pages);
        return result;
    }

    testhost::TestAllocator allocator;
    testhost::TestMemoryManager memory;
    testhost::TestClassRegistry registry;

private:
    // One scan with its output captured and its summary read.
    Result Run(const std::string& setDir, const std::string& path) {
        const std::string depth = std::to_string(kMaxDepth), memberCount = std::to_string(kMaxMembers),
                          memberBytes = std::to_string(kMaxMemberBytes), fileBytes = std::to_string(kMaxFileBytes);
        const char* args[] = {"--max-depth", depth.c_str(), "--max-members", memberCount.c_str(),
                              "--max-member-bytes", memberBytes.c_str(), "--max-file-bytes", fileBytes.c_str(),
                              "--", setDir.c_str(), path.c_str()};
        std::vector<char*> argv;
        for (const char* arg : args) argv.push_back(const_cast<char*>(arg));

        // Standard output goes to a scratch file for the time of the scan.
        Result result;
        fflush(stdout);
        FILE* capture = tmpfile();
        FUZZ_CHECK(capture != nullptr);
        const int saved = dup(1);
        FUZZ_CHECK(saved >= 0 && dup2(fileno(capture), 1) >= 0);
        result.status = m_session ? m_session->Scan(static_cast<int>(argv.size()), argv.data())
                                  : ScanTreeWith(&func_table, &allocator, &memory, &registry, m_crypto,
                                                 static_cast<int>(argv.size()), argv.data());
        fflush(stdout);
        FUZZ_CHECK(dup2(saved, 1) >= 0);
        close(saved);
        rewind(capture);
        char piece[4096];
        size_t got;
        while ((got = fread(piece, 1, sizeof piece, capture)) > 0) result.output.append(piece, got);
        fclose(capture);
        // SCANCORE_FUZZ_SHOW=1 shows each scan's lines (for looking into a finding).
        static const bool show = getenv("SCANCORE_FUZZ_SHOW") != nullptr;
        if (show) {
            fprintf(stderr, "scan status %d\n", result.status);
            fwrite(result.output.data(), 1, result.output.size(), stderr);
        }

        FUZZ_CHECK(result.status >= 0 && result.status <= 2);
        unsigned long long members = 0, bytes = 0;
        // The summary's lines start lines; a member's name is printed with
        // its control bytes escaped, so it can hold these words but never
        // start a line with them.
        const size_t at = result.output.find("\nMembers scanned: ");
        if (at != std::string::npos) {
            const size_t data = result.output.find("\nData scanned: ", at);
            FUZZ_CHECK(sscanf(result.output.c_str() + at, "\nMembers scanned: %llu", &members) == 1);
            FUZZ_CHECK(data != std::string::npos);
            const size_t open = result.output.find('(', data);
            FUZZ_CHECK(open != std::string::npos && sscanf(result.output.c_str() + open, "(%llu bytes)", &bytes) == 1);
            result.summary = true;
        }
        result.members = members;
        result.bytes = bytes;
        // A scan that ran printed its summary; it stayed inside its limits:
        // no more bytes scanned than one file may take, no more members than
        // kMaxMembers a container over kMaxDepth levels.
        FUZZ_CHECK(result.summary == (result.status != 2));
        if (result.summary) {
            FUZZ_CHECK(result.bytes <= kMaxFileBytes);
            uint64_t most = 0, level = 1;
            for (uint64_t d = 0; d < kMaxDepth; ++d) most += (level *= kMaxMembers);
            FUZZ_CHECK(result.members <= most);
        }
        return result;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
    ScanSession* m_session = nullptr;
    IHostCryptoProvider* m_crypto = nullptr;
};
