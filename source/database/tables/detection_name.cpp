/*
 * Builds the text name of a detection in a caller's buffer. ComposeDetectionName queries the names
 * table by driver id, copies the base name cut to fit, then hands a variant text to
 * InsertNameVariant, which sets it before the edition marker. The base name has to be in place
 * first, because the insertion measures and searches that terminated text.
 */
#include "database/tables/detection_name.h"

#include <cstdint>
#include <cstring>

namespace {

const char kEditionMarker[] = " (ED)";

}  // namespace

void InsertNameVariant(char* name, u32 capacity, const char* text, u32 length) {
    if (!name || !text || capacity == 0) return;
    u32 n = static_cast<u32>(strnlen(name, capacity));
    if (n >= capacity) return;  // not terminated within its buffer
    u32 count = static_cast<u32>(strnlen(text, length));
    if (static_cast<u64>(n) + length >= capacity) return;
    char* marker = std::strstr(name, kEditionMarker);
    if (marker) {
        u32 at = static_cast<u32>(marker - name);
        // With the name "Abc (ED)" and the text ".x", n is 8 and at is 3: five bytes move from 3
        // to 5, the text fills 3 and 4, and the terminator goes to 10, giving "Abc.x (ED)". Source
        // and target may overlap, hence memmove.
        std::memmove(name + at + count, name + at, n - at);
        std::memcpy(name + at, text, count);
    } else {
        std::memcpy(name + n, text, count);
    }
    name[n + count] = 0;
}

bool ComposeDetectionName(IDatabase* database, u32 driverId, u32 variantId, char* out, u32 capacity) {
    if (!database || !out || capacity == 0) return true;
    IResultSet* names = nullptr;
    const addr_word key = driverId;
    if (!database->Query(DB_TABLE_NAMES, DB_COLUMN_DRIVER_ID, &key, &names) || !names) return true;
    addr_word text = 0;
    addr_word length = 0;
    if (names->GetValue(DB_COLUMN_NAME_TEXT, &text) && names->GetValue(DB_COLUMN_NAME_LENGTH, &length) && text) {
        u32 count = length & 0xFF;
        // One byte stays free for the terminator: a capacity of 16 cuts the name to 15.
        if (count > capacity - 1) count = capacity - 1;
        std::memcpy(out, WordAddress<const char>(text), count);
        out[count] = 0;
        if (count > 0 && out[count - 1] == 0x07) out[count - 1] = 0;
    }
    if (variantId != 0) {
        addr_word variant = 0;
        addr_word variantLength = 0;
        if (names->GetExtraValue(DB_COLUMN_NAME_VARIANT_TEXT, variantId, &variant) &&
            names->GetExtraValue(DB_COLUMN_NAME_VARIANT_LENGTH, variantId, &variantLength) && variant) {
            u32 limit = capacity < DB_NAME_VARIANT_LIMIT ? capacity : DB_NAME_VARIANT_LIMIT;
            InsertNameVariant(out, limit, WordAddress<const char>(variant),
                              variantLength & 0xFF);
        }
    }
    names->Release();
    return true;
}
