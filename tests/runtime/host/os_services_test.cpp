/*
 * Checks the runtime's file locking, path handling and time conversion against the real operating
 * system and C library. The file tests work in a fresh temporary folder that the fixture creates
 * before each test and deletes after it. The locks are checked with fcntl, whose locks belong to a
 * process and never conflict inside one, so the lock tests fork a second process to hold a lock or
 * to try for one. Counts of open descriptors taken before and after the calls show whether a
 * failed or finished call left a file open. The time tests compare fixed tables and a repeatable
 * random sequence with known UTC results.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "runtime/host/file_locks.h"
#include "runtime/host/file_system.h"
#include "runtime/host/time_services.h"
#include "host/temp_folder.h"

namespace os_services_test {

namespace {

// The count takes in "." and ".." and the descriptor that opendir itself holds, so it means
// something only when compared with another count from this function. Without /proc both readings
// are -1.
int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testhost::TempPath("oservicesXXXXXX");
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
        // name is copied to dir only after the call.
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        dir = pattern;
    }
    void TearDown() override {
        // The single quotes keep a path with spaces in it as one argument to the shell.
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    // The file is closed again before any test locks it. This matters because closing any
    // descriptor of a file drops all fcntl locks the process holds on that file.
    std::string MakeFile(const std::string& name) {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the write is skipped.
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(5, write(fd, "data\n", 5));
            close(fd);
        }
        return path;
    }
    std::string dir;
};

// A second process holding an fcntl lock of `type` on the whole file until
// told to let go.
class LockHolder {
public:
    // Two pipes keep the processes in step: the child reports on m_ready once it has tried for the
    // lock, then sleeps on m_release. The constructor returns only after that report or the
    // child's end, so Locked() is settled from then on.
    LockHolder(const std::string& path, short type) {
        // If this fails, m_child stays -1, so Locked() is false and Release() does nothing.
        if (pipe(m_ready) != 0 || pipe(m_release) != 0) return;
        m_child = fork();
        if (m_child == 0) {
            close(m_ready[0]);
            // With its own copy of the write end closed, the child's later read returns 0 if the
            // parent dies, and the child ends instead of waiting forever.
            close(m_release[1]);
            // fcntl grants a write lock only on a descriptor open for writing and a read lock only
            // on one open for reading.
            int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            struct flock lock;
            // The zeroed start and length, together with SEEK_SET, mean the whole file however far
            // it grows.
            memset(&lock, 0, sizeof(lock));
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 'L' : 'E';
            if (write(m_ready[1], &ok, 1) != 1) _exit(2);
            char byte;
            if (read(m_release[0], &byte, 1) < 0) _exit(3);
            // _exit skips the exit handlers and buffered output copied from the test process.
            // Ending the process also closes the file and so drops the lock.
            _exit(0);
        }
        // The parent must drop its copy of the write end, or a child that died before reporting
        // would leave the read below blocked. With it closed the read returns 0 and the holder
        // counts as not locked.
        close(m_ready[1]);
        close(m_release[0]);
        char byte = 0;
        m_locked = m_child > 0 && read(m_ready[0], &byte, 1) == 1 && byte == 'L';
    }
    ~LockHolder() { Release(); }
    bool Locked() const { return m_locked; }
    // May be called more than once: the first call sets m_child to -1, so the destructor's call
    // then does nothing.
    void Release() {
        if (m_child <= 0) return;
        char byte = 'R';
        if (write(m_release[1], &byte, 1) != 1) kill(m_child, SIGKILL);
        close(m_release[1]);
        close(m_ready[0]);
        int status;
        // Waiting for the child's end guarantees that its lock is gone when Release() returns.
        waitpid(m_child, &status, 0);
        m_child = -1;
    }

private:
    int m_ready[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    pid_t m_child = -1;
    bool m_locked = false;
};

// Whether a second process may take a lock of `type` on the file right now.
bool OtherProcessCanLock(const std::string& path, short type) {
    // The attempt is made in a child because the caller's own locks would not refuse the caller.
    // Opening and closing the file in this process would also drop the very lock under test.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
        struct flock lock;
        memset(&lock, 0, sizeof(lock));
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal counts as refused, the same as exit code 1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using FileLocks = TempDir;

TEST_F(FileLocks, WriteLockHeldElsewhereRefusesAtOnce) {
    std::string path = MakeFile("locked");
    LockHolder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.Locked());
    // Counted while the holder's two pipe ends are open here. Release() closes them, so the count
    // has to be taken afresh afterwards.
    int before = OpenDescriptorCount();
    time_t start = time(nullptr);
    EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
    EXPECT_EQ(-1, OpenFileReadLocked(path.c_str()));
    // time() counts whole seconds, so even an instant refusal can straddle a tick and show a
    // difference of 1.
    EXPECT_LE(time(nullptr) - start, 1);
    EXPECT_EQ(before, OpenDescriptorCount());
    holder.Release();
    before = OpenDescriptorCount();
    int fd = OpenFileWriteLocked(path.c_str());
    ASSERT_GE(fd, 0);
    // Even a read lock is refused, which shows that the lock held is exclusive and not shared.
    EXPECT_FALSE(OtherProcessCanLock(path, F_RDLCK));
    EXPECT_TRUE(UnlockAndCloseFile(fd));
    EXPECT_TRUE(OtherProcessCanLock(path, F_WRLCK));
    EXPECT_EQ(before, OpenDescriptorCount());
}

TEST_F(FileLocks, ReadLocksShareAndKeepWritersOut) {
    std::string path = MakeFile("shared");
    LockHolder reader(path, F_RDLCK);
    ASSERT_TRUE(reader.Locked());
    EXPECT_EQ(-1, OpenFileWriteLocked(path.c_str()));
    int fd = OpenFileReadLocked(path.c_str());
    ASSERT_GE(fd, 0);
    // With the other reader gone, the refusal of a writer below can come only from the lock held
    // through fd.
    reader.Release();
    EXPECT_FALSE(OtherProcessCanLock(path, F_WRLCK));
    EXPECT_TRUE(OtherProcessCanLock(path, F_RDLCK));
    EXPECT_TRUE(UnlockAndCloseFile(fd));
    EXPECT_TRUE(OtherProcessCanLock(path, F_WRLCK));
}

TEST_F(FileLocks, FailuresLeaveNothingOpen) {
    int before = OpenDescriptorCount();
    EXPECT_FALSE(UnlockAndCloseFile(-1));
    EXPECT_EQ(-1, OpenFileReadLocked((dir + "/missing").c_str()));
    EXPECT_EQ(-1, OpenFileWriteLocked(nullptr));
    EXPECT_EQ(before, OpenDescriptorCount());
}

// Converts calendar numbers to struct tm's counting, years from 1900 and months from 0: 2000, 2,
// 29 becomes tm_year 100, tm_mon 1, tm_mday 29. Values out of range pass through unchanged, so
// month 13 becomes tm_mon 12, and the weekday and day of the year stay 0.
struct tm Moment(int year, int month, int day, int hour, int minute, int second, int dst = 0) {
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    return t;
}

// Fields are read as UTC, and a daylight saving flag of 1 takes 3600 seconds off. 2038-01-19
// 03:14:07 is the last second that fits, INT_MAX, and one second later gives -1. Fields out of
// range, such as hour 24 or second 60, give -1 where mktime would carry them over.
TEST(TimeServices, MakeTimeTable) {
    const struct {
        struct tm when;
        i32 expected;
    } cases[] = {
        {Moment(1970, 1, 1, 0, 0, 0), 0},
        {Moment(2000, 2, 29, 12, 0, 0), 951825600},
        {Moment(2000, 2, 29, 12, 0, 0, 1), 951825600 - 3600},
        {Moment(2037, 12, 31, 23, 59, 59), 2145916799},
        {Moment(2038, 1, 19, 3, 14, 7), INT_MAX},
        {Moment(2038, 1, 19, 3, 14, 8), -1},
        {Moment(2100, 1, 1, 0, 0, 0), -1},
        {Moment(1969, 12, 31, 23, 59, 59), -1},
        {Moment(2000, 13, 1, 0, 0, 0), -1},
        {Moment(2000, 1, 0, 0, 0, 0), -1},
        {Moment(2000, 1, 1, 24, 0, 0), -1},
        {Moment(2000, 1, 1, 0, 60, 0), -1},
        {Moment(2000, 1, 1, 0, 0, 60), -1},
        {Moment(2000, 1, 1, 0, 0, -1), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, MakeTime(&c.when)) << c.when.tm_year << "-" << c.when.tm_mon << "-" << c.when.tm_mday;
    }
    EXPECT_EQ(-1, MakeTime(nullptr));
    struct tm huge = Moment(2000, 1, 1, 0, 0, 0);
    // Adding 1900 to this year would overflow an int, yet the answer must still be -1.
    huge.tm_year = INT_MAX;
    EXPECT_EQ(-1, MakeTime(&huge));
}

TEST(TimeServices, BreakTimeOfLeapDay) {
    struct tm out;
    ASSERT_TRUE(BreakTime(951825600, &out));
    EXPECT_EQ(100, out.tm_year);
    EXPECT_EQ(1, out.tm_mon);
    EXPECT_EQ(29, out.tm_mday);
    EXPECT_EQ(12, out.tm_hour);
    EXPECT_EQ(2, out.tm_wday);
    // The day of the year counts from 0: 31 days of January and 28 of February come before the
    // 29th, which makes 59.
    EXPECT_EQ(59, out.tm_yday);
    EXPECT_EQ(-1, out.tm_isdst);
    EXPECT_FALSE(BreakTime(-1, &out));
    EXPECT_FALSE(BreakTime(0, nullptr));
}

// Both directions agree with the C library's UTC conversions over the whole
// signed 32-bit range, 2038 included.
TEST(TimeServices, AgreesWithTheCLibrary) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // The first three rounds are fixed: the epoch, the largest value, and 2145916800, the
        // first second of 2038. The mask clears the sign bit of the random values, since BreakTime
        // refuses negative times.
        i32 seconds = i < 3 ? (i == 0 ? 0 : i == 1 ? INT_MAX : 2145916800)
                            : static_cast<i32>(random() & 0x7FFFFFFF);
        time_t when = seconds;
        struct tm expected;
        ASSERT_NE(nullptr, gmtime_r(&when, &expected));
        struct tm ours;
        ASSERT_TRUE(BreakTime(seconds, &ours));
        ASSERT_EQ(expected.tm_year, ours.tm_year) << seconds;
        ASSERT_EQ(expected.tm_mon, ours.tm_mon) << seconds;
        ASSERT_EQ(expected.tm_mday, ours.tm_mday) << seconds;
        ASSERT_EQ(expected.tm_hour, ours.tm_hour) << seconds;
        ASSERT_EQ(expected.tm_min, ours.tm_min) << seconds;
        ASSERT_EQ(expected.tm_sec, ours.tm_sec) << seconds;
        ASSERT_EQ(expected.tm_wday, ours.tm_wday) << seconds;
        ASSERT_EQ(expected.tm_yday, ours.tm_yday) << seconds;
        // MakeTime gets the library's fields and not those of BreakTime, so each direction is
        // checked on its own. The flag must be 0, because 1 would shift the result by an hour.
        expected.tm_isdst = 0;
        ASSERT_EQ(seconds, MakeTime(&expected)) << seconds;
    }
}

TEST(TimeServices, LocalTimeAndCTime) {
    time_t now = CurrentTime();
    // The clock may tick between the two calls, hence the allowance of one second.
    EXPECT_LE(std::abs(static_cast<long>(now - time(nullptr))), 1L);
    struct tm ours, expected;
    ASSERT_EQ(&ours, ConvertLocalTime(&now, &ours));
    localtime_r(&now, &expected);
    EXPECT_EQ(expected.tm_year, ours.tm_year);
    EXPECT_EQ(expected.tm_hour, ours.tm_hour);
    EXPECT_EQ(nullptr, ConvertLocalTime(nullptr, &ours));

    const time_t moments[] = {0, 951825600, now, 2147483647};
    for (time_t moment : moments) {
        char reference[64];
        ASSERT_NE(nullptr, ctime_r(&moment, reference));
        char text[64];
        FormatCTime(&moment, text, sizeof(text));
        EXPECT_STREQ(reference, text);
    }
    char small[27];
    memset(small, '#', sizeof(small));
    // The usual text of 24 characters, a newline and the null fill 26 bytes exactly, yet a size of
    // 26 is expected to give an empty string. The '#' left at index 1 shows that no partial text
    // was written.
    FormatCTime(&now, small, 26);
    EXPECT_STREQ("", small);
    EXPECT_EQ('#', small[1]);
}

using FileSystem = TempDir;

TEST_F(FileSystem, SearchPathList) {
    char out[4096];
    if (FileExists("/bin/ls")) {
        EXPECT_TRUE(SearchPathList("ls", "/nonexistent:/bin", out, sizeof(out)));
        EXPECT_STREQ("/bin/ls", out);
    }
    MakeFile("tool");
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
    // The search has to go on past a missing folder, an empty entry and a folder without the file
    // before the last entry matches.
    std::string list = "/nonexistent::" + dir + "/sub:" + dir;
    EXPECT_TRUE(SearchPathList("tool", list.c_str(), out, sizeof(out)));
    EXPECT_EQ(dir + "/tool", out);
    EXPECT_FALSE(SearchPathList("sub", dir.c_str(), out, sizeof(out)));  // a directory, not a file
    EXPECT_FALSE(SearchPathList("missing", list.c_str(), out, sizeof(out)));
    // An entry whose path does not fit is passed over, never tested cut.
    char tiny[8];
    EXPECT_FALSE(SearchPathList("tool", dir.c_str(), tiny, sizeof(tiny)));
    EXPECT_STREQ("", tiny);
}

// The result is worked out from the text alone, so these folders need not exist. For "a/../b/./c"
// against "/x", ".." takes "a" away and "." is dropped, leaving "/x/b/c". An absolute path ignores
// the base, and ".." at the root stays there.
TEST(FileSystemPaths, ResolvePathTable) {
    const struct {
        const char* path;
        const char* base;
        const char* expected;
    } cases[] = {
        {"a/../b/./c", "/x", "/x/b/c"},
        {"/..", "/anything", "/"},
        {"/a/b", "/x", "/a/b"},
        {"b", "/", "/b"},
        {"..", "/x", "/"},
        {"../../..", "/x/y", "/"},
        {"c//d/", "/x/", "/x/c/d"},
        {"", "/x", "/x"},
    };
    char out[64];
    for (const auto& c : cases) {
        EXPECT_TRUE(ResolvePath(c.path, c.base, out, sizeof(out))) << c.path;
        EXPECT_STREQ(c.expected, out) << c.path << " against " << c.base;
    }
    // "/x/ab" and its null fill the six bytes exactly, while "/x/abcdef" would need ten. A result
    // that does not fit leaves an empty string.
    char tiny[6];
    EXPECT_FALSE(ResolvePath("abcdef", "/x", tiny, sizeof(tiny)));
    EXPECT_STREQ("", tiny);
    EXPECT_TRUE(ResolvePath("ab", "/x", tiny, sizeof(tiny)));
    EXPECT_STREQ("/x/ab", tiny);
}

TEST_F(FileSystem, LinksAndProgramLocation) {
    std::string target = MakeFile("real");
    ASSERT_EQ(0, chmod(target.c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/bin").c_str(), 0700));
    ASSERT_EQ(0, symlink("../real", (dir + "/bin/hop").c_str()));
    // prog leads to hop and hop to ../real, so two links must be followed, each read relative to
    // the folder that holds it.
    ASSERT_EQ(0, symlink("hop", (dir + "/bin/prog").c_str()));

    char out[4096];
    EXPECT_TRUE(ResolveLink((dir + "/bin/hop").c_str(), (dir + "/bin").c_str(), out, sizeof(out)));
    EXPECT_EQ(dir + "/real", out);
    // A path that is not a link comes back unchanged, and the base plays no part.
    EXPECT_TRUE(ResolveLink(target.c_str(), "/ignored", out, sizeof(out)));
    EXPECT_EQ(target, out);

    int token = 1;
    std::string program = dir + "/bin/prog";
    char* name = &program[0];
    EXPECT_TRUE(LocateProgram(&token, &name, out, sizeof(out)));
    EXPECT_EQ(dir + "/real", out);
    EXPECT_FALSE(LocateProgram(nullptr, &name, out, sizeof(out)));

    // By name along PATH.
    const char* savedPath = getenv("PATH");
    std::string saved = savedPath ? savedPath : "";
    setenv("PATH", (dir + "/bin").c_str(), 1);
    char bare[] = "prog";
    char* bareName = bare;
    bool found = LocateProgram(&token, &bareName, out, sizeof(out));
    char missing[] = "no-such-program";
    char* missingName = missing;
    bool notFound = LocateProgram(&token, &missingName, out, sizeof(out));
    // PATH is put back before the results are checked, so the changed value does not outlast the
    // two lookups.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(found);
    // The failed lookup was the last to receive this buffer, so the check also requires that a
    // name not found leaves it untouched.
    EXPECT_EQ(dir + "/real", out);
    EXPECT_FALSE(notFound);

    // A cycle of links ends with false instead of running forever.
    ASSERT_EQ(0, symlink("loop2", (dir + "/loop1").c_str()));
    ASSERT_EQ(0, symlink("loop1", (dir + "/loop2").c_str()));
    std::string loop = dir + "/loop1";
    char* loopName = &loop[0];
    EXPECT_FALSE(LocateProgram(&token, &loopName, out, sizeof(out)));
}

TEST_F(FileSystem, MakeDirectories) {
    // What follows the last slash is taken as a file name and not created: a, b and c are made,
    // "file" is not. A trailing slash, as in "//d///e/" below, makes the last folder too.
    std::string path = dir + "/a/b/c/file";
    EXPECT_TRUE(MakeDirectories(path.c_str()));
    struct stat info;
    ASSERT_EQ(0, stat((dir + "/a/b/c").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    EXPECT_NE(0, stat(path.c_str(), &info));
    EXPECT_TRUE(MakeDirectories(path.c_str()));  // already there
    EXPECT_TRUE(MakeDirectories((dir + "//d///e/").c_str()));
    // FileExists also accepts a folder, unlike SearchPathList.
    EXPECT_TRUE(FileExists((dir + "/d/e").c_str()));

    MakeFile("plain");
    // A plain file stands where a folder is needed, first with another folder still to make below
    // it, then as the direct parent.
    EXPECT_FALSE(MakeDirectories((dir + "/plain/x/y").c_str()));
    EXPECT_FALSE(MakeDirectories((dir + "/plain/y").c_str()));
    // 5000 characters exceed the usual Linux limits for a single name and for a whole path.
    std::string tooLong = dir + "/" + std::string(5000, 'l') + "/f";
    EXPECT_FALSE(MakeDirectories(tooLong.c_str()));
    EXPECT_FALSE(FileExists((dir + "/missing").c_str()));
    EXPECT_FALSE(FileExists(nullptr));
}

}  // namespace

}  // namespace os_services_test
