/*
 * Rebuilds a new image by running bit-packed codes that either carry literal bytes or name a range
 * of the old image to copy. The bit buffer draws bytes from the package, the code reader turns
 * bits into an operation with a length and value, and the apply loop carries it out. Output is
 * written in sequence from position 0, while copy sources are tracked by a base and an anchor that
 * the operations move. Literal bytes lie in the same bit stream as the codes, so they must be
 * drawn through the same buffer.
 */
#include "database/update/smart_diff.h"

#include "database/update/delta_package.h"
#include "scanaccess/objects/scan_object_interface.h"

// --------------------------------------------------------- CDeltaBitBuffer

CDeltaBitBuffer::CDeltaBitBuffer(CDeltaGen* source) : m_bits(0), m_count(0), m_source(source) {}

// Tops up to at least 32 bits, the widest single read, while the source lasts. Starting from at
// most 31 bits, four more bytes give at most 63, which fits the 64-bit store.
void CDeltaBitBuffer::Refill() {
    if (m_count > 31 || m_source == nullptr) return;
    for (u32 i = 0; i < 4; ++i) {
        u8 byte = 0;
        if (m_source->Read(&byte, 1) != 1) return;
        m_bits = (m_bits << 8) | byte;
        m_count += 8;
    }
}

u32 CDeltaBitBuffer::ReadBits(u32 n) {
    if (n == 0) return 0;
    if (n > 32) return FailWith(m_error, ERR_READ_FAILED, 0u);
    Refill();
    if (m_count < n) return FailWith(m_error, ERR_READ_FAILED, 0u);
    const u64 mask = (1ull << n) - 1;
    // The oldest bits are the highest of those held. With 32 bits held, the first byte being B4, a
    // 3-bit read shifts right by 29 and gives 5.
    const u32 value = static_cast<u32>((m_bits >> (m_count - n)) & mask);
    m_count -= n;
    m_bits &= m_count == 0 ? 0 : ((1ull << m_count) - 1);
    return value;
}

// --------------------------------------------------------- CSmartDiffCodes

CSmartDiffCodes::CSmartDiffCodes(CDeltaGen* source) : m_source(source), m_bits(new CDeltaBitBuffer(source)) {
    if (m_bits == nullptr) m_error.SetError(ERR_OUT_OF_MEMORY);
}

CSmartDiffCodes::~CSmartDiffCodes() { delete m_bits; }

// A leading 1 selects a copy form by the next 3 bits; 0 0 is a short literal, and 0 1 leads to
// longer literals, the end or a new base. Lengths are stored less one, so the bits 0 0 0010 mean a
// literal of 3 bytes.
u32 CSmartDiffCodes::ReadCode(u32* length, u32* value) {
    if (m_error.IsSet() || m_bits == nullptr) return SMART_DIFF_NONE;
    CDeltaBitBuffer& b = *m_bits;
    *length = 0;
    *value = 0;
    if (b.ReadBit() != 0) {
        switch (b.ReadBits(3)) {
            // The 8-bit distance has the bias added here, so it counts forward from the point
            // where a continue would start. The 16-bit relative forms take their value as stored,
            // and one below the bias reaches back.
            case 0:
                *length = b.ReadBits(8) + 1;
                *value = b.ReadBits(8) + kSmartDiffBias;
                return SMART_DIFF_RELATIVE;
            case 1:
                *length = b.ReadBits(8) + 1;
                *value = b.ReadBits(16);
                return SMART_DIFF_RELATIVE;
            case 2:
                *length = b.ReadBits(16) + 1;
                *value = b.ReadBits(24);
                return SMART_DIFF_ABSOLUTE;
            case 3:
                *length = b.ReadBits(16) + 1;
                *value = b.ReadBits(8) + kSmartDiffBias;
                return SMART_DIFF_RELATIVE;
            case 4:
                *length = b.ReadBits(16) + 1;
                *value = b.ReadBits(16);
                return SMART_DIFF_RELATIVE;
            case 5:
                *length = b.ReadBits(24) + 1;
                *value = b.ReadBits(24);
                return SMART_DIFF_ABSOLUTE;
            case 6:
                *length = b.ReadBits(16) + 1;
                *value = b.ReadBits(32);
                return SMART_DIFF_ABSOLUTE;
            default:
                if (b.ReadBit() == 0) {
                    *length = b.ReadBits(32) + 1;
                    *value = b.ReadBits(32);
                    return SMART_DIFF_ABSOLUTE;
                }
                *length = b.ReadBits(8) + 1;
                return SMART_DIFF_CONTINUE;
        }
    }
    if (b.ReadBit() == 0) {
        *length = b.ReadBits(4) + 1;
        return SMART_DIFF_LITERAL;
    }
    switch (b.ReadBits(2)) {
        case 0: *length = b.ReadBits(8) + 1; return SMART_DIFF_LITERAL;
        case 1: *length = b.ReadBits(16) + 1; return SMART_DIFF_LITERAL;
        case 2: *length = b.ReadBits(32) + 1; return SMART_DIFF_LITERAL;
        default: break;
    }
    if (b.ReadBit() == 0) return SMART_DIFF_END;
    *value = b.ReadBits(32);
    return SMART_DIFF_SET_BASE;
}

// -------------------------------------------------------------- CSmartDiff

CSmartDiff::CSmartDiff(IScanObject* oldImage, IScanObject* newImage, CDeltaGen* package)
    : m_codes(nullptr), m_old(oldImage), m_new(newImage), m_package(package), m_base(0), m_anchor(0),
      m_destination(0) {
    // Without a package m_codes stays null, and Apply then refuses to run.
    if (package == nullptr) {
        m_error.SetError(ERR_PARAMETER);
        return;
    }
    m_codes = new CSmartDiffCodes(package);
    if (m_codes == nullptr || m_codes->Error().IsSet()) m_error.SetError(ERR_OUT_OF_MEMORY);
}

CSmartDiff::~CSmartDiff() { delete m_codes; }

bool CSmartDiff::Literal(u32 length) {
    CDeltaBitBuffer* bits = m_codes->Bits();
    for (u32 i = 0; i < length; ++i) {
        const u8 byte = static_cast<u8>(bits->ReadBits(8));
        // ReadBits answers 0 on failure, which is also a valid byte, so the error has to be tested
        // before the write.
        if (bits->Error().IsSet()) {
            m_error.CopyFrom(bits->Error());
            return false;
        }
        u64 done = 0;
        if (!m_new->Write(m_destination, &byte, 1, &done) || done != 1)
            return FailWith(m_error, ERR_INVALID_SCAN_OBJECT, false);
        ++m_destination;
    }
    return true;
}

bool CSmartDiff::Copy(u64 offset, u32 length) {
    u64 from = m_base + offset;
    u32 left = length;
    while (left != 0) {
        // A short read is accepted and the loop goes on from where it ended, but a short write
        // fails the copy.
        const u32 want = left < kSmartDiffCopyPiece ? left : static_cast<u32>(kSmartDiffCopyPiece);
        u64 got = 0;
        // A read that brings nothing ends the copy: the old image is too short.
        if (!m_old->Read(from, m_buffer, want, &got) || got == 0 || got > want)
            return FailWith(m_error, ERR_READ_FAILED, false);
        u64 written = 0;
        if (!m_new->Write(m_destination, m_buffer, got, &written) || written != got)
            return FailWith(m_error, ERR_INVALID_SCAN_OBJECT, false);
        from += got;
        m_destination += got;
        left -= static_cast<u32>(got);
    }
    return true;
}

bool CSmartDiff::Apply() {
    if (m_error.IsSet() || m_codes == nullptr || m_old == nullptr || m_new == nullptr) {
        if (!m_error.IsSet()) m_error.SetError(ERR_PARAMETER);
        return false;
    }
    m_destination = 0;
    for (;;) {
        u32 length = 0, value = 0;
        const u32 op = m_codes->ReadCode(&length, &value);
        if (m_error.IsSet()) return false;
        switch (op) {
            case SMART_DIFF_LITERAL:
                if (!Literal(length)) return false;
                // The anchor moves as if the literals replaced the same number of old bytes, so a
                // following continue resumes past them.
                m_anchor += length;
                break;
            case SMART_DIFF_SET_BASE:
                m_base = value;
                m_anchor = 0;
                break;
            case SMART_DIFF_ABSOLUTE:
                if (value >= kSmartDiffBias) m_anchor = value - kSmartDiffBias;
                if (!Copy(value, length)) return false;
                break;
            case SMART_DIFF_RELATIVE: {
                // With anchor 1000, a stored 8-bit distance of 5 and length 20, the copy starts
                // 1005 plus the bias past the base and the anchor becomes 1025. A continue, which
                // adds the bias back, then picks up right behind this copy.
                const u32 s = static_cast<u32>(m_anchor) + value;
                if (!Copy(s, length)) return false;
                if (s >= kSmartDiffBias) m_anchor = static_cast<u64>(s - kSmartDiffBias) + length;
                break;
            }
            case SMART_DIFF_CONTINUE:
                if (!Copy(m_anchor + kSmartDiffBias, length)) return false;
                m_anchor += length;
                break;
            case SMART_DIFF_END:
                return !m_error.IsSet();
            default:
                return FailWith(m_error, ERR_DAT_CORRUPTED, false);
        }
    }
}
