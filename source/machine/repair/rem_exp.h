// Restores a program that a PE file keeps gzip-compressed as its resource
// 8879: the resource is found in the PE resource tree, decompressed into a
// temporary copy, and the copy replaces the scanned file's content.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVirtranFileAnalyser;
class CVirtranState;
class FileBufferPlus;
class GZIPFile;
class VirtualFile;
struct EngineContext;

const u32 REM_EXP_RESOURCE_ID = 8879;
// A decompressed program above this size is refused.
const u32 REM_EXP_COPY_LIMIT = 64u << 20;
// Levels of directories the search walks: type, name and language.
const u32 REM_EXP_TREE_DEPTH = 3;
// Directories one search may walk, and directory entries it may look at.
const u32 REM_EXP_DIRECTORY_LIMIT = 4096;
const u32 REM_EXP_ENTRY_BUDGET = 1u << 20;
const u32 REM_EXP_COPY_CHUNK = 512;

class RemExp : public MemoryBase {
public:
    // Locates the resource at once for a PE program or library.
    RemExp(CVirtranFileAnalyser* analyser, EngineContext* context, CVirtranState* state);
    ~RemExp() override;
    RemExp(const RemExp&) = delete;
    RemExp& operator=(const RemExp&) = delete;

    bool IsReady() const { return m_ready != 0; }
    // True when the PE32 header names a resource directory.
    bool ReadPEHeader();
    // The file offset of `rva` by the first section that holds it; the rva
    // itself when none does.
    u64 RvaToOffset(u32 rva);
    bool LocateResource(u32 id);
    // Depth-first search of the directory at `directory` (from the resource
    // root) for an entry of this id at any level; *out receives the data
    // entry's offset from the root.
    bool FindResourceData(u32 id, u32 directory, u32* out);
    // Writes the decompressed resource over the file from offset 0 and cuts
    // the file to its length.
    bool Restore();

    u32 DataOffset() const { return m_dataOffset; }
    u32 DataSize() const { return m_dataSize; }

private:
    bool ReadU16(u64 offset, u16* out);
    bool ReadU32(u64 offset, u32* out);
    // The offset of the directory's first entry (from the root), its named
    // and its total entry count, when the whole directory lies in the file.
    bool DirectoryEntries(u32 directory, u32* first, u32* named, u32* count);
    bool Walk(u32 id, u32 directory, u32 depth, u32* out);
    // Follows subdirectories through their first entries from `offset`
    // (depth of the directory holding it) to a data entry.
    bool Descend(u32 offset, u32 depth, u32* out);
    bool Visit(u32 directory);
    bool MakeCopy();

    CVirtranFileAnalyser* m_analyser;
    FileBufferPlus* m_file;
    EngineContext* m_context;
    CVirtranState* m_state;
    VirtualFile* m_copy;
    GZIPFile* m_gzip;
    u16 m_sectionCount;
    u64 m_sectionTable;
    u64 m_resourceRoot;
    u32 m_resourceRva;
    u32 m_resourceSize;
    u32 m_dataOffset;
    u32 m_dataSize;
    u8 m_buffer[REM_EXP_COPY_CHUNK];
    u8 m_ready;
    // The search's walked directories and the entries it may still read.
    u32* m_visited;
    u32 m_visitedCount;
    u32 m_entryBudget;
};
