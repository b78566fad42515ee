/*
 * Matches names against wildcards and splits paths held in plain arrays. The multibyte-aware name
 * and extension routines build on GetFileNamePart, whose answer points into the caller's array, so
 * they can write through it or subtract the path from it. The byte-wise variants rely on strrchr
 * instead. ReplaceFileNamePart is the one editing routine that can lengthen an array, hence its
 * capacity.
 */
#include "runtime/text/path_routines.h"

#include <cctype>
#include <cstring>

#include "runtime/text/multibyte.h"

namespace {

inline u8 Byte(const char* p) { return static_cast<u8>(*p); }
inline u32 CharBytes(const char* p) { return ((Byte(p) & 0x80) && p[1]) ? 2 : 1; }
inline u8 UpperAscii(u8 c) { return (c >= 'a' && c <= 'z') ? static_cast<u8>(c - 32) : c; }

// Case is ignored for one-byte ASCII letters; two-byte characters must be identical.
bool SameChar(const char* a, u32 lengthA, const char* b, u32 lengthB, bool ignoreCase) {
    if (lengthA != lengthB) return false;
    if (lengthA == 1) {
        return ignoreCase ? UpperAscii(Byte(a)) == UpperAscii(Byte(b)) : *a == *b;
    }
    return memcmp(a, b, lengthA) == 0;
}

}  // namespace

// Greedy walk that returns to the most recent '*' on a mismatch: the same
// answers as trying every place after each '*' in turn, without recursion
// and in at most name x pattern steps.
bool MatchWildcard(const char* name, const char* pattern, bool ignoreCase) {
    if (!name || !pattern) return false;
    if (strcmp(pattern, "*.*") == 0) return true;
    const char* n = name;
    const char* p = pattern;
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*n) {
        u32 patternStep = *p ? CharBytes(p) : 0;
        if (patternStep == 1 && *p == '*') {
            // The star first matches nothing; the place after it and the current name position are
            // kept for a retry.
            starPattern = ++p;
            starName = n;
            continue;
        }
        u32 nameStep = CharBytes(n);
        if (patternStep && ((patternStep == 1 && *p == '?') ||
                            SameChar(p, patternStep, n, nameStep, ignoreCase))) {
            p += patternStep;
            n += nameStep;
            continue;
        }
        if (!starPattern) return false;
        // Lets the last star take one more character and retries. With "aab" and "*ab", the second
        // 'a' fails against 'b', so the star takes the first 'a' and "ab" then matches.
        starName += CharBytes(starName);
        n = starName;
        p = starPattern;
    }
    while (*p == '*') ++p;
    // The name is used up, so whatever remains of the pattern after trailing stars is unmatched.
    return *p == 0;
}

bool HasWildcards(const char* text) { return text && strpbrk(text, "*?") != nullptr; }

// A backslash does not separate here; NormalizePathUpper turns those into '/'.
char* GetFileNamePart(char* path) {
    if (!path) return nullptr;
    char* slash = FindLastChar(path, '/');
    if (slash) return slash + 1;
    if (path[0] && path[1] == ':') return path + 2;
    return path;
}

void RemoveFileNamePart(char* path) {
    char* name = GetFileNamePart(path);
    if (!name) return;
    // "a/b" has its name at offset 2 and becomes "a", while "/b" has it at offset 1 and keeps its
    // '/'.
    if (name - path >= 2) name[-1] = 0;
    else *name = 0;
}

bool ReplaceFileNamePart(char* path, u32 capacity, const char* name) {
    if (!path || !name || capacity == 0) return false;
    if (strnlen(path, capacity) >= capacity) return false;
    char* part = GetFileNamePart(path);
    // The sum includes the terminator: "dir/old" with "newname" needs 4 + 7 + 1 = 12 bytes.
    u64 needed = static_cast<u64>(part - path) + strlen(name) + 1;
    if (needed > capacity) return false;
    memmove(part, name, strlen(name) + 1);
    return true;
}

char* GetExtensionPart(char* path) {
    if (!path) return nullptr;
    char* name = GetFileNamePart(path);
    char* dot = FindLastChar(name, '.');
    return dot ? dot + 1 : name + strlen(name);
}

char* NormalizePathUpper(char* path) {
    if (!path) return nullptr;
    for (char* p = path; *p;) {
        u32 step = CharBytes(p);
        // A two-byte character may have 0x5C as its trail byte, which has to stay.
        if (step == 1 && *p == '\\') *p = '/';
        p += step;
    }
    return MakeUpperMB(path);
}

void GetPathRoot(TString* out, const char* path) {
    if (!out) return;
    out->Assign("");
    if (!path) return;
    if (path[0] == '\\' && path[1] == '\\') {
        // Goes to the '/' after the server, then to the one after the share: "\\\\srv/share/x"
        // gives "\\\\srv/share". Without a second '/' the whole text is taken. A path starting
        // with "//" does not enter this branch.
        const char* end = path + 2;
        while (*end && !(CharBytes(end) == 1 && *end == '/')) end += CharBytes(end);
        if (*end == '/') {
            ++end;
            while (*end && !(CharBytes(end) == 1 && *end == '/')) end += CharBytes(end);
        }
        out->AssignN(path, static_cast<u32>(end - path), true);
        return;
    }
    if (path[0] && path[1] == ':') {
        char root[3] = {static_cast<char>(UpperAscii(Byte(path))), ':', 0};
        out->Assign(root);
    }
}

const char* GetFileNamePlain(const char* path) {
    if (!path) return nullptr;
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void RemoveFileNamePlain(char* path) {
    if (!path) return;
    char* slash = strrchr(path, '/');
    // Without a '/' the path stays as it is, whereas RemoveFileNamePart empties such a path.
    if (!slash) return;
    if (slash == path) slash[1] = 0;
    else *slash = 0;
}

const char* GetExtensionPlain(const char* path) {
    if (!path) return nullptr;
    const char* dot = strrchr(GetFileNamePlain(path), '.');
    // Without a dot the answer is the whole path, directories included, so compare it with `path`
    // to detect that case.
    return dot ? dot + 1 : path;
}
