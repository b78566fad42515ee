// Class factory of the NSIS module: class 106.
#include "formats/containers/container_shells.h"
#include "runtime/component/class_factory.h"

namespace {
TFactory<NSISContainerComponent> g_nsisFactory;
}  // namespace

u32 GetClassObjectNSIS(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 106) return HandOutFactory(&g_nsisFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
