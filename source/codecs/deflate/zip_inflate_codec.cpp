/*
 * Inflates the codec's input into its output until the output limit is reached or the decoder
 * delivers less than was asked. An adapter presents the input stream to an InputBuffer, the
 * inflater draws from that buffer, and each decoded piece lands in m_window before it is written
 * out. The resume state and running position live outside the loop, so every pass continues the
 * same stream.
 */
#include "codecs/deflate/zip_inflate_codec.h"

#include "codecs/unpack/base_unp.h"
#include "codecs/deflate/zip_inflate.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"

namespace {

// The decoder's byte source over a codec input stream.
class UnpStreamInput : public CInputHandler {
public:
    explicit UnpStreamInput(BaseUnp* stream) : m_stream(stream) {
        size = stream->GetLimit();
        position = stream->GetPosition();
        if (position >= size) atEnd = 1;
    }

    bool Seek(u64 newPosition) override {
        if (newPosition > size) return false;
        // A stream cannot seek to its limit; the next read there fails anyway.
        if (newPosition < size && !m_stream->Seek(static_cast<u32>(newPosition))) return false;
        return CommonSeek(newPosition);
    }

    u64 Read(void* destination, u64 length) override {
        u64 count = 0;
        // Nothing is read unless the stream still stands at this source's own position. The count
        // is clipped to the limit: with size 100 and position 90, a request for 64 reads 10.
        if (position < size && position == m_stream->GetPosition()) {
            count = size - position;
            if (count > length) count = length;
            if (!destination || !m_stream->Read(destination, static_cast<u32>(count))) count = 0;
        }
        return CommonAfterRead(length, count);
    }

private:
    BaseUnp* m_stream;
};

}  // namespace

bool ZIPInflateCodec::DecodeBody() {
    u32 outputAt = m_output->GetPosition();
    u32 outputLimit = m_output->GetLimit();
    u32 remaining = outputLimit > outputAt ? outputLimit - outputAt : 0;
    if (remaining == 0) return true;

    UnpStreamInput source(m_input);
    u32 inputAt = m_input->GetPosition();
    u32 inputLimit = m_input->GetLimit();
    InputBuffer* input = new InputBuffer(&source, inputAt, inputLimit > inputAt ? inputLimit - inputAt : 0);
    if (!input) return false;
    IScanMonitor* monitor = m_fileBuffer ? m_fileBuffer->reporter : nullptr;
    ZIPInflate* inflater = new ZIPInflate(m_context, nullptr, input, nullptr, monitor, 0, 0, nullptr);
    if (!inflater || !inflater->IsValid()) {
        delete inflater;
        delete input;
        return false;
    }
    if (m_parameters[0] != 0) inflater->storedLengthTolerance = 1;

    bool ok = true;
    u16 state = 0;
    u32 produced = 0;
    const u64 total = remaining;
    while (remaining > 0) {
        // The length is passed as a u16, hence the cap: an uncapped 0x10000 would become 0.
        u32 piece = m_windowSize < 0xFFFFu ? m_windowSize : 0xFFFFu;
        if (piece > remaining) piece = remaining;
        OutputBuffer window(m_window, produced, produced, static_cast<u16>(piece), total);
        inflater->Decode32(&state, &window, &produced);
        u32 got = window.filled < piece ? window.filled : piece;
        if (got && !m_output->Write(m_window, got)) {
            ok = false;
            break;
        }
        // A short piece means the decoder ended, failed or was stopped. What it produced is
        // already written and ok stays true.
        if (got < piece) break;
        remaining -= piece;
    }
    delete inflater;
    delete input;
    return ok;
}
