// Reports of failed internal checks to the host's log sink.
#pragma once

#include "runtime/types.h"

class IHostServices;
struct EngineContext;

// Prints "\r\nRuntime Check failed: <expression> in <file> at line <line>."
// through the host's log sink; the line is reduced to 16 bits. Silent without
// a service object or a log sink.
void ReportRuntimeCheck(IHostServices* host, const char* expression, const char* file, u32 line);
// The same through the engine context's service object.
void ReportRuntimeCheck(const EngineContext* context, const char* expression, const char* file, u32 line);

// The part of a compiler-given source path from its last "source/" on, so the
// report names the file the same way whatever the build directory.
const char* RuntimeCheckFileName(const char* path);

// Reports `condition` when it does not hold; `where` is the service object or
// the engine context. Evaluates to the condition.
#define RUNTIME_CHECK(where, condition)                                                   \
    ((condition) ? true                                                                   \
                 : (ReportRuntimeCheck((where), #condition, RuntimeCheckFileName(__FILE__), \
                                       __LINE__),                                         \
                    false))
