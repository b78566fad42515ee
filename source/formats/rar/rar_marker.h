// Where the blocks of a RAR archive (1.5 to 2.9 block format) begin: right
// after the seven-byte marker "Rar!" 1A 07 00, found at the start of the
// object or after the image of a self-extracting DOS, NE or PE executable.
#pragma once

#include "runtime/types.h"

class FileBuffer;

const u32 RAR_MARKER_SIZE = 7;
extern const u8 g_rarMarker[RAR_MARKER_SIZE];

// Windows of the marker search after a PE image: 16 windows, each testing 256
// positions (263 bytes read) and starting 256 bytes after the one before.
const u32 RAR_PE_WINDOWS = 16;
const u32 RAR_PE_WINDOW_STEP = 256;
// After an NE image one window of 256 bytes, testing 249 positions.
const u32 RAR_NE_WINDOW = 256;

// The position just after a marker that follows an executable image, or 0.
// Libraries (DLL images, NE libraries) are not searched.
u32 FindRARMarker(FileBuffer* buffer);
// The overlay search behind a PE header at `peOffset`.
u32 FindRARMarkerAfterPE(FileBuffer* buffer, u32 peOffset);
// The overlay search behind an NE header at `neOffset`.
u32 FindRARMarkerAfterNE(FileBuffer* buffer, u32 neOffset);
