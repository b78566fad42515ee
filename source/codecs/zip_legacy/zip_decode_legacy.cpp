#include "codecs/zip_legacy/zip_decode_legacy.h"

#include "codecs/zip_legacy/zip_explode.h"
#include "codecs/zip_legacy/zip_reduce.h"
#include "codecs/zip_legacy/zip_shrink.h"
#include "scanaccess/cache/decoder_buffers.h"

template <class Decoder>
CZIPDecodeLegacy<Decoder>::~CZIPDecodeLegacy() {
    delete m_decoder;
}

template <class Decoder>
bool CZIPDecodeLegacy<Decoder>::Reset() {
    m_state = 0;
    m_position = 0;
    if (m_input) m_input->SeekRelative(0);
    return true;
}

template <class Decoder>
bool CZIPDecodeLegacy<Decoder>::Decode(OutputBuffer* window) {
    if (!m_decoder) return false;
    m_decoder->Decode(&m_state, window, &m_position);
    return true;
}

template class CZIPDecodeLegacy<ZIPExplode>;
template class CZIPDecodeLegacy<ZIPReduce>;
template class CZIPDecodeLegacy<ZIPShrunk>;

bool CZIPDecode_explode::Open(EngineContext* context, InputBuffer* input, u32 flags) {
    m_input = input;
    delete m_decoder;
    m_decoder = new ZIPExplode(context, context, input, flags, nullptr, nullptr);
    return m_decoder != nullptr;
}

bool CZIPDecode_reduce::Open(EngineContext* context, InputBuffer* input, u32 method) {
    m_input = input;
    delete m_decoder;
    m_decoder = new ZIPReduce(context, input, method, nullptr, nullptr);
    return m_decoder != nullptr;
}

bool CZIPDecode_shrink::Open(EngineContext* context, InputBuffer* input) {
    m_input = input;
    delete m_decoder;
    m_decoder = new ZIPShrunk(context, input, nullptr, nullptr);
    return m_decoder != nullptr;
}
