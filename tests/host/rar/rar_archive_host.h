// Driving class 42 as a host does, for the RAR tests, the fuzz target and the
// bench: the component over an archive held in memory, its entries listed and
// read through raw interface slots; and the crafted archives of
// tests/tools/rar_writer.py.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_engine_context.h"

namespace testhost {

// IContainer and IScanObject slots as a host calls them.
enum RarHostSlot : unsigned {
    RC_REWIND = 8, RC_NEXT = 9, RC_OPEN_ENTRY = 10, RC_GET_NAME = 11, RC_HAS_PROPERTIES = 12, RC_CLOSE = 13,
    RC_OPEN_DIRECTORY = 14, RC_OPEN_CONTAINER = 15, RC_TYPE_CODE = 16,
    RS_HAS_PROPERTIES = 9, RS_GET_NAME = 10, RS_GET_SIZE = 11, RS_READ = 12, RS_GET_MEMORY_IMAGE = 24,
};

// Class 42 opened on one archive held in memory.
class RarArchiveHost {
public:
    // Options (option 1, the RAR3 code) go into `engine` before Open.
    RarArchiveHost();
    ~RarArchiveHost();
    RarArchiveHost(const RarArchiveHost&) = delete;
    RarArchiveHost& operator=(const RarArchiveHost&) = delete;

    // Creates the component through the factory and opens it on the bytes.
    bool Open(const std::vector<uint8_t>& archive, const char* name = "archive.rar");
    // The next entry or null (the reference is the caller's).
    void* Next();
    RawErrorRecord* Record();
    void* Container() const { return m_container; }

    TestEngineContext engine;

private:
    MemoryContainer* m_outer = nullptr;
    MemoryScanObject* m_parent = nullptr;
    void* m_container = nullptr;
};

struct RarEntryView {
    std::string name;
    uint64_t size = 0;
    uint32_t properties = 0;  // the bits of interest: 0x1, 0x2000, 0x4000, 0x8000
    std::vector<uint8_t> bytes;
};

// The entry's read slot, bool Read(u64 offset, void* buffer, u64 count, u64* done):
// up to `size` bytes at `offset`, the count read in *done.
inline bool RarRead(void* entry, uint64_t offset, void* data, uint64_t size, uint64_t* done) {
    return SlotCall<bool(uint64_t, void*, uint64_t, uint64_t*)>(entry, RS_READ, offset, data, size, done);
}
std::string RarEntryName(void* entry);
uint64_t RarEntrySize(void* entry);
uint32_t RarEntryProperties(void* entry);
// Reads from `offset` to the end (at most `cap` bytes) in pieces.
std::vector<uint8_t> RarReadEntry(void* entry, uint32_t piece, uint64_t offset = 0, uint64_t cap = 1u << 24);
// Every entry of the open component: names, sizes, properties and (when
// `read`) the content up to `cap` bytes; each entry released after use.
std::vector<RarEntryView> RarListEntries(RarArchiveHost* host, bool read, uint64_t cap = 1u << 24);

// The archive rar_writer.py makes of the JSON description (empty when python3
// is not at hand).
std::vector<uint8_t> CraftRar(const std::string& json);

}  // namespace testhost
