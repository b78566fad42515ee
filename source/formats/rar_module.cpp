// Class factory of the RAR module: class 42.
#include "formats/container_shells.h"
#include "runtime/class_factory.h"

namespace {
TFactory<RARContainerComponent> g_rarFactory;
}  // namespace

u32 GetClassObjectRAR(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 42) return HandOutFactory(&g_rarFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
