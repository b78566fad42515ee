// The host's compound-document readers as the scanned-object record searches
// them: the document storage the file-type identifier finds, and the entry
// directory reached through the object (interface 9) or through the storage
// (interface 12). Names are written into 4096-byte buffers of the caller.
#pragma once

#include "runtime/component.h"
#include "runtime/types.h"

const u32 IID_ENTRY_SOURCE = 9;
const u32 IID_STORAGE_ENTRY_SOURCE = 12;
const u32 DOCUMENT_NAME_CAPACITY = 4096;
const u16 DOCUMENT_NO_INDEX = 0xFFFF;

// An opened entry of the directory.
class IEntryStream : public IUnknownCIM {
public:
    virtual u32 Read(u8* destination, u32 maximum) = 0;  // slot 8
};

class IEntryDirectory : public IUnknownCIM {
public:
    // Kinds 4 and below have no entries to search.
    virtual u16 GetKind() = 0;                                         // slot 8
    virtual void Unused9() = 0;                                        // slot 9
    virtual u16 Find(const char* name) = 0;                            // slot 10
    virtual u32 GetEntrySize(const char* name) = 0;                    // slot 11
    virtual void GetEntryName(u16 index, char* buffer) = 0;            // slot 12
    virtual u16 GetEntryCount() = 0;                                   // slot 13
    virtual void Unused14() = 0;                                       // slot 14
    virtual void Unused15() = 0;                                       // slot 15
    virtual void Unused16() = 0;                                       // slot 16
    // Null when the entry cannot be opened.
    virtual IEntryStream* OpenEntry(const char* name) = 0;             // slot 17
};

// Interface 9 of a scanned object, or 12 of a document storage.
class IEntrySource : public IUnknownCIM {
public:
    virtual void Unused8() = 0;                      // slot 8
    virtual IEntryDirectory* GetDirectory() = 0;     // slot 9
};

class IDocumentStorage : public IUnknownCIM {
public:
    // Nonzero when the storage cannot be searched.
    virtual u32 IsUnusable() = 0;                                                      // slot 8
    virtual u16 GetStreamCount() = 0;                                                  // slot 9
    virtual void GetStreamName(u16 index, char* buffer) = 0;                           // slot 10
    virtual u16 Find(const char* name) = 0;                                            // slot 11
    virtual u32 GetStreamSize(u16 index) = 0;                                          // slot 12
    virtual u32 ReadStream(u16 index, u8* destination, u32 maximum, u32 argument) = 0;  // slot 13
    virtual void Unused14() = 0;                                                       // slot 14
    virtual void Unused15() = 0;                                                       // slot 15
    // Position of the stream's first byte in the scanned object.
    virtual u32 GetStreamOffset(u16 index) = 0;                                        // slot 16
};
