/*
 * Prints failed checks to the host's log sink and shortens source paths for them; a missing
 * context, host or sink ends the report quietly.
 */
#include "runtime/host/runtime_check.h"

#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"

void ReportRuntimeCheck(IHostServices* host, const char* expression, const char* file, u32 line) {
    if (!host) return;
    ILogSink* sink = host->GetLogSink();
    if (!sink) return;
    sink->Printf("\r\nRuntime Check failed: %s in %s at line %d.", expression ? expression : "",
                 file ? file : "", static_cast<int>(line & 0xFFFF));
}

void ReportRuntimeCheck(const EngineContext* context, const char* expression, const char* file, u32 line) {
    if (!context) return;
    ReportRuntimeCheck(context->host, expression, file, line);
}

const char* RuntimeCheckFileName(const char* path) {
    if (!path) return "";
    const char* found = nullptr;
    static const char kMarker[] = "source/";
    for (const char* p = path; *p; ++p) {
        u32 i = 0;
        while (kMarker[i] && p[i] == kMarker[i]) ++i;
        // A later match replaces an earlier one, so "/a/source/b/source/c.cpp" gives
        // "source/c.cpp".
        if (!kMarker[i]) found = p;
    }
    return found ? found : path;
}
