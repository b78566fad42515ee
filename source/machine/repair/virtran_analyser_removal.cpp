// Removal of the whole file, the return to the object's own name and the
// restore of a program kept in a resource.
#include <cstring>

#include "machine/repair/rem_exp.h"
#include "machine/repair/rem_troj.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/repair/vm_ops_removal.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/scan_object_ext.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// Scan parameters: removals keep only flag 0x100, renames are not made.
const u32 kParamRemovalFlagsOnly = 561;
const u16 kRemovalFlagsKept = 0x100;
const u32 kParamNoRenames = 606;

// Kinds of a name change the host finishes later.
const u32 kScheduleRename = 1;
const u32 kScheduleRestore = 2;

// A missing context or parameter handler counts as the parameter not being set, so removal flags
// then pass unchanged and renames stay allowed.
bool HasParameter(EngineContext* context, u32 id) {
    return context && context->parameters && context->parameters->GetParameter(id, nullptr, nullptr);
}

// Length of the directory part: up to and including the last '/'.
size_t DirectoryLength(const char* name) {
    // "/in/a.doc" gives 4, while a bare "a.doc" gives 0.
    const char* slash = strrchr(name, '/');
    return slash ? static_cast<size_t>(slash - name) + 1 : 0;
}

}  // namespace

// With the parameter set, flags 0x103 become 0x100; without it they stay 0x103.
u16 CVirtranFileAnalyser::RemovalFlags(u16 flags) const {
    return HasParameter(m_context, kParamRemovalFlagsOnly) ? flags & kRemovalFlagsKept : flags;
}

u32 CVirtranFileAnalyser::RemoveFile(u16 flags, const u8*) {
    CRemTroj* removal = new CRemTroj(this, RemovalFlags(flags));
    if (!removal) return REM_TROJ_NOT_POSSIBLE;
    removal->Arm();
    u32 status = removal->Run();
    delete removal;
    return status;
}

// Accepts a name only when its directory part equals that of the object's full name byte for byte.
// For an object "/in/a.doc", "/in/b.doc" passes and "/in/x/b.doc" does not, as the directory
// lengths are 4 and 6. An object without a full name has directory length 0, so only bare file
// names pass.
bool CVirtranFileAnalyser::NameInObjectDirectory(const char* name) const {
    if (!name) return false;
    const char* full = m_object && m_object->fullName ? m_object->fullName : "";
    // The cast to u8 keeps bytes from 0x80 up from turning negative where char is signed, so
    // non-ASCII names are not taken for control characters.
    for (const char* c = name; *c; ++c)
        if (static_cast<u8>(*c) < 0x20 || *c == 0x7F) return false;
    size_t directory = DirectoryLength(full);
    if (DirectoryLength(name) != directory || strncmp(name, full, directory) != 0) return false;
    const char* file = name + directory;
    if (!*file || !strcmp(file, ".") || !strcmp(file, "..")) return false;
    // Another separator or a drive prefix would leave the directory too.
    return !strchr(file, '\\') && !strchr(file, ':');
}

// The returned status and the outcome are separate answers: the status says whether the request
// was done, left pending, refused or not possible, the outcome what became of the file. The
// outcome starts as failed, so each early return and each scheduled change leaves it that way.
u32 CVirtranFileAnalyser::RestoreFileName(u32 form, const char* first, const char* second, u16& outcome) {
    outcome = REPAIR_OUTCOME_FAILED;
    bool noRenames = HasParameter(m_context, kParamNoRenames);
    if (form == RENAME_OTHER_FILE && noRenames) return RENAME_DONE;
    IScanObject* object = m_object ? m_object->object : nullptr;
    void* found = nullptr;
    if (!object || object->QueryInterface(INTERFACE_SCAN_OBJECT_EXT, &found) != RESULT_OK || !found)
        return RENAME_NOT_POSSIBLE;
    IScanObjectExt* extension = static_cast<IScanObjectExt*>(found);
    // The second name counts only for the other-file form, where it is the source of the rename;
    // the other forms never look at it.
    if (!NameInObjectDirectory(first) || (form == RENAME_OTHER_FILE && !NameInObjectDirectory(second))) {
        extension->Release();
        return RENAME_NOT_POSSIBLE;
    }

    u32 status = RENAME_DONE;
    switch (form) {
        case RENAME_RESTORE_ORIGINAL:
            object->CloseWrite();
            if (m_object->Delete()) {
                // Deletion comes before the restore, so this outcome stands when renames are off
                // or the restore fails. The status is still done then, and write access is not
                // opened again.
                outcome = REPAIR_OUTCOME_DELETED;
                if (!noRenames && extension->RestoreFrom(first)) {
                    m_object->RefreshSize();
                    outcome = REPAIR_OUTCOME_REPAIRED;
                    object->OpenWrite();
                }
            } else {
                // The file could not be deleted, so the restore is handed to the host for later
                // and write access returns to the file still in place.
                status = extension->ScheduleNameChange(kScheduleRestore, first) ? RENAME_PENDING : RENAME_REFUSED;
                object->OpenWrite();
            }
            break;
        case RENAME_OTHER_FILE:
            extension->SetNameTarget(first);
            if (extension->RenameFile(second, first)) outcome = REPAIR_OUTCOME_REPAIRED;
            break;
        default:
            object->CloseWrite();
            // Refused is set beforehand to cover both renames being off and a rename that can be
            // neither made nor scheduled.
            status = RENAME_REFUSED;
            if (!noRenames) {
                extension->SetNameTarget(first);
                if (extension->RenameObject(first)) {
                    outcome = REPAIR_OUTCOME_REPAIRED;
                    status = RENAME_DONE;
                } else if (extension->ScheduleNameChange(kScheduleRename, first)) {
                    status = RENAME_PENDING;
                }
            }
            object->OpenWrite();
            break;
    }
    extension->Release();
    return status;
}

bool CVirtranFileAnalyser::RestoreFromResource(CVirtranState* state) {
    RemExp* restore = new RemExp(this, m_object ? m_object->context : nullptr, state);
    if (!restore) {
        if (state) state->repairStatus = RUN_STATUS_RECORD_FAILED;
        return false;
    }
    // Restore runs only on an object that reports itself ready; otherwise the answer is false.
    bool restored = restore->IsReady() && restore->Restore();
    delete restore;
    return restored;
}
