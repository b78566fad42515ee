// The container components: NSIS installers (106), RAR archives (42) and
// compressed SWF movies (105). Each answers IUnknownCIM and IContainer.
#pragma once

#include "formats/archive_gfs.h"
#include "formats/cws_container.h"
#include "formats/nsis_container.h"
#include "runtime/component.h"
#include "scanaccess/container_interface.h"

// Empty type that serves only as the argument of ArchiveCreator in the class 42 typedef below.
class RARDirectory {};

// Carries no operations; WrapArchiveGFS takes it as a type argument and does not use it.
template <class D>
class ArchiveCreator {};

// The shell of one container component class.
template <u32 ClassNumber>
class CContainerShell : public CZULCmdTarget {
public:
    // The container operations are not available yet: each answers failure
    // and leaves ERR_NOT_AVAILABLE in the component's record.
    class XContainer : public TNestedInterface<IContainer, CContainerShell> {
    public:
        explicit XContainer(CContainerShell* outer) : TNestedInterface<IContainer, CContainerShell>(outer) {}

        bool Rewind() override { return NotAvailable(); }
        bool NextEntry(IScanObject** out) override {
            // The caller's pointer is cleared before the refusal, so it does not keep a stale
            // object; a null `out` is tolerated.
            if (out) *out = nullptr;
            return NotAvailable();
        }
        bool OpenEntry(const char*, u8, IScanObject** out) override {
            if (out) *out = nullptr;
            return NotAvailable();
        }
        bool GetName(const char** out) override {
            if (out) *out = nullptr;
            return NotAvailable();
        }
        bool HasProperties(u32) override { return NotAvailable(); }
        bool Close() override { return NotAvailable(); }
        bool OpenDirectory(DirectoryOpenParams*) override { return NotAvailable(); }
        bool OpenContainer(ContainerOpenParams*) override { return NotAvailable(); }
        // There is no false to return here, so the failure shows as the unknown type code plus the
        // recorded error.
        u32 GetTypeCode() override {
            NotAvailable();
            return TYPE_CODE_UNKNOWN;
        }

    private:
        // The record belongs to the outer shell, so the error set here is the one ComponentError
        // hands out.
        bool NotAvailable() {
            this->m_outer->ComponentError()->SetError(ERR_NOT_AVAILABLE);
            return false;
        }
    };

    explicit CContainerShell(IHostServices* host) : CZULCmdTarget(host), m_xContainer(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        // Both numbers lead to the same nested object; every other number goes to Refuse.
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CONTAINER)
            return HandOut(&m_xContainer, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return ClassNumber; }
    ErrorRecord* ComponentError() override { return &m_error; }

private:
    // Declared before m_error and therefore constructed first: the XContainer constructor must not
    // record an error.
    XContainer m_xContainer;
    ErrorRecord m_error;
};

// Adds only the creator type to the shell, so components with the same class number but different
// creators are distinct types.
template <class Creator, u32 ClassNumber>
class WrapArchiveGFS : public CContainerShell<ClassNumber> {
public:
    explicit WrapArchiveGFS(IHostServices* host) : CContainerShell<ClassNumber>(host) {}
};

typedef ArchiveGFS<CContainerNoWrite<NSISGFS>, NSISGFS, 106> NSISContainerComponent;
// Class 42 is built on the shell, so its container operations all refuse, while 106 and 105 go
// through ArchiveGFS with a format class.
typedef WrapArchiveGFS<ArchiveCreator<RARDirectory>, 42> RARContainerComponent;
typedef ArchiveGFS<CContainerWritable<CWSGFS>, CWSGFS, 105> CWSContainerComponent;
