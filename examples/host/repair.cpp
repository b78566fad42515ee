/*
 * Runs a repair program over a file held in memory and puts the changed bytes in another file.
 * RepairFile refuses an output that is the input, then lets WithMachine build the session and call
 * RunRepair back with the allocator and output path in a RepairRun. RunRepair loads two programs,
 * runs once, prints the results and passes the object's bytes to WriteWhole.
 */
#include "repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "host_kit.h"
#include "interrupt.h"
#include "machine_session.h"

namespace {

// Empties the machine's queue as it prints, so the notes can be listed only once; it has to run
// before the control that frees the notes.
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

// Compares device and inode, so another spelling of the path, a symbolic link or a hard link is
// recognized too. A path that does not exist yet makes stat fail and counts as different, which
// lets a new output through.
bool SameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes `bytes` to OUT whole or not at all: into a hidden temporary file
// beside it (beside the file a symbolic link names), synced, then renamed
// over it; on failure OUT is as it was and the temporary file is removed,
// by a signal too. An OUT that is there and not a regular file (a device,
// a pipe) is written in place. 0, or the errno.
int WriteWhole(const char* out, const std::vector<u8>& bytes) {
    struct stat64 info;
    std::string target = out;
    mode_t mode = 0666;
    if (stat64(out, &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            const int fd = open(out, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return errno;
            int error = example::WriteAll(fd, bytes);
            if (close(fd) != 0 && !error) error = errno;
            return error;
        }
        // Keeps the nine permission bits alone: mode 0100644 gives 0644, and set-user-ID or sticky
        // bits are not carried over.
        mode = info.st_mode & 0777;
        char resolved[PATH_MAX];
        // rename would replace a symbolic link itself, so the path is resolved first and the file
        // behind the link is replaced.
        if (!realpath(out, resolved)) return errno;
        target = resolved;
    } else {
        // The mask can be read only by setting it, so it is put back at once. With a mask of 022,
        // a new file gets 0666 less 022, which is 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    // The temporary file shares the target's folder because rename cannot cross file systems:
    // /a/out gives /a/.scancore-repair-XXXXXX, and a bare out gives a name in the current folder.
    const size_t slash = target.rfind('/');
    std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                            ".scancore-repair-XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return errno;
    example::RemoveOnInterrupt(temporary.c_str());
    // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly; fchmod is
    // not subject to the umask.
    int error = fchmod(fd, mode) == 0 ? 0 : errno;
    if (!error) error = example::WriteAll(fd, bytes);
    // Synced before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (!error && fsync(fd) != 0) error = errno;
    // Closes the descriptor even after a failure, but the first error is the one kept.
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error) unlink(temporary.c_str());
    example::RemoveOnInterrupt(nullptr);
    return error;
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
    // LoadProgram takes no length, so the zero padding ends a program. The first program is loaded
    // before the switch to repair and the second after it; the single Run follows both.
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
    // The copy is written even when the run ended with RUN_ERROR; the status is then 2 although
    // the output exists.
    if (const int error = WriteWhole(run.outPath, object->Content())) {
        fprintf(stderr, "cannot write %s: %s\n", run.outPath, strerror(error));
        return 2;
    }
    return result == RUN_ERROR ? 2 : 0;
}

}  // namespace

int RepairFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
               const char* programPath, const char* outPath) {
    if (SameFile(path, outPath)) {
        fprintf(stderr, "%s is the file to repair: the repair goes to another file\n", outPath);
        return 2;
    }
    RepairRun run = {allocator, outPath};
    return WithMachine(allocator, memory, services, path, programPath, true, RunRepair, &run);
}
