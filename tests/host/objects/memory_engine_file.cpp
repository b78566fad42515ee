/*
 * Keeps a byte vector and one position that Read, Write, Seek and Rewind share, while public
 * settings decide which operations are refused. Write moves bytes only between OpenWrite and
 * CloseWrite. Reads, writes and seeks are counted before their checks, so refused ones count as
 * well. Each method here that changes the length of the content also updates size.
 */
#include "host/objects/memory_engine_file.h"

#include <cstdlib>
#include <cstring>

#include "runtime/text/tstring.h"

namespace testhost {

void* MemoryEngineFile::operator new(size_t size) { return malloc(size); }
void MemoryEngineFile::operator delete(void* block) { free(block); }

MemoryEngineFile::MemoryEngineFile(std::vector<u8> bytes, const char* text) : path(text ? text : "") {
    SetContent(std::move(bytes));
}

void MemoryEngineFile::SetContent(std::vector<u8> bytes) {
    content = std::move(bytes);
    size = static_cast<u32>(content.size());
}

std::string MemoryEngineFile::Name() const {
    // "dir/member.bin" gives "member.bin"; a path without a slash is the name as a whole.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void MemoryEngineFile::GetName(char* out, u32 outSize) { CopyBounded(out, outSize, Name().c_str(), 0); }
void MemoryEngineFile::GetPath(char* out, u32 outSize) { CopyBounded(out, outSize, path.c_str(), 0); }

bool MemoryEngineFile::Rewind() {
    ++rewinds;
    // The position returns to 0 even when the answer is set to false.
    position = 0;
    return rewindAnswer;
}

bool MemoryEngineFile::OpenWrite() {
    if (!openWriteAnswer) return false;
    writing = true;
    return true;
}

void MemoryEngineFile::CloseWrite() {
    ++closes;
    writing = false;
}

u32 MemoryEngineFile::Read(void* buffer, u32 count) {
    ++reads;
    readCounts.push_back(count);
    if (count > largestRead) largestRead = count;
    u64 end = content.size();
    // The file ends at the smaller of the two limits. With 100 bytes of content, readableBytes 40
    // and position 30, a read of 50 delivers 10.
    if (readableBytes < end) end = readableBytes;
    // Seek may leave the position past the end, and the unsigned subtraction below would then
    // wrap.
    if (position >= end) return 0;
    u64 n = end - position;
    if (n > count) n = count;
    memcpy(buffer, content.data() + position, static_cast<size_t>(n));
    position += static_cast<u32>(n);
    return static_cast<u32>(n);
}

u32 MemoryEngineFile::Write(const void* buffer, u32 count) {
    ++writes;
    if (!writing) return 0;
    // The sum is taken in 64 bits, since a 32-bit one could wrap and skip the resize.
    u64 end = static_cast<u64>(position) + count;
    if (end > content.size()) content.resize(static_cast<size_t>(end));
    memcpy(content.data() + position, buffer, count);
    position += count;
    size = static_cast<u32>(content.size());
    return count;
}

bool MemoryEngineFile::SetSize(u32 newSize) {
    if (!setSizeAnswer) return false;
    // The position is left alone, so after a shrink it can lie past the end, where Read delivers
    // 0.
    content.resize(newSize);
    size = newSize;
    return true;
}

bool MemoryEngineFile::Delete() {
    ++deletes;
    return deleteAnswer;
}

bool MemoryEngineFile::Rename(const char* name) {
    renamedTo = name ? name : "";
    return renameAnswer;
}

bool MemoryEngineFile::Seek(u32 target) {
    ++seeks;
    // Only seekLimit bounds the target, not the content size. A later write there fills the gap
    // with zeros.
    if (target >= seekLimit) return false;
    position = target;
    return true;
}

bool MemoryEngineFile::Commit() {
    ++commits;
    return commitAnswer;
}

}  // namespace testhost
