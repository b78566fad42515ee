// File names built on a growable bounded string. '/' is the separator the
// library writes, a drive prefix "X:" counts as a directory part, and every
// scan steps over multibyte characters: with the UTF-8 flag by the UTF-8
// lead-byte rules, otherwise by the two-byte rule.
#pragma once

#include <cstddef>

#include "runtime/text/tstring.h"
#include "runtime/types.h"

class TSFilename {
public:
    explicit TSFilename(bool utf8 = false);
    TSFilename(const char* text, bool utf8);
    TSFilename(const TString& text, bool utf8);
    TSFilename(const TSFilename& other);
    TSFilename& operator=(const TSFilename& other) {
        Assign(other);
        return *this;
    }
    virtual ~TSFilename() {}

    // Objects live on the process heap.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    virtual char GetSeparator() const { return '/'; }
    virtual const char* GetSeparatorString() const { return "/"; }

    const char* GetPath() const { return m_path.CStr(); }
    const TString& GetPathString() const { return m_path; }
    TString& GetPathString() { return m_path; }
    bool IsUtf8() const { return m_utf8 != 0; }
    u32 Length() const { return m_path.Length(); }
    u32 Status() const { return m_path.Status(); }

    bool SetPath(const char* text);
    bool SetPathString(const TString& text) { return SetPath(text.CStr()); }
    bool Assign(const TSFilename& other);

    // From *position, the first (or with `last` the last) single-byte
    // character that is in `set`; *position receives its index.
    const char* FindAnyOf(const char* set, u32* position, bool last) const;
    const char* FindFirstOf(const char* set, u32* position) const { return FindAnyOf(set, position, false); }
    const char* FindLastOf(const char* set, u32* position) const { return FindAnyOf(set, position, true); }
    // The last character when it is a single-byte one, else 0.
    char LastChar() const;

    // After the last '/' (two-byte rule), else after a drive prefix, else the
    // whole path.
    const char* GetFileName() const;
    // The last '.' of the file-name part, or the start of the path when the
    // file-name part has none.
    const char* GetExtension() const;
    bool SetExtension(const char* extension);
    void RemoveFileName();
    bool AppendComponent(const char* text);
    bool AppendComponentString(const TString& text) { return AppendComponent(text.CStr()); }
    bool SetFileName(const char* text);
    bool SetFileNameString(const TString& text) { return SetFileName(text.CStr()); }
    bool AppendText(const char* text) { return m_path.AppendText(text); }
    bool AppendChar(char c) { return m_path.AppendChar(c); }
    void GetFirstComponent(TString* out) const;
    void DropFirstComponent();
    void NormalizeSeparators();

private:
    // Byte length of the character at `index`, never past the path's end.
    u32 StepAt(u32 index) const;
    // Index of the first '/' found after the first character, or Length().
    u32 FirstSeparatorAfterFirstChar() const;
    void Init();

    TStackString<128> m_path;
    TStackString<5> m_separators;
    u8 m_utf8;
};

bool operator==(const TSFilename& a, const TSFilename& b);
bool operator==(const TSFilename& a, const TString& b);
bool operator==(const TString& a, const TSFilename& b);
bool operator==(const TSFilename& a, const char* b);
bool operator==(const char* a, const TSFilename& b);
inline bool operator!=(const TSFilename& a, const TSFilename& b) { return !(a == b); }
inline bool operator!=(const TSFilename& a, const TString& b) { return !(a == b); }
inline bool operator!=(const TString& a, const TSFilename& b) { return !(a == b); }
inline bool operator!=(const TSFilename& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const TSFilename& b) { return !(a == b); }
