// The status record every component, factory and queue carries.
#pragma once

#include "runtime/types.h"

enum ErrorCode : u32 {
    ERR_EXT_CONFIGURATION = 0,
    ERR_DAT_CONFIGURATION = 1,
    ERR_COMP_CONFIGURATION = 2,
    ERR_CALLER_DENIED = 3,
    ERR_CALLER_TERMINATED = 4,
    ERR_COMPONENT_FAILED = 5,
    ERR_DAT_CORRUPTED = 6,
    ERR_DOS_DETECTED = 7,
    ERR_DRIVER_FAILED = 8,
    ERR_NOT_AVAILABLE = 9,
    ERR_NOT_INITIALISED = 10,
    ERR_OPERATION_FAILED = 11,
    ERR_OUT_OF_MEMORY = 12,
    ERR_PARAMETER = 13,
    ERR_API_PARAMETER = 14,
    ERR_READ_FAILED = 15,
    ERR_DRIVER_VERSION = 16,
    ERR_END_OF_LIFE = 17,
    ERR_INVALID_SCAN_OBJECT = 18,
    ERR_FATAL_EXCEPTION = 19,
    ERR_TIMED_OUT = 20,
    ERR_UPDATE_REQUIRED = 21,
    ERR_INFO_NOT_AVAILABLE = 23,
};

struct ErrorRecord {
    u8 set;
    u32 code;
    u8 detailSet;
    u32 detail;

    ErrorRecord() : set(0), code(ERR_NOT_INITIALISED), detailSet(0), detail(0) {}

    // Back to the initial state: unset, code 10, no detail.
    void Reset();
    void SetError(u32 errorCode);
    void SetDetail(u32 value);
    // Sets code and detail in one step.
    void SetErrorDetail(u32 errorCode, u32 value);
    void CopyFrom(const ErrorRecord& other);
    void SetFromStatus(u32 status);
    // Clears the set flag and the detail flag; code and detail keep their values.
    void Clear();
    bool IsSet() const { return set != 0; }
    const char* GetCodeName() const;
    bool Format(char* buffer, u32 length) const;
};

static_assert(sizeof(ErrorRecord) == 16, "ErrorRecord layout");
static_assert(offsetof(ErrorRecord, set) == 0, "ErrorRecord layout");
static_assert(offsetof(ErrorRecord, code) == 4, "ErrorRecord layout");
static_assert(offsetof(ErrorRecord, detailSet) == 8, "ErrorRecord layout");
static_assert(offsetof(ErrorRecord, detail) == 12, "ErrorRecord layout");

// The name of an ERR_ code, "ERR_UNKNOWN" for a code without a row.
const char* ErrorCodeName(u32 code);

// Records `code` in `record` and answers `failure`: the tail of a failed operation.
template <class R>
R FailWith(ErrorRecord& record, u32 code, R failure) {
    record.SetError(code);
    return failure;
}
