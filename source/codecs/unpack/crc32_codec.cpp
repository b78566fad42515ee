#include "codecs/unpack/crc32_codec.h"

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/unp_copy.h"

bool CRC32Codec::DecodeBody() {
    u8 bytes[4];
    if (!m_input->Read(bytes, 4)) return false;
    u32 length = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
    if (length == 0) return false;
    // The block goes to the output stream's own start, which is 0 for a
    // stream over memory; a stream at a file offset keeps what lies before.
    u32 start = m_output->GetStart();
    if (static_cast<u64>(start) + length > 0xFFFFFFFFull) return false;
    m_output->Seek(start);
    if (!CopyUnpStream(m_output, m_input, length)) return false;
    return m_output->ShrinkLimit(start + length);
}
