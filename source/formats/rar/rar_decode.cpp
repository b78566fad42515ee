/*
 * Base-class defaults do no work and report no success, so a decoder overrides just the calls it
 * supports; the factory chooses by unpack version, and its test for 26 must precede the
 * RAR29Decode fallback, which would otherwise take it.
 */
#include "formats/rar/rar_decode.h"

#include "formats/rar/rar20_decode.h"
#include "formats/rar/rar29_decode.h"

bool RARDecode::IsReady() { return false; }

void RARDecode::Decode(u16*, InputBuffer*, OutputBuffer*, GenCache*, u32*, u32, bool) {}

void RARDecode::Decode15(u16*, InputBuffer*, OutputBuffer*, GenCache*, u32*, u32, bool) {}

bool RARDecode::SetRestartPoint(bool) { return false; }

bool RARDecode::Restart() { return false; }

bool RARDecode::OutOfMemory() { return false; }

RARDecode* CreateRARDecode(u32 unpackVersion, u32 dictionarySize, EngineContext* context) {
    if (unpackVersion < 13 || unpackVersion > 29) return nullptr;
    if (unpackVersion <= 20 || unpackVersion == 26) return new RAR20Decode(dictionarySize, context);
    return new RAR29Decode(dictionarySize, context);
}
