// The writer of a member that is rewritten: the first OpenWrite copies the
// current content into a temporary VirtualFile, reads and writes then use the
// copy, and Commit either encodes the copy into a target or copies the
// content there unchanged.
#pragma once

#include "scanaccess/containers/content_stream.h"

class IEncoder;
class IScanObject;
class VirtualFile;
struct EngineContext;

class CTmpFileWrite : public WriterBase {
public:
    static const u32 COPY_PIECE = 32768;

    CTmpFileWrite();
    ~CTmpFileWrite() override;

    // The parent is the object holding the member; it must accept writing.
    bool AttachSource(EngineContext* engine, ReaderBase* reader, IScanObject* parentObject);
    // Where Commit puts the content; without an encoder it is copied as is.
    bool SetCommitTarget(VirtualFile* target, IEncoder* packer);

    u64 Read(u64 offset, void* buffer, u64 count) override;
    bool OpenWrite() override;
    void CloseWrite() override;
    u64 Write(u64 offset, const void* buffer, u64 count) override;
    bool SetSize(u64 newSize) override;
    // With an encoder: the copy encoded into the target (false without a
    // copy); else the current content copied into the target.
    bool Commit() override;

    EngineContext* Context() const { return context; }
    VirtualFile* Copy() const { return copy; }

protected:
    EngineContext* context;
    IScanObject* parent;
    ReaderBase* source;  // not owned
    VirtualFile* copy;   // owned
    IEncoder* encoder;   // not owned
    VirtualFile* commitTarget;
};

// Empties the target and copies the stream's content into it in 32 KB
// pieces read through the stream itself. A null target answers true; a short
// read or write, or no copy buffer, answers false.
bool CopyContentToTemp(CTmpFileWrite* stream, VirtualFile* target);
