/*
 * Removes a scanned file through its file buffer. The constructor settles whether the removal is
 * reported; Arm must come before Run, which refuses an unarmed object. Run goes from the buffer's
 * object to the root object and its container, joins their names for the report, and deletes only
 * when the flags ask for it.
 */
#include "machine/repair/rem_troj.h"

#include "machine/analyser/virtran_file_analyser.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "runtime/text/kfilename.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/scan_object_ext.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// The report of a removed file.
const u16 kRemovalEventKind = 1;
const u32 kRemovalEventValue = 2;

}  // namespace

CRemTroj::CRemTroj(CVirtranFileAnalyser* analyser, u16 flags)
    : m_flags(flags), m_armed(0), m_analyser(analyser), m_report(0) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    EngineContext* context = object ? object->context : nullptr;
    if (!context || !context->host) return;
    // Both conditions must hold: a mode flag of zero and the scan events parameter switched on.
    // The answer is fixed here, so WillReport can be asked before Run.
    m_report = context->host->GetModeFlag() == 0 && context->parameters &&
               context->parameters->GetParameter(PARAM_SCAN_EVENTS, nullptr, nullptr);
}

u32 CRemTroj::Run() {
    FileBufferPlus* file = m_analyser ? m_analyser->Object() : nullptr;
    if (!m_armed || !file || !file->object) return REM_TROJ_NOT_POSSIBLE;
    IScanObject* root = nullptr;
    if (!file->object->GetRootObject(&root) || !root) return REM_TROJ_NOT_POSSIBLE;

    IContainer* container = nullptr;
    if (!root->GetContainer(&container) || !container) return REM_TROJ_NOT_POSSIBLE;
    TKFileName name;
    const char* path = nullptr;
    if (container->GetName(&path) && path) name.Assign(path);  // cut at 4095 characters
    const char* own = nullptr;
    if (root->GetName(&own) && own) name.AppendComponent(own);

    u32 status = REM_TROJ_NOT_POSSIBLE;
    void* extension = nullptr;
    // The extension interface serves only as a test of the root object: its reference is dropped
    // at once, and without it the answer stays REM_TROJ_NOT_POSSIBLE.
    if (root->QueryInterface(INTERFACE_SCAN_OBJECT_EXT, &extension) == RESULT_OK && extension) {
        static_cast<IScanObjectExt*>(extension)->Release();
        name.MakeUpper();
        if (!(m_flags & REM_TROJ_DELETE)) {
            status = REM_TROJ_DONE;
        } else {
            // The event goes out before the deletion, so it is sent even when Delete then fails.
            if (m_report)
                file->ReportEvent(kRemovalEventKind, kRemovalEventValue, true, name.GetBuffer(), false, nullptr);
            status = file->Delete() ? REM_TROJ_DONE : REM_TROJ_DELETE_FAILED;
        }
    }
    return status;
}
