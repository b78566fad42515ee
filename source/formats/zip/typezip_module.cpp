// Class factories of the type-identification and ZIP module: classes 68 and 92.
#include "formats/identify/type_identify.h"
#include "formats/zip/zip_handler.h"
#include "runtime/component/class_factory.h"

namespace {
TFactory<CTypeIdentify> g_typeIdentifyFactory;
TFactory<CZIPHandler> g_zipHandlerFactory;
}  // namespace

u32 GetClassObjectTypeZip(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 68) return HandOutFactory(&g_typeIdentifyFactory, interfaceNumber, out);
    if (classNumber == 92) return HandOutFactory(&g_zipHandlerFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
