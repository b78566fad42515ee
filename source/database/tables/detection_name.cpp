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
    if (!database->Query(DB_TABLE_NAMES, DB_COLUMN_DRIVER_ID, &driverId, &names) || !names) return true;
    u32 text = 0;
    u32 length = 0;
    if (names->GetValue(DB_COLUMN_NAME_TEXT, &text) && names->GetValue(DB_COLUMN_NAME_LENGTH, &length) && text) {
        u32 count = length & 0xFF;
        if (count > capacity - 1) count = capacity - 1;
        std::memcpy(out, reinterpret_cast<const char*>(static_cast<uintptr_t>(text)), count);
        out[count] = 0;
        if (count > 0 && out[count - 1] == 0x07) out[count - 1] = 0;
    }
    if (variantId != 0) {
        u32 variant = 0;
        u32 variantLength = 0;
        if (names->GetExtraValue(DB_COLUMN_NAME_VARIANT_TEXT, variantId, &variant) &&
            names->GetExtraValue(DB_COLUMN_NAME_VARIANT_LENGTH, variantId, &variantLength) && variant) {
            u32 limit = capacity < DB_NAME_VARIANT_LIMIT ? capacity : DB_NAME_VARIANT_LIMIT;
            InsertNameVariant(out, limit, reinterpret_cast<const char*>(static_cast<uintptr_t>(variant)),
                              variantLength & 0xFF);
        }
    }
    names->Release();
    return true;
}
