#include "containers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/type_identify.h"
#include "host/memory_container.h"
#include "host/memory_scan_object.h"
#include "runtime/create_component.h"
#include "runtime/engine_context.h"
#include "runtime/entry_table.h"
#include "runtime/host_allocator.h"
#include "runtime/parameter_handler.h"
#include "scanaccess/container_interface.h"

namespace {

// The container classes in the order they are tried; the first whose
// OpenContainer accepts the file is used. A new container class is one more
// line here.
const struct {
    u32 classNumber;
    const char* kind;
} kContainerClasses[] = {
    {106, "installer"},
    {105, "compressed movie"},
};

// Scan parameter that lets a container hand out every entry, not only its
// first (an installer's header block).
const u16 kParameterEveryEntry = 403;

// Bytes a read of an entry asks for at once.
const u32 kReadPiece = 65536;

bool ReadWhole(const char* path, std::vector<u8>* out) {
    FILE* file = fopen(path, "rb");
    if (!file) return false;
    u8 chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + n);
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// The component's error record as text; `unset` when nothing is recorded.
void FormatRecord(IUnknownCIM* component, char* text, u32 length, const char* unset) {
    ErrorRecord* record = component->GetError();
    if (!record || !record->IsSet() || !record->Format(text, length)) snprintf(text, length, "%s", unset);
}

// Entry names come from the file: control bytes and the backslash are
// written as escapes so that a name cannot drive the terminal or forge lines.
void PrintName(FILE* out, const char* name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F || *p == '\\')
            fprintf(out, "\\x%02X", *p);
        else
            fputc(*p, out);
    }
}

// The property bits an entry answers, tested one by one.
u32 AnsweredProperties(IScanObject* entry) {
    u32 bits = 0;
    for (u32 bit = 0; bit < 32; ++bit)
        if (entry->HasProperties(1u << bit)) bits |= 1u << bit;
    return bits;
}

// One file opened as a container: the scanned object, its identification
// and the container component, with the engine context they share.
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
        if (m_identify) m_identify->Release();
        if (m_object) m_object->Release();
        if (m_directory) m_directory->Release();
        func_table.SetHostAllocator(nullptr);
    }

    ContainerSession(const ContainerSession&) = delete;
    ContainerSession& operator=(const ContainerSession&) = delete;

    // Reads, identifies and opens the file; messages go to standard error.
    bool Open(const char* path) {
        std::vector<u8> content;
        if (!ReadWhole(path, &content)) {
            fprintf(stderr, "cannot read %s\n", path);
            return false;
        }
        // As a host's file, the object lies in its directory: containers
        // name themselves and their entries from the two.
        const char* slash = strrchr(path, '/');
        std::string directory;
        if (slash) directory = slash == path ? std::string("/") : std::string(path, slash);
        m_directory = new testhost::MemoryContainer(directory.c_str());
        m_object = new testhost::MemoryScanObject(std::move(content), slash ? slash + 1 : path);
        m_object->SetContainer(m_directory->Itf());

        void* created = nullptr;
        if (CreateComponent(&created, 68, IID_TYPE_IDENTIFY, m_services, nullptr) != RESULT_OK || !created) {
            fprintf(stderr, "class 68 could not be created\n");
            return false;
        }
        m_identify = static_cast<ITypeIdentify*>(created);
        if (!m_identify->Identify(m_object->Itf(), IDENTIFY_CONTENT, &m_context)) {
            char text[64];
            FormatRecord(m_identify, text, sizeof text, "no error recorded");
            fprintf(stderr, "identification failed: %s\n", text);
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
        fprintf(stderr, "%sno container class accepts %s\n", refusals.c_str(), path);
        return false;
    }

    IContainer* Container() { return m_container; }
    u32 ClassNumber() const { return m_classNumber; }
    const char* Kind() const { return m_kind; }

    // After NextEntry answered false: a set record means the walk failed.
    bool WalkFailed(char* text, u32 length) {
        ErrorRecord* record = m_container->GetError();
        if (!record || !record->IsSet()) return false;
        FormatRecord(m_container, text, length, "no error recorded");
        return true;
    }

private:
    ParameterItem m_item;
    ParameterList m_list;
    CParameterHandler m_parameters;
    EngineContext m_context;
    IHostServices* m_services;
    testhost::MemoryContainer* m_directory = nullptr;
    testhost::MemoryScanObject* m_object = nullptr;
    ITypeIdentify* m_identify = nullptr;
    IContainer* m_container = nullptr;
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
// or the write fails.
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
        if (fwrite(buffer.data(), 1, static_cast<size_t>(done), stdout) != done) {
            fprintf(stderr, "cannot write the output\n");
            return false;
        }
        offset += done;
    }
    if (fflush(stdout) != 0) {
        fprintf(stderr, "cannot write the output\n");
        return false;
    }
    // A damaged member ends early: what it holds is written, and said so.
    if (offset < size)
        fprintf(stderr, "entry %llu: %llu of %llu bytes readable\n", static_cast<unsigned long long>(index),
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
    return true;
}

}  // namespace

int ListContainer(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path) {
    ContainerSession session(allocator, memory, services);
    if (!session.Open(path)) return 1;
    IContainer* container = session.Container();
    printf("container: class %u (%s)\n", session.ClassNumber(), session.Kind());
    container->Rewind();
    u64 index = 0;
    IScanObject* entry = nullptr;
    while (container->NextEntry(&entry) && entry) {
        ++index;
        const char* name = nullptr;
        if (!entry->GetName(&name) || !name) name = "";
        u64 size = 0;
        if (!entry->GetSize(&size)) size = 0;
        printf("%llu\t", static_cast<unsigned long long>(index));
        PrintName(stdout, name);
        printf("\t%llu\t0x%08X\n", static_cast<unsigned long long>(size), AnsweredProperties(entry));
        entry->Release();
        entry = nullptr;
    }
    char text[64];
    if (session.WalkFailed(text, sizeof text)) {
        fprintf(stderr, "walk ended after %llu entries: %s\n", static_cast<unsigned long long>(index), text);
        return 1;
    }
    return 0;
}

int ExtractMember(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                  const char* member) {
    u64 wanted = 0;
    const bool byIndex = ParseIndex(member, &wanted);
    ContainerSession session(allocator, memory, services);
    if (!session.Open(path)) return 1;
    IContainer* container = session.Container();
    container->Rewind();
    u64 index = 0;
    IScanObject* entry = nullptr;
    while (container->NextEntry(&entry) && entry) {
        ++index;
        bool match = false;
        if (byIndex) {
            match = index == wanted;
        } else {
            const char* name = nullptr;
            match = entry->GetName(&name) && name && strcmp(name, member) == 0;
        }
        if (match) {
            const bool ok = CopyToOutput(entry, index);
            entry->Release();
            return ok ? 0 : 1;
        }
        entry->Release();
        entry = nullptr;
        if (byIndex && index >= wanted) break;
    }
    char text[64];
    if (session.WalkFailed(text, sizeof text))
        fprintf(stderr, "walk ended after %llu entries: %s\n", static_cast<unsigned long long>(index), text);
    fprintf(stderr, "no entry %s in %s\n", member, path);
    return 1;
}
