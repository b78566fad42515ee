/*
 * Construction and destruction add nothing to the RARDecode base.
 */
#include "formats/rar20_decode.h"

RAR20Decode::RAR20Decode(u32, EngineContext*) {}

RAR20Decode::~RAR20Decode() {}
