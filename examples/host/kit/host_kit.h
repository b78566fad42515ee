// Pieces every command of the example host shares: the host's service object
// and reading a whole regular file.
#ifndef SCANCORE_EXAMPLES_HOST_HOST_KIT_H
#define SCANCORE_EXAMPLES_HOST_HOST_KIT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/name_escapes.h"
#include "runtime/component/error_record.h"
#include "runtime/host/host_services.h"

namespace example {

// The host's service object: its registry, an optional crypto provider, the
// product it claims, a newer engine; no log sink or fork notification.
class HostServices : public IHostServices {
public:
    explicit HostServices(IClassRegistry* registry, IHostCryptoProvider* crypto = nullptr, u16 productId = 1)
        : m_registry(registry), m_crypto(crypto), m_productId(productId) {}
    u32 GetHostValue() override { return 0; }
    u32 GetVersionMajor() override { return 1; }
    u32 GetVersionMinor() override { return 0; }
    u16 GetProductId() override { return m_productId; }
    u16 GetEngineVersion() override { return 5301; }
    IClassRegistry* GetClassRegistry() override { return m_registry; }
    void Unused6() override {}
    void Unused7() override {}
    void Unused8() override {}
    void Unused9() override {}
    void* GetExtendedServices() override { return nullptr; }
    void Unused11() override {}
    void Unused12() override {}
    void Unused13() override {}
    ILogSink* GetLogSink() override { return nullptr; }
    IHostCryptoProvider* GetCryptoProvider() override { return m_crypto; }
    u8 GetModeFlag() override { return 0; }
    void Unused17() override {}
    bool RegisterForkNotify(u32, CForkNotify*) override { return false; }

private:
    IClassRegistry* m_registry;
    IHostCryptoProvider* m_crypto;
    u16 m_productId;
};

// Opens `path` for reading when it is a regular file: a FIFO or a device is
// refused at once (opened without waiting for a writer, then looked at), as
// the scan refuses it. Answers the descriptor (its size in `size` when
// given), or -1 with the reason set.
inline int OpenRegularFile(const char* path, std::string* reason, u64* size = nullptr) {
    // Looked at before the open as well: opening a device can act on it.
    struct stat64 info;
    if (stat64(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        *reason = S_ISDIR(info.st_mode) ? strerror(EISDIR) : "not a regular file";
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_LARGEFILE);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    const bool known = fstat64(fd, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
        *reason = !known ? strerror(errno) : S_ISDIR(info.st_mode) ? strerror(EISDIR) : "not a regular file";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (size) *size = static_cast<u64>(info.st_size);
    return fd;
}

// Writes all of `bytes` to `fd`: 0, or the errno (ENOSPC for a write that
// takes nothing).
inline int WriteAll(int fd, const std::vector<u8>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Gives the file open at `fd` the owner and group `uid` and `gid` (those of
// the file it replaces) and then the permission bits `mode` (a change of
// owner clears set-id bits): 0, or the errno.
inline int KeepOwner(int fd, uid_t uid, gid_t gid, mode_t mode) {
    struct stat64 now;
    if (fstat64(fd, &now) != 0) return errno;
    if ((now.st_uid != uid || now.st_gid != gid) && fchown(fd, uid, gid) != 0) return errno;
    return fchmod(fd, mode) == 0 ? 0 : errno;
}

// The most ReadRegularFile holds of a file unless told otherwise: past it the
// file is refused, not read into memory (a 32-bit process could not hold it).
const u64 kWholeFileLimit = 256ull * 1024 * 1024;

// A count and its noun, singular where the count is one: "1 member",
// "3 members", "2 entries" (`many` given where "s" does not make the plural).
inline std::string Counted(u64 count, const char* one, const char* many = nullptr) {
    std::string text = std::to_string(count) + " ";
    if (count == 1 || many) return text + (count == 1 ? one : many);
    return text + one + "s";
}

// What follows the one-line reason of a command line's error: where the
// usage is, in place of the usage itself. `command` may be null.
inline void TellTryHelp(const char* command) {
    fprintf(stderr, "Try 'scancore_example_host %s%s--help' for more information.\n", command ? command : "",
            command ? " " : "");
}

// Why a file is not read: it holds more than `limit` bytes.
inline std::string LargerThan(u64 limit) { return "larger than " + Counted(limit, "byte"); }

// Appends what is left of the open file `fd` to out; false, with the reason
// set, when a read fails or it holds more than `limit` bytes.
inline bool ReadDescriptor(int fd, u64 limit, std::vector<u8>* out, std::string* reason) {
    const size_t start = out->size();
    u8 chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            if (out->size() - start + static_cast<u64>(n) > limit) {
                *reason = LargerThan(limit);
                return false;
            }
            out->insert(out->end(), chunk, chunk + n);
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            *reason = strerror(errno);
            return false;
        }
    }
}

// Appends the whole of the regular file at `path` to out; false, with the
// reason set, when it is not one, cannot be opened or read, or holds more
// than `limit` bytes (when it is opened or as it grows while it is read).
inline bool ReadRegularFile(const char* path, std::vector<u8>* out, std::string* reason,
                            u64 limit = kWholeFileLimit) {
    u64 size = 0;
    const int fd = OpenRegularFile(path, reason, &size);
    if (fd < 0) return false;
    if (size > limit) {
        *reason = LargerThan(limit);
        close(fd);
        return false;
    }
    // Room for the whole file at once: a vector grown as it is read holds
    // two copies while it grows the last time.
    if (size > 0) out->reserve(out->size() + static_cast<size_t>(size));
    const bool read = ReadDescriptor(fd, limit, out, reason);
    close(fd);
    return read;
}

// What an error record says, in words: the code's meaning, never its name;
// `unset` when nothing is recorded.
inline std::string ErrorText(const ErrorRecord* record, const char* unset = "no reason recorded") {
    if (!record || !record->IsSet()) return unset;
    static const char* const kWords[] = {
        "refused by the host's configuration",      // 0
        "refused by the signature set's configuration",
        "refused by the component's configuration",
        "the caller is not allowed",
        "the caller was stopped",
        "a component failed",                        // 5
        "damaged data",
        "a denial of service was detected",
        "a driver failed",
        "not available in this build",
        "not initialised",                           // 10
        "the operation failed",
        "out of memory",
        "a wrong parameter",
        "a wrong argument",
        "a read failed",                             // 15
        "a driver of another version",
        "past its end of life",
        "the object cannot be scanned",
        "a fatal fault",
        "the step budget ran out",                   // 20
        "an update is required",
        nullptr,
        "the information is not available",
    };
    const u32 code = record->code;
    if (code < sizeof kWords / sizeof kWords[0] && kWords[code]) return kWords[code];
    return "an unknown failure (" + std::to_string(code) + ")";
}

// The length of the UTF-8 sequence at `at` (1 to 4 bytes), or 0 when the
// bytes there are no well-formed sequence: a stray continuation byte, a lead
// byte without its continuations, an overlong form, a surrogate or a value
// past U+10FFFF.
inline size_t Utf8Length(const std::string& text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `at`.
inline u32 CodePoint(const std::string& text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<u32>(static_cast<unsigned char>(text[at + i])); };
    if (length == 1) return byte(0);
    u32 value = byte(0) & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) value = value << 6 | (byte(i) & 0x3F);
    return value;
}

// Whether a name's code point is printed escaped: the C0 and C1 controls,
// DEL, and the format characters, separators and unassigned code points of
// kEscapedCodePoints.
inline bool EscapedCodePoint(u32 cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    size_t low = 0, high = sizeof kEscapedCodePoints / sizeof kEscapedCodePoints[0];
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (kEscapedCodePoints[middle].last < cp) low = middle + 1;
        else high = middle;
    }
    return low < sizeof kEscapedCodePoints / sizeof kEscapedCodePoints[0] && kEscapedCodePoints[low].first <= cp;
}

// A byte that stands in a printed name as it is: printable ASCII other than
// the backslash.
inline bool PlainByte(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && byte != '\\';
}

// Whether the name is printed as it is.
inline bool PlainName(const std::string& name) { return std::all_of(name.begin(), name.end(), PlainByte); }

// Names come from files: control characters (a zero byte inside a stored
// name included), format characters (Cf: the bidirectional controls, zero
// widths, tags, ...), line and paragraph separators (Zl, Zp), code points
// unassigned in the table's Unicode version (a later one may make them
// format characters), the backslash and every byte that is not part of a
// well-formed UTF-8 sequence are written as \xNN escapes, a byte at a time,
// so that a name can neither drive the terminal, reorder or hide what
// follows it on the line nor forge lines, and the output stays text.
inline void AppendEscapedName(std::string* out, const std::string& name) {
    const char* const data = name.data();
    const size_t size = name.size();
    for (size_t at = 0; at < size;) {
        // Printable ASCII other than the backslash stands as it is: a run of
        // it is appended at once.
        size_t plain = at;
        while (plain < size && PlainByte(data[plain])) ++plain;
        if (plain != at) {
            out->append(data + at, plain - at);
            at = plain;
            if (at == size) break;
        }
        size_t length = Utf8Length(name, at);
        if (length != 0 && name[at] != '\\' && !EscapedCodePoint(CodePoint(name, at, length))) {
            out->append(name, at, length);
        } else {
            // A byte at a time: the character's bytes, or one byte that
            // starts no sequence.
            if (length == 0) length = 1;
            for (size_t i = 0; i < length; ++i) {
                static const char kHex[] = "0123456789ABCDEF";
                const unsigned char byte = static_cast<unsigned char>(name[at + i]);
                const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
                out->append(escape, sizeof escape);
            }
        }
        at += length;
    }
}

// The name escaped, as a string of its own.
inline std::string EscapeName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    AppendEscapedName(&out, name);
    return out;
}

}  // namespace example

#endif
