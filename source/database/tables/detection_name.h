// The text name of a detection: the names table's name of a driver id,
// optionally with a variant text inserted before a trailing " (ED)" marker.
#pragma once

#include "database/query/query_interfaces.h"
#include "runtime/types.h"

enum : u32 {
    DB_NAME_VARIANT_LIMIT = 30,  // a variant is inserted only while the name stays below this
};

// Writes the name of `driverId` into `out` (`capacity` bytes, cut to fit and
// terminated) and, for a nonzero `variantId`, inserts that variant's text.
// A driver id without a name leaves `out` as it was. Always true.
bool ComposeDetectionName(IDatabase* database, u32 driverId, u32 variantId, char* out, u32 capacity);

// Inserts up to `length` bytes of `text` into the terminated `name` before
// its first " (ED)" (the marker and what follows it move up), or appends them
// when there is none. Nothing changes unless the grown name stays below
// `capacity` characters.
void InsertNameVariant(char* name, u32 capacity, const char* text, u32 length);
