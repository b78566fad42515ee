/*
 * Answers document reads from in-memory lists of named items and records the changes asked for.
 * Directory entries are found by name or index, and OpenEntry wraps one in a stream that reads the
 * same bytes or hands them out as a scan object. Streams belong to the directory that opened them,
 * and their Release only counts, so a test can inspect them afterwards. The item lists must stay
 * in place while streams point into them.
 */
#include "host/machine/test_documents.h"

#include <cstdlib>
#include <cstring>

namespace testhost {

namespace {

// Writes a name into a host buffer of DOCUMENT_NAME_CAPACITY bytes; a name
// as long as the buffer fills it without a terminator.
void PutName(const std::string& name, char* buffer) {
    size_t length = name.size() < DOCUMENT_NAME_CAPACITY ? name.size() : DOCUMENT_NAME_CAPACITY;
    memcpy(buffer, name.data(), length);
    if (length < DOCUMENT_NAME_CAPACITY) buffer[length] = 0;
}

// Copies no more than `maximum` but adds overRead to the answer: 10 bytes, a maximum of 4 and an
// overRead of 3 copy 4 and answer 7.
u32 CopyOut(const std::vector<u8>& data, u8* destination, u32 maximum, u32 overRead) {
    u32 count = data.size() < maximum ? static_cast<u32>(data.size()) : maximum;
    if (count) memcpy(destination, data.data(), count);
    return count + overRead;
}

}  // namespace

void* TestEntryStream::operator new(size_t size) { return malloc(size); }
void TestEntryStream::operator delete(void* block) { free(block); }

u32 TestEntryStream::Read(u8* destination, u32 maximum) { return CopyOut(*m_data, destination, maximum, m_overRead); }

TestEntryStream::~TestEntryStream() {
    if (content) content->Release();
}

bool TestEntryStream::GetContent(IScanObject** out) {
    if (!out) return false;
    *out = nullptr;
    if (m_item && !m_item->hasContent) return false;
    // Created on the first request and shared by later ones.
    if (!content) {
        content = new MemoryScanObject(*m_data);
        ErrorRecord* error = content->Itf()->GetError();
        if (m_item && m_item->contentError && error) error->SetError(ERR_READ_FAILED);
    }
    // This reference is the caller's; the one from creation stays with the stream until its
    // destructor.
    content->AddRef();
    *out = content->Itf();
    return true;
}

bool TestEntryDirectory::WriteEntry(const char* name, IScanObject* content) {
    written.push_back(name ? name : "");
    std::string text;
    u64 size = 0;
    // Content of 16 MiB or more, or without a size, is recorded as empty text.
    if (content && content->GetSize(&size) && size < (1u << 24)) {
        text.resize(static_cast<size_t>(size));
        u64 done = 0;
        // Trimmed to the bytes read when Read succeeds; after a failure the text keeps its full
        // length.
        if (size && content->Read(0, &text[0], size, &done)) text.resize(static_cast<size_t>(done));
    }
    writtenTexts.push_back(text);
    // Runs before acceptWrites is read, so the callback can still decide this write's answer.
    if (afterWrite) afterWrite();
    return acceptWrites;
}

bool TestDocumentStorage::StoreText(const char* module, const char* text) {
    stored.emplace_back(module ? module : "", text ? text : "(none)");
    if (statusAfterStore >= 0) unusable = static_cast<u32>(statusAfterStore);
    return storeAnswer;
}

TestEntryDirectory::~TestEntryDirectory() {
    // Deletes the streams whatever their count, so pointers to them end with the directory.
    for (TestEntryStream* stream : opened) delete stream;
}

u16 TestEntryDirectory::Find(const char* name) {
    // The first of several equal names wins.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name) return static_cast<u16>(i);
    return DOCUMENT_NO_INDEX;
}

u32 TestEntryDirectory::GetEntrySize(const char* name) {
    u16 at = Find(name);
    return at == DOCUMENT_NO_INDEX ? 0 : static_cast<u32>(entries[at].data.size());
}

void TestEntryDirectory::GetEntryName(u16 index, char* buffer) {
    // For an index past the real names the buffer is left untouched, so the caller has to clear it
    // beforehand.
    if (index < entries.size()) PutName(entries[index].name, buffer);
}

u32 TestEntryDirectory::ReadEntry(const char* name, u8* destination, u32 capacity, u32) {
    u16 at = Find(name);
    // A missing entry answers 0, without overRead.
    return at == DOCUMENT_NO_INDEX ? 0 : ReadEntryAt(at, destination, capacity);
}

u32 TestEntryDirectory::ReadEntryAt(u16 index, u8* destination, u32 capacity) {
    if (index >= entries.size()) return 0;
    const std::vector<u8>& data = entries[index].data;
    u32 count = data.size() < capacity ? static_cast<u32>(data.size()) : capacity;
    if (count) memcpy(destination, data.data(), count);
    return count + overRead;
}

IEntryStream* TestEntryDirectory::OpenEntry(const char* name) {
    u16 at = Find(name);
    if (at == DOCUMENT_NO_INDEX || !entries[at].opens) return nullptr;
    // The stream points at the entry and copies overRead now, so `entries` must not grow while it
    // is open, and a later change of overRead does not reach it.
    opened.push_back(new TestEntryStream(&entries[at].data, overRead, &entries[at]));
    return opened.back();
}

void TestDocumentStorage::GetStreamName(u16 index, char* buffer) {
    if (index < streams.size()) PutName(streams[index].name, buffer);
}

u16 TestDocumentStorage::Find(const char* name) {
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].name == name) return static_cast<u16>(i);
    return DOCUMENT_NO_INDEX;
}

u32 TestDocumentStorage::GetStreamSize(u16 index) {
    return index < streams.size() ? static_cast<u32>(streams[index].data.size()) : 0;
}

u32 TestDocumentStorage::ReadStream(u16 index, u8* destination, u32 maximum, u32 argument) {
    readArguments.push_back(argument);
    // Unlike a missing directory entry, a bad index still answers overRead, with nothing copied.
    if (index >= streams.size()) return overRead;
    return CopyOut(streams[index].data, destination, maximum, overRead);
}

u32 InterfaceScanObject::QueryInterface(u32 number, void** out) {
    auto found = interfaces.find(number);
    // The map is asked first, so it can replace an interface the base class answers; a null `out`
    // goes to the base.
    if (found == interfaces.end() || !out) return MemoryScanObject::QueryInterface(number, out);
    found->second->AddRef();
    *out = found->second;
    return RESULT_OK;
}

}  // namespace testhost
