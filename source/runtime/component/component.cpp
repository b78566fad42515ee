/*
 * Counts references for component objects and destroys one when its last reference goes.
 */
#include "runtime/component/component.h"

u32 CZULCmdTarget::ComponentRelease() {
    if (m_refCount == 0) return 0;
    // Kept in a local because delete this ends the member's life.
    u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

u32 CZULCmdTarget::HandOut(void* itf, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    *out = itf;
    ComponentAddRef();
    return RESULT_OK;
}

u32 CZULCmdTarget::Refuse(void** out) {
    if (out) *out = nullptr;
    return RESULT_NO_INTERFACE;
}
