/*
 * Supplies the functions behind the exported table and routes a class number to the module that
 * serves it. A host asks GetClassObject for a factory interface, then calls that interface to
 * create components.
 */
#include "runtime/component/entry_table.h"

#include "runtime/component/class_factory.h"

namespace {
const char kBuildTag[] = "/C:VC6.0 /VT:0 /RELEASE /CDECL";
const u32 kVersionNumber = 5301;
const u32 kRevisionNumber = 4018;

void InstallHostAllocator(IHostAllocator* allocator) { SetHostAllocator(allocator); }
}  // namespace

const char* GetBuildTag() { return kBuildTag; }
u32 GetVersionNumber() { return kVersionNumber; }
u32 GetRevisionNumber() { return kRevisionNumber; }

u32 GetClassObject(u32 classNumber, u32 interfaceNumber, void** out) {
    // Each listed number goes to one module with its arguments unchanged: class 92, for example,
    // reaches GetClassObjectTypeZip. The default case leaves `out` untouched.
    switch (classNumber) {
    case 7: case 8: case 79:
        return GetClassObjectDatabase(classNumber, interfaceNumber, out);
    case 68: case 92:
        return GetClassObjectTypeZip(classNumber, interfaceNumber, out);
    case 6: case 86:
        return GetClassObjectVirtran(classNumber, interfaceNumber, out);
    case 42:
        return GetClassObjectRAR(classNumber, interfaceNumber, out);
    case 105:
        return GetClassObjectCWS(classNumber, interfaceNumber, out);
    case 106:
        return GetClassObjectNSIS(classNumber, interfaceNumber, out);
    default:
        return RESULT_NO_CLASS;
    }
}

u32 HandOutFactory(CFactoryBase* factory, u32 interfaceNumber, void** out) {
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CLASS_FACTORY) {
        if (!out) return RESULT_NO_INTERFACE;
        *out = factory->Interface();
        // Counted on the factory itself, because the nested interface forwards its Release there.
        factory->ComponentAddRef();
        return RESULT_OK;
    }
    if (out) *out = nullptr;
    return RESULT_NO_INTERFACE;
}

// The values follow the field order of EntryTable, with null for the terminator.
extern "C" __attribute__((visibility("default"))) const EntryTable func_table = {
    GetBuildTag, GetClassObject, GetVersionNumber, GetRevisionNumber, InstallHostAllocator, nullptr,
};
