// The host kit of the database manager tests: host services with a crypto
// provider and the bzip2 container, builder-made DAT sets, and the host
// records a set is registered with (streams, file and set status records).
// The manager is reached through a func_table, the linked one or the built
// library's, and every call goes through raw interface slots.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config_area_builder.h"
#include "dat_test_env.h"
#include "database/manager/db_manager.h"
#include "host/library_loader.h"
#include "host/raw_call.h"
#include "host/services/test_host_services.h"
#include "runtime/component/entry_table.h"

namespace mgrtest {

using dattest::Bytes;
using testhost::RawCall;

// Raw slots of IDBManager, IDatabase and IResultSet.
enum : unsigned {
    SLOT_SET_MODE = 8,
    SLOT_REGISTER = 9,
    SLOT_LOAD = 10,
    SLOT_NEWEST_DATABASE = 11,
    SLOT_NEWEST_SET = 12,
    SLOT_REGISTRATION = 13,
    SLOT_DATABASE_COUNT = 14,
    SLOT_DATABASE = 15,
    SLOT_MD5_DATABASE = 16,
    SLOT_FIND_REGISTERED = 17,
    DB_SLOT_STATUS = 0,
    DB_SLOT_COLUMN_KIND = 1,
    DB_SLOT_QUERY = 2,
    RS_SLOT_FIRST = 0,
    RS_SLOT_NEXT = 1,
    RS_SLOT_VALUE = 2,
    RS_SLOT_SELECT = 4,
    RS_SLOT_RELEASE = 6,
};

// The records and streams of one registered set, as a host keeps them.
class HostSet {
public:
    HostSet() = default;
    HostSet(const HostSet&) = delete;
    HostSet& operator=(const HostSet&) = delete;

    // A stream over `bytes` (a missing stream when `present` is false).
    HostSet& Add(const Bytes& bytes, bool present = true) {
        if (present) {
            objects.push_back(dattest::MakeObject(bytes));
            streams.push_back(objects.back()->Itf());
        } else {
            streams.push_back(nullptr);
        }
        files.push_back(std::unique_ptr<DatFileStatus>(new DatFileStatus{}));
        return *this;
    }
    // The descriptor over everything added; `records` file records (all by default).
    DatSetDescriptor* Descriptor(int records = -1) {
        pointers.clear();
        for (auto& f : files) pointers.push_back(f.get());
        status.fileCount = static_cast<u16>(records < 0 ? files.size() : static_cast<size_t>(records));
        status.files = pointers.empty() ? nullptr : pointers.data();
        descriptor.streamCount = static_cast<u16>(streams.size());
        descriptor.streams = streams.empty() ? nullptr : streams.data();
        descriptor.status = &status;
        return &descriptor;
    }
    DatFileStatus& File(size_t i) { return *files[i]; }
    u16 SetStatus() const { return status.setStatus; }
    std::vector<u16> FileStatuses() const {
        std::vector<u16> out;
        for (auto& f : files) out.push_back(f->status);
        return out;
    }

    std::vector<dattest::ObjectPtr> objects;
    std::vector<IScanObject*> streams;
    std::vector<std::unique_ptr<DatFileStatus>> files;
    std::vector<DatFileStatus*> pointers;
    DatSetStatus status{};
    DatSetDescriptor descriptor{};
};

// The three DAT files of a built set (and its extra file when it has one).
inline std::unique_ptr<HostSet> DatFiles(const dattest::BuiltSet& built) {
    std::unique_ptr<HostSet> set(new HostSet);
    for (const Bytes& file : built.files) set->Add(file);
    return set;
}
// The three decoded images of a built set.
inline std::unique_ptr<HostSet> Images(const dattest::BuiltSet& built) {
    std::unique_ptr<HostSet> set(new HostSet);
    for (const Bytes& image : built.images) set->Add(image);
    return set;
}
inline std::unique_ptr<HostSet> Single(const Bytes& bytes) {
    std::unique_ptr<HostSet> set(new HostSet);
    set->Add(bytes);
    return set;
}

// The defaults record of a set: number 7 (flat quick tables off) and 8, text
// 9, and the product list `list` under key `listKey` when given.
inline Bytes DefaultsRecord(u16 listKey = 0, const std::string& list = std::string()) {
    std::vector<cfgtest::Default> texts = {{9, 0, "txt"}};
    if (listKey != 0) texts.push_back({listKey, 0, list});
    return cfgtest::DefaultsRecord({{8, {{7, 0, ""}, {8, 5, ""}}}, {9, texts}});
}

// A set that loads: the model's first set with `setType` in its headers and
// `defaults` as its defaults record. Route A carries them in the definitions
// record of the find file; route B in the configuration area, beside the
// signature block its signed images are checked with.
// By default the defaults list the kit's product (17) for a newer engine, so
// the MD5 database stays in memory.
inline dattest::DatSetDesc LoadableSet(dattest::Route route, u8 setType, bool stored = true,
                                       const Bytes& defaults = DefaultsRecord(23, "17")) {
    dattest::DatSetDesc desc = dattest::ModelSet(0);
    desc.route = route;
    for (int f = 0; f < 3; ++f) {
        desc.images[f].setType = setType;
        desc.stored[f] = stored;
    }
    desc.definitions[0] = cfgtest::ConfigArea({{11, defaults}});
    if (route == dattest::Route::B) {
        const dattest::Signer signer(dattest::SignerKind::Toy);
        const u8 zero[20] = {};
        desc.images[0].sections[9].raw = cfgtest::ConfigArea({{11, defaults}, {9, dattest::SignerBlock(signer, zero)}});
    }
    return desc;
}

// A host of the manager: allocator, services, and the manager made through
// a func_table.
class ManagerHost {
public:
    explicit ManagerHost(const EntryTable* table) : m_table(table) {
        host.SetCryptoProvider(&crypto);
        host.Registry().Register(10, &bzip2Factory);
        host.SetProductId(17).SetEngineVersion(5300);
        if (m_table) m_table->SetHostAllocator(&allocator);
    }
    ~ManagerHost() {
        Release();
        if (m_table) m_table->SetHostAllocator(nullptr);
    }

    // The manager's IDBManager, made on first use.
    void* Manager() {
        if (m_manager || !m_table) return m_manager;
        void* factory = nullptr;
        if (m_table->GetClassObject(7, 1, &factory) != 0) return nullptr;
        void* out = nullptr;
        const u32 result = RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 7u, static_cast<void*>(&host), &out);
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
        m_manager = result == 0 ? out : nullptr;
        return m_manager;
    }
    void Release() {
        if (m_manager) RawCall<u32>(m_manager, testhost::SLOT_RELEASE);
        m_manager = nullptr;
    }

    bool SetMode(u32 mode) { return RawCall<bool>(Manager(), SLOT_SET_MODE, mode); }
    bool Register(u16 type, DatSetDescriptor* descriptor) {
        return RawCall<bool>(Manager(), SLOT_REGISTER, type, descriptor);
    }
    bool Load(void* context = nullptr, bool flag = false) { return RawCall<bool>(Manager(), SLOT_LOAD, context, flag); }
    u16 Count() { return RawCall<u16>(Manager(), SLOT_DATABASE_COUNT); }
    void* Newest(u32* registration) {
        void* db = nullptr;
        return RawCall<bool>(Manager(), SLOT_NEWEST_SET, &db, registration) ? db : nullptr;
    }
    void* Database(u16 index, u32* registration) {
        void* db = nullptr;
        return RawCall<bool>(Manager(), SLOT_DATABASE, index, &db, registration) ? db : nullptr;
    }

    testhost::TestAllocator allocator;
    testhost::TestCryptoProvider crypto;
    testhost::Bzip2ContainerFactory bzip2Factory;
    testhost::TestHostServices host;

private:
    const EntryTable* m_table;
    void* m_manager = nullptr;
};

// The rows of a raw IDatabase's table: the values of `columns` (~0 where a
// row has none). Cells are address words: a number or the address of bytes.
inline std::vector<std::vector<addr_word>> RawRows(void* database, u32 table, const std::vector<u32>& columns,
                                             u32 keyColumn = 1, const addr_word* key = nullptr) {
    std::vector<std::vector<addr_word>> rows;
    void* answer = nullptr;
    if (!RawCall<bool>(database, DB_SLOT_QUERY, table, keyColumn, key, &answer) || !answer) return rows;
    addr_word value = 0;
    for (bool ok = RawCall<bool>(answer, RS_SLOT_FIRST, columns[0], &value); ok;
         ok = RawCall<bool>(answer, RS_SLOT_NEXT, columns[0], &value)) {
        std::vector<addr_word> row;
        for (u32 c : columns) {
            addr_word v = ~0u;
            if (!RawCall<bool>(answer, RS_SLOT_VALUE, c, &v)) v = ~0u;
            row.push_back(v);
        }
        rows.push_back(row);
    }
    RawCall<void>(answer, RS_SLOT_RELEASE);
    return rows;
}

inline ErrorRecord RawStatus(void* database, u16 index) {
    return RawCall<ErrorRecord>(database, DB_SLOT_STATUS, index);
}

}  // namespace mgrtest
