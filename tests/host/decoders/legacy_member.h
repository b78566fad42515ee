// One shrink, reduce or implode stream held in memory behind its adaptor, as
// a ZIP member object builds it: an InputBuffer over the compressed bytes and
// the adaptor for the method.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/zip_legacy/zip_decode_legacy.h"
#include "host/objects/memory_input.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace testhost {

class LegacyMember {
public:
    // method 1: shrink; 2-5: reduce; 6: implode with the general-purpose flags.
    LegacyMember(uint32_t method, uint32_t flags, const std::vector<uint8_t>& data,
                 EngineContext* context = nullptr, uint64_t pieceLimit = 0)
        : m_source(data, pieceLimit), m_input(&m_source, 0, data.size()) {
        if (method == 1) {
            CZIPDecode_shrink* shrink = new CZIPDecode_shrink;
            if (shrink) m_opened = shrink->Open(context, &m_input);
            m_decoder = shrink;
        } else if (method >= 2 && method <= 5) {
            CZIPDecode_reduce* reduce = new CZIPDecode_reduce;
            if (reduce) m_opened = reduce->Open(context, &m_input, method);
            m_decoder = reduce;
        } else if (method == 6) {
            CZIPDecode_explode* explode = new CZIPDecode_explode;
            if (explode) m_opened = explode->Open(context, &m_input, flags);
            m_decoder = explode;
        }
    }
    ~LegacyMember() { delete m_decoder; }
    LegacyMember(const LegacyMember&) = delete;
    LegacyMember& operator=(const LegacyMember&) = delete;

    IDecoder* Decoder() { return m_decoder; }
    bool Opened() const { return m_opened; }
    InputBuffer* Input() { return &m_input; }

private:
    MemoryInput m_source;
    InputBuffer m_input;
    IDecoder* m_decoder = nullptr;
    bool m_opened = false;
};

}  // namespace testhost
