// Any bytes as the host backing file of the MD5 store. The store is built
// over it: either the stored database is taken over (then every content
// byte reads back and the file is not changed) or the file is emptied and a
// new store is written over it. Nothing may leak.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "fuzz/targets/backing_file.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"
#include "host/services/test_populate.h"
#include "scanaccess/store/md5_temp_file_manager.h"

namespace {

// The key, fingerprint and host version the seeds were written with.
const u8 kKey[] = "fuzz-store-key-0123456789";
const u8 kFingerprint[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class StatePopulate : public testhost::TestPopulate {
public:
    bool LoadState(const u8*, u32 length) override { return length == DB_POPULATE_STATE_SIZE; }
    void SaveState(TCheckedArray<u8>* out) override {
        u8 state[DB_POPULATE_STATE_SIZE] = {};
        out->AppendRange(state, sizeof(state));
    }
};

std::vector<u8> FileBytes(const std::string& path) {
    std::vector<u8> bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    u8 chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    close(fd);
    return bytes;
}

void Run(const uint8_t* data, size_t size) {
    const std::string& folder = fuzzbacking::Folder("md5fuzz");
    const std::string path = folder + "/store.db";
    testhost::TestHostServices services;
    testhost::StoreHost host(services);
    StatePopulate database;
    IScanObject* file = fuzzbacking::OpenInputFile(host, folder, "store.db", data, size);
    {
        CVMD5TempFileManager* manager = new CVMD5TempFileManager();
        TCheckedArray<u8> key;
        TCheckedArray<u8> fingerprint;
        key.AppendRange(kKey, sizeof(kKey) - 1);
        fingerprint.AppendRange(kFingerprint, sizeof(kFingerprint));
        FUZZ_CHECK(manager->BuildStorageStack(&database, &services, nullptr, &key, file, &fingerprint));
        IScanObject* store = manager->GetStorageObject();
        FUZZ_CHECK(store);
        u64 contentSize = 0;
        FUZZ_CHECK(store->GetSize(&contentSize));
        if (manager->IsReused()) {
            // Taken over: every byte reads, the file stays as it was.
            fuzzbacking::ReadContent(store, contentSize);
            FUZZ_CHECK(manager->FinalizeStorage());
            FUZZ_CHECK(!manager->IsStorageInvalid());
            FUZZ_CHECK(FileBytes(path) == std::vector<u8>(data, data + size));
        } else {
            FUZZ_CHECK(contentSize == 0 && FileBytes(path).empty());
            u64 done = 0;
            FUZZ_CHECK(store->Write(0, data, size < 9000 ? size : 9000, &done));
            FUZZ_CHECK(manager->FinalizeStorage());
        }
        delete manager;
    }
    file->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    testhost::TestAllocator allocator;
    {
        testhost::ScopedAllocator scoped(&allocator);
        Run(data, size);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
