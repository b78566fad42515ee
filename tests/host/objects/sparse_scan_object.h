// A writable host scanned object far larger than memory: bytes never written
// read as zeros, and only the written 4 KB pages are stored, in a map. It
// stands for archives of several GiB whose content is mostly a gap.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"

namespace testhost {

class SparseScanObject : public MemoryScanObject {
public:
    static const u32 kPageSize = 4096;

    // Starts with one reference and `size` zero bytes.
    explicit SparseScanObject(u64 size = 0, const char* name = nullptr);

    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    // No image in memory: everything goes through Read.
    bool GetMemoryImage(const void** data, u32* size) override;

    // Set-up and inspection without the write protocol: Put stores bytes
    // (growing the object), Get copies bytes out (zeros past the end).
    void Put(u64 offset, const void* data, size_t count);
    std::vector<u8> Get(u64 offset, size_t count) const;
    u64 Size() const { return m_size; }
    size_t StoredPages() const { return m_pages.size(); }
    // Writes the object to a file whose unwritten pages are holes.
    bool SaveSparse(const std::string& path) const;

private:
    void Store(u64 offset, const u8* data, u64 count);
    void Load(u64 offset, u8* out, u64 count) const;
    void DropFrom(u64 size);
    void AfterResize();

    // Page number -> its kPageSize bytes.
    std::map<u64, std::vector<u8>> m_pages;
    u64 m_size;
};

}  // namespace testhost
