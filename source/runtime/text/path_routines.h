// Wildcard matching and path routines on plain character arrays. The
// multibyte-aware ones step over two-byte characters so that a trail byte is
// never taken for '/', '.', '\\' or a pattern character.
#pragma once

#include "runtime/text/tstring.h"
#include "runtime/types.h"

// '*' matches any run of characters (none included), '?' exactly one; every
// other character must equal the name's (both upper-cased when ignoreCase).
// The pattern "*.*" matches every name, also one without a '.'.
bool MatchWildcard(const char* name, const char* pattern, bool ignoreCase);
bool HasWildcards(const char* text);

// After the last '/', else after a drive prefix "X:", else the path itself.
char* GetFileNamePart(char* path);
// Ends the path at its file-name part; the '/' or ':' before it goes too
// unless the name starts at the first or second character.
void RemoveFileNamePart(char* path);
// Copies `name` over the file-name part of `path`, an array of `capacity`
// bytes; false (path unchanged) when it does not fit.
bool ReplaceFileNamePart(char* path, u32 capacity, const char* name);
// After the last '.' of the file-name part, or the terminator when none.
char* GetExtensionPart(char* path);
// Every '\\' and '/' becomes '/', then single-byte characters are upper-cased.
char* NormalizePathUpper(char* path);
// "\\\\server/share" of a UNC path, "X:" of a drive path, else "".
void GetPathRoot(TString* out, const char* path);

// Byte-wise variants without multibyte stepping.
const char* GetFileNamePlain(const char* path);
// Cuts at the last '/'; a leading '/' stays.
void RemoveFileNamePlain(char* path);
// After the last '.' of the file-name part, or the text itself when none.
const char* GetExtensionPlain(const char* path);
