/*
 * Keeps a container's full name, taken from plain text or built from the scanned object it was
 * opened on; a name that cannot be built leaves its reason in the error record.
 */
#include "scanaccess/containers/container_object.h"

bool CContainerCommon::GetName(const char** out) {
    if (!out) return false;
    *out = m_name.GetPath();
    return true;
}

bool CContainerCommon::SetNameFromObject(IScanObject* object) {
    IContainer* container = nullptr;
    const char* objectName = nullptr;
    const char* containerName = nullptr;
    // Each test guards the pointer the next one uses. An empty object name passes, a null one
    // fails, and m_name stays untouched.
    if (!object || !object->GetContainer(&container) || !container || !object->GetName(&objectName) ||
        !objectName || !container->GetName(&containerName)) {
        SetErrorCode(ERR_COMPONENT_FAILED);
        return false;
    }
    bool stored;
    if (containerName && containerName[0])
        stored = m_name.SetPath(containerName) && m_name.AppendComponent(objectName);
    else
        stored = m_name.SetPath(objectName);
    if (!stored) {
        SetErrorCode(ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

bool CContainerCommon::SetNameFromText(const char* text) {
    if (!m_name.SetPath(text)) {
        SetErrorCode(ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}
