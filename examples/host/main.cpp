// A minimal host engine: loads libscancore.so, installs a heap allocator,
// prints the build tag and versions, and creates and releases every
// component class the library serves.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/component.h"
#include "runtime/entry_table.h"

namespace {

// A host allocator backed by the process heap.
class HeapAllocator : public IHostAllocator {
public:
    IMemoryManager* AcquireManager(u32) override { return nullptr; }
    void ReleaseManager(IMemoryManager*) override {}
    bool RegisterThreadManager(IMemoryManager*) override { return false; }
    IMemoryManager* UnregisterThreadManager() override { return nullptr; }
    void* Allocate(u32 size) override {
        ++live;
        return malloc(size ? size : 1);
    }
    void Free(void* block) override {
        if (!block) return;
        --live;
        free(block);
    }
    IMemoryManager* GetMemoryManager() override { return nullptr; }
    void Trim() override {}

    long live = 0;
};

const u32 kClasses[] = {7, 79, 68, 92, 6, 106, 42, 105};

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "libscancore.so";
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    const EntryTable* table = static_cast<const EntryTable*>(dlsym(handle, "func_table"));
    if (!table) {
        fprintf(stderr, "func_table not found\n");
        return 1;
    }

    HeapAllocator allocator;
    table->SetHostAllocator(&allocator);

    printf("build tag: %s\n", table->GetBuildTag());
    printf("version: %u\n", table->GetVersionNumber());
    printf("revision: %u\n", table->GetRevisionNumber());

    int failures = 0;
    for (u32 classNumber : kClasses) {
        void* out = nullptr;
        u32 result = table->GetClassObject(classNumber, IID_CLASS_FACTORY, &out);
        if (result != RESULT_OK) {
            printf("class %u: no factory (%u)\n", classNumber, result);
            ++failures;
            continue;
        }
        IClassFactoryCIM* factory = static_cast<IClassFactoryCIM*>(out);
        void* instance = nullptr;
        result = factory->CreateInstance(IID_UNKNOWN, nullptr, &instance);
        if (result != RESULT_OK) {
            printf("class %u: creation failed (%u)\n", classNumber, result);
            ++failures;
            factory->Release();
            continue;
        }
        IUnknownCIM* component = static_cast<IUnknownCIM*>(instance);
        char text[64];
        if (!component->GetError()->Format(text, sizeof text)) text[0] = 0;
        printf("class %u: class id %u, error record %s\n", classNumber, component->GetClassId(), text);
        component->Release();
        factory->Release();
    }

    table->SetHostAllocator(nullptr);
    printf("live blocks after release: %ld\n", allocator.live);
    dlclose(handle);
    return failures == 0 && allocator.live == 0 ? 0 : 1;
}
