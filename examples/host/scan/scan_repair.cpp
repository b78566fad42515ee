// The Scanner's repaired copies: the repair programs run over a copy of a
// file found, written into the repair folder.

#include "scan/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/identify/type_identify.h"
#include "machine/virtran_if.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "kit/host_kit.h"
#include "kit/interrupt.h"

namespace example::scan {

namespace {

// Writes all of `bytes` to `fd` and closes it: 0, or the errno.
int WriteAndClose(int fd, const std::vector<u8>& bytes) {
    int error = example::WriteAll(fd, bytes);
    if (close(fd) != 0 && !error) error = errno;
    return error;
}

// Removes `name`; when it stays, adds why to `left`.
void Remove(const std::string& name, std::string* left) {
    if (unlink(name.c_str()) == 0 || errno == ENOENT) return;
    *left += (left->empty() ? "" : "; ") + name + " could not be removed: " + strerror(errno);
}

// What RenameNoReplace answers when the file system can neither rename
// without replacing nor make a second link.
const int kNoSafeRename = -1;

// Gives the file `from` the name `to` unless a file has that name: 0,
// kNoSafeRename, or the errno (EEXIST for a name taken). `left` gets
// the old name when it could not be removed.
int RenameNoReplace(const std::string& from, const std::string& to, std::string* left) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system or kernel without the flag: a second link, which
    // refuses a name taken, then the first one removed.
    if (link(from.c_str(), to.c_str()) != 0) {
        // File systems without hard links refuse with one of these.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return kNoSafeRename;
        return errno;
    }
    Remove(from, left);
    return 0;
}

// Where neither works: the name is reserved with an empty file made only
// when no file has that name, then the whole copy `from` is renamed over
// it: 0, or the errno (EEXIST for a name taken). `to` never holds part of a
// copy, and a file that had the name before the reservation is never
// replaced. The rename replaces whatever has the name when it runs, though:
// a file another process puts there in the meantime is lost. A failed
// rename removes the reserved file only while the name still holds it: the
// same device and inode, which no other file can take while the reserved
// one is held open (a replacement between that check and the removal would
// still go). `left` tells when the reserved file stays.
int ReserveAndRename(const std::string& from, const std::string& to, std::string* left) {
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (error) {
        struct stat reserved, now;
        if (fstat(fd, &reserved) != 0)
            *left += (left->empty() ? "" : "; ") + to + " was left: " + strerror(errno);
        else if (lstat(to.c_str(), &now) == 0 && now.st_dev == reserved.st_dev && now.st_ino == reserved.st_ino)
            Remove(to, left);
    }
    close(fd);
    return error;
}

}  // namespace

// Runs the repair programs of the drivers that found the file over a
// copy of it and writes the copy into the repair folder.
void Scanner::Repair(ScanTarget& target, const std::string& path, Verdict* verdict) {
    if (verdict->hits.empty()) {
        if (!verdict->inside.empty()) verdict->notes.push_back("not repaired: the detection lies inside a container");
        return;
    }
    StageClock clock(&m_totals->repair);
    std::vector<const Driver*> repairs;
    for (const Driver* hit : verdict->hits)
        if (hit->repair) repairs.push_back(hit);
    if (repairs.empty()) {
        verdict->notes.push_back("no repair program");
        return;
    }
    // The copy is made in memory (the file is within the per-file limit).
    std::vector<u8> content;
    if (target.memory) {
        content = target.memory->Content();
    } else {
        content.resize(static_cast<size_t>(target.size));
        if (target.ReadAt(0, content.data(), content.size()) != content.size()) {
            // A copy of part of the file is no repaired file.
            verdict->notes.push_back("not repaired: the file could not be read whole");
            return;
        }
    }
    testhost::MemoryScanObject* copy = new testhost::MemoryScanObject(std::move(content));
    const char* name = nullptr;
    if (target.itf->GetName(&name) && name) copy->SetName(name);
    ITypeIdentify* identify = CreateIdentify();
    std::string outcome;
    bool deleted = false, failed = false, changed = false;
    if (identify && identify->Identify(copy->Itf(), IDENTIFY_CONTENT, &m_context) && copy->OpenWrite()) {
        FileBufferPlus* record =
            new FileBufferPlus(copy->Itf(), identify, nullptr, &m_context, m_services, m_db, false);
        m_machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
        for (const Driver* driver : repairs) {
            // The detection program's header gives the type mask the
            // repair run is checked against.
            m_machine->Control(VIRTRAN_CONTROL_END);
            m_machine->LoadProgram(driver->program);
            m_machine->Control(VIRTRAN_CONTROL_REPAIR);
            m_machine->LoadProgram(driver->repair);
            const u16 result = m_machine->Run();
            u16 repairOutcome = 0;
            m_machine->GetInfo(VIRTRAN_INFO_REPAIR_OUTCOME, &repairOutcome);
            m_machine->Control(VIRTRAN_CONTROL_FREE_NOTES);
            m_machine->Control(VIRTRAN_CONTROL_END);
            if (repairOutcome & REPAIR_OUTCOME_DELETED) deleted = true;
            if (result == RUN_ERROR || (repairOutcome & REPAIR_OUTCOME_FAILED)) failed = true;
            if (result == RUN_NOTHING_FOUND) changed = true;
        }
        delete record;
        copy->CloseWrite();
    } else {
        failed = true;
    }
    if (identify) identify->Release();
    if (deleted) {
        outcome = "repair: the file is to be deleted, no copy written";
    } else if (failed) {
        outcome = "repair failed";
        ++m_totals->errors;
    } else if (!changed) {
        outcome = "repair: nothing to repair";
    } else {
        std::string written;
        std::string why;
        // The copy's name holds the scanned file's: escaped as the path is.
        if (WriteRepaired(path, copy->Content(), &written, &why)) {
            outcome = "repaired copy: " + example::EscapeName(written);
            if (!why.empty()) {
                outcome += "; " + example::EscapeName(why);
                ++m_totals->errors;
            }
        } else {
            outcome = "repaired copy not written: " + example::EscapeName(why);
            ++m_totals->errors;
        }
    }
    copy->Release();
    verdict->notes.push_back(outcome);
}

// DIR/NAME, or DIR/NAME.N when another file of this scan took the name
// or the name is taken in DIR already; never over the scanned file. The
// copy is written under a temporary name in DIR and named once it is
// whole: a failed write leaves nothing behind. Where the file system can
// neither rename without replacing nor link, the name is reserved with
// O_EXCL and the whole copy renamed over it (see ReserveAndRename for what
// that cannot rule out). SIGHUP, SIGINT, SIGQUIT and SIGTERM remove the
// temporary file and leave no reserved name.
// True with `why` set when the copy is written but its temporary file
// stayed.
bool Scanner::WriteRepaired(const std::string& path, const std::vector<u8>& bytes, std::string* written,
                            std::string* why) {
    const char* slash = strrchr(path.c_str(), '/');
    const std::string base = slash ? slash + 1 : path;
    const std::string wanted = std::string(m_options.repairDir) + "/" + base;
    std::string temporary = std::string(m_options.repairDir) + "/.scancore-repair-XXXXXX";
    // A scan stopped by a signal leaves no part of a copy behind: the file
    // is registered before a signal can find it there.
    const int fd = example::MakeTemporary(&temporary);
    if (fd < 0) {
        *why = wanted + ": " + strerror(errno);
        return false;
    }
    // What could not be removed, told after the outcome.
    std::string left;
    auto fail = [&](const std::string& reason) {
        example::HeldSignals held;
        Remove(temporary, &left);
        example::RemoveOnInterrupt(nullptr);
        *why = reason + (left.empty() ? "" : "; " + left);
        return false;
    };
    // mkostemp makes the file for its owner alone; the copy gets the
    // mode of a new file.
    const mode_t mask = umask(0);
    umask(mask);
    int error = fchmod(fd, 0644 & ~mask) == 0 ? 0 : errno;
    if (error) close(fd);
    else error = WriteAndClose(fd, bytes);
    if (error) return fail(wanted + ": " + strerror(error));
    bool noRename = false;
    for (unsigned n = 0; n < 1000; ++n) {
        std::string candidate = wanted;
        if (n) candidate += "." + std::to_string(n);
        if (m_written.count(candidate)) continue;
        {
            // The copy named, a name reserved for it, and the temporary
            // forgotten, with no signal in between.
            example::HeldSignals held;
            if (!noRename) {
                error = RenameNoReplace(temporary, candidate, &left);
                noRename = error == kNoSafeRename;
            }
            if (noRename) error = ReserveAndRename(temporary, candidate, &left);
            if (!error) example::RemoveOnInterrupt(nullptr);
        }
        if (error == EEXIST) continue;
        if (error) return fail(candidate + ": " + strerror(error));
        m_written.insert(candidate);
        *written = candidate;
        *why = left;
        return true;
    }
    return fail("no free name for " + base);
}

}  // namespace example::scan
