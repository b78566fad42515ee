/*
 * Gives decoders their shared run sequence, window and bit reader; a derived class supplies
 * DecodeBody. Run attaches the streams, resets the counters, obtains the window and then decodes.
 * Output gathers in m_window until Flush hands it to the output stream, so index m_flushedTotal is
 * the window's first byte, and match copies fetch anything older by reading the output stream
 * back. Bits come from the input through a tag register whose width follows m_bitMode.
 */
#include "codecs/unpack/pe_unpacker.h"

#include <cstring>

#include "codecs/unpack/base_unp.h"

// The starting tags, 0x80 for 8 bits and 0 for the wider modes, become 0 at the first shift, so
// the first GetBit loads a unit from the input.
PEUnpacker::PEUnpacker()
    : m_context(nullptr), m_fileBuffer(nullptr), m_input(nullptr), m_output(nullptr), m_variant(0), m_givenSize(0),
      m_bitMode(BITS_32), m_window(nullptr), m_tag8(0x80), m_tag16(0), m_tag32(0), m_matchState(0), m_lastOffset(0),
      m_scratch(0), m_lastBit(0), m_currentByte(0), m_windowSize(kDefaultWindowSize), m_windowFill(0),
      m_offsetWork(0), m_lengthWork(0), m_keyBlob(nullptr), m_keyLength(0), m_secondBlob(nullptr),
      m_secondLength(0), m_parameters{0, 0, 0}, m_flushedTotal(0), m_endFlag(0), m_givenSizeSet(0) {}

PEUnpacker::~PEUnpacker() {
    EngineFree(m_window);
    EngineFree(m_keyBlob);
    EngineFree(m_secondBlob);
}

u32 PEUnpacker::QueryCapability() { return 0; }

bool PEUnpacker::SetParameter(u32 index, u32 value) {
    if (index > 2) return false;
    m_parameters[index] = value;
    return true;
}

bool PEUnpacker::LoadBlob(u32 which, u32 length, BaseUnp* source) {
    if (!source || length == 0) return false;
    u8* temporary = static_cast<u8*>(EngineAlloc(length));
    if (!temporary) return false;
    memset(temporary, 0, length);
    // Reading into a temporary first means that a failed read leaves the earlier blob untouched.
    bool ok = source->Read(temporary, length) && SetBlob(which, length, temporary);
    EngineFree(temporary);
    return ok;
}

bool PEUnpacker::SetBlob(u32 which, u32 length, const void* data) {
    if (which > 1 || length == 0 || !data) return false;
    u8*& blob = which == 0 ? m_keyBlob : m_secondBlob;
    u32& blobLength = which == 0 ? m_keyLength : m_secondLength;
    // The old blob is freed before the copy, so data must not point into it. If the allocation
    // then fails, the blob stays null with length 0.
    EngineFree(blob);
    blob = nullptr;
    blobLength = 0;
    blob = static_cast<u8*>(EngineAlloc(length));
    if (!blob) return false;
    memcpy(blob, data, length);
    blobLength = length;
    return true;
}

const u8* PEUnpacker::GetBlob(u32 which, u32* length) const {
    if (which > 1) return nullptr;
    if (length) *length = which == 0 ? m_keyLength : m_secondLength;
    return which == 0 ? m_keyBlob : m_secondBlob;
}

bool PEUnpacker::SetWindowSize(u32 size) {
    if (size == 0) return false;
    // A new size drops the window together with bytes not yet flushed, and StartRun allocates the
    // next one. Setting the same size again keeps both.
    if (size != m_windowSize) {
        EngineFree(m_window);
        m_window = nullptr;
        m_windowFill = 0;
        m_windowSize = size;
    }
    return true;
}

bool PEUnpacker::AttachStreams(BaseUnp* input, BaseUnp* output) {
    m_input = input;
    m_output = output;
    return input && output && input->IsValid() && output->IsValid();
}

bool PEUnpacker::StartRun() {
    m_flushedTotal = 0;
    m_windowFill = 0;
    m_offsetWork = 0;
    m_lengthWork = 0;
    m_endFlag = 0;
    if (!m_window) m_window = static_cast<u8*>(EngineAlloc(m_windowSize));
    return m_window != nullptr;
}

u32 PEUnpacker::Run(BaseUnp* input, BaseUnp* output) {
    if (!AttachStreams(input, output) || !StartRun()) return 0;
    if (!DecodeBody()) return 0;
    // Nothing is flushed here, so a DecodeBody that gathers bytes in the window has to flush them
    // before it returns.
    return m_output->GetPosition();
}

void PEUnpacker::SetSizeHint(u32) {}

bool PEUnpacker::DecodeBody() { return false; }

u32 StatefulPEUnpacker::Run(BaseUnp* input, BaseUnp* output) {
    // A resumed run skips StartRun, so window contents, counters and tag bits carry over from the
    // call before. It returns 1 for success, not the output position that a first run gives.
    if (!IsResuming()) return PEUnpacker::Run(input, output);
    if (!AttachStreams(input, output)) return 0;
    return DecodeBody() ? 1 : 0;
}

bool PEUnpacker::Flush() {
    if (m_windowFill == 0) return true;
    if (!m_output || !m_window) return false;
    // Output indexes are 32-bit, so the flushed total must not wrap. The counters change only
    // after the write succeeds, which leaves the window's bytes pending on failure.
    if (static_cast<u64>(m_flushedTotal) + m_windowFill > 0xFFFFFFFFull) return false;
    if (!m_output->Write(m_window, m_windowFill)) return false;
    m_flushedTotal += m_windowFill;
    m_windowFill = 0;
    return true;
}

// Places old output bytes at the window's fill point without advancing the fill; the caller does
// that and must have made sure that count bytes fit. The stream is sent back to its remembered
// position because the next Flush writes there.
bool PEUnpacker::ReadBackSpan(u32 index, u32 count) {
    if (!m_output) return false;
    u32 remembered = m_output->GetPosition();
    if (!m_output->Seek(index)) return false;
    bool ok = m_output->Read(m_window + m_windowFill, count);
    m_output->Seek(remembered);
    return ok;
}

bool PEUnpacker::ReadBack(u32 index, u8* out) {
    // Also turns away an index that wrapped in CopyByteAt: with 10 bytes produced, distance 12
    // gives 0xFFFFFFFE, and distance 0 gives 10, the byte not yet produced.
    if (!m_window || static_cast<u64>(index) >= static_cast<u64>(m_flushedTotal) + m_windowFill) return false;
    if (index >= m_flushedTotal) {
        *out = m_window[index - m_flushedTotal];
        return true;
    }
    if (!m_output) return false;
    u32 remembered = m_output->GetPosition();
    if (!m_output->Seek(index)) return false;
    bool ok = m_output->Read(out, 1);
    m_output->Seek(remembered);
    return ok;
}

// Copies in rounds, each limited by the free room in the window and by where the source lies. The
// source position is worked out afresh each round, because a flush in between can move it out of
// the window.
bool PEUnpacker::CopyBytesAt(u32 distance, u32 count, u8* last) {
    if (!m_window) return false;
    while (count > 0) {
        u32 position = GetOutputPosition();
        // Distance 0 names the byte not produced yet; a larger distance than
        // the output so far names one before the start.
        if (distance == 0 || distance > position) return false;
        u32 index = position - distance;
        u32 n = m_windowSize - m_windowFill;
        if (n > count) n = count;
        u8* target = m_window + m_windowFill;
        if (index >= m_flushedTotal) {
            const u8* source = m_window + (index - m_flushedTotal);
            // The regions overlap when the distance is below n, and the copy must then repeat
            // bytes it has just written. Distance 3 after "abc" with n = 8 gives "abcabcab", which
            // needs the ascending byte loop; distance 1 repeats a single byte, so a memset does
            // the same.
            if (distance >= n) {
                memcpy(target, source, n);
            } else if (distance == 1) {
                memset(target, *source, n);
            } else {
                for (u32 i = 0; i < n; ++i) target[i] = source[i];
            }
        } else {
            // Behind the window: one read of the output stream for the part
            // that lies there; the rest follows in the next round.
            u32 behind = m_flushedTotal - index;
            if (n > behind) n = behind;
            if (!ReadBackSpan(index, n)) return false;
        }
        m_windowFill += n;
        count -= n;
        if (last) *last = m_window[m_windowFill - 1];
        // Emptying a full window gives the next round room; with none, n would be 0 and count
        // would stop falling.
        if (m_windowFill == m_windowSize && !Flush()) return false;
    }
    return true;
}

bool PEUnpacker::CopyMatch(u32 distance, u32 count) { return CopyBytesAt(distance, count, nullptr); }

bool PEUnpacker::CopyByteAt(u32 distance, u8* out) {
    u8 value = 0;
    if (!ReadBack(GetOutputPosition() - distance, &value) || !PutByte(value)) return false;
    if (out) *out = value;
    return true;
}

bool PEUnpacker::CopyLiteral() {
    if (!m_input || !m_input->Read(&m_currentByte, 1)) return false;
    return PutByte(m_currentByte);
}

// The tag holds the unread bits, top bit first, followed by a single 1 as end marker. When a shift
// leaves 0, the bit just taken out was that marker, so a new unit is loaded and its top bit
// returned instead. In 8-bit mode unit 0xA0 returns 1 and leaves 0x41, which holds the seven
// remaining bits and the marker. A failed load leaves the tag at 0, so the next call tries to load
// again.
bool PEUnpacker::GetBit(u8* bit) {
    u8 result;
    if (m_bitMode == BITS_8) {
        result = static_cast<u8>(m_tag8 >> 7);
        m_tag8 = static_cast<u8>(m_tag8 << 1);
        if (m_tag8 == 0) {
            u8 unit = 0;
            if (!m_input || !m_input->Read(&unit, 1)) return false;
            m_currentByte = unit;
            m_scratch = unit;
            result = static_cast<u8>(unit >> 7);
            m_tag8 = static_cast<u8>((unit << 1) | 1);
        }
    } else if (m_bitMode == BITS_16) {
        result = static_cast<u8>(m_tag16 >> 15);
        m_tag16 = static_cast<u16>(m_tag16 << 1);
        if (m_tag16 == 0) {
            u8 unit[2];
            if (!m_input || !m_input->Read(unit, 2)) return false;
            // Units are little-endian while their bits are used from the top: bytes 34 12 form
            // 0x1234, whose bit 15 comes first.
            u16 value = static_cast<u16>(unit[0] | (unit[1] << 8));
            result = static_cast<u8>(value >> 15);
            m_tag16 = static_cast<u16>((value << 1) | 1);
        }
    } else {
        result = static_cast<u8>(m_tag32 >> 31);
        m_tag32 <<= 1;
        if (m_tag32 == 0) {
            u8 unit[4];
            if (!m_input || !m_input->Read(unit, 4)) return false;
            u32 value = unit[0] | (unit[1] << 8) | (unit[2] << 16) | (static_cast<u32>(unit[3]) << 24);
            result = static_cast<u8>(value >> 31);
            m_tag32 = (value << 1) | 1;
        }
    }
    m_lastBit = result;
    *bit = result;
    return true;
}

// The first bit read becomes the most significant. With keep, the bits are appended to the value
// already there: 1 followed by bits 0 and 1 becomes 5. After a failure the value holds the bits
// read so far.
bool PEUnpacker::ReadBits(u32 count, u32* value, bool keep) {
    if (!keep) *value = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 bit;
        if (!GetBit(&bit)) return false;
        *value = *value * 2 + bit;
    }
    return true;
}

// Adds 1 to the value, then reads pairs of a data bit to append and a flag that continues while it
// is 1. From 0, the bits 1, 1, 0, 0 give 1, then 3, then 6, and stop. The length is not bounded
// here, so a long code shifts its upper bits out of the 32.
bool PEUnpacker::ExtendGamma(u32* value) {
    *value += 1;
    for (;;) {
        u8 bit;
        if (!GetBit(&bit)) return false;
        *value = *value * 2 + bit;
        if (!GetBit(&bit)) return false;
        if (bit != 1) return true;
    }
}

// Starting from 0 puts a leading 1 before the data bits, so the shortest codes, of one pair, give
// 2 or 3.
bool PEUnpacker::ReadGamma(u32* value) {
    *value = 0;
    return ExtendGamma(value);
}
