/*
 * Keeps temporary content in a store chosen at creation, a host-opened file or a growing memory
 * buffer, and forwards sizes, reads and writes to it. When masking is on, bytes are XORed with a
 * constant on the way in and again on the way out, so callers see plain content. The factories
 * return an object even when opening failed, so its error record must be tested before use. The
 * store is opened for writing during creation and stays open until the destructor closes it,
 * deletes it unless persistent, and then releases the container it came from.
 */
#include "scanaccess/objects/virtual_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/text/char_array.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/host_temp_storage.h"
#include "scanaccess/objects/tmp_memory.h"

namespace {

const u32 kMemoryParameter = 590;
// The option under this number holds the size from which ChooseBacking prefers a file to memory.
const u32 kThresholdOption = 6;
const u32 kWriteChunk = 8192;
const u32 kCopyChunk = 32768;
const u32 kMemoryFirstCapacity = 1u << 20;  // bytes a memory store reserves at most up front
const u32 kOpenWriteFailed = 0x10002;
const u32 kDirectoryClass = 1;
const u32 kContainerInterface = 3;
const u32 kPropertiesOnStore = 0x11;
// GetTempPattern answers this prefix with a star, so the two must change together.
const char kNamePrefix[] = "QV";
const u32 kRandomCharacters = 10;
const int kNameAttempts = 100;

void MaskBytes(u8* bytes, u64 count) {
    // XOR undoes itself, so the same loop masks and unmasks. The result does not depend on the
    // position, so a read may start at any offset.
    for (u64 i = 0; i < count; ++i) bytes[i] ^= VirtualFile::MASK;
}

// The temporary-name service's folder rule: TMPDIR when it names a writable
// directory, else /tmp. Answers the folder with its separator.
bool TempFolder(char* out, u32 capacity) {
    const char* env = getenv("TMPDIR");
    struct stat64 st;
    const char* folder = "/tmp";
    if (env && *env && stat64(env, &st) == 0 && S_ISDIR(st.st_mode) && access(env, W_OK | X_OK) == 0)
        folder = env;
    size_t length = strlen(folder);
    bool separator = length > 0 && folder[length - 1] == '/';
    u32 written = FormatBounded(out, capacity, "%s%s", folder, separator ? "" : "/");
    // A folder cut off by the capacity is refused: /tmp must give the 5 characters of /tmp/
    // exactly.
    return written == length + (separator ? 0 : 1);
}

bool RandomName(char* out, u32 capacity) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    u8 random[kRandomCharacters];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return false;
    if (capacity < sizeof(kNamePrefix) + kRandomCharacters) return false;
    memcpy(out, kNamePrefix, sizeof(kNamePrefix) - 1);
    for (u32 i = 0; i < kRandomCharacters; ++i)
        out[sizeof(kNamePrefix) - 1 + i] = kAlphabet[random[i] % (sizeof(kAlphabet) - 1)];
    out[sizeof(kNamePrefix) - 1 + kRandomCharacters] = '\0';
    return true;
}

}  // namespace

VirtualFile::VirtualFile(EngineContext* context, u8 persistent, u8 masked)
    : m_container(nullptr),
      m_persistent(persistent),
      m_store(nullptr),
      m_properties(0),
      m_masked(masked),
      m_ownsMemoryStore(0),
      m_context(context) {
    m_fileName[0] = '\0';
    m_directory[0] = '\0';
    m_displayName[0] = '\0';
}

VirtualFile* VirtualFile::Create(EngineContext* context, u8 persistent) {
    // An unknown size counts as 0, which picks memory whenever the threshold option applies and is
    // above 0.
    return CreateSized(context, 0, persistent);
}

VirtualFile* VirtualFile::CreateSized(EngineContext* context, u64 expectedSize, u8 persistent) {
    VirtualFile* file = new VirtualFile(context, persistent, 1);
    if (file) file->ChooseBacking(expectedSize);
    return file;
}

VirtualFile* VirtualFile::CreateCopyOf(EngineContext* context, IScanObject* source, u8 persistent) {
    VirtualFile* file = new VirtualFile(context, persistent, 1);
    if (!file) return nullptr;
    u64 size = 0;
    if (!source || !source->GetSize(&size)) {
        file->m_error.SetErrorDetail(ERR_OPERATION_FAILED, kOpenWriteFailed);
        return file;
    }
    file->ChooseBacking(size);
    // Copying is tried only on a store that opened. CopyFromObject goes through Write, so the
    // content is masked when the mask is on.
    if (!file->m_error.IsSet() && !file->CopyFromObject(source))
        file->m_error.SetErrorDetail(ERR_OPERATION_FAILED, kOpenWriteFailed);
    return file;
}

VirtualFile* VirtualFile::OpenHostFile(IHostServices* host, void* callbackObject,
                                       u8 useStorageComponent) {
    // Neither persistent nor masked: the bytes reach the host's store unchanged, and the
    // destructor deletes it. Without a context, transfer buffers come from EngineAlloc.
    VirtualFile* file = new VirtualFile(nullptr, 0, 0);
    if (!file) return nullptr;
    file->OpenAsHostFile(host, callbackObject, useStorageComponent);
    return file;
}

void VirtualFile::OpenAsHostFile(IHostServices* host, void* callbackObject, u8 useStorageComponent) {
    ErrorRecord result = useStorageComponent ? OpenStorageFile(host, callbackObject) : OpenTempNameFile(host);
    m_error.CopyFrom(result);
    if (!m_store) {
        m_error.SetError(ERR_NOT_INITIALISED);
        return;
    }
    // A store can be present with an error set, because OpenTempNameFile takes over the store's
    // own record; OpenWrite is then skipped.
    if (!m_error.IsSet() && !m_store->OpenWrite()) m_error.SetErrorDetail(ERR_OPERATION_FAILED, kOpenWriteFailed);
}

VirtualFile::~VirtualFile() {
    if (m_store) {
        m_store->CloseWrite();
        if (!m_persistent) m_store->Delete();
        if (m_ownsMemoryStore)
            delete m_store;
        else
            m_store->Release();
        m_store = nullptr;
    }
    if (m_container) {
        m_container->Release();
        m_container = nullptr;
    }
}

void VirtualFile::ChooseBacking(u64 size) {
    EngineContext* context = m_context;
    IHostServices* host = context ? context->host : nullptr;
    bool parameter = context && context->parameters &&
                     context->parameters->GetParameter(kMemoryParameter, nullptr, nullptr);
    u64 threshold = 0;
    ErrorRecord result;
    bool chosen = false;
    // For non-persistent content a true parameter settles the choice whatever the size: memory
    // when the host's mode flag is set, the storage component otherwise.
    if (parameter && !m_persistent) {
        if (host && host->GetModeFlag())
            result = UseMemoryStore(size);
        else
            result = OpenStorageFile(host, context ? context->callback : nullptr);
        chosen = true;
    } else if (m_persistent) {
        // A persistent file outlives this object, so its bytes are stored unmasked. The threshold
        // stays 0, which sends any size to a named file.
        m_masked = 0;
    } else if (context && context->optionStore) {
        u32 option = 0;
        if (context->optionStore->GetOption(kThresholdOption, &option)) threshold = option;
    }
    // With a threshold of 65536, 65535 bytes go to memory and 65536 to a file. Without the option
    // the threshold is 0 and a file is used.
    if (!chosen) result = size >= threshold ? OpenTempNameFile(host) : UseMemoryStore(size);

    m_error.CopyFrom(result);
    if (m_error.IsSet()) return;
    if (!m_store) {
        m_error.SetError(ERR_OPERATION_FAILED);
        return;
    }
    m_properties = kPropertiesOnStore;
    // A memory store takes an expected size of up to its first capacity; a
    // larger one (often a size a file states) reserves nothing: the store
    // starts empty and grows as it is written.
    if (m_store->OpenWrite()) {
        if (!m_ownsMemoryStore || size <= kMemoryFirstCapacity) m_store->SetSize(size);
    } else
        m_error.SetErrorDetail(ERR_OPERATION_FAILED, kOpenWriteFailed);
}

ErrorRecord VirtualFile::UseMemoryStore(u64 size) {
    ErrorRecord result;
    // An expected size of 0 reaches CTmpMemory as capacity 0, which it turns into its default of
    // 32768. A size of 5 MiB reserves 1 MiB.
    u32 capacity = static_cast<u32>(size < kMemoryFirstCapacity ? size : kMemoryFirstCapacity);
    CTmpMemory* memory = new CTmpMemory(capacity, 0xFFFFFFFFu);
    if (!memory) {
        result.SetError(ERR_OUT_OF_MEMORY);
        return result;
    }
    result.CopyFrom(*memory->GetError());
    // The store is kept even when its allocation failed, so that the destructor frees it.
    m_store = memory;
    m_ownsMemoryStore = 1;
    if (!result.IsSet()) FormatBounded(m_displayName, NAME_CAPACITY, "%s", "TemporaryMemoryFile");
    return result;
}

bool VirtualFile::MakeTempName() {
    m_fileName[0] = m_directory[0] = m_displayName[0] = '\0';
    char folder[NAME_CAPACITY];
    if (!TempFolder(folder, NAME_CAPACITY)) return false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[32];
        if (!RandomName(name, sizeof(name))) return false;
        char path[NAME_CAPACITY];
        size_t expected = strlen(folder) + strlen(name);
        // A cut path would name a different file, so it is refused before anything is created.
        if (FormatBounded(path, NAME_CAPACITY, "%s%s", folder, name) != expected) return false;
        // O_EXCL makes creation fail if the name exists, so the test and the reservation are one
        // step. Only that case tries another name; other errors end the search. The empty file
        // stays behind to hold the name until the host opens it.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        close(fd);
        FormatBounded(m_directory, NAME_CAPACITY, "%s", folder);
        FormatBounded(m_fileName, NAME_CAPACITY, "%s", name);
        FormatBounded(m_displayName, NAME_CAPACITY, "%s", path);
        return true;
    }
    return false;
}

ErrorRecord VirtualFile::OpenTempNameFile(IHostServices* host) {
    ErrorRecord result;
    void* component = nullptr;
    u32 status = CreateComponent(&component, kDirectoryClass, kContainerInterface, host, nullptr);
    if (status != 0) {
        result.SetFromStatus(status);
        return result;
    }
    // Kept in the member at once, so the destructor releases it on the failure paths too.
    m_container = static_cast<IContainer*>(component);
    if (!MakeTempName()) {
        // Without a fresh name nothing is opened.
        result.SetError(ERR_OPERATION_FAILED);
        return result;
    }
    DirectoryOpenParams params = {m_directory, nullptr, 0};
    if (m_container->OpenDirectory(&params) &&
        m_container->OpenEntry(m_fileName, 1, &m_store) && m_store) {
        result.CopyFrom(*m_store->GetError());
        return result;
    }
    result.CopyFrom(*m_container->GetError());
    if (!result.IsSet()) result.SetError(ERR_OPERATION_FAILED);
    // The reserved name is not left behind when the host could not open it.
    unlink(m_displayName);
    return result;
}

ErrorRecord VirtualFile::OpenStorageFile(IHostServices* host, void* callbackObject) {
    ErrorRecord result;
    void* component = nullptr;
    u32 status = CreateComponent(&component, CLASS_HOST_TEMP_STORAGE, kContainerInterface, host,
                                 nullptr);
    if (status != 0) {
        result.SetFromStatus(status);
        return result;
    }
    m_container = static_cast<IContainer*>(component);
    void* storageItf = nullptr;
    status = m_container->QueryInterface(INTERFACE_HOST_TEMP_STORAGE, &storageItf);
    if (status != 0 || !storageItf) {
        result.SetFromStatus(status ? status : RESULT_NO_INTERFACE);
        return result;
    }
    IHostTempStorage* storage = static_cast<IHostTempStorage*>(storageItf);
    HostTempStorageRequest request = {callbackObject, HOST_TEMP_STORAGE_KIND, 0, 0};
    if (storage->Open(&request) && storage->CreateScanObject(&m_store) && m_store) {
        const char* containerName = nullptr;
        const char* storeName = nullptr;
        if (!m_container->GetName(&containerName) || !containerName) containerName = "";
        if (!m_store->GetName(&storeName) || !storeName) storeName = "";
        FormatBounded(m_displayName, NAME_CAPACITY, "%s%c%s", containerName, '/', storeName);
    } else {
        result.CopyFrom(*storage->GetError());
        if (!result.IsSet()) result.SetError(ERR_OPERATION_FAILED);
    }
    // This balances the reference from QueryInterface; m_container keeps its own until the
    // destructor.
    storage->Release();
    return result;
}

void* VirtualFile::AllocTransfer(u32 size) {
    // FreeTransfer makes the same test, so each block returns to the allocator it came from. The
    // context must not change in between.
    IMemoryManager* manager = m_context ? m_context->memoryManager : nullptr;
    return manager ? manager->Allocate(size) : EngineAlloc(size);
}

void VirtualFile::FreeTransfer(void* block) {
    IMemoryManager* manager = m_context ? m_context->memoryManager : nullptr;
    if (manager)
        manager->Free(block);
    else
        EngineFree(block);
}

bool VirtualFile::CopyFromObject(IScanObject* source) {
    u64 size = 0;
    if (!source || !source->GetSize(&size)) return false;
    u8* buffer = static_cast<u8*>(AllocTransfer(kCopyChunk));
    if (!buffer) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    bool ok = true;
    u64 offset = 0;
    u64 remaining = size;
    while (remaining > 0) {
        u64 want = remaining < kCopyChunk ? remaining : kCopyChunk;
        u64 got = 0;
        // A short read is accepted and the next one starts after it: 10000 of 32768 bytes moves
        // the offset to 10000. A read of 0 bytes fails, since the loop would otherwise never end.
        if (!source->Read(offset, buffer, want, &got) || got == 0) {
            ok = false;
            break;
        }
        if (got > want) got = want;
        u64 written = 0;
        if (!Write(offset, buffer, got, &written) || written != got) {
            ok = false;
            break;
        }
        offset += got;
        remaining -= got;
    }
    FreeTransfer(buffer);
    return ok;
}

const char* VirtualFile::GetTempPattern() { return "QV*"; }

u32 VirtualFile::GetClassId() { return CLASS_ID; }
// No references are counted: unlike CTmpMemory, Release leaves the object alive, and whoever
// created it deletes it.
u32 VirtualFile::Release() { return 0; }
u32 VirtualFile::AddRef() { return 0; }
// Every bit of the mask must be present: with 0x11 set, 0x01 passes and 0x12 does not.
bool VirtualFile::HasProperties(u32 mask) { return (m_properties & mask) == mask; }

bool VirtualFile::GetName(const char** out) {
    if (out) *out = m_displayName;
    return true;
}

bool VirtualFile::GetSize(u64* out) { return m_store ? m_store->GetSize(out) : false; }

bool VirtualFile::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!m_store) return false;
    u64 got = 0;
    if (!m_store->Read(offset, buffer, count, &got)) {
        if (done) *done = 0;
        return false;
    }
    // The limit keeps MaskBytes inside the caller's buffer if the store reports too much.
    if (got > count) got = count;
    if (m_masked) MaskBytes(static_cast<u8*>(buffer), got);
    if (done) *done = got;
    return true;
}

// Nothing to do here: the store was opened during creation and is closed by the destructor.
bool VirtualFile::OpenWrite() { return true; }
bool VirtualFile::CloseWrite() { return true; }

bool VirtualFile::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (!m_store) return false;
    if (!m_masked) return m_store->Write(offset, buffer, count, done);
    // The caller's buffer is const, so masking works on a scratch copy. 20000 bytes go in chunks
    // of 8192, 8192 and 3616.
    u8* work = static_cast<u8*>(EngineAlloc(kWriteChunk));
    if (!work) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    const u8* source = static_cast<const u8*>(buffer);
    u64 written = 0;
    bool ok = true;
    while (written < count) {
        u64 remaining = count - written;
        u32 chunk = remaining < kWriteChunk ? static_cast<u32>(remaining) : kWriteChunk;
        memcpy(work, source + written, chunk);
        MaskBytes(work, chunk);
        u64 moved = 0;
        if (!m_store->Write(offset + written, work, chunk, &moved)) {
            ok = false;
            break;
        }
        if (moved > chunk) moved = chunk;
        written += moved;
        // A short chunk ends the loop with a true result, so callers must compare the count, as
        // CopyFromObject does.
        if (moved < chunk) break;
    }
    memset(work, 0, kWriteChunk);
    EngineFree(work);
    if (done) *done = written;
    return ok;
}

bool VirtualFile::SetSize(u64 size) { return m_store ? m_store->SetSize(size) : false; }
bool VirtualFile::Rename(const char*) { return false; }
// Deletion is left to the destructor.
bool VirtualFile::Delete() { return false; }
bool VirtualFile::Commit() { return true; }

bool VirtualFile::GetRootObject(IScanObject** out) {
    // No reference is taken, so the pointer is good only while this object lives.
    if (out) *out = this;
    return true;
}

bool VirtualFile::GetFileObject(IScanObject** out) {
    if (out) *out = this;
    return true;
}
