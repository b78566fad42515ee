// The record skippers of the ActionScript 3 block walker: each steps over one
// kind of structure and answers the position after it.
#pragma once

#include "formats/swf/abc_reader.h"

class CABCStructureSkipper {
public:
    virtual ~CABCStructureSkipper() {}
    // count records one after another from position.
    virtual bool SkipRecords(u64 position, u64 count, u64* end);
    virtual bool SkipOne(u64 position, u64* end) = 0;
};

// A skipper that reads through the page cache for itself.
class CABCCacheSkipper : public CABCStructureSkipper, public CCacheReader {
public:
    explicit CABCCacheSkipper(CFileCache* cache) : CCacheReader(cache) {}
};

#define SCANCORE_ABC_SKIPPER(Name)                                 \
    class Name : public CABCCacheSkipper {                         \
    public:                                                        \
        explicit Name(CFileCache* cache) : CABCCacheSkipper(cache) {} \
        bool SkipOne(u64 position, u64* end) override;             \
    }

SCANCORE_ABC_SKIPPER(CABCStringSkipper);
SCANCORE_ABC_SKIPPER(CABCNamespaceInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCNSSetInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCMethodInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCOptionDetailSkipper);
SCANCORE_ABC_SKIPPER(CABCMetadataInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCTraitsInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCInstanceInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCClassInfoSkipper);
SCANCORE_ABC_SKIPPER(CABCMethodBodySkipper);

#undef SCANCORE_ABC_SKIPPER

// Multinames know their pool's count: a parameterised type name (kind 0x1D)
// refers to other entries of the pool.
class CABCMultinameInfoSkipper : public CABCCacheSkipper {
public:
    CABCMultinameInfoSkipper(CFileCache* cache, u32 poolCount) : CABCCacheSkipper(cache), m_poolCount(poolCount) {}
    bool SkipOne(u64 position, u64* end) override;

private:
    bool SkipTypeName(u64 position, u64* end);

    u32 m_poolCount;
};
