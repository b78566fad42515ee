// A member's bytes as they are read: in memory, then in a temporary file.

#include "scan/scan_objects.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/host_kit.h"

namespace example::scan {

// Gathers one member's bytes and gives them back by offset, from memory while they are few and
// from a temporary file after that. m_fd tells which of the two holds them and m_size how many
// there are, so every step that moves the bytes keeps both in agreement. Expect may choose the
// file before the first Append; otherwise Append changes over when the total would pass
// kInMemoryBytes. The signature search runs before m_size grows, because it counts its offsets
// from the old size.
void MemberBytes::LookForSignature(const u8* bytes, size_t count) {
    if (m_signature != ~0ull || count == 0) return;
    // Across the join: the last three bytes held, then the first three.
    u8 joint[6];
    const size_t held = static_cast<size_t>(std::min<u64>(m_size, 3));
    const size_t first = std::min<size_t>(count, 3);
    memcpy(joint, m_tail + 3 - held, held);
    memcpy(joint + held, bytes, first);
    // Only a match that starts in the held bytes counts here; later ones are left to the search
    // below. With 100 bytes held that end in "PK", and 3, 4 coming, `at` is 1 and the signature
    // starts at 100 - 3 + 1 = 98.
    for (size_t at = 0; at + 4 <= held + first; ++at)
        if (at < held && memcmp(joint + at, "PK\x03\x04", 4) == 0) {
            m_signature = m_size - held + at;
            return;
        }
    // Then within the bytes that come.
    if (const u8* at = ZipSignatures(bytes, count).Next()) {
        m_signature = m_size + static_cast<u64>(at - bytes);
        return;
    }
    if (count >= 3) {
        memcpy(m_tail, bytes + count - 3, 3);
    } else {
        // The tail stays right-aligned: a, b, c followed by d becomes b, c, d.
        memmove(m_tail, m_tail + count, 3 - count);
        memcpy(m_tail + 3 - count, bytes, count);
    }
}

bool MemberBytes::Append(const u8* bytes, size_t count) {
    LookForSignature(bytes, count);
    if (m_fd < 0 && m_size + count <= kInMemoryBytes) {
        m_bytes.insert(m_bytes.end(), bytes, bytes + count);
        m_size += count;
        return true;
    }
    if (m_fd < 0) {
        m_fd = example::OpenTemporaryFile();
        if (m_fd < 0) {
            Fail("made", errno);
            return false;
        }
        if (!WriteAll(m_bytes.data(), m_bytes.size())) return false;
        // The swap gives the memory back; clear() would keep the capacity.
        std::vector<u8>().swap(m_bytes);
    }
    if (!WriteAll(bytes, count)) {
        // A member said to be larger whose bytes so far fit in memory stays
        // there, as one never said to be larger would.
        if (!m_early || m_size + count > kInMemoryBytes || !TakeBack()) return false;
        m_bytes.insert(m_bytes.end(), bytes, bytes + count);
    }
    m_size += count;
    return true;
}

bool MemberBytes::TakeBack() {
    std::vector<u8> held(static_cast<size_t>(m_size));
    // A failed ReadAt writes its own reason into m_failure, so the write's reason is kept to be
    // put back.
    const std::string failure = m_failure;
    if (ReadAt(0, held.data(), held.size()) != held.size()) {
        m_failure = failure;
        return false;
    }
    close(m_fd);
    m_fd = -1;
    m_early = false;
    m_failure.clear();
    m_bytes.swap(held);
    return true;
}

void MemberBytes::Expect(u64 size) {
    if (m_fd >= 0 || m_size != 0) return;
    if (size <= kInMemoryBytes) {
        m_bytes.reserve(static_cast<size_t>(size));
        return;
    }
    m_fd = example::OpenTemporaryFile();
    m_early = m_fd >= 0;
}

size_t MemberBytes::ReadAt(u64 offset, u8* out, size_t count) {
    if (offset >= m_size) return 0;
    count = static_cast<size_t>(std::min<u64>(count, m_size - offset));
    CountRead(count);
    if (m_fd < 0) {
        memcpy(out, m_bytes.data() + offset, count);
        return count;
    }
    size_t done = 0;
    while (done < count) {
        // pread leaves the file position alone, so a later write still lands after the bytes
        // already written.
        const ssize_t n = pread(m_fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file before m_size sets no errno, so EIO stands in for it.
            Fail("read", n < 0 ? errno : EIO);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

void MemberBytes::Fail(const char* what, int error) {
    m_failure = "in " + example::TemporaryFolder() + " could not be " + what + ": " + strerror(error);
}

void MemberBytes::Keep(u64 count) {
    if (count >= m_size) return;
    m_size = count;
    if (m_fd < 0) m_bytes.resize(static_cast<size_t>(count));
}

bool MemberBytes::WriteAll(const u8* bytes, size_t count) {
    while (count) {
        const ssize_t n = write(m_fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail("written", n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace example::scan
