// Applies a database-difference package: the names and repair images are
// rebuilt by byte difference and verified; the find image's item offsets are
// taken out and zeroed, the neutral image is rebuilt by byte difference, and
// the new offsets, decoded from the package's offset tables, are written
// back before the new find image is verified.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IHostCryptoProvider;
class CDATSetCache;
class CDeltaGen;
class DecryptDatabase;
class IntermediateDatabase;

class DRIVERSET : public MemoryBase {
public:
    DRIVERSET(CDATSetCache* images, IHostCryptoProvider* crypto);
    ~DRIVERSET() override;
    DRIVERSET(const DRIVERSET&) = delete;
    DRIVERSET& operator=(const DRIVERSET&) = delete;

    // The names (1) or repair (2) database over its image, status 0 and
    // opened for writing; the caller owns it.
    bool OpenFileDatabase(u32 kind, DecryptDatabase** out);
    // The find database over image 0, kept in the set.
    bool OpenFindDatabase();
    DecryptDatabase* GetDatabase(u32 kind) const;
    void SetDatabase(u32 kind, DecryptDatabase* database);
    void ClearDatabase(u32 kind);
    IntermediateDatabase* Find() const { return m_find; }

private:
    CDATSetCache* m_images;
    IntermediateDatabase* m_find;
    DecryptDatabase* m_names;
    DecryptDatabase* m_repair;
    IHostCryptoProvider* m_crypto;
};

// Decodes one offset table of a package against an old table.
class OffsetBuilder : public MemoryBase {
public:
    explicit OffsetBuilder(CDeltaGen* package) : m_package(package), m_failed(0) {}

    // A new table (zeroed, `*count` entries) from the package's position;
    // false when it cannot be decoded or holds more than `maxEntries`
    // entries. An empty table answers a null table with count 0 and true.
    bool Build32(const u32* oldTable, u32 oldCount, u32 maxEntries, u32** out, u32* count);
    bool Build16(const u16* oldTable, u32 oldCount, u32 maxEntries, u16** out, u32* count);

private:
    u8 ReadU8();
    u16 ReadU16();
    i16 ReadS16() { return static_cast<i16>(ReadU16()); }
    u32 ReadU32();

    CDeltaGen* m_package;
    u8 m_failed;
};

class DifferenceExtractor : public MemoryBase {
public:
    explicit DifferenceExtractor(IHostCryptoProvider* crypto);
    ~DifferenceExtractor() override;
    DifferenceExtractor(const DifferenceExtractor&) = delete;
    DifferenceExtractor& operator=(const DifferenceExtractor&) = delete;

    bool Run(CDATSetCache* oldSet, CDATSetCache* newSet, CDeltaGen* package);
    ErrorRecord& Error() { return m_error; }

private:
    // Tables by role: 0 section 2 (16-bit), 1 section 3, 2 section 0,
    // 3 section 5, 4 section 4, 5 section 6 second fields, 6 section 6 first.
    enum { kTables = 7 };
    bool RebuildFile(u32 kind, CDATSetCache* oldSet, CDATSetCache* newSet);
    bool Extract(IntermediateDatabase* find);
    bool Restore(IntermediateDatabase* find);
    bool Allocate32(u32 role, u32 count);

    ErrorRecord m_error;
    CDeltaGen* m_package;
    u16* m_new16;
    u16* m_old16;
    u32* m_new32[kTables];
    u32* m_old32[kTables];
    u32 m_oldCount[kTables];
    u32 m_newCount[kTables];
    IHostCryptoProvider* m_crypto;
    DRIVERSET* m_oldSet;
    DRIVERSET* m_newSet;
    // Entries a new table may hold: no more than the new find image has bytes.
    u32 m_maxEntries;
};
