// The MD5 database: which detection ids belong to the MD5 digest of a whole
// file. Filled through IDBPopulate while the DAT sets load; at the end the
// records are sorted into 256 buckets by the digest's first byte and either
// kept in memory or written, bucket after bucket, into the protected
// temporary-file store. Read through IDatabase: table 24 looks a digest up,
// table 25 tells whether the store is still intact.
#pragma once

#include "database/md5/db_populate.h"
#include "database/md5/md5_result_set.h"
#include "database/query/query_interfaces.h"
#include "runtime/memory/checked_array.h"
#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/store/md5_temp_file_manager.h"

class IHostServices;
class IScanObject;
class MD5Store;

enum : u32 {
    MD5_DB_BUCKETS = 256,
    // Column kind of every MD5 column: the key is a pointer to data.
    MD5_DB_COLUMN_KIND = 5,
};

class CVMD5DB : public MemoryBase, public IDBPopulate {
public:
    class XDatabase : public IDatabase {
    public:
        explicit XDatabase(CVMD5DB* outer) : m_outer(outer) {}
        ErrorRecord GetStatus(u16 index) override { return m_outer->GetStatus(index); }
        u32 GetColumnKind(u32) override { return MD5_DB_COLUMN_KIND; }
        bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override {
            return m_outer->Query(table, column, key, out);
        }
        ~XDatabase() override {}

    private:
        CVMD5DB* m_outer;
    };

    // Enabled exactly when the bucket array could be allocated.
    CVMD5DB();
    ~CVMD5DB() override;
    CVMD5DB(const CVMD5DB&) = delete;
    CVMD5DB& operator=(const CVMD5DB&) = delete;

    // The manager's values, taken once after construction. The key and the
    // fingerprint are moved in (the caller's arrays are left empty); either
    // pointer may be null.
    void SetUp(IHostServices* host, void* storageContext, u8 storageFlag, TCheckedArray<u8>* key,
               IScanObject* hostBackingFile, TCheckedArray<u8>* fingerprint, u32 expectedSize);

    IDBPopulate* Populate() { return this; }
    IDatabase* Database() { return &m_xDatabase; }

    // IDBPopulate
    u32 NewId() override;
    bool Add(const u8* digest, u32 value) override;
    bool Finalize() override;
    void BeginPopulate(bool persistent) override;
    bool IsReady() override;
    bool LoadState(const u8* state, u32 length) override;
    void SaveState(TCheckedArray<u8>* out) override;
    u32 GetStateSize() override;

    // IDatabase
    ErrorRecord GetStatus(u16 index);
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out);

    // For the owner and for inspection.
    bool IsEnabled() const { return m_enabled != 0; }
    bool IsMemoryOnly() const { return m_memoryOnly != 0; }
    bool HasLookupFailed() const;
    u8 StorageFlag() const { return m_storageFlag; }
    CVMD5TempFileManager& Storage() { return m_storage; }
    const MD5Store* Buckets() const { return m_buckets; }

private:
    enum LookupResult { LOOKUP_DONE, LOOKUP_STORE_FAILED, LOOKUP_NO_MEMORY };

    // Appends the values of the records equal to `digest` in the store's
    // content. Fails when the store cannot be read, its size is not a whole
    // number of records, or the bucket offsets do not describe the content.
    LookupResult FindInStorage(const u8* digest, TCheckedArray<u32>* values);
    LookupResult FindInMemory(const u8* digest, TCheckedArray<u32>* values);
    // Every offset a multiple of the record length, none below the one
    // before, the last inside the content.
    bool StateFits(u64 contentSize) const;
    void DropBuckets();
    void SetLookupFailed();

    XDatabase m_xDatabase;
    u8 m_lookupFailed;
    u8 m_memoryOnly;
    MD5Store* m_buckets;
    u32 m_state[MD5_DB_BUCKETS];
    u32 m_idCounter;
    u8 m_begun;
    u8 m_ready;
    u8 m_enabled;
    u8 m_storageFlag;
    IHostServices* m_host;
    void* m_storageContext;
    ErrorRecord m_error;
    CVMD5TempFileManager m_storage;
    IScanObject* m_hostBackingFile;
    TCheckedArray<u8> m_key;
    TCheckedArray<u8> m_fingerprint;
    u32 m_expectedSize;
    // Released answers kept for the next lookups.
    CVMD5AnswerPool m_answers;
};
