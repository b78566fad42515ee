// Walks an ActionScript 3 byte-code block (an abcFile) without decoding it:
// every variable-length structure is stepped over where it lies, and the
// position of each section is recorded.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CFileCache;

// Reads the block's fields; positions and counts are 64-bit, since products
// such as five values per exception pass 32 bits.
class CABCFormatReader {
public:
    virtual ~CABCFormatReader() {}
    virtual bool Read(u64 position, u8* buffer, u64 length, u64* got) = 0;

    bool ReadU8(u64 position, u8* value);
    bool ReadU16(u64 position, u16* value);
    // A variable-length value of up to five bytes; length is its byte count.
    bool ReadU30(u64 position, u32* value, u32* length);
    bool SkipU30(u64 position, u64* end);
    bool SkipU30s(u64 position, u64 count, u64* end);
};

class CCacheReader : public CABCFormatReader {
public:
    explicit CCacheReader(CFileCache* cache) : m_cache(cache) {}
    bool Read(u64 position, u8* buffer, u64 length, u64* got) override;
    CFileCache* Cache() const { return m_cache; }

private:
    CFileCache* m_cache;
};

// Positions of the sections, each that of its count.
struct ABCSectionTable {
    u64 blockStart;
    u64 constantPool;
    u64 intPool;
    u64 uintPool;
    u64 doublePool;
    u64 stringPool;
    u64 namespacePool;
    u64 nsSetPool;
    u64 multinamePool;
    u64 methodInfo;
    u64 metadata;
    u64 classes;
    u64 scripts;
    u64 methodBodies;
    u64 blockEnd;
    bool walked;
};

class CABCHandler : public MemoryBase {
public:
    explicit CABCHandler(CFileCache* cache);
    ~CABCHandler() override {}

    bool Walk(u64 start);
    const ABCSectionTable* GetSections() const { return m_table.walked ? &m_table : nullptr; }
    const ABCSectionTable& Table() const { return m_table; }
    CCacheReader& Reader() { return m_reader; }

private:
    bool ParseConstantPool(u64* position);
    bool SkipCounted(class CABCStructureSkipper& skipper, u64* position);
    bool SkipCountedMinusOne(class CABCStructureSkipper& skipper, u64* position);

    CCacheReader m_reader;
    ABCSectionTable m_table;
};
