#include "commands/containers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/identify/type_identify.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "host/objects/memory_container.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/containers/container_interface.h"

#include "commands/command_files.h"
#include "kit/file_scan_object.h"
#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "scan/scan_totals.h"

namespace {

using example::kContainerClasses;
using example::kIdentifyClass;
using example::kParameterEveryEntry;
using example::kZipClass;

// The ZIP handler's name in the listing.
const char* const kZipKind = "ZIP archive";

// Bytes a read of an entry asks for at once.
const u32 kReadPiece = 65536;

// The size an installer's compressed block shows until it is decoded: a
// bound, not the entry's size; such an entry ends where its data ends.
const u64 kOpenEndedSize = 0x7FFFFFFF;

// The component's error record in words; `unset` when nothing is recorded.
void FormatRecord(IUnknownCIM* component, char* text, u32 length, const char* unset) {
    snprintf(text, length, "%s", example::ErrorText(component->GetError(), unset).c_str());
}

void PrintName(FILE* out, const std::string& name) { fputs(example::EscapeName(name).c_str(), out); }

// The property bits an entry answers, tested one by one.
u32 AnsweredProperties(IScanObject* entry) {
    u32 bits = 0;
    for (u32 bit = 0; bit < 32; ++bit)
        if (entry->HasProperties(1u << bit)) bits |= 1u << bit;
    return bits;
}

// One entry of the walk: its object (null when a ZIP member cannot be
// opened), name, size and whether it is an encrypted ZIP member.
struct Entry {
    IScanObject* object;
    std::string name;
    u64 size;
    bool encrypted;
};

// One file opened as a container: the scanned object, its identification
// and the container component or the ZIP handler, with the engine context
// they share.
class ContainerSession {
public:
    ContainerSession(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services)
        : m_item{sizeof(ParameterItem), kParameterEveryEntry, 0, 1},
          m_list{0, 1, &m_item},
          m_parameters(&m_list),
          m_context{0, nullptr, &m_parameters, nullptr, memory, services, nullptr},
          m_services(services) {
        // The scanned object and its page cache are built by this program's
        // own copy of the library's classes, which allocates through the same
        // host allocator as the loaded library.
        func_table.SetHostAllocator(allocator);
    }

    ~ContainerSession() {
        // The container holds the object and the identification: it goes first.
        if (m_container) m_container->Release();
        if (m_zip) m_zip->Release();
        if (m_identify) m_identify->Release();
        if (m_object) m_object->Release();
        if (m_directory) m_directory->Release();
        func_table.SetHostAllocator(nullptr);
    }

    ContainerSession(const ContainerSession&) = delete;
    ContainerSession& operator=(const ContainerSession&) = delete;

    // Opens, identifies and opens the file as a container; messages go to
    // standard error.
    bool Open(const char* path) {
        m_path = path;
        // As a host's file, the object lies in its directory: containers
        // name themselves and their entries from the two.
        const char* slash = strrchr(path, '/');
        std::string directory;
        if (slash) directory = slash == path ? std::string("/") : std::string(path, slash);
        u64 size = 0;
        m_object = example::OpenCommandFile(path, slash ? slash + 1 : path, &size);
        if (!m_object) return false;
        m_directory = new testhost::MemoryContainer(directory.c_str());
        m_object->SetContainer(m_directory->Itf());
        if (size == 0) {
            // No container is empty: the identifier refuses an object
            // without a first byte.
            example::TellFile(path, "empty file");
            return false;
        }

        void* created = nullptr;
        if (CreateComponent(&created, kIdentifyClass, IID_TYPE_IDENTIFY, m_services, nullptr) != RESULT_OK ||
            !created) {
            fprintf(stderr, "class 68 could not be created\n");
            return false;
        }
        m_identify = static_cast<ITypeIdentify*>(created);
        if (!m_identify->Identify(m_object->Itf(), IDENTIFY_CONTENT, &m_context)) {
            if (!ReadFailed())
                example::TellFile(path, "type not identified: " + example::ErrorText(m_identify->GetError()));
            return false;
        }

        // Why each class refused, told only when none accepts.
        std::string refusals;
        for (const auto& row : kContainerClasses) {
            created = nullptr;
            u32 result = CreateComponent(&created, row.classNumber, IID_CONTAINER, m_services, nullptr);
            char text[96];
            if (result != RESULT_OK || !created) {
                snprintf(text, sizeof text, "class %u: creation failed (%u)\n", row.classNumber, result);
                refusals += text;
                continue;
            }
            IContainer* container = static_cast<IContainer*>(created);
            ContainerOpenParams params = {m_object->Itf(), m_identify, &m_context, nullptr, 0};
            if (container->OpenContainer(&params)) {
                m_container = container;
                m_classNumber = row.classNumber;
                m_kind = row.kind;
                return true;
            }
            char record[64];
            FormatRecord(container, record, sizeof record, "not its format");
            snprintf(text, sizeof text, "class %u refused: %s\n", row.classNumber, record);
            refusals += text;
            container->Release();
        }
        if (OpenZip(&refusals)) return true;
        // Refusals that come of a failed read tell nothing of the format.
        if (!ReadFailed())
            fprintf(stderr, "%sno container class accepts %s\n", refusals.c_str(), example::EscapeName(path).c_str());
        return false;
    }

    // True, with the reason told, when a read of the file failed so far.
    bool ReadFailed() const { return example::TellReadFailure(m_path, m_object); }

    u32 ClassNumber() const { return m_classNumber; }
    const char* Kind() const { return m_kind; }

    // Starts the walk over.
    void Rewind() {
        if (m_container)
            m_container->Rewind();
        else
            m_zip->Rewind();
    }

    // The next entry; false at the end of the walk. The caller releases
    // entry->object when it is set.
    bool Next(Entry* entry) {
        entry->object = nullptr;
        entry->name.clear();
        entry->size = 0;
        entry->encrypted = false;
        if (m_container) {
            IScanObject* object = nullptr;
            if (!m_container->NextEntry(&object) || !object) return false;
            entry->object = object;
            const char* name = nullptr;
            if (object->GetName(&name) && name) entry->name = name;
            if (!object->GetSize(&entry->size)) entry->size = 0;
            return true;
        }
        IZIPEntry* zipEntry = m_zip->NextEntry();
        if (!zipEntry) return false;
        // The entry's record as the walk read it; its name may hold any
        // byte, a zero byte included, so it is taken by its length.
        const ZIPEntryInfo* info = zipEntry->GetInfo();
        if (info) {
            if (info->name) entry->name.assign(info->name, info->nameLength);
            entry->size = info->uncompressedSize;
            entry->encrypted = (info->flags & ZIP_FLAG_ENCRYPTED) != 0;
            // A member that cannot be opened still has its line.
            entry->object = zipEntry->OpenMember(info);
        }
        return true;
    }

    // After Next answered false: a set record means the walk failed.
    bool WalkFailed(char* text, u32 length) {
        IUnknownCIM* component = m_container ? static_cast<IUnknownCIM*>(m_container) : m_zip;
        ErrorRecord* record = component->GetError();
        if (!record || !record->IsSet()) return false;
        FormatRecord(component, text, length, "no error recorded");
        return true;
    }

private:
    // Class 92 on the file: it accepts when it finds a central directory.
    // Members read through the session's engine context.
    bool OpenZip(std::string* refusals) {
        void* created = nullptr;
        char text[96];
        u32 result = CreateComponent(&created, kZipClass, IID_ZIP_HANDLER, m_services, nullptr);
        if (result != RESULT_OK || !created) {
            snprintf(text, sizeof text, "class %u: creation failed (%u)\n", kZipClass, result);
            *refusals += text;
            return false;
        }
        IZIPHandler* zip = static_cast<IZIPHandler*>(created);
        EngineContext* context = &m_context;
        // The end record is searched for as far as the scan searches.
        const u64 trailing = example::kZipTrailingLimit;
        if (zip->SetOption(ZIP_OPTION_ENGINE_CONTEXT, &context) &&
            zip->SetOption(ZIP_OPTION_TRAILING_LIMIT, &trailing) && zip->Open(m_object->Itf())) {
            m_zip = zip;
            m_classNumber = kZipClass;
            m_kind = kZipKind;
            return true;
        }
        char record[64];
        FormatRecord(zip, record, sizeof record, "not its format");
        snprintf(text, sizeof text, "class %u refused: %s\n", kZipClass, record);
        *refusals += text;
        zip->Release();
        return false;
    }

    ParameterItem m_item;
    ParameterList m_list;
    CParameterHandler m_parameters;
    EngineContext m_context;
    IHostServices* m_services;
    testhost::MemoryContainer* m_directory = nullptr;
    const char* m_path = "";
    example::FileScanObject* m_object = nullptr;
    ITypeIdentify* m_identify = nullptr;
    IContainer* m_container = nullptr;
    IZIPHandler* m_zip = nullptr;
    u32 m_classNumber = 0;
    const char* m_kind = "";
};

// Digits only: the index; anything else (the empty text included) is a name.
bool ParseIndex(const char* text, u64* index) {
    if (!*text) return false;
    u64 value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Past any entry count: saturate, no entry has that index.
        value = value > 0xFFFFFFFFull ? value : value * 10 + static_cast<u64>(*p - '0');
    }
    *index = value;
    return true;
}

// Writes the entry's bytes to standard output in pieces; false when a read
// or the write fails or the entry ends before its size.
bool CopyToOutput(IScanObject* entry, u64 index) {
    u64 size = 0;
    if (!entry->GetSize(&size)) {
        fprintf(stderr, "entry %llu: no size\n", static_cast<unsigned long long>(index));
        return false;
    }
    std::vector<u8> buffer(kReadPiece);
    u64 offset = 0;
    while (offset < size) {
        const u64 want = size - offset < kReadPiece ? size - offset : kReadPiece;
        u64 done = 0;
        if (!entry->Read(offset, buffer.data(), want, &done)) {
            fprintf(stderr, "entry %llu: read failed at %llu\n", static_cast<unsigned long long>(index),
                    static_cast<unsigned long long>(offset));
            return false;
        }
        if (done == 0) break;
        if (done > want) done = want;
        // The program tells of output that could not be written.
        if (fwrite(buffer.data(), 1, static_cast<size_t>(done), stdout) != done) {
            example::scan::OutputFailed(errno);
            return false;
        }
        offset += done;
    }
    if (fflush(stdout) != 0) {
        example::scan::OutputFailed(errno);
        return false;
    }
    // A damaged member ends early: what it holds is written, and said so;
    // the entry was not extracted whole, which is an error.
    if (offset < size && size != kOpenEndedSize) {
        fprintf(stderr, "entry %llu: %llu of %s readable\n", static_cast<unsigned long long>(index),
                static_cast<unsigned long long>(offset), example::Counted(size, "byte").c_str());
        return false;
    }
    return true;
}

}  // namespace

int ListContainer(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path) {
    ContainerSession session(allocator, memory, services);
    if (!session.Open(path)) return 2;
    printf("container: class %u (%s)\n", session.ClassNumber(), session.Kind());
    session.Rewind();
    u64 index = 0;
    Entry entry;
    while (session.Next(&entry)) {
        ++index;
        printf("%llu\t", static_cast<unsigned long long>(index));
        PrintName(stdout, entry.name);
        printf("\t%llu\t0x%08X\n", static_cast<unsigned long long>(entry.size),
               entry.object ? AnsweredProperties(entry.object) : 0);
        if (entry.object) entry.object->Release();
    }
    // A walk cut by a file that could not be read says so, not why the
    // container's reader stopped.
    if (session.ReadFailed()) return 2;
    char text[64];
    if (session.WalkFailed(text, sizeof text)) {
        fprintf(stderr, "walk ended after %s: %s\n", example::Counted(index, "entry", "entries").c_str(), text);
        return 2;
    }
    return 0;
}

int ExtractMember(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                  const char* member) {
    u64 wanted = 0;
    const bool byIndex = ParseIndex(member, &wanted);
    ContainerSession session(allocator, memory, services);
    if (!session.Open(path)) return 2;
    session.Rewind();
    u64 index = 0;
    Entry entry;
    while (session.Next(&entry)) {
        ++index;
        const bool match = byIndex ? index == wanted : entry.name == member;
        if (match) {
            bool ok = false;
            if (entry.encrypted) {
                // No password is asked for: nothing is extracted.
                fprintf(stderr, "entry %llu is encrypted: nothing written\n", static_cast<unsigned long long>(index));
                if (entry.object) entry.object->Release();
            } else if (entry.object) {
                ok = CopyToOutput(entry.object, index);
                entry.object->Release();
            } else {
                fprintf(stderr, "entry %llu cannot be opened\n", static_cast<unsigned long long>(index));
            }
            // What was written came from a file that failed to be read.
            if (session.ReadFailed()) ok = false;
            return ok ? 0 : 2;
        }
        if (entry.object) entry.object->Release();
        if (byIndex && index >= wanted) break;
    }
    if (session.ReadFailed()) return 2;
    char text[64];
    if (session.WalkFailed(text, sizeof text))
        fprintf(stderr, "walk ended after %s: %s\n", example::Counted(index, "entry", "entries").c_str(), text);
    fprintf(stderr, "no entry %s in %s\n", example::EscapeName(member).c_str(), example::EscapeName(path).c_str());
    return 2;
}
