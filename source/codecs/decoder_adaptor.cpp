/*
 * Forwards the pull interface to one owned stream decoder, lending it the adaptor's state and
 * position by address so that the decoder itself updates them for the next call.
 */
#include "codecs/decoder_adaptor.h"

#include "codecs/deflate/zip_inflate.h"
#include "codecs/zip_legacy/zip_explode.h"
#include "codecs/zip_legacy/zip_reduce.h"
#include "codecs/zip_legacy/zip_shrink.h"
#include "scanaccess/cache/decoder_buffers.h"

template <class Decoder, class Offset>
DecoderAdaptor<Decoder, Offset>::~DecoderAdaptor() {
    delete m_decoder;
}

template <class Decoder, class Offset>
bool DecoderAdaptor<Decoder, Offset>::Reset() {
    m_state = 0;
    m_position = 0;
    if (m_input) m_input->SeekRelative(0);
    return true;
}

template <class Decoder, class Offset>
bool DecoderAdaptor<Decoder, Offset>::Decode(OutputBuffer* window) {
    if (!m_decoder) return false;
    // The decoder's result is dropped, so true does not mean that the stream decoded without
    // error.
    m_decoder->Decode(&m_state, window, &m_position);
    return true;
}

template class DecoderAdaptor<ZIPInflate, u64>;
template class DecoderAdaptor<ZIPExplode, u32>;
template class DecoderAdaptor<ZIPReduce, u32>;
template class DecoderAdaptor<ZIPShrunk, u32>;
