// What the read-only members of the NSIS and compressed-movie containers
// answer through their raw IScanObject slots, as a host calls them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/raw_call.h"

namespace containertest {

// IContainer and IScanObject slots as a host calls them.
enum : unsigned {
    C_REWIND = 8, C_NEXT = 9, C_OPEN_ENTRY = 10, C_GET_NAME = 11, C_HAS_PROPERTIES = 12, C_CLOSE = 13,
    C_OPEN_DIRECTORY = 14, C_OPEN_CONTAINER = 15, C_TYPE_CODE = 16,
    S_GET_FILE_CACHE = 8, S_HAS_PROPERTIES = 9, S_GET_NAME = 10, S_GET_SIZE = 11, S_READ = 12, S_OPEN_WRITE = 13,
    S_CLOSE_WRITE = 14, S_WRITE = 15, S_SET_SIZE = 16, S_RENAME = 17, S_DELETE = 18, S_COMMIT = 19,
    S_GET_CONTAINER = 20, S_GET_ROOT = 21, S_GET_FILE_OBJECT = 22, S_GET_PARENT = 23,
};

inline uint64_t EntrySize(void* entry) {
    uint64_t size = 0;
    EXPECT_TRUE(testhost::RawCall<uint32_t>(entry, S_GET_SIZE, &size) & 0xFF);
    return size;
}

// Reads the member from `offset` to its end (at most about `cap` bytes) in
// pieces of `piece` bytes; no read may fail or answer more than it was asked.
inline std::vector<uint8_t> ReadMember(void* entry, uint64_t offset, uint32_t piece, uint64_t cap) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(piece);
    while (out.size() < cap) {
        uint64_t done = 0;
        const uint32_t read =
            testhost::RawCall<uint32_t>(entry, S_READ, offset, buffer.data(), static_cast<uint64_t>(piece), &done);
        EXPECT_TRUE(read & 0xFF);
        if (done == 0) break;
        EXPECT_LE(done, piece);
        out.insert(out.end(), buffer.begin(), buffer.begin() + done);
        offset += done;
    }
    return out;
}

// Every write refused (nothing written), closing and committing answered,
// and the member names its container and its parent object.
inline void ExpectReadOnlyMember(void* entry, void* container, void* parent) {
    uint64_t done = 99;
    uint8_t byte = 0;
    EXPECT_FALSE(testhost::RawCall<uint32_t>(entry, S_OPEN_WRITE) & 0xFF);
    EXPECT_TRUE(testhost::RawCall<uint32_t>(entry, S_CLOSE_WRITE) & 0xFF);
    EXPECT_FALSE(testhost::RawCall<uint32_t>(entry, S_WRITE, uint64_t(0), &byte, uint64_t(1), &done) & 0xFF);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(testhost::RawCall<uint32_t>(entry, S_SET_SIZE, uint64_t(0)) & 0xFF);
    EXPECT_FALSE(testhost::RawCall<uint32_t>(entry, S_RENAME, "x") & 0xFF);
    EXPECT_FALSE(testhost::RawCall<uint32_t>(entry, S_DELETE) & 0xFF);
    EXPECT_TRUE(testhost::RawCall<uint32_t>(entry, S_COMMIT) & 0xFF);
    void* named = nullptr;
    EXPECT_TRUE(testhost::RawCall<uint32_t>(entry, S_GET_CONTAINER, &named) & 0xFF);
    EXPECT_EQ(named, container);
    named = nullptr;
    EXPECT_TRUE(testhost::RawCall<uint32_t>(entry, S_GET_PARENT, &named) & 0xFF);
    EXPECT_EQ(named, parent);
}

// Reads at the member's end and beyond succeed with nothing read.
inline void ExpectNothingReadFrom(void* entry, uint64_t size) {
    uint8_t byte = 0;
    for (uint64_t at : {size, size + 1, uint64_t(1) << 40}) {
        uint64_t done = 99;
        EXPECT_TRUE(testhost::RawCall<uint32_t>(entry, S_READ, at, &byte, uint64_t(1), &done) & 0xFF);
        EXPECT_EQ(done, 0u);
    }
}

}  // namespace containertest
