// The host's compound-document readers as the scanned-object record searches
// them: the document storage the file-type identifier finds, and the entry
// directory reached through the object (interface 9) or through the storage
// (interface 12). Names are written into 4096-byte buffers of the caller.
// Beside them the host objects the identifier creates: the document readers
// (host classes 12 and 13) and the marker probe (host class 18).
#pragma once

#include "runtime/component/component.h"
#include "runtime/types.h"

const u32 IID_ENTRY_SOURCE = 9;
const u32 IID_DOCUMENT_STORAGE = 11;
const u32 IID_STORAGE_ENTRY_SOURCE = 12;
const u32 IID_DOCUMENT_READER = 12;
const u32 IID_MARKER_PROBE = 15;
// A scanned object that answers this number is a structured object of the
// host's; the identifier gives it no text or SWF test.
const u32 IID_STRUCTURED_OBJECT = 23;

// Host classes created through the class registry.
const u32 HOST_CLASS_DOCUMENT_READER = 12;  // heads starting DB A5
const u32 HOST_CLASS_DATABASE_READER = 13;  // heads starting "\0\1\0\0Standard Jet DB"
const u32 HOST_CLASS_MARKER_PROBE = 18;

// Kind flags of a document object or a document reader.
typedef u32 DocumentKindFlags;

class IScanObject;
class CVMMarkers;
class FileBufferPlus;
class IDocumentStorage;
struct EngineContext;
const u32 DOCUMENT_NAME_CAPACITY = 4096;
const u16 DOCUMENT_NO_INDEX = 0xFFFF;

// An opened entry of the directory.
class IEntryStream : public IUnknownCIM {
public:
    virtual u32 Read(u8* destination, u32 maximum) = 0;  // slot 8
    // Ends the entry's use; its content stream is not used after it.
    virtual void Close() = 0;                            // slot 9
    // Both readiness tests must answer nonzero before the content is taken.
    virtual u32 IsOpen() = 0;                            // slot 10
    // The entry's content as a scanned object, with a reference for the
    // caller.
    virtual bool GetContent(IScanObject** out) = 0;      // slot 11
    virtual u32 IsReadable() = 0;                        // slot 12
};

class IEntryDirectory : public IUnknownCIM {
public:
    // Kinds 4 and below have no entries to search.
    virtual u16 GetKind() = 0;                                         // slot 8
    // The named entry's bytes, at most `capacity`; answers the count.
    virtual u32 ReadEntry(const char* name, u8* destination, u32 capacity, u32 argument) = 0;  // slot 9
    virtual u16 Find(const char* name) = 0;                            // slot 10
    virtual u32 GetEntrySize(const char* name) = 0;                    // slot 11
    virtual void GetEntryName(u16 index, char* buffer) = 0;            // slot 12
    virtual u16 GetEntryCount() = 0;                                   // slot 13
    // The bytes of entry `index`, at most `capacity`; answers the count.
    virtual u32 ReadEntryAt(u16 index, u8* destination, u32 capacity) = 0;  // slot 14
    // The entry count of a directory of kind 5 or above.
    virtual u16 GetEntryTotal() = 0;                                   // slot 15
    // Replaces the named entry's content.
    virtual bool WriteEntry(const char* name, IScanObject* content) = 0;  // slot 16
    // Null when the entry cannot be opened.
    virtual IEntryStream* OpenEntry(const char* name) = 0;             // slot 17
};

// Interface 9 of a scanned object, or 12 of a document storage. The storage
// belongs to the source: it is handed out without a reference.
class IEntrySource : public IUnknownCIM {
public:
    virtual IDocumentStorage* GetStorage() = 0;      // slot 8
    virtual IEntryDirectory* GetDirectory() = 0;     // slot 9
    virtual DocumentKindFlags GetKindFlags() = 0;    // slot 10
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
    virtual void Unused17() = 0;                                                       // slot 17
    virtual bool RemoveStream(u16 index, u32 flag) = 0;                                // slot 18
    virtual u32 ResetStorage(u32 argument) = 0;                                        // slot 19
    virtual bool RemoveStreamByName(const char* name) = 0;                             // slot 20
    // Stores a module's text; null text removes it.
    virtual bool StoreText(const char* module, const char* text) = 0;                  // slot 21
};

// A host document reader (interface 12 of host classes 12 and 13). Once open,
// its interface 11 is the document storage.
class IDocumentReader : public IUnknownCIM {
public:
    virtual bool Open(IScanObject* object, EngineContext* context) = 0;  // slot 8
    virtual DocumentKindFlags GetKindFlags() = 0;                       // slot 9
};

// What the marker probe is handed: the marker set, three zero words, the
// request kind 2 and the view over the object whose region holds the head.
struct MarkerProbeRecord {
    CVMMarkers* markers;
    u32 reserved1;
    u32 reserved2;
    u32 reserved3;
    u32 kind;
    FileBufferPlus* view;
};

const u32 MARKER_PROBE_KIND_TEXT = 2;

HOST_LAYOUT_ASSERT(sizeof(MarkerProbeRecord) == 24, "MarkerProbeRecord layout");
HOST_LAYOUT_ASSERT(offsetof(MarkerProbeRecord, kind) == 16, "MarkerProbeRecord layout");
HOST_LAYOUT_ASSERT(offsetof(MarkerProbeRecord, view) == 20, "MarkerProbeRecord layout");

// The host's marker probe (interface 15 of host class 18): it examines the
// head lent in the view, then answers per marker. Slots the library does not
// call keep their places.
class IMarkerProbe : public IUnknownCIM {
public:
    virtual void Unused8() = 0;                                                  // slot 8
    virtual void Unused9() = 0;                                                  // slot 9
    virtual void Unused10() = 0;                                                 // slot 10
    virtual void Unused11() = 0;                                                 // slot 11
    virtual void Unused12() = 0;                                                 // slot 12
    virtual u32 Request(MarkerProbeRecord* record, EngineContext* context) = 0;  // slot 13
    virtual void Unused14() = 0;                                                 // slot 14
    virtual void Unused15() = 0;                                                 // slot 15
    virtual void Unused16() = 0;                                                 // slot 16
    virtual void Unused17() = 0;                                                 // slot 17
    virtual void Unused18() = 0;                                                 // slot 18
    virtual void Unused19() = 0;                                                 // slot 19
    virtual void Unused20() = 0;                                                 // slot 20
    virtual void Finish() = 0;                                                   // slot 21
    virtual void Unused22() = 0;                                                 // slot 22
    virtual void Unused23() = 0;                                                 // slot 23
    virtual void Unused24() = 0;                                                 // slot 24
    virtual void Unused25() = 0;                                                 // slot 25
    virtual void Unused26() = 0;                                                 // slot 26
    virtual void Unused27() = 0;                                                 // slot 27
    virtual void Unused28() = 0;                                                 // slot 28
    virtual void Unused29() = 0;                                                 // slot 29
    virtual void Unused30() = 0;                                                 // slot 30
    virtual void Unused31() = 0;                                                 // slot 31
    virtual void Unused32() = 0;                                                 // slot 32
    virtual void Unused33() = 0;                                                 // slot 33
    virtual void Unused34() = 0;                                                 // slot 34
    // Nonzero when the probe set the marker.
    virtual u32 GetMarker(u32 marker) = 0;                                       // slot 35
};
