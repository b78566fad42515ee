// A scanned object whose bytes stay in a file: the scanned file itself, or a
// temporary file a large member was written into. Reads go to the file at
// their offset; nothing is held in memory but the library's page cache.
#pragma once

#include <map>
#include <string>

#include "scanaccess/objects/scan_object.h"

namespace example {

class FileScanObject : public CScanObject {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block);

    // Takes the open descriptor (closed with the object) and the size the
    // object has; starts with one reference, the creator's.
    FileScanObject(int fd, u64 size, const char* name);
    ~FileScanObject() override;

    IScanObject* Itf() { return ScanObjectInterface(); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 AddRef() override { return ++m_refCount; }
    u32 Release() override;

    bool HasProperties(u32 mask) override { return (PROP_FILE & mask) == mask; }
    bool GetName(const char** out) override;
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    // The object is read only.
    bool OpenWrite() override { return false; }
    bool CloseWrite() override { return false; }
    bool Write(u64, const void*, u64, u64* done) override;
    bool SetSize(u64) override { return false; }
    bool Rename(const char*) override { return false; }
    bool Delete() override { return false; }
    bool Commit() override { return false; }
    bool GetContainer(IContainer** out) override;
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject** out) override;
    bool GetMemoryImage(const void**, u32*) override { return false; }

    void SetContainer(IContainer* container) { m_container = container; }
    // Why the first read of the file that failed did: its errno, or
    // kFileShrank; 0 when none did.
    int ReadError() const { return m_readError; }
    // The reads that failed so far, and why the last of them did.
    u64 FailedReads() const { return m_failedReads; }
    int LastReadError() const { return m_lastReadError; }
    // Bytes of the object that reads gave, each counted once.
    u64 BytesRead() const { return m_bytesRead; }

private:
    ErrorRecord m_record;
    int m_fd;
    u64 m_size;
    std::string m_name;
    u32 m_refCount = 1;
    IContainer* m_container = nullptr;
    int m_readError = 0;
    int m_lastReadError = 0;
    u64 m_failedReads = 0;
    // The ranges read, start to end, apart and in order.
    std::map<u64, u64> m_ranges;
    u64 m_bytesRead = 0;

    void Failed(int error);
    void AddRange(u64 start, u64 end);
};

// Why a read failed when the file ended before the object's size: the file
// shrank while it was read.
const int kFileShrank = -1;

// What a read error of ReadError() is, for a line.
std::string ReadErrorText(int error);

// The folder temporary files go into: $TMPDIR, else /tmp.
std::string TemporaryFolder();

// A temporary file open for reading and writing, in TemporaryFolder(), that
// no name leads to: made without a name (O_TMPFILE) where the file system
// offers it, else created and unlinked. -1 with errno when none can be made.
int OpenTemporaryFile();

}  // namespace example
