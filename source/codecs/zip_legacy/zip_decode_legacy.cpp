/*
 * Each Open stores the caller's input, frees the decoder of an earlier Open and puts a new one in
 * its place; nothing else of the adaptor changes.
 */
#include "codecs/zip_legacy/zip_decode_legacy.h"

#include "codecs/zip_legacy/zip_explode.h"
#include "codecs/zip_legacy/zip_reduce.h"
#include "codecs/zip_legacy/zip_shrink.h"

bool CZIPDecode_explode::Open(EngineContext* context, InputBuffer* input, u32 flags) {
    m_input = input;
    delete m_decoder;
    // The context doubles as the opaque pointer, and the two nulls are the sink's caches.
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
