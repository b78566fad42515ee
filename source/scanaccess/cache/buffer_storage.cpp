#include "scanaccess/cache/buffer_storage.h"

#include "runtime/memory/host_allocator.h"

CBufferStorage::CBufferStorage(u32 size) : m_data(nullptr), m_used(0), m_capacity(0) {
    Allocate(size);
}

bool CBufferStorage::Allocate(u32 size) {
    Free();
    m_used = 0;
    m_data = static_cast<u8*>(EngineAlloc(size));
    // Without data there is no room: an owner never writes through null.
    m_capacity = m_data ? size : 0;
    return m_data != nullptr;
}

void CBufferStorage::Free() {
    EngineFree(m_data);
    m_data = nullptr;
    m_capacity = 0;
}
