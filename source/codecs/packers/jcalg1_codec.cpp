/*
 * Checks a header and decodes items until m_endFlag is set, then flushes the output. DecodeItem
 * chooses by prefix bits: 1 is a literal, 01 a gamma-coded match, 001 a short item and 000 a wide
 * item. The working words carry over from item to item, so the literal width, index width and last
 * distance set by one item govern how later ones are read.
 */
#include "codecs/packers/jcalg1_codec.h"

#include "codecs/unpack/base_unp.h"

JCALG1Codec::JCALG1Codec()
    : m_literalBits(8), m_literalBase(0), m_lastDistance(1), m_indexBits(8), m_length(0), m_offset(0) {}

bool JCALG1Codec::Match() {
    u32 g;
    if (!ReadGamma(&g)) return false;
    u64 distance;
    u64 count;
    if (g == 2) {
        if (!ReadGamma(&m_length)) return false;
        distance = m_lastDistance;
        count = m_length;
    } else {
        // Only a wrapped gamma value lies below 3.
        if (g < 3) return false;
        u64 low;
        if (!ReadWide(m_indexBits, &low)) return false;
        // Index widths reach 63 bits: a distance that needs more than 32
        // lies before the output start.
        if (m_indexBits >= 32) {
            // From 32 index bits on, any class above 3 would add at least 2^32, so the index alone
            // has to be the distance.
            if (g != 3 || low > 0xFFFFFFFFull) return false;
            distance = low;
        } else {
            // With 8 index bits, g = 4 and low = 10 give 256 + 10 = 266.
            distance = (static_cast<u64>(g - 3) << m_indexBits) + low;
        }
        if (distance > 0xFFFFFFFFull) return false;
        m_offset = static_cast<u32>(distance);
        m_lastDistance = m_offset;
        if (!ReadGamma(&m_length)) return false;
        count = m_length;
        // Distances from 128 to 638 add nothing; nearer ones add 4, so a length of 2 at distance
        // 100 copies 6 bytes.
        if (distance >= 65536)
            count += 3;
        else if (distance >= 14335)
            count += 2;
        else if (distance >= 639)
            count += 1;
        else if (distance < 128)
            count += 4;
    }
    return CopyFar(distance, count);
}

bool JCALG1Codec::ControlItem() {
    u32 bit;
    if (!Bit(&bit)) return false;
    if (bit == 1) {
        // Raw blocks of 256 bytes, 8 bits each, while the next bit is 1.
        do {
            for (u32 i = 0; i < 256; ++i) {
                u32 value;
                if (!ReadBits(8, &value, false) || !PutByte(static_cast<u8>(value))) return false;
            }
            if (!Bit(&bit)) return false;
        } while (bit == 1);
        return true;
    }
    u32 wide;
    if (!ReadBits(1, &wide, false)) return false;
    // Seven-bit literals carry a new 8-bit base, which DecodeItem adds modulo 256; eight-bit
    // literals use base 0.
    m_literalBits = 7 + wide;
    m_literalBase = 0;
    if (m_literalBits == 7 && !ReadBits(8, &m_literalBase, false)) return false;
    return true;
}

bool JCALG1Codec::ShortItem() {
    u32 d;
    if (!ReadBits(4, &d, false)) return false;
    if (d == 0) return ControlItem();
    if (d == 1) return PutByte(0);
    // Values 2 to 15 repeat the byte 1 to 14 positions back.
    return RepeatByte(d - 1);
}

bool JCALG1Codec::WideItem() {
    u32 d, k;
    if (!ReadBits(7, &d, false) || !ReadBits(2, &k, false)) return false;
    if (d != 0) {
        m_lastDistance = d;
        return CopyFar(d, k + 2);
    }
    if (k == 0) {
        m_endFlag = 1;
        return true;
    }
    // A k of 1, 2 or 3 reads a 4, 5 or 6 bit width, hence the limit of 63.
    return ReadBits(k + 3, &m_indexBits, false);
}

bool JCALG1Codec::DecodeItem() {
    u32 bit;
    if (!Bit(&bit)) return false;
    if (bit == 1) {
        u32 value;
        if (!ReadBits(m_literalBits, &value, false)) return false;
        return PutByte(static_cast<u8>(value + m_literalBase));
    }
    if (!Bit(&bit)) return false;
    if (bit == 1) return Match();
    if (!Bit(&bit)) return false;
    return bit == 1 ? ShortItem() : WideItem();
}

bool JCALG1Codec::DecodeBody() {
    StartBits(BITS_32);
    m_literalBits = 8;
    m_literalBase = 0;
    m_lastDistance = 1;
    m_indexBits = 8;
    m_length = 0;
    m_offset = 0;
    u8 header[2];
    u32 unused;
    if (!m_input->Read(header, 2) || !ReadU32(&unused) || !ReadU32(&unused)) return false;
    // Another signature is not an error: no item is decoded and the result is that of Flush.
    if (header[0] != 0x4A || header[1] != 0x43) m_endFlag = 1;
    while (!m_endFlag) {
        if (!DecodeItem()) return false;
    }
    return Flush();
}
