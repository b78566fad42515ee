// The protected store of the MD5 database: a backing file (a temporary file
// of its own, or a storage object the host hands in) under a stack of
// decorators that hides a 4096-byte header area, masks every byte with a key,
// checks an MD5 digest of every 4096-byte block on each read, buffers writes
// and turns read-only once the database is complete. A failed digest check
// marks the storage invalid for good. Over a host file a reuse header lets a
// later run with the same DAT set and host version take the stored database
// over. The store follows a fork of the process: the layers bound to the
// process re-open their handles in the child.
#pragma once

#include <pthread.h>

#include "runtime/memory/checked_array.h"
#include "runtime/host/fork_notify.h"
#include "runtime/memory/memory_base.h"
#include "scanaccess/layers/hash_metadata.h"
#include "scanaccess/store/md5_temp_file.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/layers/validation_interfaces.h"

class IDBPopulate;
class IHostServices;
class IScanObject;
class CIScanObjectDecoratorUnixForkedReader;
class CIScanObjectDecoratorFileLocker;
class CIScanObjectDecoratorWriteBuffer;
class CIScanObjectDecoratorEngineFilesQuickSignature;
class CIScanObjectToFileContentAdapter;
class CFileContentDecoratorObfuscationSimple;
class CFileContentDecoratorHashValidation;
class CFileContentDecoratorBlockCacheSimple;
class CFileContentDecoratorBufferOperationsToBlockOperations;
class CFileContentDecoratorReadOnlyRouter;
class CFileContentToIScanObjectAdapter;
class CIScanObjectDecoratorReadOnlyManager;
class CIScanObjectDecoratorBytesReadFixer;

class CVMD5TempFileManager : public MemoryBase, public ItfValidatorObserver {
public:
    using CVMD5TempFile = ::CVMD5TempFile;
    using CTempFileDecoratorStackHashMetadata = ::CTempFileDecoratorStackHashMetadata;
    using CTempFileDecoratorStackSizeMetadata = ::CTempFileDecoratorStackSizeMetadata;

    // Runs ReattachAfterFork in the new process.
    class CTempFileForkNotify : public CForkNotify {
    public:
        explicit CTempFileForkNotify(CVMD5TempFileManager* owner) : CForkNotify(FORK_EVENT_CHILD), m_owner(owner) {}
        u32 OnFork(u32 events) override;

    private:
        CVMD5TempFileManager* m_owner;
    };

    CVMD5TempFileManager();
    ~CVMD5TempFileManager() override;
    CVMD5TempFileManager(const CVMD5TempFileManager&) = delete;
    CVMD5TempFileManager& operator=(const CVMD5TempFileManager&) = delete;

    // Builds the stack once. Takes the key and the fingerprint over (the
    // caller's arrays are left empty). With a host backing file its stored
    // state is taken over when it passes every check; otherwise the file is
    // emptied. Without one a temporary file is made: an object of the host's
    // temporary-storage component when `storageContext` is given, else a file
    // through the host directory component. False leaves no stack.
    bool BuildStorageStack(IDBPopulate* database, IHostServices* host, void* storageContext, TCheckedArray<u8>* key,
                           IScanObject* hostBackingFile, TCheckedArray<u8>* fingerprint);
    // The outermost layer (no reference added); null without a stack.
    IScanObject* GetStorageObject() const;
    // After the content is written: flushes, turns the stack read-only,
    // registers the fork notification and, over a host file that was not
    // taken over, writes the reuse header.
    bool FinalizeStorage();
    bool IsStorageInvalid();
    bool IsReused() const { return m_reused != 0; }
    void OnValidationFailed(ItfValidatorSubject* subject) override;
    void ReleaseStorageStack();
    // Re-opens the handles bound to the parent process.
    void ReattachAfterFork();

    static CVMD5TempFile* CreateTempFile(IHostServices* host, void* storageContext);

    // The layers, for inspection.
    CVMD5TempFile* OwnTempFile() const { return m_ownFile; }
    CIScanObjectDecoratorFileLocker* FileLocker() const { return m_fileLocker; }
    CTempFileDecoratorStackHashMetadata& HashStore() { return m_hashStore; }
    CTempFileDecoratorStackSizeMetadata& SizeMetadata() { return m_sizeMetadata; }

private:
    bool BuildLayers(void* storageContext);
    bool AcceptStoredState();
    bool ReadStoredState(IScanObject* clear);
    bool WriteReuseHeader();
    bool EmptyHostFile();
    void ForgetKey();

    IScanObject* m_reader;
    CIScanObjectDecoratorUnixForkedReader* m_forkedReader;
    CIScanObjectDecoratorFileLocker* m_fileLocker;
    CIScanObjectDecoratorWriteBuffer* m_writeBuffer;
    CIScanObjectDecoratorEngineFilesQuickSignature* m_signature;
    CIScanObjectToFileContentAdapter* m_contentAdapter;
    CFileContentDecoratorObfuscationSimple* m_obfuscation;
    CFileContentDecoratorHashValidation* m_digestCheck;
    CFileContentDecoratorBlockCacheSimple* m_blockCache;
    CFileContentDecoratorBufferOperationsToBlockOperations* m_blockOperations;
    CFileContentDecoratorReadOnlyRouter* m_router;
    CFileContentToIScanObjectAdapter* m_scanAdapter;
    CIScanObjectDecoratorReadOnlyManager* m_readOnlyManager;
    CIScanObjectDecoratorBytesReadFixer* m_outermost;
    CVMD5TempFile* m_ownFile;
    IScanObject* m_hostFile;
    u8 m_reused;
    IHostServices* m_host;
    pthread_mutex_t m_mutex;
    u8 m_storageValid;
    TCheckedArray<u8> m_key;
    TCheckedArray<u8> m_fingerprint;
    IDBPopulate* m_database;
    CTempFileForkNotify m_forkNotify;
    CTempFileDecoratorStackHashMetadata m_hashStore;
    CTempFileDecoratorStackSizeMetadata m_sizeMetadata;
};
