// The real file-type identifier for a machine host's scanned object: its
// type mask and its handlers (PE, SWF, ...), as a host's identify step gives
// them.
#pragma once

#include "formats/identify/type_identify.h"
#include "host/machine/vm_machine_host.h"

namespace machinetest {

class Identifier {
public:
    explicit Identifier(testhost::VmMachineHost& host) {
        identify = new CTypeIdentify(&host.engine.services);
        identify->ComponentAddRef();
        void* itf = nullptr;
        identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &itf);
        types = static_cast<ITypeIdentify*>(itf);
    }
    ~Identifier() {
        if (types) types->Release();
        identify->ComponentRelease();
    }
    CTypeIdentify* identify;
    ITypeIdentify* types = nullptr;
};

}  // namespace machinetest
