// Writes DAT files: the fixed header and the enciphered body pieces over a
// body that is already packed (stored bytes, or a bzip2 stream without its
// "BZh" signature). Written files carry no extended header.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/types.h"

class IHostCryptoProvider;

// Where the writer puts the file's bytes, in order.
class IDatOutput {
public:
    // False stops the writer.
    virtual bool Write(const u8* data, u32 length) = 0;

protected:
    ~IDatOutput() {}
};

struct DatWriteRequest {
    IHostCryptoProvider* crypto;  // gives the content digest
    const u8* body;               // the packed content view from offset 48
    u32 bodyLength;
    u32 contentSize;              // the content view's size minus 48
    u8 storageByte;               // kDatStorageStored or kDatStorageBzip2
};

// Digest, header and pieces in one pass each over the body. On failure the
// reason goes to `error` (ERR_PARAMETER for a missing provider, output or
// body; ERR_OPERATION_FAILED when the provider gives no digest or a write
// fails) and the output may hold a partial file.
bool WriteDatFile(const DatWriteRequest& request, IDatOutput* output, ErrorRecord* error);
