// The host's service object and the host interfaces reached through it. These
// are plain interfaces without destructor slots: the library never destroys
// them. Slots the library does not call keep their places.
#pragma once

#include "runtime/component/component.h"
#include "runtime/types.h"

class IClassRegistry;
class ILogSink;
class IHostCryptoProvider;
class CForkNotify;

// Operations of IHostServices::RegisterForkNotify.
enum ForkNotifyOperation : u32 {
    FORK_NOTIFY_REGISTER = 0,
    FORK_NOTIFY_UNREGISTER = 1,
};

class IHostServices {
public:
    virtual u32 GetHostValue() = 0;                      // slot 0
    virtual u32 GetVersionMajor() = 0;                   // slot 1
    virtual u32 GetVersionMinor() = 0;                   // slot 2
    virtual u16 GetProductId() = 0;                      // slot 3
    virtual u16 GetEngineVersion() = 0;                  // slot 4
    virtual IClassRegistry* GetClassRegistry() = 0;      // slot 5
    virtual void Unused6() = 0;                          // slot 6
    virtual void Unused7() = 0;                          // slot 7
    virtual void Unused8() = 0;                          // slot 8
    virtual void Unused9() = 0;                          // slot 9
    // Host object whose slot 16 yields service objects by number.
    virtual void* GetExtendedServices() = 0;             // slot 10
    virtual void Unused11() = 0;                         // slot 11
    virtual void Unused12() = 0;                         // slot 12
    virtual void Unused13() = 0;                         // slot 13
    virtual ILogSink* GetLogSink() = 0;                  // slot 14
    virtual IHostCryptoProvider* GetCryptoProvider() = 0;  // slot 15
    // Nonzero: the host mode in which nothing is reported.
    virtual u8 GetModeFlag() = 0;                        // slot 16
    virtual void Unused17() = 0;                         // slot 17
    // Operation FORK_NOTIFY_REGISTER or FORK_NOTIFY_UNREGISTER; false when the
    // host refuses.
    virtual bool RegisterForkNotify(u32 operation, CForkNotify* notify) = 0;  // slot 18

protected:
    ~IHostServices() {}
};

// The host's registry of classes; serves host classes and the library's own.
// GetClassObject answers 0 and a factory, or a code of its own (out is then
// not usable).
class IClassRegistry {
public:
    virtual void Unused0() = 0;                                              // slot 0
    virtual void Unused1() = 0;                                              // slot 1
    virtual u32 GetClassObject(u32 classNumber, IClassFactoryCIM** out) = 0;  // slot 2

protected:
    ~IClassRegistry() {}
};

// The host's log sink: trace mask, text output and printf-style lines.
class ILogSink {
public:
    virtual u32 GetTraceMask() = 0;                          // slot 0
    virtual void Unused1() = 0;                              // slot 1
    virtual void Unused2() = 0;                              // slot 2
    virtual void Unused3() = 0;                              // slot 3
    virtual void Unused4() = 0;                              // slot 4
    virtual void Unused5() = 0;                              // slot 5
    virtual void Write(u32 kind, const char* text) = 0;      // slot 6
    virtual void Printf(const char* format, ...) = 0;        // slot 7
    virtual void Flush() = 0;                                // slot 8

protected:
    ~ILogSink() {}
};

// A public-key blob as the host's crypto provider takes it, by value.
struct HostKeyBlob {
    u8 bytes[140];
};
static_assert(sizeof(HostKeyBlob) == 140, "key blob is 140 bytes");

// The host's hash and public-key provider. Digests are 20 bytes; signatures
// handed to RecoverDigest are 128 bytes.
class IHostCryptoProvider {
public:
    virtual void Unused0() = 0;                                             // slot 0
    virtual void Unused1() = 0;                                             // slot 1
    virtual void Unused2() = 0;                                             // slot 2
    virtual void Unused3() = 0;                                             // slot 3
    virtual void Unused4() = 0;                                             // slot 4
    virtual void Unused5() = 0;                                             // slot 5
    virtual void Unused6() = 0;                                             // slot 6
    virtual void Unused7() = 0;                                             // slot 7
    virtual bool ImportKey(HostKeyBlob key) = 0;                            // slot 8
    virtual void HashReset() = 0;                                           // slot 9
    virtual void HashUpdate(const u8* data, u32 length) = 0;                // slot 10
    virtual const u8* HashFinal() = 0;                                      // slot 11
    virtual bool RecoverDigest(const u8* signature, u8* out) = 0;           // slot 12
    virtual bool CheckKey(HostKeyBlob key, const u8* certificate) = 0;      // slot 13

protected:
    ~IHostCryptoProvider() {}
};
