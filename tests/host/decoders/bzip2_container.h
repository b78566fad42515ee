// The host's bzip2 container (class 10) as a test double: opened on a parent
// whose content is one whole bzip2 stream (followed by at most 7 zero bytes),
// it holds one member with the decompressed bytes (libbz2). It can be made to
// fail its open with a chosen error code; a refusing host is the registry's
// Refuse(10, code).
#pragma once

#include <vector>

#include "host/objects/memory_container.h"
#include "host/services/test_class_registry.h"

namespace testhost {

class Bzip2ContainerDouble : public MemoryContainer {
public:
    explicit Bzip2ContainerDouble(u32 failCode) : m_failCode(failCode) {}
    bool OpenContainer(ContainerOpenParams* params) override;

private:
    u32 m_failCode;
};

// Decompresses one whole stream plus up to 7 trailing zero bytes; false for
// anything else.
bool Bzip2DecompressWhole(const std::vector<u8>& data, std::vector<u8>* out);
// A standard stream of `data` through libbz2 at `blockSize` (1-9, in 100 KB
// blocks; work factor 30), signature included. A failure of libbz2 fails the
// test and gives an empty stream.
std::vector<u8> Bzip2Compress(const std::vector<u8>& data, int blockSize = 9);

// Factory of class 10 serving Bzip2ContainerDouble objects; register it with
// TestClassRegistry::Register(10, &factory).
class Bzip2ContainerFactory : public FakeClassFactory {
public:
    Bzip2ContainerFactory();
    // Containers made from now on fail OpenContainer with `code` (0: work).
    void FailOpenWith(u32 code) { m_openFailCode = code; }

private:
    u32 m_openFailCode = 0;
};

}  // namespace testhost
