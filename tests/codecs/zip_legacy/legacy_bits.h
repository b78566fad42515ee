// Hand-made shrink and reduce streams: fields written least significant bit
// first, as both methods read them.
#pragma once

#include <cstdint>
#include <vector>

namespace testhost {

class LsbBits {
public:
    LsbBits& Put(uint32_t value, uint32_t bits) {
        for (uint32_t i = 0; i < bits; ++i) {
            if (m_count % 8 == 0) m_bytes.push_back(0);
            m_bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (m_count % 8));
            ++m_count;
        }
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_count = 0;
};

}  // namespace testhost
