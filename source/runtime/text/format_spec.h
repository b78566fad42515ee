// One parsed integer conversion of a printf-style format directive:
// percent sign, optional zero, optional width, optional l, optional u, then
// d, x or X (a second l reads as d).
#pragma once

#include "runtime/text/tstring.h"
#include "runtime/types.h"

class FormatSpec {
public:
    FormatSpec();
    ~FormatSpec() {}

    bool Parse(const char* format, u32 length);
    // Appends the value to `out`; false at the first byte that does not fit.
    bool FormatInteger(const i32* value, u32 ignored, TString* out) const;

    u32 Width() const { return m_width; }
    bool IsUnsigned() const { return m_unsigned != 0; }
    bool IsHex() const { return m_hex != 0; }
    bool IsUpperHex() const { return m_upperHex != 0; }
    bool IsZeroFill() const { return m_zeroFill != 0; }
    u32 ParsePosition() const { return m_position; }

private:
    const char* m_format;
    u32 m_formatLength;
    u32 m_position;
    u32 m_width;
    u8 m_unsigned;
    u8 m_hex;
    u8 m_upperHex;
    u8 m_zeroFill;
};
