/*
 * Applies one update package, held in memory, to a three-file database set and installs the result
 * in a folder. UpdateDatSet reads the inputs and runs the updater, which reaches them and the
 * empty output objects by name through UpdateRegistry, StorageFactory and Storage, all sharing one
 * NamedItems. The outputs' bytes then go to InstallSet, which stages them on disk with StagedSet,
 * loads the copies read back through LoadSetId and only then renames them. Signals stay blocked
 * during that whole stage. The exit status is 0 once the set is installed and 2 on failure.
 */
#include "dat_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "database/manager/db_manager.h"
#include "database/update/db_update.h"
#include "database/query/query_interfaces.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_crypto_provider.h"
#include "runtime/host/callback.h"
#include "runtime/component/entry_table.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/host_temp_storage.h"

#include "host_classes.h"
#include "host_kit.h"

namespace {

const u16 kProductId = 77;  // listed by the sample set's defaults

// The named items of this update: inputs with their bytes, outputs that the
// updater creates (the host keeps a reference to read them afterwards).
struct NamedItems {
    std::map<std::string, std::vector<u8>> inputs;
    std::map<std::string, testhost::MemoryScanObject*> outputs;
};

// Class 72: one storage object per creation; OpenNamed selects the item and
// CreateScanObject hands out an object over it.
class Storage : public IHostTempStorage {
public:
    explicit Storage(NamedItems* items) : m_items(items) {}
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    u32 QueryInterface(u32 n, void** out) override {
        // Three interface numbers are answered with this same object; any other clears *out, so
        // the caller never keeps a stale pointer. Success adds a reference that the caller must
        // release.
        if (n != 0 && n != 3 && n != INTERFACE_HOST_TEMP_STORAGE) {
            *out = nullptr;
            return RESULT_NO_INTERFACE;
        }
        *out = this;
        ++m_count;
        return RESULT_OK;
    }
    u32 GetClassId() override { return CLASS_HOST_TEMP_STORAGE; }
    u32 Release() override {
        // The returned count is read from the member only while the object still exists; at zero
        // the object deletes itself and the literal 0 is returned.
        if (--m_count != 0) return m_count;
        delete this;
        return 0;
    }
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    bool OpenNamed(const HostNamedItemRequest* request) override {
        // The name is stored even when the lookup fails, and a null request or null name is stored
        // as an empty string. CreateScanObject looks the stored name up again, so it must follow
        // an OpenNamed on the same object.
        m_name = request && request->name ? request->name : "";
        if (m_items->inputs.count(m_name) || m_items->outputs.count(m_name)) return true;
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    bool Open(const HostTempStorageRequest*) override { return false; }
    void Unused10() override {}
    void Unused11() override {}
    // Inputs are searched before outputs. An input gets a fresh object over its bytes on each
    // call, while an output is the one shared object held in NamedItems.
    bool CreateScanObject(IScanObject** out) override {
        auto input = m_items->inputs.find(m_name);
        if (input != m_items->inputs.end()) {
            *out = (new testhost::MemoryScanObject(input->second, m_name.c_str()))->Itf();
            return true;
        }
        auto output = m_items->outputs.find(m_name);
        if (output == m_items->outputs.end()) return false;
        // The caller gets a reference of its own, so its Release leaves the host's reference
        // intact and the content can still be read after the updater is gone.
        output->second->AddRef();
        *out = output->second->Itf();
        return true;
    }

private:
    NamedItems* m_items;
    std::string m_name;
    // Starts at one for the creator; CreateInstance gives that reference up.
    u32 m_count = 1;
    ErrorRecord m_error;
};

class StorageFactory : public IClassFactoryCIM {
public:
    explicit StorageFactory(NamedItems* items) : m_items(items) {}
    u32 QueryInterface(u32, void** out) override {
        *out = this;
        return RESULT_OK;
    }
    u32 GetClassId() override { return 0; }
    // Counting is constant because the factory is a local of UpdateDatSet: its lifetime is that
    // scope, and no Release may delete it.
    u32 Release() override { return 1; }
    u32 AddRef() override { return 1; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override { return &m_error; }
    u32 CreateInstance(u32 interfaceNumber, IHostServices*, void** out) override {
        Storage* storage = new Storage(m_items);
        // The count goes from 1 to 2 when the interface is known, and the Release below brings it
        // back to 1, owned by the caller. When it is unknown the count stays 1, so the same
        // Release deletes the object and the failure status is returned with *out null.
        const u32 status = storage->QueryInterface(interfaceNumber, out);
        storage->Release();
        return status;
    }

private:
    NamedItems* m_items;
    ErrorRecord m_error;
};

// The library's classes and the storage component.
class UpdateRegistry : public IClassRegistry {
public:
    UpdateRegistry(IClassRegistry* library, StorageFactory* storage) : m_library(library), m_storage(storage) {}
    void Unused0() override {}
    void Unused1() override {}
    // Only the temporary storage class is answered here; every other number goes to the library's
    // registry unchanged, along with its status.
    u32 GetClassObject(u32 classNumber, IClassFactoryCIM** out) override {
        if (classNumber != CLASS_HOST_TEMP_STORAGE) return m_library->GetClassObject(classNumber, out);
        *out = m_storage;
        return RESULT_OK;
    }

private:
    IClassRegistry* m_library;
    StorageFactory* m_storage;
};

u16 PrintEvent(CallbackContext*, u16 event, u16, void* data, u32) {
    // The pointer argument carries a number in its own bits and is never dereferenced; the cast
    // keeps the low 32 bits.
    const u32 value = static_cast<u32>(AddressWord(data));  // the event's number
    if (event == EVENT_UPDATE_START) printf("event start set 0x%08X\n", value);
    if (event == EVENT_UPDATE_PROGRESS) printf("event applied, now set 0x%08X\n", value);
    if (event == EVENT_UPDATE_WARNING) printf("event warning %u\n", value);
    return 0;
}

// Loads the three files' bytes as a set of type 2 through the database
// manager and answers its id (table 0, column 32 of the find row); false,
// with the set's status, when it does not load.
bool LoadSetId(const EntryTable* table, IHostServices* services, const std::vector<u8> files[3], u32* id,
               u32* setCode) {
    // The concrete pointers are kept for the Release at the end, the interface pointers for the
    // set descriptor.
    testhost::MemoryScanObject* objects[3];
    IScanObject* streams[3];
    for (int i = 0; i < 3; ++i) {
        objects[i] = new testhost::MemoryScanObject(files[i]);
        streams[i] = objects[i]->Itf();
    }
    DatFileStatus status[3] = {};
    DatFileStatus* statusPointers[3] = {&status[0], &status[1], &status[2]};
    DatSetStatus setStatus = {};
    setStatus.fileCount = 3;
    setStatus.files = statusPointers;
    DatSetDescriptor set = {3, streams, &setStatus};
    IDBManager* manager = example::CreateDatabaseManager(table, services);
    IDatabase* db = nullptr;
    u32 registration = 0;
    bool loaded = false;
    // Each step runs only if the one before it succeeded, so a null manager or a failed load skips
    // the query and leaves loaded false. The set's status is copied out in either case.
    if (manager && manager->SetDatabaseMode(2) && manager->RegisterDatabaseSet(2, &set) &&
        manager->LoadDatabaseSets(nullptr, false) && manager->GetNewestSet(&db, &registration) && db) {
        const addr_word key = 0;
        IResultSet* row = nullptr;
        addr_word value = 0;
        if (db->Query(0, 29, &key, &row) && row) {
            // Both calls write to the same variable; column 32 is read last, so its value is the
            // one left as the id.
            loaded = row->First(29, &value) && row->GetValue(32, &value);
            row->Release();
        }
        *id = static_cast<u32>(value);
    }
    *setCode = setStatus.setStatus;
    // The manager goes before the scan objects, since it was handed their streams.
    if (manager) manager->Release();
    for (testhost::MemoryScanObject* object : objects) object->Release();
    return loaded;
}

// The index ties everything together: entry i names the file for files[i], for the staged
// temporary i and for output i of UpdateDatSet, so the orders must change together.
const char* const kFileNames[3] = {"find.dat", "names.dat", "repair.dat"};

// The new set's files beside their final names in OUTDIR, put in place only
// once all three are written, synced and load as a set. Until the renames
// nothing in OUTDIR changes; a failure removes the temporary files.
class StagedSet {
public:
    explicit StagedSet(const std::string& outDir) : m_outDir(outDir) {}
    ~StagedSet() {
        // An empty entry means there is nothing to remove: the file was never created, was already
        // renamed, or is deliberately left behind by Install.
        for (const std::string& temporary : m_temporary)
            if (!temporary.empty()) unlink(temporary.c_str());
    }
    StagedSet(const StagedSet&) = delete;
    StagedSet& operator=(const StagedSet&) = delete;

    std::string Final(int i) const { return m_outDir + "/" + kFileNames[i]; }

    // Writes file i under a temporary name; false, told, when it cannot.
    bool Write(int i, const std::vector<u8>& bytes) {
        const std::string final = Final(i);
        // The temporary sits in the destination folder because rename cannot cross file systems.
        // mkostemp replaces the six X characters in this buffer, so the string afterwards holds
        // the real name.
        std::string name = m_outDir + "/." + kFileNames[i] + ".XXXXXX";
        const int fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) return Failed(final, errno);
        // Recorded before any step that can fail, so the destructor removes the file even if only
        // part of it was written.
        m_temporary[i] = name;
        // The final file's permissions when it exists, else the usual ones.
        struct stat info;
        // The mask can only be read by setting it, so it is set to 0 and restored at once.
        const mode_t mask = umask(0);
        umask(mask);
        // mkostemp creates the file for its owner only, hence the explicit mode. An existing file
        // of mode 0100640 gives 0640 once the type bits are masked off; with no existing file and
        // a mask of 022, 0666 becomes 0644.
        const mode_t mode = stat(final.c_str(), &info) == 0 ? info.st_mode & 07777 : 0666 & ~mask;
        int error = fchmod(fd, mode) == 0 ? 0 : errno;
        if (!error) error = example::WriteAll(fd, bytes);
        // Data is synced before any rename, so that a crash does not leave a final name on
        // contents that never reached the disk.
        if (!error && fsync(fd) != 0) error = errno;
        // close runs even after an earlier error, but the first error is the one reported.
        if (close(fd) != 0 && !error) error = errno;
        return !error || Failed(final, error);
    }

    // Reads file i back from its temporary name.
    bool ReadBack(int i, std::vector<u8>* bytes) {
        std::string reason;
        if (example::ReadRegularFile(m_temporary[i].c_str(), bytes, &reason)) return true;
        fprintf(stderr, "cannot read back %s: %s\n", Final(i).c_str(), reason.c_str());
        return false;
    }

    // Renames the three files over their final names, in the order find.dat,
    // names.dat, repair.dat, then syncs the folder. A rename that fails
    // leaves the files not yet renamed under their temporary names, told.
    bool Install() {
        for (int i = 0; i < 3; ++i) {
            if (rename(m_temporary[i].c_str(), Final(i).c_str()) != 0) {
                const int error = errno;
                fprintf(stderr, "cannot put %s in place: %s\n", Final(i).c_str(), strerror(error));
                // With i at 0 nothing has been replaced, so the names stay recorded and the
                // destructor deletes all three temporaries. With i at 1, find.dat is already new:
                // the message lists the other two temporaries, and clearing their names keeps the
                // destructor from deleting them, so the set can be completed by hand.
                if (i > 0) {
                    fprintf(stderr, "%d of the 3 new files are in place; the others are left as", i);
                    for (int k = i; k < 3; ++k) fprintf(stderr, " %s", m_temporary[k].c_str());
                    fprintf(stderr, "\n");
                    for (int k = i; k < 3; ++k) m_temporary[k].clear();
                }
                return false;
            }
            m_temporary[i].clear();
        }
        // The renames are changes to the folder itself, so it needs its own sync. A false from
        // here on means the three files are already in place but their durability is not
        // confirmed.
        const int folder = open(m_outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = folder >= 0 && fsync(folder) == 0;
        // Saved before close, which may overwrite errno; it is used only when the sync failed.
        const int error = errno;
        if (folder >= 0) close(folder);
        if (!synced) fprintf(stderr, "cannot sync %s: %s\n", m_outDir.c_str(), strerror(error));
        return synced;
    }

private:
    static bool Failed(const std::string& path, int error) {
        fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(error));
        return false;
    }

    std::string m_outDir;
    std::string m_temporary[3];
};

// Interrupting signals are held while the set is staged and put in place, so
// that an interruption neither leaves temporary files nor stops between the
// renames; a held signal acts once they are restored.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
        // The earlier mask is saved and later restored whole, so a signal that was already blocked
        // before stays blocked.
        sigprocmask(SIG_BLOCK, &held, &m_previous);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t m_previous;
};

// Writes the updated set into OUTDIR as above and prints its id; answers
// the exit status.
int InstallSet(const EntryTable* table, IHostServices* services, const std::string& outDir,
               const std::vector<u8> files[3]) {
    u32 id = 0;
    {
        // Declared before the staged set so that it is destroyed after it: temporaries are removed
        // while signals are still blocked, on early returns too.
        HeldSignals held;
        StagedSet staged(outDir);
        std::vector<u8> written[3];
        for (int i = 0; i < 3; ++i)
            if (!staged.Write(i, files[i])) return 2;
        // The check uses bytes read back from the files, not the ones in memory, so a bad write is
        // caught before anything is replaced.
        for (int i = 0; i < 3; ++i)
            if (!staged.ReadBack(i, &written[i])) return 2;
        u32 setCode = 0;
        if (!LoadSetId(table, services, written, &id, &setCode)) {
            fprintf(stderr, "cannot update %s: the written set does not load (set status %u); nothing changed\n",
                    outDir.c_str(), setCode);
            return 2;
        }
        if (!staged.Install()) return 2;
    }
    printf("loaded set id 0x%08X\n", id);
    return 0;
}

}  // namespace

// args must hold five entries: the find, names, repair and package paths, then the output folder.
int UpdateDatSet(const EntryTable* table, IHostAllocator* allocator, IClassRegistry* registry, char** args) {
    NamedItems items;
    const char* inputNames[4] = {"find", "names", "repair", "package"};
    std::string reason;
    for (int i = 0; i < 4; ++i) {
        // Indexing the map creates the entry, and the file's bytes are read straight into it under
        // the name the updater will ask for.
        if (!example::ReadRegularFile(args[i], &items.inputs[inputNames[i]], &reason)) {
            fprintf(stderr, "cannot read %s: %s\n", args[i], reason.c_str());
            return 2;
        }
    }
    const std::string outDir = args[4];
    func_table.SetHostAllocator(allocator);
    // Failure is the starting value; only InstallSet can change it.
    int status = 2;
    {
        const char* outputNames[3] = {"new-find", "new-names", "new-repair"};
        // The outputs exist, empty, before the update starts, because OpenNamed refuses a name
        // that is in neither map. The reference made here is the host's and is released at the end
        // of this block.
        for (const char* name : outputNames) items.outputs[name] = new testhost::MemoryScanObject({}, name);
        testhost::TestCryptoProvider crypto;
        StorageFactory storage(&items);
        UpdateRegistry updateRegistry(registry, &storage);
        example::HostServices services(&updateRegistry, &crypto, kProductId);

        DatFileList current = {0, DAT_LIST_NAMED, 3, 0, inputNames};
        DatFileList output = {0, DAT_LIST_NAMED, 3, 0, outputNames};
        // The one array of names serves two lists: its first three entries are the current set,
        // and the pointer moved by three leaves just the package.
        DatFileList packages = {0, DAT_LIST_NAMED, 1, 0, inputNames + 3};
        UpdateRequest request = {0, &current, &output, &packages};
        // The callback travels as a plain address word, so the compiler cannot check PrintEvent's
        // signature against what the updater calls; a change to it must be matched by hand.
        ParameterItem callback = {sizeof(ParameterItem), PARAM_EVENT_CALLBACK, 0,
                                  AddressWord(&PrintEvent)};
        ParameterList list = {0, 1, &callback};
        CParameterHandler parameters(&list);

        void* factory = nullptr;
        void* out = nullptr;
        // out stays null if either the factory or the instance cannot be had, so the single test
        // below covers both.
        if (table->GetClassObject(79, IID_CLASS_FACTORY, &factory) == RESULT_OK) {
            static_cast<IClassFactoryCIM*>(factory)->CreateInstance(IID_DB_UPDATE, &services, &out);
            static_cast<IClassFactoryCIM*>(factory)->Release();
        }
        IDBUpdate* updater = static_cast<IDBUpdate*>(out);
        if (updater) {
            const u16 result = updater->Update(&request, &parameters, &crypto, &updateRegistry);
            printf("update result %u\n", result);
            updater->Release();
            if (result == UPDATE_OK) {
                std::vector<u8> files[3];
                // The contents are taken while the host's references are still held, in the order
                // of kFileNames.
                for (int i = 0; i < 3; ++i) files[i] = items.outputs[outputNames[i]]->Content();
                status = InstallSet(table, &services, outDir, files);
            } else {
                fprintf(stderr, "the update failed (result %u): %s is unchanged\n", result, outDir.c_str());
            }
        } else {
            fprintf(stderr, "class 79 could not be created\n");
        }
        for (auto& output : items.outputs) output.second->Release();
    }
    return status;
}
