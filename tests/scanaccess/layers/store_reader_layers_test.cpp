// The layers next to the store's backing file: the serialised reader, the
// reader with a handle of its own that survives a fork, and the file locker.
// Real files, real forked processes and the kernel's lock table.
#include <pthread.h>

#include <cstring>
#include <thread>

#include "host/objects/lock_holders.h"
#include "runtime/host/file_locks.h"
#include "scanaccess/decorators/atomic_reader.h"
#include "scanaccess/decorators/file_locker.h"
#include "scanaccess/decorators/forked_reader.h"
#include "store_layer_fixture.h"

namespace store_reader_layers_test {

namespace {

using storetest::InDirectory;
using storetest::Pattern;
using storetest::ReadsAsModel;
using testhost::ForkedChild;
using testhost::KernelLocksOf;
using testhost::KernelLockTable;

// Many threads read random ranges through `reader` at once; every read must
// give the model's bytes.
void ReadConcurrently(IScanObject* reader, const std::vector<u8>& model, int threads, int readsPerThread,
                      std::atomic<int>* failures) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Capture by value copies the whole model into every thread's closure, while `reader` and
        // `failures` are pointers to objects the threads share. Those objects must outlive the
        // threads, which the joins below ensure for the caller.
        pool.emplace_back([=]() {
            // The seed depends on the thread number alone, so each run asks for the same ranges
            // and just the scheduling varies. With t + 1 the first thread does not start from
            // zero.
            u32 x = 0x9E3779B9u * static_cast<u32>(t + 1);
            std::vector<u8> got;
            for (int i = 0; i < readsPerThread; ++i) {
                x = x * 1664525u + 1013904223u;
                u64 offset = x % model.size();
                // The range stays inside the model: offset is at most size - 1 and count lies
                // between 1 and size - offset. For size 70000 and offset 69999 the remainder is
                // taken by 1, so count is 1. The model must not be empty, since the remainder for
                // offset would then divide by zero.
                u64 count = 1 + (x >> 8) % (model.size() - offset);
                if (count > 20000) count = 20000;
                if (!ReadsAsModel(reader, model, offset, count)) ++*failures;
            }
        });
    }
    for (auto& thread : pool) thread.join();
}

// A backing object that notices two reads inside it at the same time.
class OverlapDetector : public CIScanObjectDecorator {
public:
    explicit OverlapDetector(IScanObject* inner) : CIScanObjectDecorator(nullptr, inner) {}
    u32 GetClassId() override { return 0; }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        // The counter is raised before the read and lowered after it, so a value above 1 means
        // another thread is between the two. `overlapped` is set and not cleared here, which keeps
        // one hit visible until a test resets it.
        if (++m_inside > 1) overlapped = true;
        // Widen the window in which a second reader would be seen.
        for (int i = 0; i < 10; ++i) std::this_thread::yield();
        bool ok = CIScanObjectDecorator::Read(offset, buffer, count, done);
        --m_inside;
        return ok;
    }
    std::atomic<bool> overlapped{false};

private:
    std::atomic<int> m_inside{0};
};

using ReaderLayers = storetest::StoreLayerTest;

TEST_F(ReaderLayers, AtomicReaderSerialisesConcurrentReads) {
    std::vector<u8> model = Pattern(70000, 1);
    InDirectory* file = Backing("QVatomic", model);
    OverlapDetector* detector = new OverlapDetector(file->ScanObjectInterface());
    detector->AddRef();
    {
        // Without the layer the detector does see overlapping reads.
        std::atomic<int> failures{0};
        ReadConcurrently(detector->ScanObjectInterface(), model, 4, 20, &failures);
        EXPECT_EQ(0, failures.load());
    }
    bool overlapsWithout = detector->overlapped.load();
    // The flag sticks, so an overlap from the run without the layer would otherwise fail the check
    // on the run with it.
    detector->overlapped = false;
    // The chain is now reader, detector, file. The detector sits below the layer, so it sees the
    // reads just as the layer lets them through.
    auto* reader = new CIScanObjectDecoratorAtomicReader(&services, detector->ScanObjectInterface());
    reader->AddRef();
    EXPECT_EQ(CLASS_DECORATOR_ATOMIC_READER, reader->GetClassId());
    std::atomic<int> failures{0};
    ReadConcurrently(reader->ScanObjectInterface(), model, 4, 20, &failures);
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(detector->overlapped.load());
    // Whether unserialised reads really meet depends on the scheduler, so a missing overlap is
    // printed as a note and does not fail the test.
    if (!overlapsWithout) std::cout << "note: no overlap seen without the layer on this machine\n";
    reader->Release();
    detector->Release();
}

TEST_F(ReaderLayers, ForkedReaderReadsThroughItsOwnHandle) {
    std::vector<u8> model = Pattern(50000, 2);
    testhost::HostFileObject* original = nullptr;
    InDirectory* file = Backing("QVforked", model, &original);
    auto* reader = new CIScanObjectDecoratorUnixForkedReader(&services, file->ScanObjectInterface());
    reader->AddRef();
    ASSERT_FALSE(reader->GetError()->IsSet()) << reader->GetError()->code;
    EXPECT_EQ(CLASS_DECORATOR_FORKED_READER, reader->GetClassId());
    EXPECT_EQ(static_cast<u32>(getpid()), reader->ProcessId());
    ASSERT_NE(nullptr, reader->OwnObject());
    EXPECT_NE(static_cast<IScanObject*>(original), reader->OwnObject());
    ASSERT_EQ(2u, host.openedDirectories.size());
    EXPECT_EQ(dir, host.openedDirectories.back());
    // In the process that opened it the host extension is never asked: a
    // re-attach would be refused here.
    testhost::HostFileObject* own = host.lastFile;
    own->SetRefuseReopen(true);
    EXPECT_TRUE(ReadsAsModel(reader->ScanObjectInterface(), model, 0, model.size()));
    EXPECT_TRUE(ReadsAsModel(reader->ScanObjectInterface(), model, 49999, 1));
    // The wrapper counts the reads that pass through it; zero after two successful reads means the
    // bytes came through the reader's own handle.
    EXPECT_EQ(0, file->reads.load());
    // Other operations still reach the inner object.
    u64 size = 0;
    EXPECT_TRUE(reader->GetSize(&size));
    EXPECT_EQ(model.size(), size);
    std::atomic<int> failures{0};
    ReadConcurrently(reader->ScanObjectInterface(), model, 4, 40, &failures);
    EXPECT_EQ(0, failures.load());
    reader->Release();
    EXPECT_EQ(1, host.liveComponents);  // only the fixture's directory is left
}

TEST_F(ReaderLayers, ForkedReaderReattachesInAChild) {
    std::vector<u8> model = Pattern(30000, 3);
    InDirectory* file = Backing("QVchild", model);
    auto* reader = new CIScanObjectDecoratorUnixForkedReader(&services, file->ScanObjectInterface());
    reader->AddRef();
    ASSERT_FALSE(reader->GetError()->IsSet());
    testhost::HostFileObject* own = host.lastFile;
    int parentDescriptor = own->Descriptor();
    {
        // The lambda runs in the forked process and its status letter tells which check failed.
        // The read comes first because the later checks look at state the re-attach leaves behind:
        // the new process id and a valid descriptor.
        ForkedChild child([&](ForkedChild&) -> char {
            if (!ReadsAsModel(reader->ScanObjectInterface(), model, 0, model.size())) return 'F';
            if (reader->ProcessId() != static_cast<u32>(getpid())) return 'P';
            return own->Descriptor() >= 0 ? 'Y' : 'D';
        });
        EXPECT_EQ('Y', child.Ready());
        EXPECT_EQ(0, child.Finish());
    }
    {
        ForkedChild refused([&](ForkedChild&) -> char {
            // This sets the child's copy of the host file after the fork, so the parent's reader
            // can still read at the end of the test. The child is forked from the parent, whose
            // reader has not re-attached, so its first read has to try.
            own->SetRefuseReopen(true);
            u64 done = 7;
            u8 byte;
            if (reader->Read(0, &byte, 1, &done)) return 'R';
            // A refused re-attach stays: later reads fail too.
            if (reader->Read(0, &byte, 1, &done)) return 'S';
            const ErrorRecord* record = reader->GetError();
            return record->IsSet() && record->code == ERR_READ_FAILED ? 'Y' : 'E';
        });
        EXPECT_EQ('Y', refused.Ready());
        EXPECT_EQ(0, refused.Finish());
    }
    // The parent's handle was never touched.
    EXPECT_EQ(parentDescriptor, own->Descriptor());
    EXPECT_TRUE(ReadsAsModel(reader->ScanObjectInterface(), model, 100, 2000));
    reader->Release();
}

TEST_F(ReaderLayers, ForkedReaderConstructionFailures) {
    std::vector<u8> model = Pattern(100, 4);
    InDirectory* file = Backing("QVfail", model);
    struct Case {
        const char* what;
        bool noPath;
        bool refuseEntry;
        bool noRegistry;
        u32 code;
    } cases[] = {
        {"no path", true, false, false, ERR_OUT_OF_MEMORY},
        {"entry refused", false, true, false, ERR_READ_FAILED},
        {"no directory component", false, false, true, ERR_COMP_CONFIGURATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testhost::TestHostServices bare;
        IHostServices* hostServices = c.noRegistry ? static_cast<IHostServices*>(&bare) : &services;
        InDirectory* nameless = new InDirectory(file->ScanObjectInterface(), nullptr);
        nameless->AddRef();
        host.refuseOpenEntry = c.refuseEntry;
        IScanObject* inner = c.noPath ? nameless->ScanObjectInterface() : file->ScanObjectInterface();
        auto* reader = new CIScanObjectDecoratorUnixForkedReader(hostServices, inner);
        reader->AddRef();
        host.refuseOpenEntry = false;
        ASSERT_TRUE(reader->GetError()->IsSet());
        EXPECT_EQ(c.code, reader->GetError()->code);
        EXPECT_EQ(nullptr, reader->OwnObject());
        u8 byte;
        u64 done = 0;
        EXPECT_FALSE(reader->Read(0, &byte, 1, &done));
        // A failed construction is final: a read and a re-attach are both refused, even though the
        // process has not forked.
        EXPECT_FALSE(reader->ReattachIfForked());
        reader->Release();
        nameless->Release();
        EXPECT_EQ(1, host.liveComponents);
    }
}

TEST_F(ReaderLayers, FileLockerHoldsASharedLockWhileItLives) {
    std::vector<u8> model = Pattern(9000, 5);
    InDirectory* file = Backing("QVlocked", model);
    std::string path = PathOf("QVlocked");
    // Counted after the backing file exists and before the locker does, so the later comparisons
    // measure the locker's descriptors alone.
    int descriptorsBefore = testhost::OpenDescriptorCount();
    auto* locker = new CIScanObjectDecoratorFileLocker(&services, file->ScanObjectInterface());
    locker->AddRef();
    ASSERT_FALSE(locker->GetError()->IsSet());
    EXPECT_EQ(CLASS_DECORATOR_FILE_LOCKER, locker->GetClassId());
    ASSERT_GE(locker->Descriptor(), 0);
    EXPECT_NE(0, fcntl(locker->Descriptor(), F_GETFD) & FD_CLOEXEC);
    // An open-file-description lock belongs to the open file and not to the process. It conflicts
    // with a lock taken through another open of the same file even inside this process, which is
    // why the write-locked open below must give -1.
    EXPECT_EQ(std::vector<std::string>{"OFDLCK READ"}, KernelLocksOf(path)) << KernelLockTable(path);
    EXPECT_TRUE(IsLiveLockedFile(locker->Descriptor()));
    EXPECT_FALSE(testhost::OtherProcessCanLock(path, true));
    EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
    EXPECT_TRUE(ReadsAsModel(locker->ScanObjectInterface(), model, 0, model.size()));
    std::atomic<int> failures{0};
    ReadConcurrently(locker->ScanObjectInterface(), model, 4, 40, &failures);
    EXPECT_EQ(0, failures.load());
    // Over a host file the layer closes its descriptor when it goes.
    locker->Release();
    EXPECT_TRUE(KernelLocksOf(path).empty());
    EXPECT_EQ(descriptorsBefore, testhost::OpenDescriptorCount());
    EXPECT_TRUE(testhost::OtherProcessCanLock(path, true));

    // Closed by its owner first, it is closed once only.
    locker = new CIScanObjectDecoratorFileLocker(&services, file->ScanObjectInterface());
    locker->AddRef();
    EXPECT_TRUE(locker->CloseDescriptor());
    EXPECT_EQ(-1, locker->Descriptor());
    // The first call gives up the descriptor and leaves -1, so the second has nothing to close and
    // answers false. The release that follows must cope with that state too.
    EXPECT_FALSE(locker->CloseDescriptor());
    EXPECT_TRUE(KernelLocksOf(path).empty());
    locker->Release();
    EXPECT_EQ(descriptorsBefore, testhost::OpenDescriptorCount());
}

TEST_F(ReaderLayers, FileLockerFailuresFailEveryRead) {
    std::vector<u8> model = Pattern(100, 6);
    InDirectory* file = Backing("QVrefused", model);
    InDirectory* nameless = new InDirectory(file->ScanObjectInterface(), nullptr);
    nameless->AddRef();
    // Another process holds the file exclusively.
    std::string path = PathOf("QVrefused");
    // The child takes the lock itself, since a classic record lock belongs to the process and is
    // not inherited by fork. Its descriptor stays open on purpose, because closing it would drop
    // the lock.
    ForkedChild holder([&](ForkedChild&) -> char {
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock;
        // Zero start and zero length, counted from the start of the file, cover the whole file
        // however long it grows.
        memset(&lock, 0, sizeof(lock));
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : 'E';
    });
    ASSERT_EQ('L', holder.Ready());
    // Round 0 wraps the object without a path, round 1 the file the child has locked. Both must
    // end in the same state: an error record, no descriptor and no reads.
    for (int round = 0; round < 2; ++round) {
        IScanObject* inner = round == 0 ? nameless->ScanObjectInterface() : file->ScanObjectInterface();
        auto* locker = new CIScanObjectDecoratorFileLocker(&services, inner);
        locker->AddRef();
        ASSERT_TRUE(locker->GetError()->IsSet()) << round;
        EXPECT_EQ(ERR_OPERATION_FAILED, locker->GetError()->code);
        EXPECT_EQ(-1, locker->Descriptor());
        u8 byte;
        u64 done = 0;
        EXPECT_FALSE(locker->Read(0, &byte, 1, &done));
        EXPECT_FALSE(locker->RelockIfForked());
        locker->Release();
    }
    nameless->Release();
}

TEST_F(ReaderLayers, FileLockerRelocksInAForkedChild) {
    std::vector<u8> model = Pattern(20000, 7);
    InDirectory* file = Backing("QVforklock", model);
    std::string path = PathOf("QVforklock");
    auto* locker = new CIScanObjectDecoratorFileLocker(&services, file->ScanObjectInterface());
    locker->AddRef();
    ASSERT_FALSE(locker->GetError()->IsSet());
    // Fork gives the child the same descriptor number on the same open file, so this value lets
    // the child check what became of it.
    int inherited = locker->Descriptor();
    ForkedChild child([&](ForkedChild& self) -> char {
        // No explicit re-lock is requested: this read must cause it, so it has to come before the
        // checks of process id and descriptor.
        if (!ReadsAsModel(locker->ScanObjectInterface(), model, 0, model.size())) return 'F';
        if (locker->ProcessId() != static_cast<u32>(getpid())) return 'P';
        // A lock of the child's own; the inherited descriptor is closed.
        if (locker->Descriptor() < 0 || locker->Descriptor() == inherited) return 'D';
        // F_GETFD answers -1 for a number that is not open. The inherited descriptor must go
        // because it shares the parent's open file: while the child kept it, the parent's lock
        // would survive the parent's own close.
        if (fcntl(inherited, F_GETFD) != -1) return 'I';
        self.Report('R');
        // Told to, the child lets its own lock go and reports once more.
        if (self.Wait() != 'C') return 'W';
        return locker->CloseDescriptor() ? 'Y' : 'C';
    });
    ASSERT_EQ('R', child.Ready());
    // Parent and child each hold a lock of their own.
    EXPECT_EQ(2u, KernelLocksOf(path).size());
    // The parent's lock ends here because the child has closed its inherited copy. The entry left
    // in the table is the child's, and it alone must still keep writers out.
    EXPECT_TRUE(locker->CloseDescriptor());
    EXPECT_EQ(std::vector<std::string>{"OFDLCK READ"}, KernelLocksOf(path));
    EXPECT_FALSE(testhost::OtherProcessCanLock(path, true));
    EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
    ASSERT_TRUE(child.Tell('C'));
    EXPECT_EQ('Y', child.Next());
    EXPECT_EQ(0, child.Finish());
    EXPECT_TRUE(KernelLocksOf(path).empty());
    int writer = OpenFileWriteLocked(path.c_str());
    EXPECT_GE(writer, 0);
    UnlockAndCloseFile(writer);
    locker->Release();
}

}  // namespace

}  // namespace store_reader_layers_test
