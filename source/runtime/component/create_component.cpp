/*
 * Goes through a registry to a class factory, and from the factory to an instance, passing each
 * step's failure code back to the caller.
 */
#include "runtime/component/create_component.h"

#include "runtime/component/component.h"
#include "runtime/host/host_services.h"

u32 CreateComponent(void** out, u32 classNumber, u32 interfaceNumber, IHostServices* host,
                    IClassRegistry* registry) {
    if (!out) return RESULT_NO_INTERFACE;
    *out = nullptr;
    if (!registry && host) registry = host->GetClassRegistry();
    if (!registry) return RESULT_NO_REGISTRY;

    IClassFactoryCIM* factory = nullptr;
    u32 result = registry->GetClassObject(classNumber, &factory);
    if (result != RESULT_OK) return result;
    // A registry that answers success without a factory does not serve the class.
    if (!factory) return RESULT_NO_CLASS;

    void* instance = nullptr;
    result = factory->CreateInstance(interfaceNumber, host, &instance);
    // The factory reference is dropped before the result is looked at, so the failure path gives
    // it back too.
    factory->Release();
    if (result != RESULT_OK) return result;
    if (!instance) return RESULT_NO_INTERFACE;
    *out = instance;
    return RESULT_OK;
}
