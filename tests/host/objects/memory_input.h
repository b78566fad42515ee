// A byte source over memory for decoder tests: a CInputHandler that reads a
// vector, optionally handing out at most a few bytes per read.
#pragma once

#include <cstring>
#include <vector>

#include "scanaccess/cache/input_handler.h"

namespace testhost {

class MemoryInput : public CInputHandler {
public:
    explicit MemoryInput(std::vector<unsigned char> bytes, u64 pieceLimit = 0)
        : m_bytes(std::move(bytes)), m_pieceLimit(pieceLimit) {
        size = m_bytes.size();
    }
    bool Seek(u64 newPosition) override {
        position = newPosition;
        atEnd = position >= size ? 1 : 0;
        return true;
    }
    u64 Read(void* destination, u64 length) override {
        ++m_reads;
        u64 available = position < m_bytes.size() ? m_bytes.size() - position : 0;
        u64 count = length < available ? length : available;
        if (m_pieceLimit && count > m_pieceLimit) count = m_pieceLimit;
        if (count) memcpy(destination, m_bytes.data() + position, static_cast<size_t>(count));
        position += count;
        if (position >= size) atEnd = 1;
        return count;
    }
    long Reads() const { return m_reads; }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
    u64 m_pieceLimit;
    long m_reads = 0;
};

}  // namespace testhost
