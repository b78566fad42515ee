// The code resources of a Palm OS resource database: the database header and
// the resource list are checked and the ids and data offsets of up to 32
// resources of type 'code' collected. All numbers in the file are
// big-endian.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class FileBuffer;

const u32 PALM_HEADER_SIZE = 72;
const u32 PALM_LIST_HEADER_SIZE = 6;
const u32 PALM_ENTRY_SIZE = 10;
const u32 PALM_CODE_LIMIT = 32;
const u32 PALM_TYPE_CODE = 0x636F6465;  // 'code'

class PalmResource : public MemoryBase {
public:
    explicit PalmResource(FileBuffer* file);
    ~PalmResource() override {}
    PalmResource(const PalmResource&) = delete;
    PalmResource& operator=(const PalmResource&) = delete;

    // A valid database with at least one code resource.
    bool IsReady() const { return m_ready != 0; }
    // The data offset of the first code resource with this id; 0 when not
    // ready or not collected.
    u32 GetCodeOffset(u16 id) const;
    u16 Count() const { return m_count; }

private:
    bool ReadHeader();
    bool ReadResourceList();

    struct CodeResource {
        u16 id;
        u32 offset;
    };

    FileBuffer* m_file;
    CodeResource m_code[PALM_CODE_LIMIT];
    u16 m_count;
    u32 m_ready;
};
