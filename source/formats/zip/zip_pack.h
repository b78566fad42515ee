// The ZIP member packer: deflates the whole content of one scanned object into
// another (raw deflate, optionally followed by the Adler-32 of the input, most
// significant byte first) and reports the sizes and the CRC-32 of the input.
#pragma once

#include <zlib.h>

#include "scanaccess/containers/encoder_interface.h"
#include "runtime/types.h"

class ZIPPack : public IEncoder {
public:
    static const u32 OUTPUT_SIZE = 4096;

    ZIPPack();
    ~ZIPPack() override;
    ZIPPack(const ZIPPack&) = delete;
    ZIPPack& operator=(const ZIPPack&) = delete;

    // level -1 is zlib's default. Always true.
    bool SetParams(i32 level, u8 noHeader, u8 noTrailer);
    bool Encode(IScanObject* source, IScanObject* target) override;

    u64 CompressedSize() const { return m_compressedSize; }
    u64 InputSize() const { return m_inputSize; }
    u32 Crc() const { return m_resultCrc; }
    u16 Method() const { return m_method; }
    i32 Status() const { return m_status; }

private:
    void Reset();
    bool StartDeflate();
    void DeflateChunk(const u8* data, u32 length);
    // Writes what the output buffer holds; false on a failed or short write.
    bool FlushOutput();
    i32 Finish();
    i32 EndDeflate();

    z_stream m_stream;
    i32 m_status;
    u8* m_output;
    u32 m_crc;
    u32 m_adler;
    i32 m_level;
    u8 m_noHeader;
    u8 m_noTrailer;
    u8 m_started;
    IScanObject* m_target;
    u64 m_sourceOffset;
    u64 m_targetOffset;
    u64 m_compressedSize;
    u64 m_inputSize;
    u32 m_resultCrc;
    u16 m_method;
};
