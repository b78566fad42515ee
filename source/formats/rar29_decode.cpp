/*
 * Construction ignores its arguments and adds nothing to the RARDecode base.
 */
#include "formats/rar29_decode.h"

RAR29Decode::RAR29Decode(u32, EngineContext*) {}
