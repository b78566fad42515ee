// The protected MD5 store across processes: forked children, a python3
// locker and the kernel's lock table decide which files a sweep or a
// teardown may delete. Every hand-over between processes goes through pipes.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "host/lock_holders.h"
#include "md5_store_fixture.h"
#include "runtime/file_locks.h"
#include "scanaccess/stale_temp_sweep.h"

namespace {

using namespace md5store;
using testhost::ForkedChild;
using testhost::KernelLocksOf;
using testhost::PythonLocker;
using testhost::ScopedAllocator;
using testhost::TestAllocator;

const u32 kBlock = 4096;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool HasLock(const std::string& path, const std::string& kind) {
    std::vector<std::string> locks = KernelLocksOf(path);
    return std::find(locks.begin(), locks.end(), kind) != locks.end();
}

// Reads the whole store and compares; the answer as a status byte.
char CheckContent(IScanObject* store, const std::vector<u8>& content) {
    std::vector<u8> back;
    if (!store || !ReadBack(store, 0, content.size(), &back)) return 'r';
    return back == content ? 'y' : 'n';
}

class Md5StoreProcessTest : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scope{&allocator};
    StoreFolder folder;

    // The bytes of a finished store file: a signed file as a dead process
    // leaves it.
    std::vector<u8> SignedFileBytes() {
        StoreRig rig;
        EXPECT_TRUE(rig.Build());
        EXPECT_TRUE(rig.Fill(Random(kBlock, 11)));
        return FileBytes(OwnFilePath(rig.manager));
    }
};

// Signed files nobody holds go; everything else stays.
TEST_F(Md5StoreProcessTest, SweepDeletesOnlyUnheldSignedFilesOfThisUser) {
    std::vector<u8> signedBytes = SignedFileBytes();
    ASSERT_TRUE(folder.Names().empty());
    for (const char* name : {"QVstale", "QVpylocked", "QVchildlocked", "QVother", "keep_target", "other_stale"})
        WriteFileBytes(folder.Path(name), signedBytes);
    WriteFileBytes(folder.Path("QVunsigned"), Random(kBlock * 2, 12));
    WriteFileBytes(folder.Path("QVempty"), {});
    ASSERT_EQ(symlink(folder.Path("keep_target").c_str(), folder.Path("QVlink").c_str()), 0);
    ASSERT_EQ(mkdir(folder.Path("QVdir").c_str(), 0700), 0);
    bool chowned = geteuid() == 0 && chown(folder.Path("QVother").c_str(), 65534, 65534) == 0;

    PythonLocker python(folder.Path("QVpylocked"), false);
    if (!python.Started()) GTEST_SKIP() << "python3 not available";
    ASSERT_TRUE(python.Locked());
    std::string childLocked = folder.Path("QVchildlocked");
    ForkedChild child([&](ForkedChild&) -> char { return OpenFileReadLocked(childLocked.c_str()) >= 0 ? 'y' : 'n'; });
    ASSERT_EQ(child.Ready(), 'y');

    testhost::TestHostServices services;
    testhost::StoreHost host(services);
    SweepStaleTempFiles(folder.path.c_str(), "QV*", &services);

    std::vector<std::string> names = folder.Names();
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"QVchildlocked", "QVdir", "QVempty", "QVlink", "QVpylocked",
                                         "QVunsigned", "keep_target", "other_stale"};
    if (chowned) expected.insert(expected.begin() + 5, "QVother");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(host.deletedPaths, std::vector<std::string>{folder.Path("QVstale")});
    EXPECT_EQ(FileBytes(folder.Path("keep_target")), signedBytes);

    // Once the holders are gone the next sweep takes their files.
    python.Release();
    EXPECT_EQ(child.Finish(), 0);
    SweepStaleTempFiles(folder.path.c_str(), "QV*", &services);
    EXPECT_FALSE(Exists(folder.Path("QVpylocked")));
    EXPECT_FALSE(Exists(folder.Path("QVchildlocked")));
    EXPECT_TRUE(Exists(folder.Path("QVunsigned")));
}

// A process killed while filling its store leaves the file; the next store
// made in the folder deletes it.
TEST_F(Md5StoreProcessTest, FileOfKilledProcessIsSweptByNextStore) {
    ForkedChild child([](ForkedChild&) -> char {
        // Never torn down: the process is killed while it holds the store.
        StoreRig* rig = new StoreRig();
        if (!rig->Build()) return 'b';
        // More than the write buffer holds, so the header reaches the file.
        if (!WriteAll(rig->Store(), 0, Random(0x48000, 13))) return 'w';
        return 'y';
    });
    ASSERT_EQ(child.Ready(), 'y');
    ASSERT_EQ(folder.Names().size(), 1u);
    std::string stale = folder.Path(folder.Names()[0]);
    child.Kill();
    ASSERT_TRUE(Exists(stale));

    StoreRig rig;
    ASSERT_TRUE(rig.Build());
    EXPECT_FALSE(Exists(stale));
    EXPECT_EQ(folder.Names().size(), 1u);
}

// A forked child reads through its own handle and lock; while it lives the
// parent's teardown keeps the file, and once it has ended the next sweep
// removes it. A child that never re-locked protects the file as well.
TEST_F(Md5StoreProcessTest, ForkedChildKeepsTheFileAlive) {
    for (bool relock : {true, false}) {
        SCOPED_TRACE(relock ? "child re-locks" : "child never re-locks");
        std::vector<u8> content = Random(3 * kBlock + 17, 14);
        std::optional<StoreRig> rig;
        rig.emplace();
        ASSERT_TRUE(rig->Build());
        ASSERT_TRUE(rig->Fill(content));
        std::string path = OwnFilePath(rig->manager);
        ForkedChild child([&](ForkedChild&) -> char {
            if (!relock) return 'y';
            rig->services.SimulateFork(FORK_EVENT_CHILD);
            return CheckContent(rig->Store(), content);
        });
        ASSERT_EQ(child.Ready(), 'y');
        if (relock) {
            EXPECT_TRUE(HasLock(path, "OFDLCK READ"));
        }

        rig.reset();
        EXPECT_TRUE(Exists(path));
        StoreRig other;
        ASSERT_TRUE(other.Build());
        EXPECT_TRUE(Exists(path));

        EXPECT_EQ(child.Finish(), 0);
        StoreRig next;
        ASSERT_TRUE(next.Build());
        EXPECT_FALSE(Exists(path));
    }
}

// Two stores of one process: the second one's sweep spares the first one's
// file, whose lock the kernel still shows.
TEST_F(Md5StoreProcessTest, SecondStoreOfProcessSparesTheFirst) {
    std::vector<u8> content = Random(2 * kBlock, 15);
    StoreRig first;
    ASSERT_TRUE(first.Build());
    ASSERT_TRUE(first.Fill(content));
    std::string path = OwnFilePath(first.manager);
    StoreRig second;
    ASSERT_TRUE(second.Build());
    ASSERT_TRUE(second.Fill(content));
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(HasLock(path, "OFDLCK READ"));
    EXPECT_EQ(CheckContent(first.Store(), content), 'y');
    EXPECT_EQ(folder.Names().size(), 2u);
}

}  // namespace
