/*
 * Puts a stack of layers over one backing file and hands out the top one as the storage of the MD5
 * database. A write goes down through the block cache, the digest check and the masking, then past
 * the header area into the write buffer and the file. BuildStorageStack comes first, the content
 * is written through GetStorageObject, FinalizeStorage ends the writing, and ReleaseStorageStack
 * takes the layers down. The digest store and the size metadata are shared between the layers and
 * the code that loads or saves a host file's stored state.
 */
#include "scanaccess/store/md5_temp_file_manager.h"

#include <unistd.h>

#include <cstring>

#include "codecs/digests/md5.h"
#include "database/md5/db_populate.h"
#include "runtime/host/file_locks.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/decorators/atomic_reader.h"
#include "scanaccess/layers/block_cache_layer.h"
#include "scanaccess/layers/block_operations_layer.h"
#include "scanaccess/store/bytes_read_fixer.h"
#include "scanaccess/decorators/content_scan_object_adapter.h"
#include "scanaccess/decorators/file_locker.h"
#include "scanaccess/decorators/forked_reader.h"
#include "scanaccess/layers/hash_validation_layer.h"
#include "scanaccess/store/md5_store_layout.h"
#include "scanaccess/decorators/obfuscation_decorator.h"
#include "scanaccess/layers/obfuscation_layer.h"
#include "scanaccess/layers/quick_signature.h"
#include "scanaccess/decorators/read_only_manager.h"
#include "scanaccess/layers/read_only_router.h"
#include "scanaccess/layers/scan_object_content_adapter.h"
#include "scanaccess/store/stale_temp_sweep.h"
#include "scanaccess/decorators/write_buffer_decorator.h"

namespace {

const char kTempPattern[] = "QV*";

// Takes the reference the manager holds on a new layer; false without one.
template <class Layer>
bool Hold(Layer* layer) {
    if (!layer) return false;
    layer->AddRef();
    return true;
}

template <class Layer>
void Drop(Layer*& layer) {
    // Nulling the pointer lets ReleaseStorageStack run on a partly built stack and run again: the
    // destructor calls it even after a failed build has done so.
    if (layer) layer->Release();
    layer = nullptr;
}

template <class Layer>
void Delete(Layer*& layer) {
    // For the content layers, which are owned by plain pointer and carry no reference of the
    // manager.
    delete layer;
    layer = nullptr;
}

void ZeroAndFree(TCheckedArray<u8>* bytes) {
    // The bytes are wiped before the memory goes back, so that a key does not linger in freed
    // memory.
    if (bytes->Count()) memset(bytes->Data(), 0, bytes->Count());
    bytes->Free();
}

// The whole of [offset, offset + count) or nothing.
bool ReadExact(IScanObject* object, u64 offset, void* buffer, u64 count) {
    u64 done = 0;
    // A call that succeeds but moves fewer bytes counts as a failure here.
    return object->Read(offset, buffer, count, &done) && done == count;
}

bool WriteExact(IScanObject* object, u64 offset, const void* buffer, u64 count) {
    u64 done = 0;
    return object->Write(offset, buffer, count, &done) && done == count;
}

u64 BlockCount(u64 contentSize) {
    // Rounds up: 10000 bytes give 2 whole blocks and a remainder of 1808, so 3; 8192 give 2 and 0
    // give 0. Dividing first, rather than adding 4095, cannot overflow, which matters because
    // ReadStoredState passes in a size from the file before it has checked its range.
    return contentSize / MD5_STORE_BLOCK_LENGTH + (contentSize % MD5_STORE_BLOCK_LENGTH ? 1 : 0);
}

// The bottom of the store's content chain. A block with a recorded digest
// that the backing file can no longer deliver whole was cut beneath the
// store: that counts as a failed check like a changed byte.
class CStoreContentAdapter : public CIScanObjectToFileContentAdapter {
public:
    CStoreContentAdapter(IScanObject* object, ItfIndexedValidationDataStore* digests, ItfValidatorObserver* observer)
        : CIScanObjectToFileContentAdapter(object), m_digests(digests), m_observer(observer) {}

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        return Checked(CIScanObjectToFileContentAdapter::Read(offset, buffer, count, done), offset, count, done);
    }
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override {
        return Checked(CIScanObjectToFileContentAdapter::ReadConst(offset, buffer, count, done), offset, count, done);
    }

private:
    bool Checked(bool ok, u64 offset, u64 count, const u64* done) const {
        // Without `done` there is no count to compare, and the call's own result decides.
        bool whole = ok && (!done || *done == count);
        // The digest tells a cut block from one that was not written yet. With digests for offsets
        // 0 and 4096, a short read at 4096 reports a failure, while one at 8192 is just the end of
        // the content. The caller gets the read's result unchanged either way.
        if (!whole && m_digests->HasDigest(offset)) m_observer->OnValidationFailed(nullptr);
        return ok;
    }

    ItfIndexedValidationDataStore* m_digests;
    ItfValidatorObserver* m_observer;
};

}  // namespace

u32 CVMD5TempFileManager::CTempFileForkNotify::OnFork(u32 events) {
    if (m_owner) m_owner->ReattachAfterFork();
    return events;
}

CVMD5TempFileManager::CVMD5TempFileManager()
    : m_reader(nullptr),
      m_forkedReader(nullptr),
      m_fileLocker(nullptr),
      m_writeBuffer(nullptr),
      m_signature(nullptr),
      m_contentAdapter(nullptr),
      m_obfuscation(nullptr),
      m_digestCheck(nullptr),
      m_blockCache(nullptr),
      m_blockOperations(nullptr),
      m_router(nullptr),
      m_scanAdapter(nullptr),
      m_readOnlyManager(nullptr),
      m_outermost(nullptr),
      m_ownFile(nullptr),
      m_hostFile(nullptr),
      m_reused(0),
      m_host(nullptr),
      m_storageValid(1),
      m_database(nullptr),
      m_forkNotify(this) {
    MutexInit(&m_mutex);
}

CVMD5TempFileManager::~CVMD5TempFileManager() {
    // The notification goes first, so that a fork cannot call into a stack that is being taken
    // down. The key and the digest store outlive the layers, which were built on pointers to them.
    if (m_host) m_host->RegisterForkNotify(FORK_NOTIFY_UNREGISTER, &m_forkNotify);
    ReleaseStorageStack();
    m_hashStore.Clear();
    m_fingerprint.Free();
    ForgetKey();
    MutexDestroy(&m_mutex);
}

void CVMD5TempFileManager::ForgetKey() { ZeroAndFree(&m_key); }

bool CVMD5TempFileManager::BuildStorageStack(IDBPopulate* database, IHostServices* host, void* storageContext,
                                             TCheckedArray<u8>* key, IScanObject* hostBackingFile,
                                             TCheckedArray<u8>* fingerprint) {
    m_database = database;
    m_host = host;
    m_hostFile = hostBackingFile;
    // Both members are emptied before the swaps, so the caller receives empty arrays and not the
    // key or fingerprint of an earlier call.
    ZeroAndFree(&m_key);
    m_fingerprint.Free();
    if (key) m_key.Swap(*key);
    if (fingerprint) m_fingerprint.Swap(*fingerprint);
    // The masking takes offsets modulo the key length, so an empty key cannot work. A call while a
    // stack still stands also fails, and takes that stack down.
    if (m_key.IsEmpty() || m_reader) {
        ReleaseStorageStack();
        return false;
    }
    if (m_hostFile) {
        // The key, the fingerprint, the host and the database must be in their members by now,
        // because the check of the stored state reads all four.
        if (AcceptStoredState())
            m_reused = 1;
        else if (!EmptyHostFile()) {
            ReleaseStorageStack();
            return false;
        }
    } else {
        m_ownFile = CreateTempFile(host, storageContext);
        if (!m_ownFile) {
            ReleaseStorageStack();
            return false;
        }
    }
    if (!BuildLayers(storageContext)) {
        ReleaseStorageStack();
        return false;
    }
    return true;
}

bool CVMD5TempFileManager::EmptyHostFile() {
    // WriteReuseHeader appends the digest store at the end of the file, so bytes left from an
    // earlier, longer content would end up between the new content and its digests.
    return m_hostFile->OpenWrite() && m_hostFile->SetSize(0) && m_hostFile->CloseWrite();
}

bool CVMD5TempFileManager::BuildLayers(void* storageContext) {
    // The stack is built from the bottom up, each layer taking the one beneath it. A false return
    // leaves the layers made so far in their members, and BuildStorageStack releases them.
    IScanObject* backing = m_hostFile ? m_hostFile : static_cast<IScanObject*>(m_ownFile);
    ItfVirtualScanObjectMetadata* metadata = &m_sizeMetadata;

    // A storage context selects the atomic reader and no file lock. Without one, also over a host
    // file, the forked reader and the file locker are used, which ReattachAfterFork can bind to a
    // child process.
    if (storageContext) {
        CIScanObjectDecoratorAtomicReader* reader = new CIScanObjectDecoratorAtomicReader(m_host, backing);
        if (!Hold(reader)) return false;
        m_reader = reader->ScanObjectInterface();
    } else {
        m_forkedReader = new CIScanObjectDecoratorUnixForkedReader(m_host, backing);
        if (!Hold(m_forkedReader)) return false;
        // m_reader and m_forkedReader now name the same object, with one reference between them.
        m_reader = m_forkedReader->ScanObjectInterface();
    }
    IScanObject* below = m_reader;
    if (!storageContext) {
        m_fileLocker = new CIScanObjectDecoratorFileLocker(m_host, below);
        if (!Hold(m_fileLocker)) return false;
        below = m_fileLocker->ScanObjectInterface();
    }

    // The buffer holds 0x40000 bytes, which is 64 blocks of 4096. It lies below the masking, so
    // what waits in it is already masked.
    m_writeBuffer = new CIScanObjectDecoratorWriteBuffer(m_host, below, metadata, MD5_STORE_WRITE_BUFFER);
    if (!Hold(m_writeBuffer)) return false;
    // From here up offsets count from the start of the content: content offset 0 is file offset
    // 4096.
    m_signature = new CIScanObjectDecoratorEngineFilesQuickSignature(m_host, m_writeBuffer->ScanObjectInterface(), QUICK_SIGNATURE_WRITE,
                                                                     MD5_STORE_HEADER_LENGTH);
    if (!Hold(m_signature)) return false;

    m_contentAdapter = new CStoreContentAdapter(m_signature->ScanObjectInterface(), &m_hashStore, this);
    if (!m_contentAdapter) return false;
    m_obfuscation = new CFileContentDecoratorObfuscationSimple(m_contentAdapter, m_key.Data(), m_key.Count(),
                                                               MD5_STORE_BLOCK_LENGTH);
    if (!m_obfuscation) return false;
    // The check sits above the masking, so the digests are those of the clear content;
    // ReadStoredState must unmask a block before it compares. A mismatch reaches this object
    // through OnValidationFailed.
    m_digestCheck = new CFileContentDecoratorHashValidation(m_obfuscation, MD5_STORE_BLOCK_LENGTH, &m_hashStore,
                                                            &m_hashStore, 1, this);
    if (!m_digestCheck) return false;
    m_blockCache = new CFileContentDecoratorBlockCacheSimple(m_digestCheck, MD5_STORE_BLOCK_LENGTH);
    if (!m_blockCache) return false;
    // The database writes its records a few bytes at a time: the block they
    // land in stays here until the writes move on, rather than being read,
    // checked, masked and digested again for every record.
    m_blockCache->KeepWrites(true);
    // The layers beneath work in whole blocks, and the size metadata keeps the real length: 10000
    // bytes of content take up 3 blocks, or 12288 bytes.
    m_blockOperations =
        new CFileContentDecoratorBufferOperationsToBlockOperations(m_blockCache, MD5_STORE_BLOCK_LENGTH, metadata);
    if (!m_blockOperations) return false;
    m_router = new CFileContentDecoratorReadOnlyRouter(m_blockOperations, metadata);
    if (!m_router) return false;

    m_scanAdapter = new CFileContentToIScanObjectAdapter(m_router, m_host, m_signature->ScanObjectInterface(), static_cast<u8>(0));
    if (!Hold(m_scanAdapter)) return false;
    m_readOnlyManager = new CIScanObjectDecoratorReadOnlyManager(m_host, m_scanAdapter->ScanObjectInterface(), metadata);
    if (!Hold(m_readOnlyManager)) return false;
    m_outermost = new CIScanObjectDecoratorBytesReadFixer(m_host, m_readOnlyManager->ScanObjectInterface());
    if (!Hold(m_outermost)) return false;
    return true;
}

IScanObject* CVMD5TempFileManager::GetStorageObject() const {
    return m_outermost ? m_outermost->ScanObjectInterface() : nullptr;
}

bool CVMD5TempFileManager::AcceptStoredState() {
    // This view unmasks by file offset, which suits the reuse header and the digest store but not
    // the content. It lives only for the duration of the check.
    CIScanObjectDecoratorObfuscationSimple* clear =
        new CIScanObjectDecoratorObfuscationSimple(m_host, m_hostFile, m_key.Data(), m_key.Count(),
                                                   MD5_STORE_BLOCK_LENGTH);
    bool accepted = false;
    if (clear) {
        clear->AddRef();
        accepted = ReadStoredState(clear->ScanObjectInterface());
        clear->Release();
    }
    // The check fills in the size and the digests as it goes, so a late refusal leaves them set.
    // They are cleared here, or the new content would be held against the digests of the old one.
    if (!accepted) {
        m_hashStore.Clear();
        m_sizeMetadata.Reset();
    }
    return accepted;
}

bool CVMD5TempFileManager::ReadStoredState(IScanObject* clear) {
    MD5StoreReuseHeader header;
    if (!m_database || !m_host || !ReadExact(clear, 0, &header, sizeof(header))) return false;
    if (header.versionMajor != m_host->GetVersionMajor() || header.versionMinor != m_host->GetVersionMinor())
        return false;
    u64 contentSize = header.contentSize;
    if (!m_sizeMetadata.SetSize(&contentSize)) return false;

    u32 stateSize = m_database->GetStateSize();
    // Keeps the read of the state within the 4096-byte buffer below. The header takes 24 bytes and
    // the fingerprint 16, so a state may have at most 4056; one of 1024 bytes ends at offset 1048,
    // where the fingerprint starts.
    if (static_cast<u64>(MD5_STORE_STATE_OFFSET) + stateSize + MD5_STORE_FINGERPRINT_LENGTH > MD5_STORE_HEADER_LENGTH)
        return false;
    u8 state[MD5_STORE_HEADER_LENGTH];
    u8 fingerprint[MD5_STORE_FINGERPRINT_LENGTH];
    // A fingerprint shorter than 16 bytes, or none at all, refuses the file before the comparison
    // could read past its end.
    bool ok = ReadExact(clear, MD5_STORE_STATE_OFFSET, state, stateSize) &&
              m_fingerprint.Count() >= MD5_STORE_FINGERPRINT_LENGTH &&
              ReadExact(clear, MD5_STORE_STATE_OFFSET + stateSize, fingerprint, sizeof(fingerprint)) &&
              memcmp(fingerprint, m_fingerprint.Data(), sizeof(fingerprint)) == 0;

    // The content lies between the header area and the digest store, which
    // holds one entry for each of its blocks and ends the file.
    u64 fileSize = 0;
    u64 blocks = BlockCount(contentSize);
    u64 storeOffset = header.digestStoreOffset;
    // The order of these tests matters, since the values come from the file. The limit on the
    // content size keeps the block arithmetic from overflowing, the block limit makes the cast to
    // u32 exact, and the file size is known to reach the store offset before the subtraction. For
    // 10000 bytes of content the store may start at 4096 + 3 * 4096 = 16384 at the earliest.
    ok = ok && contentSize <= (~0ull >> 1) - MD5_STORE_HEADER_LENGTH &&
         blocks <= 0xFFFFFFFFull && storeOffset >= MD5_STORE_HEADER_LENGTH + blocks * MD5_STORE_BLOCK_LENGTH &&
         m_hostFile->GetSize(&fileSize) && fileSize >= storeOffset &&
         CTempFileDecoratorStackHashMetadata::CheckSerializedSize(static_cast<u32>(blocks), fileSize - storeOffset);
    TCheckedArray<u8> serialised;
    ok = ok && serialised.Resize(fileSize - storeOffset) &&
         ReadExact(clear, storeOffset, serialised.Data(), serialised.Count()) &&
         m_hashStore.Deserialize(serialised.Data(), serialised.Count()) &&
         m_hashStore.MatchesLayout(MD5_STORE_DIGEST_LENGTH, MD5_STORE_BLOCK_LENGTH) && m_hashStore.Count() == blocks;
    // Every block is read once and must match its stored digest: a file
    // changed beneath the store is rebuilt rather than taken over.
    u8* block = ok ? static_cast<u8*>(EngineAlloc(MD5_STORE_BLOCK_LENGTH)) : nullptr;
    ok = ok && block;
    for (u64 index = 0; ok && index < blocks; ++index) {
        u64 offset = index * MD5_STORE_BLOCK_LENGTH;
        const u8* expected = m_hashStore.FindDigest(offset);
        // Read from the raw file, because the unmasking view would use the wrong key bytes. With a
        // 10-byte key the first content byte is masked with key[0], but by its file offset of 4096
        // it would get key[6]. The last block must be there in full too, even when the content
        // ends inside it.
        ok = expected && ReadExact(m_hostFile, MD5_STORE_HEADER_LENGTH + offset, block, MD5_STORE_BLOCK_LENGTH);
        if (ok) {
            // Content is masked at its content offset, not its file offset.
            for (u32 i = 0; i < MD5_STORE_BLOCK_LENGTH; ++i) block[i] ^= m_key[static_cast<u32>((offset + i) % m_key.Count())];
            CMD5 digest(block, MD5_STORE_BLOCK_LENGTH);
            ok = memcmp(digest.GetDigest(), expected, MD5_STORE_DIGEST_LENGTH) == 0;
        }
    }
    if (block) {
        // The buffer holds clear content, so it is wiped before it is freed.
        memset(block, 0, MD5_STORE_BLOCK_LENGTH);
        EngineFree(block);
    }
    // The database takes the state over only once everything else holds.
    ok = ok && m_database->LoadState(state, stateSize);
    memset(state, 0, sizeof(state));
    serialised.Free();
    return ok;
}

bool CVMD5TempFileManager::FinalizeStorage() {
    IScanObject* outermost = GetStorageObject();
    // Closing comes before the switch to read-only, and the write buffer must have let go of its
    // bytes before WriteReuseHeader runs, because that asks the backing file itself for its size.
    // A failing step returns at once and leaves the stack standing.
    if (!outermost || !outermost->Commit() || !outermost->CloseWrite()) return false;
    if (!m_writeBuffer || !m_writeBuffer->Buffer()->ReleaseBuffer(false)) return false;
    if (!m_readOnlyManager || !m_readOnlyManager->MakeReadOnly()) return false;
    // The content is final: blocks that passed their check are kept for the
    // reads that come back to them.
    if (m_blockCache) m_blockCache->KeepConstReads(true);
    if (m_host && !m_host->RegisterForkNotify(FORK_NOTIFY_REGISTER, &m_forkNotify)) return false;
    // A file that was taken over already carries its header and digest store; writing them again
    // would append a second store.
    if (m_hostFile && !m_reused && !WriteReuseHeader()) return false;
    return true;
}

bool CVMD5TempFileManager::WriteReuseHeader() {
    // The size is taken before anything is appended, because it becomes the offset of the digest
    // store.
    u64 fileSize = 0;
    if (!m_host || !m_database || !m_hostFile->OpenWrite() || !m_hostFile->GetSize(&fileSize)) return false;
    CIScanObjectDecoratorObfuscationSimple* clear =
        new CIScanObjectDecoratorObfuscationSimple(m_host, m_hostFile, m_key.Data(), m_key.Count(),
                                                   MD5_STORE_BLOCK_LENGTH);
    if (!clear) return false;
    clear->AddRef();
    IScanObject* face = clear->ScanObjectInterface();
    MD5StoreReuseHeader header;
    header.digestStoreOffset = fileSize;
    header.versionMajor = m_host->GetVersionMajor();
    header.versionMinor = m_host->GetVersionMinor();
    header.contentSize = 0;
    bool ok = m_sizeMetadata.GetSize(&header.contentSize) && WriteExact(face, 0, &header, sizeof(header));

    TCheckedArray<u8> state;
    m_database->SaveState(&state);
    // The same limit as in ReadStoredState: a larger state would run over the fingerprint's place
    // and into the content at offset 4096.
    bool stateFits = MD5_STORE_STATE_OFFSET + static_cast<u64>(state.Count()) + MD5_STORE_FINGERPRINT_LENGTH <=
                     MD5_STORE_HEADER_LENGTH;
    ok = ok && stateFits && WriteExact(face, MD5_STORE_STATE_OFFSET, state.Data(), state.Count());

    TCheckedArray<u8> serialised;
    ok = ok && m_hashStore.Serialize(&serialised) && WriteExact(face, fileSize, serialised.Data(), serialised.Count());
    // The fingerprint is written last and only if all writes before it succeeded. ReadStoredState
    // refuses a file whose fingerprint does not match.
    ok = ok && m_fingerprint.Count() >= MD5_STORE_FINGERPRINT_LENGTH &&
         WriteExact(face, MD5_STORE_STATE_OFFSET + state.Count(), m_fingerprint.Data(), MD5_STORE_FINGERPRINT_LENGTH);
    clear->Release();
    state.Free();
    serialised.Free();
    // The call stands before `ok` so that the file is closed, and below committed, even after a
    // failed write.
    ok = m_hostFile->CloseWrite() && ok;
    ok = m_hostFile->Commit() && ok;
    // The header and the digest store went past the write buffer.
    if (m_writeBuffer) m_writeBuffer->ForgetSize();
    return ok;
}

bool CVMD5TempFileManager::IsStorageInvalid() {
    MutexGuard guard(&m_mutex);
    return m_storageValid == 0;
}

void CVMD5TempFileManager::OnValidationFailed(ItfValidatorSubject*) {
    MutexGuard guard(&m_mutex);
    // Nothing in this class sets the flag back to 1. A failure is only recorded here, under the
    // mutex; the user of the store learns of it by asking IsStorageInvalid.
    m_storageValid = 0;
}

void CVMD5TempFileManager::ReleaseStorageStack() {
    // From the top down, the reverse of BuildLayers, so that no layer outlives the one it was
    // built on.
    Drop(m_outermost);
    Drop(m_readOnlyManager);
    Drop(m_scanAdapter);
    Delete(m_router);
    Delete(m_blockOperations);
    Delete(m_blockCache);
    Delete(m_digestCheck);
    Delete(m_obfuscation);
    Delete(m_contentAdapter);
    Drop(m_signature);
    Drop(m_writeBuffer);

    if (m_fileLocker && m_ownFile) {
        // The store's own descriptor is closed first, so that the write lock tried below meets
        // only what others still hold.
        m_fileLocker->CloseDescriptor();
        // The file goes only when no other process (a forked child) still
        // holds it.
        TSFilename path;
        // Stays false when the path is not known or the lock is refused. The file is then kept,
        // and a later sweep can remove it.
        bool unused = false;
        if (GetScanObjectPath(m_ownFile, &path)) {
            int descriptor = OpenFileWriteLocked(path.GetPath());
            if (descriptor >= 0) {
                unused = true;
                // The lock was only a test and is given up at once.
                UnlockAndCloseFile(descriptor);
            }
        }
        m_ownFile->SetPersistent(unused ? 0 : 1);
    }
    Drop(m_fileLocker);
    // Only cleared, not dropped: the single reference is released through m_reader on the next
    // line.
    m_forkedReader = nullptr;
    Drop(m_reader);
    // The own file goes last, since the reader was built on it. A host file is not owned here and
    // is left to its owner.
    delete m_ownFile;
    m_ownFile = nullptr;
}

void CVMD5TempFileManager::ReattachAfterFork() {
    // With a storage context both pointers are null, and only the remembered size is dropped.
    if (m_forkedReader) m_forkedReader->ReattachIfForked();
    if (m_fileLocker) m_fileLocker->RelockIfForked();
    // The parent keeps its handle on the same file.
    if (m_writeBuffer) m_writeBuffer->ForgetSize();
}

CVMD5TempFile* CVMD5TempFileManager::CreateTempFile(IHostServices* host, void* storageContext) {
    CVMD5TempFile* file = CVMD5TempFile::Open(host, storageContext, storageContext ? 1 : 0);
    if (!file) return nullptr;
    // Open returns an object even when the file could not be opened, so the error record decides.
    if (file->GetError()->IsSet()) {
        delete file;
        return nullptr;
    }
    if (!storageContext) {
        TSFilename path;
        // The new file's own path gives the directory to sweep. Without a path the sweep is left
        // out and the file is still returned.
        if (GetScanObjectPath(file, &path)) {
            path.RemoveFileName();
            SweepStaleTempFiles(path.GetPath(), kTempPattern, host);
        }
    }
    return file;
}
