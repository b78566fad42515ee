// A file-type identifier double (class 68) that answers a chosen table of
// known file types, and a factory that hands it out for ITypeIdentify.
#pragma once

#include <vector>

#include "host/services/test_class_registry.h"
#include "host/identify/test_type_identify.h"

namespace testhost {

class KnownTypesIdentify : public TestTypeIdentify {
public:
    // An empty table answers null and 0.
    void GetKnownFileTypes(const u32** table, u32* count) override {
        *table = types.empty() ? nullptr : types.data();
        *count = static_cast<u32>(types.size());
    }
    std::vector<u32> types;
};

// Register it for class 68; it hands out `identify` (owned by the factory)
// for interface 20 and refuses every other number.
class KnownTypesFactory : public FakeClassFactory {
public:
    KnownTypesFactory() : FakeClassFactory(68) {
        SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
            *out = interfaceNumber == IID_TYPE_IDENTIFY ? static_cast<ITypeIdentify*>(&identify) : nullptr;
            return *out ? 0 : 3;
        });
    }
    KnownTypesIdentify identify;
};

}  // namespace testhost
