// A minimal host engine: loads libscancore.so, installs a heap allocator,
// prints the build tag and versions, creates and releases every component
// class the library serves, and creates one library component the way the
// library's own components do: through the host's class registry with
// CreateComponent.
//
//   scancore_example_host [LIBRARY]                  the tour above
//   scancore_example_host LIBRARY identify FILE      the file's type mask and handlers
//   scancore_example_host LIBRARY list FILE          the entries of a container file or ZIP archive
//   scancore_example_host LIBRARY extract FILE MEMBER
//                                                    one entry (index or name) to standard output
//   scancore_example_host LIBRARY scan [OPTIONS] SETDIR PATH...
//                                                    scans files, folders and their containers with
//                                                    the DAT set in SETDIR (see scan_tree.h)
//   scancore_example_host LIBRARY run FILE PROGRAM   runs one signature program over the file
//   scancore_example_host LIBRARY repair FILE PROGRAM OUT
//                                                    runs a repair program over a copy of the
//                                                    file and writes the copy to OUT
//   scancore_example_host LIBRARY sets FIND NAMES REPAIR EXTRA HIT MISS
//                                                    loads a DAT set and prints its answers
//   scancore_example_host LIBRARY update FIND NAMES REPAIR PACKAGE OUTDIR
//                                                    applies an increment package, writes the
//                                                    new set into OUTDIR and prints its set id
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/component/component.h"
#include "runtime/component/create_component.h"
#include "runtime/component/entry_table.h"
#include "runtime/host/host_services.h"

#include "containers.h"
#include "dat_sets.h"
#include "dat_update.h"
#include "identify.h"
#include "repair.h"
#include "host_kit.h"
#include "scan.h"
#include "scan_tree.h"

namespace {

// The engine memory manager, backed by the process heap: page caches and
// readers allocate from it.
class HeapMemoryManager : public IMemoryManager {
public:
    void* Allocate(u32 size) override { return malloc(size ? size : 1); }
    bool GetLimit(u32, u32*) override { return false; }
    void SetLimit(u32, u32) override {}
    u32 GetUsage() override { return 0; }
    void Free(void* block) override { free(block); }
    void Trim() override {}
    bool IsValid() override { return true; }
};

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
    IMemoryManager* GetMemoryManager() override { return &memory; }
    void Trim() override {}

    long live = 0;
    HeapMemoryManager memory;
};

const u32 kClasses[] = {7, 79, 68, 92, 6, 106, 42, 105};

// The host's class registry: here it serves the library's classes through the
// loaded entry table; a real host adds its own classes.
class HostClassRegistry : public IClassRegistry {
public:
    explicit HostClassRegistry(const EntryTable* table) : m_table(table) {}
    void Unused0() override {}
    void Unused1() override {}
    u32 GetClassObject(u32 classNumber, IClassFactoryCIM** out) override {
        return m_table->GetClassObject(classNumber, IID_CLASS_FACTORY, reinterpret_cast<void**>(out));
    }

private:
    const EntryTable* m_table;
};

// Hands the allocator back, reports blocks the library left behind (a
// failure) and unloads the library.
int Finish(const EntryTable* table, HeapAllocator* allocator, void* handle, int status, FILE* report) {
    table->SetHostAllocator(nullptr);
    if (allocator->live != 0) {
        fprintf(report, "live blocks after release: %ld\n", allocator->live);
        status = 1;
    }
    dlclose(handle);
    return status;
}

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

    const char* command = argc > 2 ? argv[2] : nullptr;
    const bool identify = argc == 4 && strcmp(command, "identify") == 0;
    const bool list = argc == 4 && strcmp(command, "list") == 0;
    const bool extract = argc == 5 && strcmp(command, "extract") == 0;
    const bool scan = argc == 5 && strcmp(command, "run") == 0;
    const bool repair = argc == 6 && strcmp(command, "repair") == 0;
    if (command && strcmp(command, "scan") == 0) {
        HostClassRegistry registry(table);
        return Finish(table, &allocator, handle, ScanTree(table, &allocator, &allocator.memory, &registry, argc - 3, argv + 3),
                      stderr);
    }
    if (argc == 9 && strcmp(command, "sets") == 0) {
        HostClassRegistry registry(table);
        return Finish(table, &allocator, handle, LoadDatSets(table, &allocator, &registry, argv + 3), stdout);
    }
    if (argc == 8 && strcmp(command, "update") == 0) {
        HostClassRegistry registry(table);
        return Finish(table, &allocator, handle, UpdateDatSet(table, &allocator, &registry, argv + 3), stdout);
    }
    if (identify || list || extract || scan || repair) {
        HostClassRegistry registry(table);
        example::HostServices services(&registry);
        int status = 1;
        if (identify)
            status = IdentifyFile(&allocator, &allocator.memory, &services, argv[3]);
        else if (scan)
            status = ScanFile(&allocator, &allocator.memory, &services, argv[3], argv[4]);
        else if (repair)
            status = RepairFile(&allocator, &allocator.memory, &services, argv[3], argv[4], argv[5]);
        else if (list)
            status = ListContainer(&allocator, &allocator.memory, &services, argv[3]);
        else
            status = ExtractMember(&allocator, &allocator.memory, &services, argv[3], argv[4]);
        // Standard output of extract holds the entry's bytes only.
        return Finish(table, &allocator, handle, status, extract ? stderr : stdout);
    }
    if (command) {
        fprintf(stderr, "usage: %s LIBRARY [scan [OPTIONS] SETDIR PATH... | identify FILE | list FILE | extract FILE MEMBER | run FILE PROGRAM | repair FILE PROGRAM OUT]\n", argv[0]);
        table->SetHostAllocator(nullptr);
        dlclose(handle);
        return 2;
    }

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

    // Class 68 with interface 20, created through the host's registry.
    HostClassRegistry registry(table);
    example::HostServices services(&registry);
    void* created = nullptr;
    u32 result = CreateComponent(&created, 68, IID_TYPE_IDENTIFY, &services, nullptr);
    if (result == RESULT_OK && created) {
        IUnknownCIM* component = static_cast<IUnknownCIM*>(created);
        printf("created through the registry: class id %u\n", component->GetClassId());
        component->Release();
    } else {
        printf("creation through the registry failed (%u)\n", result);
        ++failures;
    }
    // The registry's factory reference was given back: this one is the only one.
    void* factory = nullptr;
    if (table->GetClassObject(68, IID_CLASS_FACTORY, &factory) == RESULT_OK) {
        u32 left = static_cast<IClassFactoryCIM*>(factory)->Release();
        printf("factory references left: %u\n", left);
        if (left != 0) ++failures;
    }

    table->SetHostAllocator(nullptr);
    printf("live blocks after release: %ld\n", allocator.live);
    dlclose(handle);
    return failures == 0 && allocator.live == 0 ? 0 : 1;
}
