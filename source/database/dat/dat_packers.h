// Packers of the DAT payload: the content view from a start offset, stored
// as it is or compressed into a bzip2 stream without its "BZh" signature, and
// back. Created on the stack by their user; they own nothing.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;

class CDAT5Pack : public MemoryBase {
public:
    // Unpacks `length` payload bytes of the source (from its offset 0) into
    // the destination from `destinationOffset`.
    virtual bool Unpack(IScanObject* destination, IScanObject* source, u64 destinationOffset, u64 length) = 0;
    // Packs the source from `start` to its end into the destination from
    // offset 0. False when a source read fails or ends early, or a write
    // stores fewer bytes than given.
    virtual bool Pack(IScanObject* destination, IScanObject* source, u64 start) = 0;
};

class CDAT5NoCompression : public CDAT5Pack {
public:
    bool Unpack(IScanObject* destination, IScanObject* source, u64 destinationOffset, u64 length) override;
    bool Pack(IScanObject* destination, IScanObject* source, u64 start) override;
};

class CDAT5BZIP2 : public CDAT5Pack {
public:
    enum : u32 { kChunkSize = 900000, kWindowSize = 5000 };

    // Takes a complete stream, and also the stored form without "BZh".
    bool Unpack(IScanObject* destination, IScanObject* source, u64 destinationOffset, u64 length) override;
    // Block size 9, work factor 30; the stream's first three bytes are not
    // written.
    bool Pack(IScanObject* destination, IScanObject* source, u64 start) override;
};
