// The Scanner's walk over tar and 7z archives, read with libarchive's tar
// and 7z readers alone: no filter (gzip, bzip2 and xz around a tar are the
// scan's own walks) and no reader of a format that takes any text.

#include "scan/scanner.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kit/host_kit.h"
#include "scan/archives/seven_zip_header.h"
#include "scan/work_count.h"
#include "scan/zip/zip_listing.h"

namespace example::scan {

namespace {

enum ArchiveKind { ARCHIVE_NONE, ARCHIVE_TAR, ARCHIVE_7Z };

const size_t kTarBlock = 512;

// A tar header's octal field: digits after optional spaces, ended by a
// space, a zero byte or the field's end; false when it holds none or
// anything else.
bool OctalField(const u8* field, size_t length, u64* value) {
    size_t at = 0;
    while (at < length && field[at] == ' ') ++at;
    const size_t first = at;
    u64 result = 0;
    for (; at < length && field[at] >= '0' && field[at] <= '7'; ++at) result = result << 3 | (field[at] - '0');
    if (at == first || at - first > 11) return false;
    for (; at < length; ++at)
        if (field[at] != ' ' && field[at] != 0) return false;
    *value = result;
    return true;
}

// Whether a tar header starts the object: the ustar or GNU magic, or a
// header whose checksum holds (the oldest tars have no magic).
bool StartsTar(const u8* block, size_t got) {
    if (got < kTarBlock) return false;
    if (memcmp(block + 257, "ustar", 5) == 0) return true;
    u64 stated = 0;
    if (!OctalField(block + 148, 8, &stated)) return false;
    u64 sum = 8 * ' ';
    for (size_t i = 0; i < kTarBlock; ++i)
        if (i < 148 || i >= 156) sum += block[i];
    // An all-zero block sums to its spaces alone.
    return block[0] != 0 && sum == stated;
}

ArchiveKind KindOf(ScanTarget& target) {
    u8 head[kTarBlock] = {};
    const size_t got = target.ReadAt(0, head, sizeof head);
    if (got >= sizeof kSevenZipSignature && memcmp(head, kSevenZipSignature, sizeof kSevenZipSignature) == 0)
        return ARCHIVE_7Z;
    return StartsTar(head, got) ? ARCHIVE_TAR : ARCHIVE_NONE;
}

// libarchive's reads of the scanned object, a piece at a time.
struct ArchiveSource {
    ScanTarget* target;
    u64 offset = 0;
    std::vector<u8> piece = std::vector<u8>(kReadPiece);
};

la_ssize_t ReadPiece(struct archive*, void* data, const void** buffer) {
    ArchiveSource* source = static_cast<ArchiveSource*>(data);
    *buffer = source->piece.data();
    if (source->offset >= source->target->size) return 0;
    const size_t got = source->target->ReadAt(source->offset, source->piece.data(), source->piece.size());
    source->offset += got;
    CountRead(got);
    return static_cast<la_ssize_t>(got);
}

la_int64_t SeekTo(struct archive*, void* data, la_int64_t offset, int whence) {
    ArchiveSource* source = static_cast<ArchiveSource*>(data);
    const u64 size = source->target->size;
    const u64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->offset : size;
    // Before the start or past the end: refused, never wrapped.
    if (offset < 0) {
        const u64 back = static_cast<u64>(-(offset + 1)) + 1;
        if (back > base) return ARCHIVE_FATAL;
        source->offset = base - back;
    } else {
        if (base > size || static_cast<u64>(offset) > size - base) return ARCHIVE_FATAL;
        source->offset = base + static_cast<u64>(offset);
    }
    return static_cast<la_int64_t>(source->offset);
}

la_int64_t SkipOver(struct archive*, void* data, la_int64_t request) {
    ArchiveSource* source = static_cast<ArchiveSource*>(data);
    if (request <= 0) return 0;
    const u64 left = source->target->size - std::min(source->offset, source->target->size);
    const u64 skipped = std::min<u64>(static_cast<u64>(request), left);
    source->offset += skipped;
    return static_cast<la_int64_t>(skipped);
}

// The member's name as the archive stores it, without the "./" and "/"
// that start names a tar made of "." or of absolute paths holds.
std::string EntryName(struct archive_entry* entry) {
    const char* stored = archive_entry_pathname(entry);
    if (!stored) stored = archive_entry_pathname_utf8(entry);
    std::string name = stored ? stored : "";
    for (;;) {
        if (name.compare(0, 2, "./") == 0)
            name.erase(0, 2);
        else if (!name.empty() && name[0] == '/')
            name.erase(0, 1);
        else
            break;
    }
    return name.empty() ? "?" : name;
}

std::string ErrorText(struct archive* reader) {
    const char* text = archive_error_string(reader);
    return text && *text ? text : "libarchive gives no reason";
}

struct ArchiveCloser {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};

}  // namespace

// A tar archive (ustar, pax, GNU) or a 7z archive: every file it holds is a
// member, scanned within the limits; a walk a damaged header or data ends is
// told with the members scanned before it.
bool Scanner::WalkArchive(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget,
                          Verdict* verdict, bool atLimit, double* started) {
    const ArchiveKind kind = KindOf(target);
    if (kind == ARCHIVE_NONE) return false;
    if (atLimit) {
        NoteDepthLimit(verdict);
        return true;
    }
    const char* const format = kind == ARCHIVE_TAR ? "tar archive" : "7z archive";
    if (kind == ARCHIVE_7Z) {
        const std::string refused = SevenZipHeaderNote(target, kSevenZipCoderMemory);
        if (!refused.empty()) {
            verdict->notes.push_back("not opened: " + refused);
            verdict->damaged = true;
            return true;
        }
    }
    std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
    ArchiveSource source;
    source.target = &target;
    if (!reader ||
        (kind == ARCHIVE_TAR ? archive_read_support_format_tar(reader.get())
                             : archive_read_support_format_7zip(reader.get())) != ARCHIVE_OK ||
        archive_read_set_read_callback(reader.get(), ReadPiece) != ARCHIVE_OK ||
        archive_read_set_seek_callback(reader.get(), SeekTo) != ARCHIVE_OK ||
        archive_read_set_skip_callback(reader.get(), SkipOver) != ARCHIVE_OK ||
        archive_read_set_callback_data(reader.get(), &source) != ARCHIVE_OK) {
        verdict->notes.push_back(std::string("not opened: no memory for the ") + format + " reader");
        verdict->error = true;
        return true;
    }
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        verdict->notes.push_back(std::string("not opened: ") + format + " refused: " + ErrorText(reader.get()));
        verdict->damaged = true;
        return true;
    }
    u64 count = 0;
    // Entries with no bytes (folders, links) count toward a bound of their own.
    u64 walked = 0;
    const u64 most = ZipWalkBound(m_options.limits.members);
    // What libarchive decodes, unseen, to go past the rest of a 7z member
    // the limits cut: counted once it is past.
    u64 skipped = 0;
    for (;;) {
        if (budget->spent || WorkSpent()) {
            verdict->restNotWalked = true;
            break;
        }
        struct archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        CountDecoded(skipped);
        skipped = 0;
        if (next == ARCHIVE_EOF) break;
        if (next < ARCHIVE_WARN) {
            NoteDamagedArchive(verdict, count, ErrorText(reader.get()));
            break;
        }
        if (++walked > most) {
            NoteWalkBound(verdict, most);
            verdict->restNotWalked = true;
            break;
        }
        // Folders, links and devices hold no bytes of their own.
        if (archive_entry_filetype(entry) != AE_IFREG ||
            (archive_entry_hardlink(entry) && archive_entry_size(entry) <= 0))
            continue;
        if (count >= m_options.limits.members) {
            NoteMemberLimit(verdict);
            verdict->restNotWalked = true;
            break;
        }
        ++count;
        const std::string name = EntryName(entry);
        m_totals->containers += Now() - *started;
        if (archive_entry_is_data_encrypted(entry) == 1) {
            ScanMember(nullptr, name, path, depth, budget, true, verdict);
            *started = Now();
            continue;
        }
        WriteLines();
        m_member = ReadMark(&target);
        const bool sized = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
        const u64 stated = sized ? static_cast<u64>(archive_entry_size(entry)) : 0;
        const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
        // Where a tar member's data starts: past its headers.
        const la_int64_t dataStart = archive_filter_bytes(reader.get(), 0);
        MemberBytes bytes;
        if (sized) bytes.Expect(std::min(stated, limit));
        bool failed = false;
        const auto source = [&](u8* out, u64 want, u64* done) {
            if (WorkSpent()) {
                *done = 0;
                return true;
            }
            const la_ssize_t got = archive_read_data(reader.get(), out, static_cast<size_t>(want));
            if (got < 0) {
                failed = true;
                return false;
            }
            *done = static_cast<u64>(got);
            if (kind == ARCHIVE_7Z) CountDecoded(*done);
            return true;
        };
        MemberBytes::FillEnd end = bytes.Fill(limit, source);
        bool over = false;
        if (end == MemberBytes::FILL_ENDED && bytes.Size() == limit) {
            u8 one = 0;
            u64 got = 0;
            if (!source(&one, 1, &got))
                end = MemberBytes::FILL_READ_FAILED;
            else
                over = got > 0;
        }
        if (failed && kind == ARCHIVE_TAR && sized && dataStart >= 0 && archive_entry_sparse_count(entry) == 0) {
            // libarchive gives nothing of a member the archive's end cuts:
            // its bytes are read from the archive as far as they go.
            u64 at = static_cast<u64>(dataStart) + bytes.Size();
            end = bytes.Fill(std::min(stated, limit), [&](u8* out, u64 want, u64* done) {
                *done = target.ReadAt(at, out, static_cast<size_t>(want));
                at += *done;
                CountRead(*done);
                return true;
            });
            over = bytes.Size() == limit && stated > limit && at < target.size;
        }
        ReadOutcome outcome = READ_WHOLE;
        std::string damage;
        if (end == MemberBytes::FILL_NOT_STORED) {
            budget->left -= std::min<u64>(budget->left, bytes.Size());
            MemberNotStored(path + "/" + name, bytes.Failure(), verdict);
            *started = Now();
            if (failed) {
                NoteDamagedArchive(verdict, count, ErrorText(reader.get()));
                break;
            }
            continue;
        }
        if (over) {
            outcome = READ_OVER_LIMIT;
            if (sized && stated <= limit) damage = HoldsMoreNote(stated, limit);
        } else if (failed) {
            outcome = READ_DAMAGED;
            damage = sized ? "damaged member: " + std::to_string(bytes.Size()) + " of " + example::Counted(stated, "byte") +
                                 " read: " + ErrorText(reader.get())
                           : "damaged member: " + ErrorText(reader.get());
        } else if (sized && bytes.Size() < stated) {
            outcome = READ_SHORT;
        } else if (sized && bytes.Size() > stated) {
            outcome = READ_LONGER;
        }
        if (kind == ARCHIVE_7Z && sized && !failed) skipped = stated - std::min(stated, bytes.Size());
        ScanMemberBytes(&bytes, outcome, sized ? stated : bytes.Size(), name, path, depth, budget, verdict, damage);
        *started = Now();
        if (failed) {
            // The reader cannot go on past data it could not read.
            NoteDamagedArchive(verdict, count, ErrorText(reader.get()));
            break;
        }
    }
    return true;
}

}  // namespace example::scan
