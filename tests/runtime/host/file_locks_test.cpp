// The store's file locks against real processes: a forked child, python3's
// fcntl.lockf as an independent locker and the kernel's lock table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/objects/lock_holders.h"
#include "host/temp_folder.h"
#include "runtime/host/file_locks.h"

namespace file_locks_test {

namespace {

using testhost::ForkedChild;
using testhost::KernelLocksOf;
using testhost::OpenDescriptorCount;
using testhost::OtherProcessCanLock;
using testhost::PythonLocker;

// Gives each test a new directory with one five-byte file. The tests lock that file and ask the
// kernel or another process what is held, beyond what the lock functions return.
class StoreLocks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testhost::TempPath("storelocksXXXXXX");
        // mkdtemp writes the real name over the X's in the string's own buffer, so dir is taken
        // only afterwards.
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        dir = pattern;
        path = MakeFile("QVfile");
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    std::string MakeFile(const std::string& name) {
        std::string p = dir + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        // EXPECT, not ASSERT: a fatal assertion can't be used in a function that returns a value,
        // hence the explicit check of fd.
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(5, write(fd, "data\n", 5));
            close(fd);
        }
        return p;
    }
    std::string dir;
    std::string path;
};

TEST_F(StoreLocks, LocksAreOpenFileDescriptionLocksThatConflictInsideOneProcess) {
    int reader = OpenFileReadLocked(path.c_str());
    ASSERT_GE(reader, 0);
    // Close-on-exec keeps the lock from passing to programs this process starts; a plain fork
    // still copies the descriptor, as a later test shows.
    EXPECT_NE(0, fcntl(reader, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(std::vector<std::string>{"OFDLCK READ"}, KernelLocksOf(path));
    // A second open of this process is a second description: shared locks
    // share, an exclusive one is refused.
    int second = OpenFileReadLocked(path.c_str());
    ASSERT_GE(second, 0);
    EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
    EXPECT_TRUE(UnlockAndCloseFile(second));
    EXPECT_TRUE(UnlockAndCloseFile(reader));
    EXPECT_TRUE(KernelLocksOf(path).empty());

    int writer = OpenFileWriteLocked(path.c_str());
    ASSERT_GE(writer, 0);
    EXPECT_NE(0, fcntl(writer, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(std::vector<std::string>{"OFDLCK WRITE"}, KernelLocksOf(path));
    EXPECT_EQ(-1, OpenFileReadLocked(path.c_str()));
    EXPECT_FALSE(IsLiveLockedFile(writer));  // only shared holders are live
    EXPECT_TRUE(UnlockAndCloseFile(writer));
}

TEST_F(StoreLocks, RegistryFollowsTheReadLockedDescriptors) {
    // The count covers the whole process, so the test measures the change, not an absolute number.
    u32 before = LiveLockedFileCount();
    int reader = OpenFileReadLocked(path.c_str());
    ASSERT_GE(reader, 0);
    EXPECT_EQ(before + 1, LiveLockedFileCount());
    int plain = open(path.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    // This descriptor holds no lock; the match is by file, as the check with device and inode
    // below confirms.
    EXPECT_TRUE(IsLiveLockedFile(plain));  // any descriptor of the same file
    struct stat st;
    ASSERT_EQ(0, fstat(plain, &st));
    EXPECT_TRUE(IsLiveLockedFileId(st.st_dev, st.st_ino));
    EXPECT_TRUE(UnlockAndCloseFile(reader));
    EXPECT_FALSE(IsLiveLockedFile(plain));
    EXPECT_EQ(before, LiveLockedFileCount());
    close(plain);
}

TEST_F(StoreLocks, ClosingIsTheOnlyReleaseSoAForkedChildKeepsTheFileProtected) {
    int reader = OpenFileReadLocked(path.c_str());
    ASSERT_GE(reader, 0);
    // The child inherits the descriptor and never locks anything itself.
    ForkedChild child([](ForkedChild&) { return 'R'; });
    ASSERT_EQ('R', child.Ready());
    // A lock of this kind belongs to the open file description, which parent and child share. An
    // explicit unlock here would free it for the child too, so the call may only close its own
    // copy.
    EXPECT_TRUE(UnlockAndCloseFile(reader));
    // The parent let go, the child's copy still holds the lock.
    EXPECT_EQ(std::vector<std::string>{"OFDLCK READ"}, KernelLocksOf(path));
    // The second argument asks for an exclusive lock when true, a shared one when false: the
    // child's shared lock blocks the first and allows the second.
    EXPECT_FALSE(OtherProcessCanLock(path, true));
    EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
    EXPECT_TRUE(OtherProcessCanLock(path, false));
    EXPECT_EQ(0, child.Finish());
    EXPECT_TRUE(KernelLocksOf(path).empty());
    EXPECT_TRUE(OtherProcessCanLock(path, true));
    int writer = OpenFileWriteLocked(path.c_str());
    EXPECT_GE(writer, 0);
    EXPECT_TRUE(UnlockAndCloseFile(writer));
}

TEST_F(StoreLocks, AnIndependentLockerIsRespectedBothWays) {
    {
        PythonLocker shared(path, false);
        if (!shared.Started()) GTEST_SKIP() << "python3 not available";
        ASSERT_TRUE(shared.Locked());
        EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
        int reader = OpenFileReadLocked(path.c_str());
        ASSERT_GE(reader, 0);
        // With the other locker gone, what still blocks an exclusive lock is the reader alone.
        shared.Release();
        EXPECT_FALSE(OtherProcessCanLock(path, true));
        EXPECT_TRUE(UnlockAndCloseFile(reader));
    }
    {
        PythonLocker exclusive(path, true);
        ASSERT_TRUE(exclusive.Locked());
        // A lock can only be refused after the file is open, so the count shows that the
        // descriptor is closed again on that path.
        int before = OpenDescriptorCount();
        EXPECT_EQ(-1, OpenFileReadLocked(path.c_str()));
        EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
        EXPECT_EQ(before, OpenDescriptorCount());
    }
    // The locker's scope has ended and its lock with it, so an exclusive lock is possible again.
    int writer = OpenFileWriteLocked(path.c_str());
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(OtherProcessCanLock(path, false));
    EXPECT_TRUE(UnlockAndCloseFile(writer));
}

TEST_F(StoreLocks, OnlyRegularFilesReachedWithoutLinksAreLocked) {
    std::string link = dir + "/QVlink";
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    std::string fifo = dir + "/QVfifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string sub = dir + "/QVdir";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    int before = OpenDescriptorCount();
    // Link, pipe, directory, missing and empty path must each give -1. The pipe is the delicate
    // one: a plain blocking open for reading waits until a writer appears, and the test would
    // hang.
    for (const std::string& p : {link, fifo, sub, dir + "/missing", std::string()}) {
        EXPECT_EQ(-1, OpenFileReadLocked(p.c_str())) << p;
        EXPECT_EQ(-1, OpenFileWriteLocked(p.c_str())) << p;
    }
    EXPECT_EQ(-1, OpenFileWriteLocked(nullptr));
    EXPECT_FALSE(UnlockAndCloseFile(-1));
    EXPECT_EQ(before, OpenDescriptorCount());
    EXPECT_TRUE(KernelLocksOf(path).empty());
}

}  // namespace

}  // namespace file_locks_test
