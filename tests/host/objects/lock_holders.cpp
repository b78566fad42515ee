#include "host/objects/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace testhost {

namespace {

const char* kLockerScript =
    "import fcntl, os, sys\n"
    "path, kind = sys.argv[1], sys.argv[2]\n"
    "try:\n"
    "    f = open(path, 'r+b' if kind == 'x' else 'rb')\n"
    "    fcntl.lockf(f, (fcntl.LOCK_EX if kind == 'x' else fcntl.LOCK_SH) | fcntl.LOCK_NB)\n"
    "    os.write(1, b'L')\n"
    "except OSError:\n"
    "    os.write(1, b'E')\n"
    "    sys.exit(0)\n"
    "sys.stdin.buffer.read(1)\n";

// The parent's ends of the pipes of every live ForkedChild. A new child
// closes them: holding a copy of a sibling's pipe to its child would keep
// that sibling from ever seeing the parent let go, and Finish would wait
// for ever.
std::vector<int>& ParentEnds() {
    static std::vector<int> ends;
    return ends;
}

void ForgetParentEnd(int fd) {
    std::vector<int>& ends = ParentEnds();
    for (size_t i = 0; i < ends.size(); ++i) {
        if (ends[i] == fd) {
            ends.erase(ends.begin() + static_cast<long>(i));
            return;
        }
    }
}

}  // namespace

PythonLocker::PythonLocker(const std::string& path, bool exclusive) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    m_child = fork();
    if (m_child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execlp("python3", "python3", "-c", kLockerScript, path.c_str(), exclusive ? "x" : "s",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
    if (m_child < 0) return;
    char byte = 0;
    if (read(m_fromChild, &byte, 1) == 1) {
        m_started = true;
        m_locked = byte == 'L';
    }
}

PythonLocker::~PythonLocker() { Release(); }

void PythonLocker::Release() {
    if (m_toChild >= 0) {
        ssize_t ignored = write(m_toChild, "R", 1);
        (void)ignored;
        close(m_toChild);
        m_toChild = -1;
    }
    if (m_fromChild >= 0) {
        close(m_fromChild);
        m_fromChild = -1;
    }
    if (m_child > 0) {
        int status = 0;
        waitpid(m_child, &status, 0);
        m_child = -1;
    }
    m_locked = false;
}

bool OtherProcessCanLock(const std::string& path, bool exclusive) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), exclusive ? O_RDWR : O_RDONLY);
        struct flock lock;
        memset(&lock, 0, sizeof(lock));
        lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
    }
    if (child < 0) return false;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ForkedChild::ForkedChild(std::function<char(ForkedChild&)> body) {
    if (pipe2(m_toChild, O_CLOEXEC) != 0) return;
    if (pipe2(m_fromChild, O_CLOEXEC) != 0) return;
    m_child = fork();
    if (m_child == 0) {
        for (int fd : ParentEnds()) close(fd);
        ParentEnds().clear();
        close(m_toChild[1]);
        close(m_fromChild[0]);
        m_toChild[1] = -1;
        m_fromChild[0] = -1;
        char answer = body(*this);
        Report(answer);
        // Stay until the parent lets go, so what the child holds lives on.
        while (Wait() != 0) {
        }
        _exit(0);
    }
    close(m_toChild[0]);
    close(m_fromChild[1]);
    m_toChild[0] = -1;
    m_fromChild[1] = -1;
    ParentEnds().push_back(m_toChild[1]);
    ParentEnds().push_back(m_fromChild[0]);
}

ForkedChild::~ForkedChild() {
    if (m_child > 0) Finish();
    for (int fd : {m_toChild[0], m_toChild[1], m_fromChild[0], m_fromChild[1]}) {
        if (fd < 0) continue;
        ForgetParentEnd(fd);
        close(fd);
    }
}

char ForkedChild::Ready() {
    if (!m_readyRead) {
        char byte = 0;
        if (m_fromChild[0] >= 0 && read(m_fromChild[0], &byte, 1) != 1) byte = 0;
        m_ready = byte;
        m_readyRead = true;
    }
    return m_ready;
}

char ForkedChild::Next() {
    Ready();
    char byte = 0;
    if (m_fromChild[0] < 0 || read(m_fromChild[0], &byte, 1) != 1) return 0;
    return byte;
}

bool ForkedChild::Tell(char byte) { return m_toChild[1] >= 0 && write(m_toChild[1], &byte, 1) == 1; }

int ForkedChild::Finish() {
    if (m_toChild[1] >= 0) {
        ForgetParentEnd(m_toChild[1]);
        close(m_toChild[1]);
        m_toChild[1] = -1;
    }
    if (m_child <= 0) return -1;
    int status = 0;
    waitpid(m_child, &status, 0);
    m_child = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ForkedChild::Kill() {
    if (m_child <= 0) return;
    kill(m_child, SIGKILL);
    int status = 0;
    waitpid(m_child, &status, 0);
    m_child = -1;
}

char ForkedChild::Wait() {
    char byte = 0;
    if (m_toChild[0] < 0 || read(m_toChild[0], &byte, 1) != 1) return 0;
    return byte;
}

void ForkedChild::Report(char byte) {
    if (m_fromChild[1] >= 0) {
        ssize_t ignored = write(m_fromChild[1], &byte, 1);
        (void)ignored;
    }
}

namespace {

// The file's id as the kernel's lock table writes it (device and inode);
// empty when the file cannot be had.
std::string LockTableId(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string();
    char id[64];
    snprintf(id, sizeof(id), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return id;
}

// The kernel's lock table, as one read gives it. The kernel makes each read
// of /proc/locks afresh, counting its way to where the last one stopped, so a
// table read in parts (as stdio does, asking again until it hears the end)
// lists a lock twice, or skips one, whenever another process takes or drops a
// lock between the parts. One read is one consistent snapshot, but the kernel
// fills at most one page a read: a read that stops well short of a page
// stopped at the table's end. False when the table may go on (`table` then
// holds what the one read gave) or could not be read; `why` then says which.
bool ReadLockTable(std::string* table, std::string* why) {
    table->clear();
    why->clear();
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no table: nothing is locked that we can see
    std::vector<char> buffer(1 << 16);
    ssize_t got = read(fd, buffer.data(), buffer.size());
    const int error = errno;
    close(fd);
    if (got < 0) {
        *why = std::string("the lock table could not be read: ") + strerror(error);
        return false;
    }
    table->assign(buffer.data(), static_cast<size_t>(got));
    const long page = sysconf(_SC_PAGESIZE);
    const long longestLine = 256;
    if (got + longestLine <= page) return true;
    *why = "the lock table is larger than one read";
    return false;
}

}  // namespace

std::vector<std::string> KernelLocksOf(const std::string& path) {
    std::vector<std::string> found;
    const std::string wanted = LockTableId(path);
    if (wanted.empty()) return found;
    std::string table, why;
    if (!ReadLockTable(&table, &why)) {
        found.push_back("(" + why + ", so no exact count)");
        return found;
    }
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, type, pid, id;
        fields >> number >> kind;
        if (kind == "->") fields >> kind;  // a waiter
        fields >> mode >> type >> pid >> id;
        if (id == wanted) found.push_back(kind + " " + type);
    }
    return found;
}

std::string KernelLockTable(const std::string& path) {
    std::string table, why;
    const bool whole = ReadLockTable(&table, &why);
    return path + " is " + LockTableId(path) + "; /proc/locks" + (whole ? "" : " (" + why + "; what one read gave)") +
           ":\n" + table;
}

int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

}  // namespace testhost
