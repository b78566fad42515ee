/*
 * Keeps an error code and an optional detail, each with its own flag, and turns them into text.
 * The setters raise the flags and Clear lowers them; GetCodeName and Format go by the flags, so
 * values left over from an earlier error do not show. Numeric results enter through SetFromStatus,
 * which folds them into a few codes.
 */
#include "runtime/component/error_record.h"

#include <cstdio>
#include <cstring>

namespace {
// Indexed by code value, so the null at 22 must stay to keep ERR_INFO_NOT_AVAILABLE at 23.
const char* const kCodeNames[] = {
    "ERR_EXT_CONFIGURATION",  "ERR_DAT_CONFIGURATION", "ERR_COMP_CONFIGURATION",
    "ERR_CALLER_DENIED",      "ERR_CALLER_TERMINATED", "ERR_COMPONENT_FAILED",
    "ERR_DAT_CORRUPTED",      "ERR_DOS_DETECTED",      "ERR_DRIVER_FAILED",
    "ERR_NOT_AVAILABLE",      "ERR_NOT_INITIALISED",   "ERR_OPERATION_FAILED",
    "ERR_OUT_OF_MEMORY",      "ERR_PARAMETER",         "ERR_API_PARAMETER",
    "ERR_READ_FAILED",        "ERR_DRIVER_VERSION",    "ERR_END_OF_LIFE",
    "ERR_INVALID_SCAN_OBJECT", "ERR_FATAL_EXCEPTION",  "ERR_TIMED_OUT",
    "ERR_UPDATE_REQUIRED",    nullptr,                 "ERR_INFO_NOT_AVAILABLE",
};
}  // namespace

const char* ErrorCodeName(u32 code) {
    if (code < sizeof(kCodeNames) / sizeof(kCodeNames[0]) && kCodeNames[code]) return kCodeNames[code];
    return "ERR_UNKNOWN";
}

void ErrorRecord::Reset() {
    set = 0;
    code = ERR_NOT_INITIALISED;
    detailSet = 0;
    detail = 0;
}

void ErrorRecord::SetError(u32 errorCode) {
    set = 1;
    code = errorCode;
}

void ErrorRecord::SetDetail(u32 value) {
    detail = value;
    detailSet = 1;
    // A detail alone still marks the record as set, with code 11; a code already set is kept.
    if (!set) SetError(ERR_OPERATION_FAILED);
}

void ErrorRecord::SetErrorDetail(u32 errorCode, u32 value) {
    SetError(errorCode);
    SetDetail(value);
}

void ErrorRecord::CopyFrom(const ErrorRecord& other) {
    set = other.set;
    code = other.code;
    detailSet = other.detailSet;
    detail = other.detail;
}

void ErrorRecord::SetFromStatus(u32 status) {
    if (status == 0) {
        Clear();
        return;
    }
    u32 folded;
    switch (status) {
    case 2: case 3: case 4:
        folded = ERR_COMP_CONFIGURATION;
        break;
    case 5:
        folded = ERR_OUT_OF_MEMORY;
        break;
    case 6: case 7: case 8: case 10: case 11: case 13: case 14: case 15: case 16:
    case 20: case 21: case 22:
        folded = ERR_NOT_INITIALISED;
        break;
    default:
        folded = ERR_OPERATION_FAILED;
        break;
    }
    set = 1;
    code = folded;
    // The low 16 bits of the status survive as the detail: status 5 gives ERR_OUT_OF_MEMORY with
    // detail FFFF0005.
    detail = 0xFFFF0000u | (status & 0xFFFFu);
    detailSet = 1;
}

void ErrorRecord::Clear() {
    set = 0;
    detailSet = 0;
}

const char* ErrorRecord::GetCodeName() const {
    if (!set) return "NOT_DEFINED";
    return ErrorCodeName(code);
}

bool ErrorRecord::Format(char* buffer, u32 length) const {
    const char* name = GetCodeName();
    u32 nameLength = static_cast<u32>(strlen(name));
    // The detail form adds ten characters and a terminator, and the test wants one byte beyond
    // that: ERR_PARAMETER, 13 characters long, needs a buffer of 25 even without a detail.
    if (!buffer || length <= nameLength + 11) return false;
    if (detailSet)
        snprintf(buffer, length, "%s(%08X)", name, static_cast<unsigned>(detail));
    else
        snprintf(buffer, length, "%s()", name);
    return true;
}
