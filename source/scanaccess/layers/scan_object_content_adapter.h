// The bottom of a content chain: ItfFileContent over a scanned object, held
// with one counted reference. Read and ReadConst are the same object read.
#pragma once

#include "scanaccess/layers/file_content.h"
#include "scanaccess/objects/scan_object_interface.h"

class CIScanObjectToFileContentAdapter : public ItfFileContent, public MemoryBase {
public:
    explicit CIScanObjectToFileContentAdapter(IScanObject* object);
    ~CIScanObjectToFileContentAdapter() override;
    CIScanObjectToFileContentAdapter(const CIScanObjectToFileContentAdapter&) = delete;
    CIScanObjectToFileContentAdapter& operator=(const CIScanObjectToFileContentAdapter&) = delete;

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool Commit() override;
    bool GetSize(u64* out) override;
    bool SetSize(u64 size) override;

private:
    IScanObject* m_object;
};
