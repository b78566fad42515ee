/*
 * Serves a scan object's bytes from an open descriptor, with the size fixed at construction. Read
 * clips a request to that size, fetches it with pread, merges what it got into the ranges already
 * read and keeps the error of a failure, so that coverage and errors can be asked for afterwards.
 * The last Release deletes the object, which closes the descriptor. The functions at the end put
 * read errors into words and open an unnamed temporary file.
 */
#include "kit/file_scan_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "scan/work_count.h"

namespace example {

void* FileScanObject::operator new(size_t size) { return malloc(size); }
void FileScanObject::operator delete(void* block) { free(block); }

FileScanObject::FileScanObject(int fd, u64 size, const char* name)
    : CScanObject(&m_record), m_fd(fd), m_size(size), m_name(name ? name : "") {}

FileScanObject::~FileScanObject() {
    if (m_fd >= 0) close(m_fd);
}

u32 FileScanObject::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_SCAN_OBJECT) {
        *out = ScanObjectInterface();
        AddRef();
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

// A call at zero, as one made during destruction, returns at once instead of wrapping the count.
// The result comes from a local because the member is gone after the delete.
u32 FileScanObject::Release() {
    if (m_refCount == 0) return 0;
    const u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

bool FileScanObject::GetName(const char** out) {
    if (!out) return false;
    *out = m_name.c_str();
    return true;
}

bool FileScanObject::GetSize(u64* out) {
    if (!out) return false;
    *out = m_size;
    return true;
}

bool FileScanObject::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    if (!done || (!buffer && count)) return false;
    // The object ends at its size, whatever the file does meanwhile.
    if (offset >= m_size) return true;
    // Subtracting cannot overflow as offset + count could. With size 100, offset 90 and count 50,
    // 10 bytes are read, and the short read still succeeds.
    if (count > m_size - offset) count = m_size - offset;
    u64 got = 0;
    int error = 0;
    while (got < count) {
        const size_t piece = count - got > (1u << 30) ? (1u << 30) : static_cast<size_t>(count - got);
        const ssize_t n = pread(m_fd, static_cast<u8*>(buffer) + got, piece, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno ? errno : EIO;
            break;
        }
        // The file ends before the size the scan started from: what lay
        // after its end is not read.
        if (n == 0) {
            error = kFileShrank;
            break;
        }
        got += static_cast<u64>(n);
    }
    // Bytes that came before a failure still count and are reported in done, though the call
    // returns false.
    AddRange(offset, offset + got);
    scan::CountRead(got);
    *done = got;
    if (!error) return true;
    Failed(error);
    return false;
}

void FileScanObject::Failed(int error) {
    if (!m_readError) m_readError = error;
    m_lastReadError = error;
    ++m_failedReads;
    m_record.SetError(ERR_OPERATION_FAILED);
}

// Ranges are half-open. With [0,10) and [20,30) held, adding [10,20) takes both out, bringing
// m_bytesRead from 20 to 0, then stores [0,30) and adds 30.
void FileScanObject::AddRange(u64 start, u64 end) {
    if (start >= end) return;
    // Merged with the ranges it touches: the one before it, and those
    // that start within it.
    auto next = m_ranges.upper_bound(start);
    if (next != m_ranges.begin()) {
        auto before = std::prev(next);
        if (before->second >= start) {
            if (before->second >= end) return;
            start = before->first;
            m_bytesRead -= before->second - before->first;
            // Erasing a map entry leaves the iterator next valid for the loop below.
            m_ranges.erase(before);
        }
    }
    while (next != m_ranges.end() && next->first <= end) {
        end = std::max(end, next->second);
        m_bytesRead -= next->second - next->first;
        next = m_ranges.erase(next);
    }
    m_ranges.emplace(start, end);
    m_bytesRead += end - start;
}

bool FileScanObject::Write(u64, const void*, u64, u64* done) {
    if (done) *done = 0;
    m_record.SetError(ERR_OPERATION_FAILED);
    return false;
}

bool FileScanObject::GetContainer(IContainer** out) {
    if (!out) return false;
    *out = m_container;
    return m_container != nullptr;
}

bool FileScanObject::GetParent(IScanObject** out) {
    if (!out) return false;
    *out = m_parent;
    return m_parent != nullptr;
}

bool FileScanObject::GetRootObject(IScanObject** out) {
    if (!out) return false;
    IScanObject* object = ScanObjectInterface();
    IScanObject* parent = nullptr;
    // An object without a parent is its own root. The step limit ends the climb should the parents
    // form a loop.
    for (int depth = 0; depth < 1000 && object->GetParent(&parent) && parent; ++depth) object = parent;
    *out = object;
    return true;
}

// Unlike QueryInterface, this adds no reference.
bool FileScanObject::GetFileObject(IScanObject** out) {
    if (!out) return false;
    *out = ScanObjectInterface();
    return true;
}

// kFileShrank is no errno, so it is told apart before strerror is asked.
std::string ReadErrorText(int error) {
    return error == kFileShrank ? std::string("the file shrank while it was read") : std::string(strerror(error));
}

std::string TemporaryFolder() {
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

int OpenTemporaryFile() {
    const std::string dir = TemporaryFolder();
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Other errors (no such folder, no permission) are the folder's own.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    std::string pattern = dir + "/scancore-member-XXXXXX";
    // mkostemp writes the chosen name into pattern, which the unlink below then uses.
    fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // A name left behind would keep the member's bytes on disk after the scan.
    if (unlink(pattern.c_str()) != 0) {
        // close may change errno, and the caller is to see why unlink failed.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace example
