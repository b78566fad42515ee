// Fixed 4096-byte path buffers (at most 4095 characters, no heap) with
// multibyte-aware name handling; '/' is the separator.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class TKString : public MemoryBase {
public:
    enum : u32 { CAPACITY = 4096 };

    TKString() { m_text[0] = 0; }
    explicit TKString(const char* text) {
        m_text[0] = 0;
        Assign(text);
    }

    // Both cut the text at 4095 characters and answer false when they did.
    bool Assign(const char* text);
    bool Append(const char* text);
    const char* GetText() const { return m_text; }
    char* GetBuffer() { return m_text; }
    u32 Length() const;

    char* GetFileName();
    void RemoveFileName();
    // The '.' is looked for in the file-name part only.
    char* RemoveExtension();
    char* GetExtension();
    bool ReplaceExtension(const char* extension);
    char* FindLastChar(char c);
    char* FindText(char c);
    char* FindText(const char* text);
    const char* LastCharPointer() const;

protected:
    char* LastDotOfFileName();

    char m_text[CAPACITY];
};

class TKFileName : public TKString {
public:
    TKFileName() { SetSeparator("/"); }
    explicit TKFileName(const char* text) : TKString(text) { SetSeparator("/"); }

    void SetSeparator(const char* separator);
    const char* GetSeparator() const { return m_separator; }
    // Appends the separator string (unless the text is empty or already ends
    // with it), then the text.
    bool AppendComponent(const char* text);
    bool SetFileName(const char* text);
    void MakeUpper();

private:
    char m_separator[8];
};
