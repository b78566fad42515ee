// Class factory of the compressed SWF module: class 105.
#include "formats/containers/container_shells.h"
#include "runtime/component/class_factory.h"

namespace {
TFactory<CWSContainerComponent> g_cwsFactory;
}  // namespace

u32 GetClassObjectCWS(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 105) return HandOutFactory(&g_cwsFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
