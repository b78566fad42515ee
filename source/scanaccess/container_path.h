// The container's full name: a growable path text built from the parent
// container's name and the object's name. This is the small part of the
// library's file-name class that the container base needs.
#pragma once

#include "runtime/types.h"

class CContainerPath {
public:
    // The longest name kept, in bytes.
    static const u32 MAX_LENGTH = 65536;

    CContainerPath() : m_text(nullptr), m_length(0), m_capacity(0) {}
    ~CContainerPath() { Release(); }
    CContainerPath(const CContainerPath&) = delete;
    CContainerPath& operator=(const CContainerPath&) = delete;

    // False when the text cannot be stored whole; the path is then empty.
    bool SetPath(const char* text);
    // Appends '/' unless the path is empty or already ends with one, then
    // the text. False when the result cannot be stored; the path is kept.
    bool AppendComponent(const char* text);
    const char* GetPath() const { return m_text ? m_text : ""; }
    u32 Length() const { return m_length; }
    void Release();

private:
    bool Reserve(u32 length);

    char* m_text;
    u32 m_length;
    u32 m_capacity;
};
