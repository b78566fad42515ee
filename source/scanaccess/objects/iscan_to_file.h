// An engine File that reads and writes through a scanned object, for engine
// code that works on Files. Positions and sizes are the File's 32-bit ones:
// an object of 4 GiB or more shows its first 4 GiB - 1 bytes.
#pragma once

#include "scanaccess/containers/engine_file.h"

class IScanObject;

class CIScanToFile : public File {
public:
    // The object is not counted: it must outlive the file.
    explicit CIScanToFile(IScanObject* object);
    ~CIScanToFile() override {}

    void GetName(char* out, u32 outSize) override;
    void GetPath(char* out, u32 outSize) override;
    // No operation of the object's extension gives a display name.
    void GetDisplayName(char* out, u32 outSize) override;
    u32 Reserved9() override { return 0; }
    void Reserved10(u16* a, u16* b, u16* c) override;
    bool Rewind() override;
    bool OpenWrite() override;
    bool Create() override;
    void CloseWrite() override;
    u32 Read(void* buffer, u32 count) override;
    u32 Write(const void* buffer, u32 count) override;
    bool SetSize(u32 newSize) override;
    bool Delete() override;
    bool Rename(const char* name) override;
    bool Extension20(u32) override { return false; }
    bool Extension21(u32) override { return false; }
    bool Seek(u32 position) override;
    u32 Tell() override { return static_cast<u32>(m_position); }
    void Reserved24(u16* a, u16* b, u16* c) override;
    u32 Reserved25() override { return 0; }
    u32 Reserved26() override { return 0; }
    void GetExtension(char* out) override;
    Directory* GetParent() override { return nullptr; }
    u32 Reserved30() override { return 0; }
    u32 Reserved31() override { return 0; }
    bool Commit() override;
    u32 GetBackingWord() override { return 1; }
    bool Extension41(u32, u32) override { return false; }
    bool Extension42() override { return false; }
    // Renames through Rename when the object has its extension (interface 19).
    bool Extension43(const char* name) override;
    bool Extension44(u32) override { return false; }
    bool Extension45(u32) override { return false; }
    bool Extension46(u32, u32) override { return false; }

    bool IsWriting() const { return m_writing != 0; }

private:
    void RefreshSize();

    IScanObject* m_object;
    u8 m_writing;
    u64 m_position;
};
