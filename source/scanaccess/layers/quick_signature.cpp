/*
 * Adds the hidden length to offsets and sizes on their way to the base decorator and takes it off
 * the size coming back. The helper writes and checks the signature directly on the inner object,
 * without that shift, so it lands in the hidden area. OpenWrite and Write both ask for the
 * signature, and Read asks for the check; the helper's flags make these calls cheap after the
 * first success.
 */
#include "scanaccess/layers/quick_signature.h"

#include <cstring>

#include "scanaccess/store/engine_temp_signature.h"

namespace {

// True when the value would be negative as a signed 64-bit number, that is from 0x8000000000000000
// upwards.
bool NegativeHighWord(u64 value) { return (HighWord(value) & 0x80000000u) != 0; }

}  // namespace

bool CScanObjectQuickSignatureHelper::WriteSignature() {
    if (m_written) return true;
    if (!m_object) return false;
    u8 signature[EngineTempFileSignatureLength];
    BuildEngineTempFileSignature(signature);
    bool ok = false;
    u64 done = 0;
    if (m_headerLength > 0) {
        // The header area is written whole; it must fit one allocation.
        if (HighWord(m_headerLength) == 0) {
            u32 length = LowWord(m_headerLength);
            u8* header = static_cast<u8*>(EngineAlloc(length));
            if (header) {
                memset(header, 0, length);
                // For a 512-byte header this copies 31 signature bytes and leaves 481 zeros; the
                // smaller length keeps the copy inside the allocation.
                memcpy(header, signature, length < EngineTempFileSignatureLength ? length : EngineTempFileSignatureLength);
                ok = m_object->Write(0, header, m_headerLength, &done) && done == m_headerLength;
                EngineFree(header);
            }
        }
    } else {
        ok = m_object->Write(0, signature, EngineTempFileSignatureLength, &done) && done == EngineTempFileSignatureLength;
    }
    // A short write counts as a failure and leaves the flag at 0, so the next call starts again at
    // offset 0.
    m_written = ok ? 1 : 0;
    return ok;
}

// A failed check is not remembered, so each later read checks again until one succeeds.
bool CScanObjectQuickSignatureHelper::VerifySignature() {
    if (m_verified) return true;
    if (!m_object) return false;
    m_verified = HasEngineTempFileSignature(m_object) ? 1 : 0;
    return m_verified != 0;
}

CIScanObjectDecoratorEngineFilesQuickSignature::CIScanObjectDecoratorEngineFilesQuickSignature(IHostServices* host,
                                                                                               IScanObject* inner,
                                                                                               u32 modeBits,
                                                                                               u64 headerLength)
    : CIScanObjectDecorator(host, inner),
      m_helper(inner, headerLength),
      m_mode(modeBits),
      m_headerLength(headerLength < EngineTempFileSignatureLength ? EngineTempFileSignatureLength : headerLength) {}

// With a hidden length of 512, adding turns 1000 into 1512, and removing turns 1512 into 1000 and
// 100 into 0. The value may already be changed when the result is refused, so callers use it only
// after true.
bool CIScanObjectDecoratorEngineFilesQuickSignature::ShiftOffset(u64* value, bool add) const {
    if (!value || NegativeHighWord(*value)) return false;
    if (add) {
        *value += m_headerLength;
    } else {
        *value = *value > m_headerLength ? *value - m_headerLength : 0;
    }
    return !NegativeHighWord(*value);
}

// The mode is tested as a bit mask, so both bits may be set together; a clear bit answers true and
// lets the caller go on.
bool CIScanObjectDecoratorEngineFilesQuickSignature::WriteSignatureIfEnabled() {
    return (m_mode & QUICK_SIGNATURE_WRITE) ? m_helper.WriteSignature() : true;
}

bool CIScanObjectDecoratorEngineFilesQuickSignature::CheckSignatureIfEnabled() {
    return (m_mode & QUICK_SIGNATURE_CHECK) ? m_helper.VerifySignature() : true;
}

// The signature follows a successful open at once, so it is present even if no data is ever
// written. If it fails, the call answers false although the base open succeeded.
bool CIScanObjectDecoratorEngineFilesQuickSignature::OpenWrite() {
    if (!CIScanObjectDecorator::OpenWrite()) return false;
    return WriteSignatureIfEnabled();
}

bool CIScanObjectDecoratorEngineFilesQuickSignature::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (!WriteSignatureIfEnabled() || !ShiftOffset(&offset, true)) return false;
    return CIScanObjectDecorator::Write(offset, buffer, count, done);
}

bool CIScanObjectDecoratorEngineFilesQuickSignature::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!CheckSignatureIfEnabled() || !ShiftOffset(&offset, true)) return false;
    return CIScanObjectDecorator::Read(offset, buffer, count, done);
}

bool CIScanObjectDecoratorEngineFilesQuickSignature::SetSize(u64 size) {
    if (!ShiftOffset(&size, true)) return false;
    return CIScanObjectDecorator::SetSize(size);
}

bool CIScanObjectDecoratorEngineFilesQuickSignature::GetSize(u64* out) {
    if (!out || !CIScanObjectDecorator::GetSize(out)) return false;
    // A size beyond the signed range cannot be shifted; it is refused.
    return ShiftOffset(out, false);
}
