// The protected MD5 store across processes: forked children, a python3
// locker and the kernel's lock table decide which files a sweep or a
// teardown may delete. Every hand-over between processes goes through pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>

#include "host/objects/lock_holders.h"
#include "md5_store_fixture.h"
#include "runtime/host/file_locks.h"
#include "scanaccess/store/stale_temp_sweep.h"

namespace md5_temp_store_process_test {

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

// One process's share of the stress run: whole store lives, one after the
// other; the first failure as a status byte, 'y' when every cycle passed.
char RunStoreCycles(u32 process, int cycles) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Every other store outgrows the write buffer, so its file is signed
        // and written while it is still being filled.
        size_t size = (cycle % 2 ? 0x41000 : 2 * kBlock) + 20 * (process * 31 + static_cast<u32>(cycle));
        std::vector<u8> content = Random(size, process * 1000 + static_cast<u32>(cycle));
        StoreRig rig;
        if (!rig.Build()) return 'b';
        if (!rig.Fill(content)) return 'f';
        if (CheckContent(rig.Store(), content) != 'y') return 'r';
        std::mt19937 rng(process * 7 + static_cast<u32>(cycle));
        std::vector<u8> back;
        for (int i = 0; i < 50; ++i) {
            u64 at = rng() % (content.size() - 20);
            if (!ReadBack(rig.Store(), at, 20, &back)) return 'r';
            if (!std::equal(back.begin(), back.end(), content.begin() + static_cast<long>(at))) return 'n';
        }
        if (rig.manager->IsStorageInvalid()) return 'i';
        // Reads through an open handle would survive an unlink: the file
        // itself must still be there.
        if (!Exists(OwnFilePath(rig.manager))) return 'd';
    }
    return 'y';
}

// Several processes share the folder, each running many whole store lives
// (build, fill, read, teardown) while the others sweep. One pipe releases
// them together; each reports through its own pipe. No read fails, no sweep
// takes a live file and the folder ends empty. A deadline kills stragglers,
// so the test can fail but never hang.
TEST_F(Md5StoreProcessTest, ProcessesSharingTheFolderUnderStress) {
    const int kProcesses = 4;
    const int kCycles = 8;
    const int kDeadlineSeconds = 240;
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    std::vector<int> results;
    for (int p = 0; p < kProcesses; ++p) {
        int result[2];
        ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // No copy of the gate's write end may stay open here, or the
            // gate never opens.
            close(gate[1]);
            close(result[0]);
            alarm(kDeadlineSeconds);
            char go = 0;
            while (read(gate[0], &go, 1) > 0) {
            }
            char status = RunStoreCycles(static_cast<u32>(p), kCycles);
            ssize_t written = write(result[1], &status, 1);
            _exit(written == 1 ? 0 : 1);
        }
        close(result[1]);
        if (pid < 0) {
            close(result[0]);
            break;
        }
        children.push_back(pid);
        results.push_back(result[0]);
    }
    close(gate[0]);
    close(gate[1]);  // all children start now
    ASSERT_EQ(children.size(), static_cast<size_t>(kProcesses));

    std::vector<char> statuses(children.size(), 0);
    size_t open = children.size();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (open > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = kDeadlineSeconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
        if (left <= 0) break;
        std::vector<pollfd> fds;
        for (int fd : results) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (results[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (read(results[i], &statuses[i], 1) != 1) statuses[i] = 0;
            close(results[i]);
            results[i] = -1;
            --open;
        }
    }
    for (size_t i = 0; i < children.size(); ++i) {
        if (results[i] >= 0) {
            kill(children[i], SIGKILL);
            close(results[i]);
        }
        int status = 0;
        waitpid(children[i], &status, 0);
        EXPECT_EQ(statuses[i], 'y') << "process " << i << (statuses[i] ? "" : " ended without an answer");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i;
    }
    EXPECT_TRUE(folder.Names().empty()) << folder.Names().size() << " files left";
}

}  // namespace

}  // namespace md5_temp_store_process_test
