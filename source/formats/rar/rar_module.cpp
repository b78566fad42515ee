// Class factory of the RAR module: class 42.
#include "formats/containers/container_shells.h"
#include "runtime/component/class_factory.h"

// Routes the generic archive creator to CreateRARDirectory and hands callers a single static
// factory, shared by all requests; a class number other than 42 is answered with RESULT_NO_CLASS.
template <>
RARDirectory* ArchiveCreator<RARDirectory>::Create(FileBuffer* buffer, const char* pattern, EngineContext* context) {
    return CreateRARDirectory(buffer, pattern, context);
}

namespace {
TFactory<RARContainerComponent> g_rarFactory;
}  // namespace

u32 GetClassObjectRAR(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 42) return HandOutFactory(&g_rarFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
