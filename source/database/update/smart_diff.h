// The byte-difference code: a bit-packed stream of codes that insert literal
// bytes or copy runs of the old image into the new one, with a running model
// of where the next copy is expected to start (base + anchor + 10240).
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CDeltaGen;

enum : u32 {
    kSmartDiffBias = 10240,
    kSmartDiffCopyPiece = 1024,
};

enum SmartDiffOperation : u32 {
    SMART_DIFF_NONE = 0,
    SMART_DIFF_LITERAL = 1,
    SMART_DIFF_SET_BASE = 2,
    SMART_DIFF_ABSOLUTE = 3,
    SMART_DIFF_RELATIVE = 4,
    SMART_DIFF_CONTINUE = 5,
    SMART_DIFF_END = 6,
};

// Bits most significant first; the package's bytes enter the accumulator at
// its low end, one byte per read.
class CDeltaBitBuffer : public MemoryBase {
public:
    explicit CDeltaBitBuffer(CDeltaGen* source);

    // n <= 32. Fewer than n bits left: ERR_READ_FAILED and 0.
    u32 ReadBits(u32 n);
    u32 ReadBit() { return ReadBits(1); }
    ErrorRecord& Error() { return m_error; }

private:
    void Refill();

    ErrorRecord m_error;
    u64 m_bits;
    u32 m_count;
    CDeltaGen* m_source;
};

class CSmartDiffCodes : public MemoryBase {
public:
    explicit CSmartDiffCodes(CDeltaGen* source);
    ~CSmartDiffCodes() override;
    CSmartDiffCodes(const CSmartDiffCodes&) = delete;
    CSmartDiffCodes& operator=(const CSmartDiffCodes&) = delete;

    // The next code's operation (1 to 6) with its length and value; 0 when
    // this reader's own record is set.
    u32 ReadCode(u32* length, u32* value);
    CDeltaBitBuffer* Bits() const { return m_bits; }
    ErrorRecord& Error() { return m_error; }

private:
    ErrorRecord m_error;
    CDeltaGen* m_source;
    CDeltaBitBuffer* m_bits;
};

class CSmartDiff : public MemoryBase {
public:
    CSmartDiff(IScanObject* oldImage, IScanObject* newImage, CDeltaGen* package);
    ~CSmartDiff() override;
    CSmartDiff(const CSmartDiff&) = delete;
    CSmartDiff& operator=(const CSmartDiff&) = delete;

    // Decodes the whole stream from the package's position, writing the new
    // image from offset 0.
    bool Apply();
    ErrorRecord& Error() { return m_error; }

private:
    bool Copy(u64 offset, u32 length);
    bool Literal(u32 length);

    ErrorRecord m_error;
    CSmartDiffCodes* m_codes;
    IScanObject* m_old;
    IScanObject* m_new;
    CDeltaGen* m_package;
    u8 m_buffer[kSmartDiffCopyPiece];
    u64 m_base;
    u64 m_anchor;
    u64 m_destination;
};
