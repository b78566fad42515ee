// Compound-document doubles: a document storage with named streams placed at
// offsets of the scanned object, an entry directory with named entries, the
// entry-source interface that hands the directory out, and a scanned object
// that answers extra interface numbers. Either container can over-report its
// count: names beyond the real ones come back empty. Host reads may report
// more bytes than they were allowed to write (`overRead`).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "scanaccess/objects/document_storage.h"

namespace testhost {

// Counting base for the doubles; the library releases what it is handed.
template <typename Interface>
class CountedDouble : public Interface {
public:
    u32 QueryInterface(u32 number, void** out) override {
        auto found = interfaces.find(number);
        if (!out) return RESULT_NO_INTERFACE;
        if (found == interfaces.end()) {
            *out = nullptr;
            return RESULT_NO_INTERFACE;
        }
        found->second->AddRef();
        *out = found->second;
        return RESULT_OK;
    }
    u32 GetClassId() override { return 0; }
    u32 Release() override { return --references; }
    u32 AddRef() override { return ++references; }
    ErrorRecord* GetError() override { return &record; }
    ErrorRecord* ClearError() override { return &record; }

    int references = 1;
    std::map<u32, IUnknownCIM*> interfaces;
    ErrorRecord record;
};

struct DocumentItem {
    std::string name;
    std::vector<u8> data;
    u32 offset = 0;       // streams: position in the object
    bool opens = true;    // entries: whether OpenEntry succeeds
    // Entries opened for their content: both readiness tests, whether the
    // content is handed out, and an error set on the content object.
    bool ready = true;
    bool hasContent = true;
    bool contentError = false;
};

class TestEntryStream : public CountedDouble<IEntryStream> {
public:
    // On the process heap, whatever allocator the test installs.
    static void* operator new(size_t size);
    static void operator delete(void* block);
    TestEntryStream(const std::vector<u8>* data, u32 overRead, const DocumentItem* item = nullptr)
        : m_data(data), m_overRead(overRead), m_item(item) {}
    ~TestEntryStream() override;
    u32 Read(u8* destination, u32 maximum) override;
    void Close() override { ++closes; }
    u32 IsOpen() override { return !m_item || m_item->ready; }
    // A memory object over the entry's bytes; the stream keeps a reference
    // of its own until it is destroyed.
    bool GetContent(IScanObject** out) override;
    u32 IsReadable() override { return !m_item || m_item->ready; }

    int closes = 0;
    MemoryScanObject* content = nullptr;

private:
    const std::vector<u8>* m_data;
    u32 m_overRead;
    const DocumentItem* m_item;
};

class TestEntryDirectory : public CountedDouble<IEntryDirectory> {
public:
    ~TestEntryDirectory() override;
    u16 GetKind() override { return kind; }
    // Both reads answer the bytes copied plus overRead.
    u32 ReadEntry(const char* name, u8* destination, u32 capacity, u32 argument) override;
    u16 Find(const char* name) override;
    u32 GetEntrySize(const char* name) override;
    void GetEntryName(u16 index, char* buffer) override;
    u16 GetEntryCount() override { return static_cast<u16>(entries.size() + extraCount); }
    u32 ReadEntryAt(u16 index, u8* destination, u32 capacity) override;
    u16 GetEntryTotal() override { return GetEntryCount(); }
    // Records the name and the content's bytes; answers acceptWrites.
    bool WriteEntry(const char* name, IScanObject* content) override;
    IEntryStream* OpenEntry(const char* name) override;

    u16 kind = 5;
    std::vector<DocumentItem> entries;
    u32 extraCount = 0;
    u32 overRead = 0;
    // Streams handed out; the test checks that each was released.
    std::vector<TestEntryStream*> opened;
    std::vector<std::string> written;
    std::vector<std::string> writtenTexts;
    bool acceptWrites = false;
    // Runs after every write (a test changes other doubles there).
    std::function<void()> afterWrite;
};

class TestEntrySource : public CountedDouble<IEntrySource> {
public:
    IDocumentStorage* GetStorage() override {
        ++storageRequests;
        return storage;
    }
    IEntryDirectory* GetDirectory() override { return directory; }
    DocumentKindFlags GetKindFlags() override { return kindFlags; }
    IEntryDirectory* directory = nullptr;
    IDocumentStorage* storage = nullptr;
    DocumentKindFlags kindFlags = 0;
    int storageRequests = 0;
};

class TestDocumentStorage : public CountedDouble<IDocumentStorage> {
public:
    u32 IsUnusable() override { return unusable; }
    u16 GetStreamCount() override { return static_cast<u16>(streams.size() + extraCount); }
    void GetStreamName(u16 index, char* buffer) override;
    u16 Find(const char* name) override;
    u32 GetStreamSize(u16 index) override;
    u32 ReadStream(u16 index, u8* destination, u32 maximum, u32 argument) override;
    void Unused14() override {}
    void Unused15() override {}
    u32 GetStreamOffset(u16 index) override { return index < streams.size() ? streams[index].offset : 0; }
    void Unused17() override {}
    bool RemoveStream(u16 index, u32) override {
        removed.push_back(index);
        return index < streams.size();
    }
    u32 ResetStorage(u32 argument) override {
        resets.push_back(argument);
        return argument;
    }
    bool RemoveStreamByName(const char* name) override {
        removedNames.push_back(name ? name : "");
        return Find(name) != DOCUMENT_NO_INDEX;
    }
    // Records {module, text or "(none)"}; answers storeAnswer and then
    // reports statusAfterStore when it is not negative.
    bool StoreText(const char* module, const char* text) override;
    std::vector<u16> removed;
    std::vector<u32> resets;
    std::vector<std::string> removedNames;
    std::vector<std::pair<std::string, std::string>> stored;
    bool storeAnswer = false;
    i64 statusAfterStore = -1;

    u32 unusable = 0;
    std::vector<DocumentItem> streams;
    u32 extraCount = 0;
    u32 overRead = 0;
    std::vector<u32> readArguments;
};

// A scanned object that also answers the interface numbers of `interfaces`.
class InterfaceScanObject : public MemoryScanObject {
public:
    explicit InterfaceScanObject(std::vector<u8> content = {}, const char* name = nullptr)
        : MemoryScanObject(std::move(content), name) {}
    u32 QueryInterface(u32 number, void** out) override;

    std::map<u32, IUnknownCIM*> interfaces;
};

}  // namespace testhost
