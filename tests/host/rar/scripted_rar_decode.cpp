/*
 * Plays a decoder without unpacking: the first two input values give a member's id and an optional
 * early end, and the output is what Expected() gives for that id and position. The state and the
 * output position carry a member across calls.
 */
#include "host/rar/scripted_rar_decode.h"

#include "scanaccess/cache/decoder_buffers.h"

namespace testhost {

int ScriptedRARDecode::s_live = 0;
std::map<u32, u32> ScriptedRARDecode::s_starts;
u32 ScriptedRARDecode::s_restarts = 0;

void ScriptedRARDecode::ResetCounts() {
    s_starts.clear();
    s_restarts = 0;
}

RARDecode* ScriptedRARDecode::Make(u32, u32, EngineContext*) { return new ScriptedRARDecode(); }

void ScriptedRARDecode::Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache*, u32* outputPosition,
                               u32 unpackedSize, bool solid) {
    if (!state || !outputPosition || *state == RARDECODE_STATE_DONE) return;
    if (*state == RARDECODE_STATE_START) {
        // A solid member keeps the count of bytes before it, which feeds Expected().
        if (!solid) m_history = 0;
        m_memberStart = m_history;
        u32 id = 0, shortBy = 0;
        if (!input || !input->ReadValue(&id, 1)) id = 0;
        if (input && !input->ReadValue(&shortBy, 1)) shortBy = 0;
        m_id = id;
        // A value of 3 ends the member after 48 bytes, or at unpackedSize if that is less.
        m_end = shortBy ? shortBy * 16 : unpackedSize;
        if (m_end > unpackedSize) m_end = unpackedSize;
        ++s_starts[id];
        *state = 1;
    }
    while (*outputPosition < m_end) {
        u8 byte = Expected(m_id, *outputPosition, m_memberStart);
        if (output) {
            u32 index = 0;
            u64 position = *outputPosition;
            bool full = output->Put(&byte, 1, &index, &position);
            *outputPosition = static_cast<u32>(position);
            // The state stays 1, so the next call resumes here without reading the input again.
            if (full) return;
        } else {
            ++*outputPosition;
        }
    }
    m_history = m_memberStart + *outputPosition;
    *state = RARDECODE_STATE_DONE;
}

}  // namespace testhost
