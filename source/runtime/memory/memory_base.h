// Root of nearly every class: class-level allocation goes to the host allocator.
#pragma once

#include <new>

#include "runtime/memory/host_allocator.h"

class MemoryBase {
public:
    virtual ~MemoryBase() {}

    // noexcept: a null block is returned to the caller and no constructor runs.
    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void* operator new[](size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }
    static void operator delete[](void* block) noexcept { EngineFree(block); }
    // Placement construction into storage the caller already owns.
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};
