// An engine File held in memory for the adapters' tests: content, name and
// path, status, kinds, rewind and seek answers, write support, the deletion
// and inheritance answers, a stored-name block and a memory image; counts
// every call the adapters make and the largest Read asked for.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "scanaccess/containers/engine_file.h"

namespace testhost {

class MemoryEngineFile : public File {
public:
    // On the process heap, so tests need no installed allocator.
    static void* operator new(size_t size);
    static void operator delete(void* block);

    explicit MemoryEngineFile(std::vector<u8> content = {}, const char* path = "dir/member.bin");

    // File slots.
    bool IsA(u32 kind) override { return kinds.count(kind) != 0; }
    u32 GetStatus() override { return status; }
    void GetName(char* out, u32 outSize) override;
    void GetPath(char* out, u32 outSize) override;
    bool Rewind() override;
    bool OpenWrite() override;
    void CloseWrite() override;
    u32 Read(void* buffer, u32 count) override;
    u32 Write(const void* buffer, u32 count) override;
    bool SetSize(u32 newSize) override;
    bool Delete() override;
    bool Rename(const char* name) override;
    bool Seek(u32 position) override;
    u32 Tell() override { return position; }
    bool Commit() override;
    bool InheritsFlag10() override { return inherits10; }
    bool DeletesThroughFile() override { return deletesThroughFile; }
    bool IsDeletable() override { return deletable; }
    FileBuffer* GetSourceBuffer() override { return sourceBuffer; }

    void SetContent(std::vector<u8> bytes);
    // The name is the path's part after its last '/'.
    std::string Name() const;

    // Settings.
    std::vector<u8> content;
    std::string path;
    std::set<u32> kinds{0};
    u32 status = 0;
    bool rewindAnswer = true;
    bool openWriteAnswer = true;
    bool setSizeAnswer = true;
    bool deleteAnswer = true;
    bool renameAnswer = true;
    bool commitAnswer = true;
    bool inherits10 = false;
    bool deletesThroughFile = false;
    bool deletable = false;
    // Seeks to this position or beyond are refused.
    u64 seekLimit = ~0ull;
    // Reads deliver at most this many bytes in all (a file that ends early).
    u64 readableBytes = ~0ull;
    FileBuffer* sourceBuffer = nullptr;

    // State and counters.
    u32 position = 0;
    bool writing = false;
    u32 seeks = 0;
    u32 reads = 0;
    u32 largestRead = 0;
    std::vector<u32> readCounts;
    u32 rewinds = 0;
    u32 writes = 0;
    u32 closes = 0;
    u32 deletes = 0;
    u32 commits = 0;
    std::string renamedTo;
};

}  // namespace testhost
