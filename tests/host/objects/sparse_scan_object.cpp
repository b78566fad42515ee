/*
 * Keeps content as a map of pages beside a separate logical size. Store and Load split each
 * transfer at page boundaries, and a page absent from the map reads as zeros. Write and SetSize
 * finish in AfterResize, which resets an enabled cache; Put changes pages and size without
 * touching the cache.
 */
#include "host/objects/sparse_scan_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testhost {

namespace {

// Objects stop at 2^40 bytes: far past every 32-bit field, far from wrapping.
const u64 kLimit = 1ull << 40;

}  // namespace

// The base object gets no bytes; the initial size lives in m_size alone and costs no page.
SparseScanObject::SparseScanObject(u64 size, const char* name) : MemoryScanObject({}, name), m_size(size) {}

bool SparseScanObject::GetSize(u64* out) {
    if (!out) return false;
    *out = m_size;
    return true;
}

// Copies page by page: 10 bytes at offset 4090 put 6 in page 0 and 4 in page 1. The size is left
// to the callers, which raise it afterwards.
void SparseScanObject::Store(u64 offset, const u8* data, u64 count) {
    while (count) {
        u64 page = offset / kPageSize;
        u32 at = static_cast<u32>(offset % kPageSize);
        u32 take = static_cast<u32>(std::min<u64>(count, kPageSize - at));
        std::vector<u8>& bytes = m_pages[page];
        // A page just created by the lookup is an empty vector; it must become a full zeroed page,
        // since Load and SaveSparse rely on whole pages.
        if (bytes.empty()) bytes.assign(kPageSize, 0);
        memcpy(bytes.data() + at, data, take);
        offset += take;
        data += take;
        count -= take;
    }
}

void SparseScanObject::Load(u64 offset, u8* out, u64 count) const {
    while (count) {
        u64 page = offset / kPageSize;
        u32 at = static_cast<u32>(offset % kPageSize);
        u32 take = static_cast<u32>(std::min<u64>(count, kPageSize - at));
        auto it = m_pages.find(page);
        if (it == m_pages.end())
            memset(out, 0, take);
        else
            memcpy(out, it->second.data() + at, take);
        offset += take;
        out += take;
        count -= take;
    }
}

// Forgets every byte at or past size: a later growth reads zeros there.
void SparseScanObject::DropFrom(u64 size) {
    // Rounds up so that a partly kept page survives: for size 5000, pages from 2 on are erased and
    // page 1 is zeroed from byte 904.
    u64 firstWhole = (size + kPageSize - 1) / kPageSize;
    m_pages.erase(m_pages.lower_bound(firstWhole), m_pages.end());
    if (size % kPageSize) {
        auto it = m_pages.find(size / kPageSize);
        if (it != m_pages.end()) {
            u32 at = static_cast<u32>(size % kPageSize);
            memset(it->second.data() + at, 0, kPageSize - at);
        }
    }
}

void SparseScanObject::AfterResize() {
    if (!m_cache.IsEnabled()) return;
    m_cache.Invalidate();
    m_cache.SetObjectSize(m_size);
}

bool SparseScanObject::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    if (!done || (!buffer && count)) return false;
    if (offset >= m_size) return true;
    // The check above guarantees offset < m_size, so this subtraction cannot wrap.
    count = std::min(count, m_size - offset);
    Load(offset, static_cast<u8*>(buffer), count);
    *done = count;
    return true;
}

bool SparseScanObject::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    if (!IsOpenForWrite()) {
        Record().SetError(ERR_OPERATION_FAILED);
        return false;
    }
    // Testing count first keeps kLimit - count from wrapping; a write ending exactly at the limit
    // is accepted.
    if (!done || (!buffer && count) || count > kLimit || offset > kLimit - count) return false;
    Store(offset, static_cast<const u8*>(buffer), count);
    m_size = std::max(m_size, offset + count);
    *done = count;
    AfterResize();
    return true;
}

bool SparseScanObject::SetSize(u64 size) {
    if (!IsOpenForWrite()) {
        Record().SetError(ERR_OPERATION_FAILED);
        return false;
    }
    if (size > kLimit) return false;
    if (size < m_size) DropFrom(size);
    m_size = size;
    AfterResize();
    return true;
}

bool SparseScanObject::GetMemoryImage(const void** data, u32* size) {
    if (data) *data = nullptr;
    if (size) *size = 0;
    return false;
}

void SparseScanObject::Put(u64 offset, const void* data, size_t count) {
    Store(offset, static_cast<const u8*>(data), count);
    m_size = std::max(m_size, offset + count);
}

std::vector<u8> SparseScanObject::Get(u64 offset, size_t count) const {
    std::vector<u8> out(count, 0);
    if (offset < m_size) Load(offset, out.data(), std::min<u64>(count, m_size - offset));
    return out;
}

bool SparseScanObject::SaveSparse(const std::string& path) const {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0) return false;
    // Sets the full length first, so gaps and a never-written tail stay holes.
    bool ok = ftruncate64(fd, static_cast<off64_t>(m_size)) == 0;
    for (auto it = m_pages.begin(); ok && it != m_pages.end(); ++it) {
        u64 at = it->first * kPageSize;
        if (at >= m_size) break;
        // Trims the last page to the logical size: with 5000 bytes, page 1 contributes 904.
        size_t take = static_cast<size_t>(std::min<u64>(kPageSize, m_size - at));
        ok = pwrite64(fd, it->second.data(), take, static_cast<off64_t>(at)) == static_cast<ssize_t>(take);
    }
    return close(fd) == 0 && ok;
}

}  // namespace testhost
