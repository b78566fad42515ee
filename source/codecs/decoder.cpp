/*
 * Hands a decoder's progress value to the host callback and tells beforehand whether it would
 * arrive; both functions make the same tests in the same order, so a change to one belongs in the
 * other.
 */
#include "codecs/decoder.h"

#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"

void DecoderTick(EngineContext* context, u32 value) {
    if (!context || !context->callback) return;
    CCallBack* callback = context->callback;
    if (callback->DropsEvent14()) return;
    if (callback->FilterOn()) {
        HostFilteredEventCallback function = callback->FilteredFunction();
        if (function) function(callback->Context(), EVENT_DECODER_TICK, 0, value);
        // The direct function is no fallback: with the filter on and no filtered function set,
        // nothing is raised.
        return;
    }
    HostEventCallback function = callback->DirectFunction();
    if (function) function(callback->Context(), EVENT_DECODER_TICK, 0, &value, 0);
}

bool DecoderTickReachesHost(const EngineContext* context) {
    if (!context || !context->callback) return false;
    const CCallBack* callback = context->callback;
    if (callback->DropsEvent14()) return false;
    return callback->FilterOn() ? callback->FilteredFunction() != nullptr
                                : callback->DirectFunction() != nullptr;
}
