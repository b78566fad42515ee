// Shared set-up of the protected store tests: a private folder named by
// TMPDIR, a host with the listing directory double, a recording population
// double and helpers that look at the folder and the files from outside.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/objects/store_directory.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"
#include "host/services/test_populate.h"
#include "host/temp_folder.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/store/md5_temp_file_manager.h"
#include "scanaccess/decorators/scan_object_decorator.h"

namespace md5store {

using testhost::FileBytes;
using testhost::ListDir;

inline void WriteFileBytes(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<u8> Random(size_t n, u32 seed) {
    std::vector<u8> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<u8>(rng());
    return v;
}

inline std::string Hex(const u8* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline bool WriteAll(IScanObject* object, u64 offset, const std::vector<u8>& bytes) {
    u64 done = 0;
    return object->Write(offset, bytes.data(), bytes.size(), &done) && done == bytes.size();
}

inline bool ReadBack(IScanObject* object, u64 offset, u64 count, std::vector<u8>* out) {
    out->assign(static_cast<size_t>(count), 0);
    u64 done = 0;
    return object->Read(offset, out->data(), count, &done) && done == count;
}

// The path of the store's own temporary file; empty without one.
inline std::string OwnFilePath(CVMD5TempFileManager* manager) {
    TSFilename path;
    if (!manager->OwnTempFile() || !GetScanObjectPath(manager->OwnTempFile(), &path)) return std::string();
    return path.GetPath();
}

// A private folder named by TMPDIR for the fixture's length.
class StoreFolder {
public:
    StoreFolder() {
        std::string pattern = testhost::TempPath("md5storeXXXXXX");
        if (mkdtemp(&pattern[0])) path = pattern;
        const char* old = getenv("TMPDIR");
        if (old) saved = old, hadSaved = true;
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~StoreFolder() {
        for (const std::string& name : ListDir(path)) {
            std::string full = path + "/" + name;
            if (unlink(full.c_str()) != 0) rmdir(full.c_str());
        }
        rmdir(path.c_str());
        if (hadSaved)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;

    std::vector<std::string> Names() const { return ListDir(path); }
    std::string Path(const std::string& name) const { return path + "/" + name; }

    std::string path;

private:
    std::string saved;
    bool hadSaved = false;
};

inline TCheckedArray<u8>* FillArray(TCheckedArray<u8>* array, const std::vector<u8>& bytes) {
    array->Clear();
    array->AppendRange(bytes.data(), bytes.size());
    return array;
}

inline std::vector<u8> TestKey() { return Random(37, 0x5eed); }
inline std::vector<u8> TestFingerprint() { return Random(16, 0xf1f1); }

// A population double whose state is 1024 bytes that it saves and takes back.
class StatefulPopulate : public testhost::TestPopulate {
public:
    StatefulPopulate() : state(Random(DB_POPULATE_STATE_SIZE, 0x57a7e)) {}
    bool LoadState(const u8* bytes, u32 length) override {
        ++loadCalls;
        if (length != DB_POPULATE_STATE_SIZE) return false;
        loaded.assign(bytes, bytes + length);
        return true;
    }
    void SaveState(TCheckedArray<u8>* out) override {
        ++saveCalls;
        out->AppendRange(state.data(), state.size());
    }
    std::vector<u8> state;
    std::vector<u8> loaded;
    int loadCalls = 0;
};

// One store with its host and database doubles; the allocator is the
// caller's.
struct StoreRig {
    StoreRig() : host(services), manager(new CVMD5TempFileManager()) {}
    ~StoreRig() { delete manager; }
    StoreRig(const StoreRig&) = delete;
    StoreRig& operator=(const StoreRig&) = delete;

    // Tears the store down, as its owner does.
    void DropManager() {
        delete manager;
        manager = nullptr;
    }

    // Builds over the host file when one is given, else over an own
    // temporary file (or a storage object with a storage context).
    bool Build(IScanObject* hostFile = nullptr, void* storageContext = nullptr,
               std::vector<u8> keyBytes = TestKey(), std::vector<u8> fingerprintBytes = TestFingerprint()) {
        TCheckedArray<u8> key;
        TCheckedArray<u8> fingerprint;
        FillArray(&key, keyBytes);
        FillArray(&fingerprint, fingerprintBytes);
        bool built = manager->BuildStorageStack(&database, &services, storageContext, &key, hostFile, &fingerprint);
        EXPECT_TRUE(key.IsEmpty());
        EXPECT_TRUE(fingerprint.IsEmpty());
        key.Free();
        fingerprint.Free();
        return built;
    }
    IScanObject* Store() { return manager ? manager->GetStorageObject() : nullptr; }
    // Writes `content` at 0 and finalizes.
    bool Fill(const std::vector<u8>& content) {
        return Store() && WriteAll(Store(), 0, content) && manager->FinalizeStorage();
    }

    testhost::TestHostServices services;
    testhost::StoreHost host;
    StatefulPopulate database;
    CVMD5TempFileManager* manager;
};

}  // namespace md5store
