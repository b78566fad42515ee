// The ASCII case tables of pattern search: identity except for the letters.
#pragma once

#include "runtime/types.h"

// Maps 'a'..'z' to 'A'..'Z' (defined with the managed buffer, which shares it).
extern const u8 g_upperCaseTable[256];
// Maps 'A'..'Z' to 'a'..'z'.
extern const u8 g_lowerCaseTable[256];

// Folding a byte means taking its upper-case form.
inline u8 FoldCase(u8 value) { return g_upperCaseTable[value]; }
inline u8 LowerCase(u8 value) { return g_lowerCaseTable[value]; }
