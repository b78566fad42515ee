// Shared by the container targets: the input as a scanned object inside a
// container of its own, the container interface of a component, and a
// forward read in pieces of random length.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_scan_host.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "runtime/component/component.h"

namespace fuzzcontainer {

typedef std::vector<uint8_t> Bytes;

// The input named `name`, held in a container as a host hands a parent to a
// container component; both are given back when this goes.
class Parent {
public:
    Parent(const uint8_t* data, size_t size, const char* name)
        : m_outer(new testhost::MemoryContainer()),
          m_parent(new testhost::MemoryScanObject(Bytes(data, data + size), name)) {
        m_parent->SetContainer(m_outer->Itf());
    }
    ~Parent() {
        m_parent->Release();
        m_outer->Release();
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    IScanObject* Itf() { return m_parent->Itf(); }

private:
    testhost::MemoryContainer* m_outer;
    testhost::MemoryScanObject* m_parent;
};

// The component's container interface; the caller releases it.
template <typename Component>
IContainer* ContainerOf(Component* component) {
    FUZZ_CHECK(component != nullptr);
    void* face = nullptr;
    FUZZ_CHECK(component->QueryInterface(IID_CONTAINER, &face) == 0);
    return static_cast<IContainer*>(face);
}

// Reads the object from its start up to `limit` bytes, in pieces of 1 to
// `longest` bytes drawn from `random`, until a read gives less than asked.
inline Bytes ReadForward(IScanObject* object, uint64_t limit, std::mt19937& random, uint32_t longest) {
    Bytes forward;
    while (forward.size() < limit) {
        uint64_t piece = 1 + random() % longest;
        if (piece > limit - forward.size()) piece = limit - forward.size();
        Bytes got = FuzzReadAt(object, forward.size(), piece);
        forward.insert(forward.end(), got.begin(), got.end());
        if (got.size() < piece) break;
    }
    return forward;
}

}  // namespace fuzzcontainer
