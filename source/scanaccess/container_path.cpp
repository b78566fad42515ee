/*
 * Builds a slash-separated name in a heap block that grows in steps of 256 bytes. Both writers
 * work out the final length and call Reserve before they store any text, so the block moves in
 * that one place.
 */
#include "scanaccess/container_path.h"

#include <cstring>

#include "runtime/host_allocator.h"

void CContainerPath::Release() {
    if (m_text) EngineFree(m_text);
    m_text = nullptr;
    m_length = 0;
    m_capacity = 0;
}

bool CContainerPath::Reserve(u32 length) {
    if (length < m_capacity) return true;
    if (length > MAX_LENGTH) return false;
    // Rounding up from length + 1 leaves room for the terminator: length 255 gives 256 bytes,
    // length 256 gives 512.
    u32 capacity = (length + 256) & ~255u;
    char* text = static_cast<char*>(EngineAlloc(capacity));
    if (!text) return false;
    if (m_text) {
        memcpy(text, m_text, m_length + 1);
        EngineFree(m_text);
    } else {
        text[0] = 0;
    }
    m_text = text;
    m_capacity = capacity;
    return true;
}

bool CContainerPath::SetPath(const char* text) {
    if (!text) text = "";
    size_t length = strlen(text);
    if (m_text) {
        m_text[0] = 0;
        m_length = 0;
    }
    if (length > MAX_LENGTH || !Reserve(static_cast<u32>(length))) return false;
    memcpy(m_text, text, length + 1);
    m_length = static_cast<u32>(length);
    return true;
}

bool CContainerPath::AppendComponent(const char* text) {
    if (!text) text = "";
    size_t add = strlen(text);
    bool separator = m_length > 0 && m_text[m_length - 1] != '/';
    size_t length = m_length + (separator ? 1 : 0) + add;
    if (length > MAX_LENGTH || !Reserve(static_cast<u32>(length))) return false;
    // Nothing is written before Reserve succeeds, which keeps the path intact on failure. An empty
    // text appended to "a" leaves "a/".
    if (separator) m_text[m_length++] = '/';
    memcpy(m_text + m_length, text, add + 1);
    m_length = static_cast<u32>(length);
    return true;
}
