/*
 * Parses one integer directive and appends a value formatted by it. Parse resets the state and
 * records width and flags, which FormatInteger then reads without changing them, so one parsed
 * object can format many values. Until Parse is called, the constructor's values give unsigned
 * decimal without padding.
 */
#include "runtime/text/format_spec.h"

FormatSpec::FormatSpec()
    : m_format(nullptr),
      m_formatLength(0),
      m_position(0),
      m_width(0),
      m_unsigned(1),
      m_hex(0),
      m_upperHex(0),
      m_zeroFill(0) {}

bool FormatSpec::Parse(const char* format, u32 length) {
    m_width = 0;
    m_unsigned = 0;
    m_hex = 0;
    m_upperHex = 0;
    m_zeroFill = 0;
    m_format = format;
    m_formatLength = length;
    m_position = 0;
    if (!format || length == 0 || format[0] != '%') return false;
    u32 i = 1;
    if (i < length && format[i] >= '0' && format[i] <= '9') {
        // The zero also counts as a width digit, so "%08x" gives zero fill and width 8.
        if (format[i] == '0') m_zeroFill = 1;
        u64 width = 0;
        while (i < length && format[i] >= '0' && format[i] <= '9') {
            width = width * 10 + static_cast<u32>(format[i] - '0');
            if (width > 0xFFFFFFFFu) width = 0xFFFFFFFFu;  // saturates like strtoul
            ++i;
        }
        m_width = static_cast<u32>(width);
    }
    // Lets a directive end right after its l or u: "%lu" with length 3 is accepted, while "%5" is
    // not.
    bool sawSize = false;
    if (i < length && format[i] == 'l') {
        sawSize = true;
        ++i;
    }
    if (i < length && format[i] == 'u') {
        m_unsigned = 1;
        sawSize = true;
        ++i;
    }
    m_position = i;
    if (i >= length || format[i] == 0) return sawSize;
    switch (format[i]) {
        case 'd':
        case 'l':
            break;
        case 'X':
            m_upperHex = 1;
            m_hex = 1;
            break;
        case 'x':
            m_hex = 1;
            break;
        default:
            return false;
    }
    m_position = i + 1;
    return true;
}

bool FormatSpec::FormatInteger(const i32* value, u32 /*ignored*/, TString* out) const {
    if (!value || !out) return false;
    // Holds the digits in reverse, at most 10 in decimal or 8 in hex; the sign is appended
    // separately.
    char digits[12];
    u32 count = 0;
    bool negative = false;
    u32 magnitude;
    if (m_hex) {
        magnitude = static_cast<u32>(*value);
        const char* table = m_upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            digits[count++] = table[magnitude & 15];
            magnitude >>= 4;
        } while (magnitude);
    } else {
        if (m_unsigned || *value >= 0) {
            magnitude = static_cast<u32>(*value);
        } else {
            negative = true;
            magnitude = 0u - static_cast<u32>(*value);  // 2147483648 for the lowest value
        }
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
    }
    u64 used = static_cast<u64>(count) + (negative ? 1 : 0);
    u64 fill = m_width > used ? m_width - used : 0;
    // The sign goes before zeros but after spaces: -42 in width 5 uses 3 places, so 2 fill bytes
    // give "-0042" or "  -42".
    if (negative && m_zeroFill && !out->AppendChar('-')) return false;
    for (u64 i = 0; i < fill; ++i) {
        if (!out->AppendChar(m_zeroFill ? '0' : ' ')) return false;
    }
    if (negative && !m_zeroFill && !out->AppendChar('-')) return false;
    while (count) {
        // A failure here leaves the bytes appended so far in `out`.
        if (!out->AppendChar(digits[--count])) return false;
    }
    return true;
}
