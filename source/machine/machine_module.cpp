// Class factory of the signature machine module: class 6.
#include "machine/virtran_if.h"
#include "runtime/component/class_factory.h"

namespace {
TFactory<CVirtranIF> g_virtranFactory;
}  // namespace

u32 GetClassObjectVirtran(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 6) return HandOutFactory(&g_virtranFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
