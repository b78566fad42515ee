#include "commands/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/identify/type_identify.h"
#include "host/identify/admit_every_type.h"
#include "host/objects/memory_scan_object.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "kit/host_kit.h"
#include "kit/interrupt.h"
#include "commands/machine_session.h"
#include "scan/scan_totals.h"

namespace {

void PrintNotes(IVirtranIF* machine, IHostAllocator* allocator) {
    IQueue* queue = nullptr;
    if (!machine->GetInfo(VIRTRAN_INFO_REPAIR_NOTES, &queue) || !queue) return;
    while (!queue->IsEmpty()) {
        RepairNote* note = WordAddress<RepairNote>(queue->PopFront(nullptr));
        if (!note) break;
        printf("note: 0x%X\n", note->value);
        // The notes are the host's: they go back through its allocator.
        allocator->Free(note);
    }
}

bool SameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A path as the messages show it: escaped as result lines escape names.
std::string Shown(const std::string& path) { return example::EscapeName(path); }

// Tells why OUT was not written: false.
bool NotWritten(const char* out, const std::string& reason) {
    fprintf(stderr, "cannot write %s: %s\n", Shown(out).c_str(), reason.c_str());
    return false;
}

// Removes the temporary file and forgets it.
void Discard(const std::string& temporary) {
    example::HeldSignals held;
    unlink(temporary.c_str());
    example::RemoveOnInterrupt(nullptr);
}

// Writes `bytes` into OUT itself (`why` tells why it is not replaced, after
// it is written): false, told, when it fails. A regular OUT is written over
// from its start and only then cut to the copy's length, the signals held
// meanwhile, so that a write that fails at once leaves it as it was and one
// that fails later is told with what OUT holds.
bool WriteInPlace(const char* out, const std::vector<u8>& bytes, bool regular, const std::string& why) {
    const int fd = open(out, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return NotWritten(out, strerror(errno));
    int error = 0;
    u64 written = 0;
    bool cut = false;
    // A device or a pipe may wait on its reader: a signal still ends that.
    // A regular OUT holds the signals until what it holds is told.
    std::optional<example::HeldSignals> held;
    if (regular) held.emplace();
    {
        while (written < bytes.size()) {
            const ssize_t wrote = write(fd, bytes.data() + written, bytes.size() - written);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                error = wrote < 0 ? errno : ENOSPC;
                break;
            }
            written += static_cast<u64>(wrote);
        }
        if (!error && regular) {
            if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
            else cut = true;
        }
        if (!error && regular && fsync(fd) != 0) error = errno;
        if (close(fd) != 0 && !error) error = errno;
    }
    if (error && regular && written > 0) {
        const u64 size = bytes.size();
        if (written < bytes.size())
            fprintf(stderr, "cannot write %s: %s; it is damaged: it holds the first %llu of the copy's %s\n",
                    Shown(out).c_str(), strerror(error), static_cast<unsigned long long>(written),
                    example::Counted(size, "byte").c_str());
        else if (!cut)
            fprintf(stderr, "cannot cut %s to the copy's length: %s; it is damaged: it holds the copy's %s "
                    "and then what it held before\n", Shown(out).c_str(), strerror(error),
                    example::Counted(size, "byte").c_str());
        else
            fprintf(stderr, "cannot write %s: %s; it holds the copy's %s, not known to be on disk\n",
                    Shown(out).c_str(), strerror(error), example::Counted(size, "byte").c_str());
        return false;
    }
    if (error) return NotWritten(out, strerror(error));
    if (!why.empty()) fprintf(stderr, "%s was written in place: %s\n", Shown(out).c_str(), why.c_str());
    // A signal that came meanwhile ends the program when they are let go,
    // before any report: what OUT holds is said first.
    if (regular && example::InterruptPending())
        fprintf(stderr, "%s holds the repaired copy (%s); a signal ends the program before its report\n",
                Shown(out).c_str(), example::Counted(bytes.size(), "byte").c_str());
    example::scan::OutputReplaced(Shown(out) + " holds the repaired copy");
    return true;
}

// Writes `bytes` to OUT whole or not at all: into a hidden temporary file
// beside it (beside the file a symbolic link names) with the owner, group
// and permission bits of the OUT it replaces, synced, then renamed over it,
// and the folder synced; on failure OUT is as it was and the temporary file
// is removed, by a signal too. An OUT that is there and not a regular file
// (a device, a pipe) is written in place; so is one whose folder takes no
// new file, whose owner a new file cannot be given, or that a rename cannot
// replace (a mount point), told. A symbolic link that names no file is not
// replaced. False, told, when OUT is not written.
bool WriteWhole(const char* out, const std::vector<u8>& bytes) {
    struct stat64 info;
    bool existing = stat64(out, &info) == 0;
    if (!existing) {
        const int error = errno;
        struct stat64 link;
        if (lstat64(out, &link) == 0 && S_ISLNK(link.st_mode))
            return NotWritten(out, error == ENOENT ? "a symbolic link to a file that does not exist" : strerror(error));
        if (error != ENOENT) return NotWritten(out, strerror(error));
    }
    if (existing && !S_ISREG(info.st_mode)) return WriteInPlace(out, bytes, false, std::string());
    std::string target = out;
    mode_t mode;
    if (existing) {
        mode = info.st_mode & 0777;
        char resolved[PATH_MAX];
        if (!realpath(out, resolved)) return NotWritten(out, strerror(errno));
        target = resolved;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string temporary =
        (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".scancore-repair-XXXXXX";
    // A signal finds the file registered as soon as it is there.
    const int fd = example::MakeTemporary(&temporary);
    int error = fd < 0 ? errno : 0;
    if (fd < 0) {
        if (existing)
            return WriteInPlace(out, bytes, true, std::string("its folder takes no new file (") + strerror(error) + ")");
        return NotWritten(out, strerror(error));
    }
    error = existing ? example::KeepOwner(fd, info.st_uid, info.st_gid, mode) : fchmod(fd, mode) == 0 ? 0 : errno;
    if (error == EPERM && existing) {
        close(fd);
        Discard(temporary);
        return WriteInPlace(out, bytes, true,
                            std::string("a new file cannot be given its owner and group (") + strerror(error) + ")");
    }
    if (!error) error = example::WriteAll(fd, bytes);
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (error) {
        Discard(temporary);
        return NotWritten(out, strerror(error));
    }
    {
        example::HeldSignals held;
        if (rename(temporary.c_str(), target.c_str()) == 0) example::RemoveOnInterrupt(nullptr);
        else error = errno;
    }
    if (error) {
        Discard(temporary);
        if (existing && (error == EBUSY || error == EXDEV || error == EPERM || error == EACCES))
            return WriteInPlace(out, bytes, true, std::string("it cannot be replaced (") + strerror(error) + ")");
        return NotWritten(out, strerror(error));
    }
    example::scan::OutputReplaced(Shown(out) + " holds the repaired copy");
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        error = errno;
        fprintf(stderr, "%s was replaced, but its folder %s could not be synced: %s\n", Shown(out).c_str(),
                Shown(folder).c_str(), strerror(error));
        if (dir >= 0) close(dir);
        return false;
    }
    close(dir);
    return true;
}

struct RepairRun {
    IHostAllocator* allocator;
    const char* outPath;
};

int RunRepair(IVirtranIF* machine, FileBufferPlus*, testhost::MemoryScanObject* object,
              const std::vector<u8>& program, void* data) {
    const RepairRun& run = *static_cast<RepairRun*>(data);
    // Padded as every program is.
    std::vector<u8> admit(testhost::kAdmitEveryType, testhost::kAdmitEveryType + sizeof testhost::kAdmitEveryType);
    admit.resize(admit.size() + 512, 0);
    machine->Control(VIRTRAN_CONTROL_END);
    machine->LoadProgram(admit.data());
    machine->Control(VIRTRAN_CONTROL_REPAIR);
    machine->LoadProgram(program.data());
    u16 result = machine->Run();
    u16 outcome = 0, runStatus = 0;
    machine->GetInfo(VIRTRAN_INFO_REPAIR_OUTCOME, &outcome);
    machine->GetInfo(VIRTRAN_INFO_RUN_STATUS, &runStatus);
    printf("RunResult: %u\n", result);
    printf("RepairOutcome: %u\n", outcome);
    printf("RunStatus: %u\n", runStatus);
    PrintNotes(machine, run.allocator);
    machine->Control(VIRTRAN_CONTROL_FREE_NOTES);
    machine->Control(VIRTRAN_CONTROL_END);
    printf("size: %llu\n", static_cast<unsigned long long>(object->Content().size()));
    // The report stands before OUT is written: a signal meanwhile leaves it.
    errno = 0;
    if (fflush(stdout) != 0 && errno) example::scan::OutputFailed(errno);
    if (!WriteWhole(run.outPath, object->Content())) return 2;
    return result == RUN_ERROR ? 2 : 0;
}

}  // namespace

int RepairFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
               const char* programPath, const char* outPath) {
    if (SameFile(path, outPath)) {
        fprintf(stderr, "%s is the file to repair: the repair goes to another file\n", Shown(outPath).c_str());
        return 2;
    }
    RepairRun run = {allocator, outPath};
    return WithMachine(allocator, memory, services, path, programPath, true, RunRepair, &run);
}
