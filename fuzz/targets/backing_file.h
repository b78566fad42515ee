// Shared by the targets that take the input as the host backing file of a
// store: the input written to a file of a folder of their own, opened as the
// host opens a store's backing file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/objects/store_directory.h"
#include "host/temp_folder.h"

namespace fuzzbacking {

// A folder of its own in $TMPDIR (else /tmp), named after `tag`, made on the
// first call; the same folder on every later call. It goes at exit, with
// what is left in it.
inline const std::string& Folder(const char* tag) {
    static testhost::TempDir folder(tag);
    return folder.Path();
}

// Writes the input as the file `name` of `folder` and opens it through a
// listing of the folder; the caller releases it.
inline IScanObject* OpenInputFile(testhost::StoreHost& host, const std::string& folder, const char* name,
                                  const uint8_t* data, size_t size) {
    FUZZ_CHECK(!folder.empty());
    const std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);
    testhost::ListingDirectory* directory = new testhost::ListingDirectory(&host);
    DirectoryOpenParams params = {folder.c_str(), nullptr, 0};
    IScanObject* file = nullptr;
    FUZZ_CHECK(directory->OpenDirectory(&params) && directory->OpenEntry(name, 0, &file) && file);
    directory->Release();
    return file;
}

// Reads the `contentSize` bytes of the store's content, which must read whole.
inline std::vector<u8> ReadContent(IScanObject* store, u64 contentSize) {
    std::vector<u8> content(static_cast<size_t>(contentSize));
    u64 done = 0;
    FUZZ_CHECK(contentSize == 0 || (store->Read(0, content.data(), contentSize, &done) && done == contentSize));
    return content;
}

}  // namespace fuzzbacking
