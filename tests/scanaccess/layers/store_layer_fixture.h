// Set-up shared by the tests of the store's decorators: a private real
// directory reached through the class-1 directory double, and backing files
// in it that answer their directory as container (so GetScanObjectPath
// names them).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/objects/temp_file_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"
#include "host/temp_folder.h"
#include "scanaccess/decorators/scan_object_decorator.h"

namespace storetest {

inline std::vector<u8> Pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    u32 x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    return v;
}

using testhost::FileBytes;

// A host file as the store's own temporary file presents it: its container
// is the directory it was opened through. Counts the reads that reach it.
class InDirectory : public CIScanObjectDecorator {
public:
    InDirectory(IScanObject* inner, IContainer* directory) : CIScanObjectDecorator(nullptr, inner), m_directory(directory) {}

    u32 GetClassId() override { return 0; }
    bool GetContainer(IContainer** out) override {
        if (!out) return false;
        *out = m_directory;
        return m_directory != nullptr;
    }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        ++reads;
        return CIScanObjectDecorator::Read(offset, buffer, count, done);
    }

    std::atomic<int> reads{0};

private:
    IContainer* m_directory;
};

class StoreLayerTest : public ::testing::Test {
protected:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

    void SetUp() override {
        std::string pattern = testhost::TempPath("storelayersXXXXXX");
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        dir = pattern;
        void* directory = nullptr;
        ASSERT_EQ(RESULT_OK, CreateHostComponent(&directory, 1, 3, &services, nullptr));
        folder = static_cast<IContainer*>(directory);
        DirectoryOpenParams params = {dir.c_str(), nullptr, 0};
        ASSERT_TRUE(folder->OpenDirectory(&params));
    }
    void TearDown() override {
        for (InDirectory* file : files) file->Release();
        files.clear();
        if (folder) folder->Release();
        folder = nullptr;
        EXPECT_EQ(0, nftw(dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS));
    }

    // Creates `name` with `content` and opens it through the directory. The
    // fixture keeps one reference; `hostFile` gets the host object beneath.
    InDirectory* Backing(const std::string& name, const std::vector<u8>& content,
                         testhost::HostFileObject** hostFile = nullptr) {
        IScanObject* object = nullptr;
        EXPECT_TRUE(folder->OpenEntry(name.c_str(), 1, &object));
        if (!object) return nullptr;
        if (hostFile) *hostFile = host.lastFile;
        u64 done = 0;
        if (!content.empty()) {
            EXPECT_TRUE(object->Write(0, content.data(), content.size(), &done));
        }
        InDirectory* file = new InDirectory(object, folder);
        file->AddRef();
        object->Release();
        files.push_back(file);
        return file;
    }
    std::string PathOf(const std::string& name) const { return dir + "/" + name; }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestHostServices services;
    testhost::TempHost host{services};
    std::string dir;
    IContainer* folder = nullptr;
    std::vector<InDirectory*> files;
};

// Reads `count` bytes at `offset` and checks them against `model`.
inline bool ReadsAsModel(IScanObject* object, const std::vector<u8>& model, u64 offset, u64 count) {
    std::vector<u8> got(static_cast<size_t>(count));
    u64 done = 0;
    if (!object->Read(offset, got.data(), count, &done) || done != count) return false;
    return std::equal(got.begin(), got.end(), model.begin() + static_cast<ptrdiff_t>(offset));
}

}  // namespace storetest
