#include "dat_update.h"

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
        m_name = request && request->name ? request->name : "";
        if (m_items->inputs.count(m_name) || m_items->outputs.count(m_name)) return true;
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    bool Open(const HostTempStorageRequest*) override { return false; }
    void Unused10() override {}
    void Unused11() override {}
    bool CreateScanObject(IScanObject** out) override {
        auto input = m_items->inputs.find(m_name);
        if (input != m_items->inputs.end()) {
            *out = (new testhost::MemoryScanObject(input->second, m_name.c_str()))->Itf();
            return true;
        }
        auto output = m_items->outputs.find(m_name);
        if (output == m_items->outputs.end()) return false;
        output->second->AddRef();
        *out = output->second->Itf();
        return true;
    }

private:
    NamedItems* m_items;
    std::string m_name;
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
    u32 Release() override { return 1; }
    u32 AddRef() override { return 1; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override { return &m_error; }
    u32 CreateInstance(u32 interfaceNumber, IHostServices*, void** out) override {
        Storage* storage = new Storage(m_items);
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
    const u32 value = static_cast<u32>(AddressWord(data));  // the event's number
    if (event == EVENT_UPDATE_START) printf("event start set 0x%08X\n", value);
    if (event == EVENT_UPDATE_PROGRESS) printf("event applied, now set 0x%08X\n", value);
    if (event == EVENT_UPDATE_WARNING) printf("event warning %u\n", value);
    return 0;
}

bool WriteFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// Loads the three files as a set of type 2 and prints its id (table 0,
// column 32 of the find row).
void PrintLoadedSetId(const EntryTable* table, IHostServices* services, const std::vector<u8> files[3]) {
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
    if (manager && manager->SetDatabaseMode(2) && manager->RegisterDatabaseSet(2, &set) &&
        manager->LoadDatabaseSets(nullptr, false) && manager->GetNewestSet(&db, &registration) && db) {
        const addr_word key = 0;
        IResultSet* row = nullptr;
        addr_word value = 0;
        if (db->Query(0, 29, &key, &row) && row) {
            if (row->First(29, &value) && row->GetValue(32, &value)) printf("loaded set id 0x%08X\n", static_cast<u32>(value));
            row->Release();
        }
    } else {
        printf("output set does not load (set status %u)\n", setStatus.setStatus);
    }
    if (manager) manager->Release();
    for (testhost::MemoryScanObject* object : objects) object->Release();
}

}  // namespace

int UpdateDatSet(const EntryTable* table, IHostAllocator* allocator, IClassRegistry* registry, char** args) {
    NamedItems items;
    const char* inputNames[4] = {"find", "names", "repair", "package"};
    for (int i = 0; i < 4; ++i) {
        if (!example::ReadFile(args[i], &items.inputs[inputNames[i]])) {
            fprintf(stderr, "cannot read %s\n", args[i]);
            return 1;
        }
    }
    const std::string outDir = args[4];
    func_table.SetHostAllocator(allocator);
    int status = 1;
    {
        const char* outputNames[3] = {"new-find", "new-names", "new-repair"};
        for (const char* name : outputNames) items.outputs[name] = new testhost::MemoryScanObject({}, name);
        testhost::TestCryptoProvider crypto;
        StorageFactory storage(&items);
        UpdateRegistry updateRegistry(registry, &storage);
        example::HostServices services(&updateRegistry, &crypto, kProductId);

        DatFileList current = {0, DAT_LIST_NAMED, 3, 0, inputNames};
        DatFileList output = {0, DAT_LIST_NAMED, 3, 0, outputNames};
        DatFileList packages = {0, DAT_LIST_NAMED, 1, 0, inputNames + 3};
        UpdateRequest request = {0, &current, &output, &packages};
        ParameterItem callback = {sizeof(ParameterItem), PARAM_EVENT_CALLBACK, 0,
                                  AddressWord(&PrintEvent)};
        ParameterList list = {0, 1, &callback};
        CParameterHandler parameters(&list);

        void* factory = nullptr;
        void* out = nullptr;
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
                const char* fileNames[3] = {"find.dat", "names.dat", "repair.dat"};
                status = 0;
                for (int i = 0; i < 3; ++i) {
                    files[i] = items.outputs[outputNames[i]]->Content();
                    if (!WriteFile(outDir + "/" + fileNames[i], files[i])) {
                        fprintf(stderr, "cannot write %s/%s\n", outDir.c_str(), fileNames[i]);
                        status = 1;
                    }
                }
                PrintLoadedSetId(table, &services, files);
            }
        }
        for (auto& output : items.outputs) output.second->Release();
    }
    return status;
}
