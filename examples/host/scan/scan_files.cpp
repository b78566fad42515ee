// The Scanner's walk over paths, folders and files, and the scan of one
// object: identified, its programs run, walked when it is a container.

#include "scan/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "formats/identify/type_identify.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "kit/host_kit.h"
#include "scan/work_count.h"

namespace example::scan {

// A path named on the command line: a symbolic link is followed.
void Scanner::ScanPath(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        FailFile(path, std::string("cannot open: ") + strerror(errno));
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        ScanFolder(path);
    } else if (!S_ISREG(info.st_mode)) {
        // Not waited on nor opened: a path named that was not read.
        SkipFile(path, "not a regular file");
        ++m_totals->namedSkipped;
    } else {
        ScanFile(path, info);
    }
}

// Entries in name order; symbolic links are not followed, and they and
// special files get a SKIPPED line.
void Scanner::ScanFolder(const std::string& path) {
    std::vector<std::string> names;
    {
        StageClock clock(&m_totals->reading);
        DIR* folder = opendir(path.c_str());
        if (!folder) {
            const int error = errno;
            PrintError(path, std::string("cannot open folder: ") + strerror(error));
            return;
        }
        errno = 0;
        while (dirent* entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
            errno = 0;
        }
        const int error = errno;
        closedir(folder);
        if (error) PrintError(path, std::string("cannot list folder: ") + strerror(error));
        std::sort(names.begin(), names.end());
    }
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) {
        const std::string child = prefix + name;
        struct stat info;
        if (lstat(child.c_str(), &info) != 0) {
            FailFile(child, std::string("cannot open: ") + strerror(errno));
            continue;
        }
        if (S_ISLNK(info.st_mode))
            SkipFile(child, "symbolic link");
        else if (S_ISDIR(info.st_mode))
            ScanFolder(child);
        else
            ScanFile(child, info);
    }
}

void Scanner::ScanFile(const std::string& path, const struct stat& named) {
    if (!S_ISREG(named.st_mode)) {
        SkipFile(path, "not a regular file");
        return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        FailFile(path, std::string("cannot read: ") + strerror(errno));
        return;
    }
    // What was opened, which may have been replaced since it was named.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        SkipFile(path, "not a regular file");
        return;
    }
    const u64 limit = m_options.limits.fileBytes;
    if (static_cast<u64>(info.st_size) > limit) {
        close(fd);
        SkipOverLimit(path);
        return;
    }
    StartWork(WorkBound(m_options.limits));
    const char* slash = strrchr(path.c_str(), '/');
    std::string folder;
    if (slash) folder = slash == path.c_str() ? std::string("/") : std::string(path.c_str(), slash);
    const std::string name = slash ? slash + 1 : path;
    u64 size = static_cast<u64>(info.st_size);
    std::unique_ptr<ScanTarget> target;
    if (size <= kInMemoryBytes) {
        // Read as it is now, up to one byte past what is held in memory or
        // past the limit.
        std::vector<u8> content;
        std::string why;
        bool read = false;
        {
            StageClock clock(&m_totals->reading);
            read = ReadWholeFile(fd, std::min(kInMemoryBytes, limit) + 1, &content, &why);
        }
        struct stat now;
        if (read && fstat(fd, &now) != 0) {
            why = strerror(errno);
            read = false;
        }
        if (read && content.size() > limit) {
            size = content.size();  // it grew past the limit while it was read
        } else if (read && content.size() > kInMemoryBytes) {
            // It grew past what is held in memory while it was read: it is
            // scanned from the file, at the size it has now (at least what
            // was read: a file in /proc tells no size).
            size = std::max<u64>(static_cast<u64>(now.st_size), content.size());
        } else if (read && content.size() < size && static_cast<u64>(now.st_size) < size) {
            // It was cut while it was read. (A file whose size tells more
            // than it holds, as in /sys, keeps that size.)
            why = ReadErrorText(kFileShrank);
            read = false;
        } else if (read) {
            size = content.size();
            target.reset(new ScanTarget(std::move(content), folder, name));
        }
        if (!read || target) close(fd);
        if (!read) {
            FailFile(path, "cannot read: " + why);
            return;
        }
    }
    if (!target) {
        if (size > limit) {
            close(fd);
            SkipOverLimit(path);
            return;
        }
        // Scanned from the file: the object ends at the size it had.
        target.reset(new ScanTarget(fd, size, folder, name));
    }
    FileBudget budget;
    budget.left = m_options.limits.fileBytes - std::min<u64>(size, m_options.limits.fileBytes);
    Verdict verdict;
    ScanObject(*target, path, 0, &budget, true, &verdict);
    AddWork(m_totals, Work());
    // A file read from disk as it is scanned may fail part way.
    ++(target->ReadError() ? m_totals->filesFailed : m_totals->files);
    target.reset();
    if (!verdict.hits.empty() || !verdict.inside.empty()) ++m_totals->infected;
    ShowProgress();
}

// The file as it is now, up to `most` bytes.
bool Scanner::ReadWholeFile(int fd, u64 most, std::vector<u8>* out, std::string* why) {
    std::vector<u8> piece(kReadPiece);
    while (out->size() < most) {
        const ssize_t n = read(fd, piece.data(), static_cast<size_t>(std::min<u64>(piece.size(), most - out->size())));
        if (n < 0) {
            if (errno == EINTR) continue;
            *why = strerror(errno);
            return false;
        }
        if (n == 0) break;
        CountRead(static_cast<u64>(n));
        out->insert(out->end(), piece.begin(), piece.begin() + n);
    }
    return true;
}

// A file over the per-file limit, when it was opened or as it grew while
// it was read.
void Scanner::SkipOverLimit(const std::string& path) {
    SkipFile(path, "limit: file " + example::LargerThan(m_options.limits.fileBytes));
    ++m_totals->limits;
}

// Identifies the object, runs the set's programs for its type, walks it
// when it is a container and prints its line (after its members' lines):
// the names found in it, its own first, then those found in its members.
// `verdict` may come with notes; the detection names go on to `parent`.
void Scanner::ScanObject(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, bool topLevel,
                         Verdict* verdict, Verdict* parent) {
    // Nothing to identify or run programs on: the identifier refuses an
    // object without a first byte.
    if (target.size == 0) {
        verdict->notes.push_back("empty");
        PrintVerdict(path, *verdict);
        return;
    }
    ITypeIdentify* identify = nullptr;
    FileBufferPlus* record = nullptr;
    u32 mask = 0;
    {
        StageClock clock(&m_totals->identify);
        identify = CreateIdentify();
        if (!identify) {
            verdict->notes.push_back("class 68 could not be created");
            verdict->error = true;
        } else if (!identify->Identify(target.itf, IDENTIFY_CONTENT, &m_context)) {
            verdict->notes.push_back("type not identified: " + RecordText(identify));
            verdict->damaged = true;
        } else {
            mask = identify->GetFileTypeMask();
            record = new FileBufferPlus(target.itf, identify, nullptr, &m_context, m_services, m_db, false);
        }
    }
    if (record) {
        StageClock clock(&m_totals->machine);
        RunPrograms(record, mask, verdict);
    }
    if (identify) {
        ScanTarget* const outer = m_reading;
        const ReadMark outerMember = m_member;
        m_reading = &target;
        m_member = ReadMark(&target);
        Walk(target, identify, record, path, depth, budget, verdict);
        m_reading = outer;
        m_member = outerMember;
    }
    delete record;
    if (identify) identify->Release();
    if (verdict->unscanned)
        verdict->notes.push_back(std::to_string(verdict->unscanned) + " of " +
                                 example::Counted(verdict->members, "member") + " not scanned");
    if (verdict->partial)
        verdict->notes.push_back(std::to_string(verdict->partial) + " of " +
                                 example::Counted(verdict->members, "member") + " scanned only in part");
    if (verdict->restNotWalked) verdict->notes.push_back("the rest of the archive was not walked");
    // A member that could not be read or held makes its container's line an
    // error too.
    if (verdict->failed) {
        verdict->notes.push_back(verdict->failed == 1 ? std::string("an error in 1 member")
                                                      : "errors in " + std::to_string(verdict->failed) + " members");
        if (!verdict->error) verdict->membersError = true;
        verdict->error = true;
    }

    if (topLevel && m_options.repairDir) Repair(target, path, verdict);
    // An object read from its file may have failed to be read anywhere
    // on the way (identification, programs, containers, repair): what
    // was scanned is not the whole of it. The line is an error; what the
    // failed reads made the library note is not damage of the object.
    if (const int error = target.ReadError()) {
        const std::string note = "cannot read: " + ReadErrorText(error);
        if (std::find(verdict->notes.begin(), verdict->notes.end(), note) == verdict->notes.end())
            verdict->notes.insert(verdict->notes.begin(), note);
        verdict->error = true;
        verdict->membersError = false;
        verdict->damaged = false;
    }
    // What was read, not what the file's size says.
    m_totals->bytes += target.BytesRead();
    PrintVerdict(path, *verdict);
    if (parent) {
        for (const Driver* hit : verdict->hits) AddName(&parent->inside, NameOf(hit->id));
        for (const std::string& name : verdict->inside) AddName(&parent->inside, name);
    }
}

}  // namespace example::scan
