/*
 * Walks the blocks of an archive, presents its files and named streams one at a time, and keeps
 * the decoder in step with solid members, which build on the output of those before them.
 * ReadBlockHeader checks one header, NextEntryBlock turns it into an entry record, and Next makes
 * a RARFile for an entry that matches the pattern. The checkpoint pairs a block position with an
 * entry index and tells how far the main decoder has come. Next must finish the old member before
 * the walk moves, since FinishMember reads m_walk and m_entryCount.
 */
#include "formats/rar/rar_directory.h"

#include <cstring>

#include "formats/crc32_raw.h"
#include "formats/rar/rar20_decode.h"
#include "formats/rar/rar_decode.h"
#include "formats/rar/rar_file.h"
#include "formats/rar/rar_marker.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/text/path_routines.h"
#include "runtime/text/tstring.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"

namespace {

const u32 kBaseHeader = 7;
const u32 kFileHeader = 32;
const u32 kLargeFileHeader = 40;
const u32 kOldSubHeader = 26;
const u32 kMainHeaderMinimum = 13;
const u32 kSaltSize = 8;
const u16 kNTFSStream = 0x105;
const u64 kPositionLimit = 0xFFFFFFFFull;

// Null means CreateRARDecode. While a maker is set, decoders are not recycled, because their real
// class is unknown here.
RARDecoderMaker g_decoderMaker = nullptr;

// The versions CreateRARDecode gives a RAR20Decode.
bool UsesRAR20Decoder(u32 unpackVersion) { return unpackVersion >= 13 && (unpackVersion <= 20 || unpackVersion == 26); }

u16 Word(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is cast before the shift: as an int, a value of 0x80 or more shifted by 24 would
// reach the sign bit.
u32 Dword(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace

// The status starts as not this format, so the early returns need not set it; it turns OK once the
// marker and a valid main header have been read.
RARDirectory::RARDirectory(FileBuffer* buffer, EngineContext* context, const char* pattern)
    : m_status(DIRECTORY_STATUS_NOT_THIS_FORMAT), m_atEnd(1), m_closing(0), m_context(context), m_buffer(buffer),
      m_mainCrc(0), m_mainType(0), m_mainFlags(0), m_mainSize(0), m_replayHeader(nullptr), m_file(nullptr),
      m_firstBlock(RAR_MARKER_SIZE), m_entryTime(0), m_entrySize(0), m_groupValid(0), m_groupPosition(0), m_groupIndex(0),
      m_checkpointValid(0), m_checkpointPosition(0), m_checkpointIndex(0), m_entryCount(0), m_mainDecoder(nullptr),
      m_mainDictionary(0), m_mainRecyclable(0), m_streamDecoder(nullptr), m_highestVersion(kHighestVersion) {
    SetTypeCode(RAR_TYPE_CODE);
    SetPattern(pattern);
    memset(&m_walk, 0, sizeof(m_walk));
    m_walk.next = RAR_MARKER_SIZE;
    m_entryName[0] = 0;
    strcpy(m_lastName, ".");
    if (context && context->optionStore && context->optionStore->HasCode(RAR_FOUR_CC_RAR3))
        m_highestVersion = kHighestVersionRAR3;

    m_walk.header = static_cast<u8*>(EngineAlloc(RARWalk::kHeaderCapacity));
    if (!m_walk.header) {
        m_status = DIRECTORY_STATUS_NO_MEMORY;
        return;
    }
    if (!m_buffer) return;
    m_buffer->Rewind();
    u8 marker[RAR_MARKER_SIZE];
    if (m_buffer->Read(0, marker, RAR_MARKER_SIZE) != RAR_MARKER_SIZE) return;
    if (memcmp(marker, g_rarMarker, RAR_MARKER_SIZE) != 0) {
        // Data in front of the archive is allowed: the search result replaces RAR_MARKER_SIZE as
        // the position of the first block, and 0 means no marker was found.
        u32 found = FindRARMarker(m_buffer);
        if (!found) return;
        m_firstBlock = found;
    }
    if (!ReadMainHeader()) return;
    m_status = DIRECTORY_STATUS_OK;
    // Fresh, the directory stands before its first entry.
    Reset();
}

RARDirectory::~RARDirectory() {
    // Set first, so that DestroyFile cannot start decoding the rest of a member while the
    // directory is going away.
    m_closing = 1;
    DestroyFile(false);
    DestroyDecoders();
    EngineFree(m_walk.header);
    EngineFree(m_replayHeader);
}

void SetRARDecoderMaker(RARDecoderMaker maker) { g_decoderMaker = maker; }

RARDirectory* CreateRARDirectory(FileBuffer* buffer, const char* pattern, EngineContext* context) {
    return new RARDirectory(buffer, context, pattern);
}

void RARDirectory::GetName(char* out, u32 size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (m_buffer && m_buffer->fullName) CopyBounded(out, size, m_buffer->fullName, 0);
}

File* RARDirectory::GetFile() { return m_file; }

bool RARDirectory::IsA(u32 kind) {
    if (kind == FILE_KIND_ENCRYPTED)
        return m_status == DIRECTORY_STATUS_OK && (m_mainFlags & RAR_MAIN_HEADERS_ENCRYPTED) != 0;
    return Archive::IsA(kind);
}

// The dictionary bits double as a directory mark when all of them are set. Host systems 0 to 2 go
// by attribute bit 0x10 alone, host 3 accepts either sign, and the remaining hosts have just the
// dictionary bits.
bool RARDirectory::IsDirectoryEntry(const RAREntryRecord& entry) {
    bool dictionaryAll = (entry.flags & RAR_FILE_DICTIONARY) == RAR_FILE_DICTIONARY;
    if (entry.hostSystem <= 2) return (entry.attributes & 0x10) != 0;
    if (entry.hostSystem == 3) return dictionaryAll || (entry.attributes & 0x4000) != 0;
    return dictionaryAll;
}

bool RARDirectory::IsVolumeLabel(const RAREntryRecord& entry) {
    return entry.hostSystem <= 2 && (entry.attributes & 0x08) != 0;
}

// Reads and checks the block at position: checksum in bytes 0 and 1, type in 2, flags in 3 and 4,
// header size in 5 and 6. The positions in walk change only on success. A header has at least 7
// bytes, so next lies beyond position and a walk cannot loop.
bool RARDirectory::ReadBlockHeader(u64 position, RARWalk* walk) {
    walk->headerLength = 0;
    if (position > kPositionLimit) return false;
    u8* header = walk->header;
    if (m_buffer->Read(position, header, kBaseHeader) != kBaseHeader) return false;
    u32 size = Word(header + 5);
    if (size < kBaseHeader) return false;
    // The whole header, up to 65535 bytes, is read and checked.
    u32 rest = size - kBaseHeader;
    if (rest && m_buffer->Read(position + kBaseHeader, header + kBaseHeader, rest) != rest) return false;
    walk->headerLength = size;

    u8 type = header[2];
    u16 flags = Word(header + 3);
    u32 covered = size - 2;
    if (type == RAR_BLOCK_MAIN && (flags & RAR_MAIN_COMMENT)) {
        // The comment inside the main header is not covered.
        if (size < kMainHeaderMinimum) return false;
        // The checksum skips its own two bytes, so the 13-byte main header leaves 11 to cover.
        covered = 11;
    } else if (type == RAR_BLOCK_FILE && (flags & RAR_FILE_COMMENT)) {
        if (size < kFileHeader) return false;
        u32 nameSize = Word(header + 26);
        if (rest < kFileHeader + nameSize) return false;
        // The 32 fixed bytes less the 2 of the checksum give 30, plus the name. A 10-byte name
        // makes 40.
        covered = nameSize + 30;
    }
    u32 crc = ~UpdateCRC32Raw(0xFFFFFFFFu, header + 2, static_cast<i32>(covered));
#ifdef SCANCORE_FUZZ_SKIP_CHECKSUMS  // the fuzzing build only: mutated headers get past
    crc = Word(header);
#endif
    // The header stores just the low 16 bits of the CRC-32.
    if ((crc & 0xFFFF) != Word(header)) return false;

    // Summed in 64 bits: sizes that reach past 4 GiB end the walk after this
    // block instead of wrapping back to an earlier one.
    u64 next = position + size;
    if (flags & RAR_BLOCK_LONG) {
        // The data size takes bytes 7 to 10, so the header needs at least 11. A 43-byte header at
        // position 20 with 1000 data bytes puts the next block at 1063.
        if (size <= 10) return false;
        next += Dword(header + 7);
    }
    walk->blockStart = position;
    walk->dataStart = position + size;
    walk->next = next > kPositionLimit ? RARWalk::kEnd : next;
    return true;
}

bool RARDirectory::ReadMainHeader() {
    if (!ReadBlockHeader(m_firstBlock, &m_walk)) return false;
    const u8* header = m_walk.header;
    if (header[2] != RAR_BLOCK_MAIN || m_walk.headerLength < kMainHeaderMinimum) return false;
    m_mainCrc = Word(header);
    m_mainType = header[2];
    m_mainFlags = Word(header + 3);
    m_mainSize = Word(header + 5);
    // Overrides the next position from ReadBlockHeader: entries are looked for right behind the
    // main header, whatever data size it claims.
    m_walk.next = static_cast<u64>(m_firstBlock) + m_walk.headerLength;
    return true;
}

// Advances walk to the next file or named stream and fills walk->entry. ReadBlockHeader has
// already moved walk->next, so a continue goes on to the following block. The end mark, a damaged
// header or an unreachable position gives false. Pass current as true for the directory's own walk
// and false for a replay.
bool RARDirectory::NextEntryBlock(RARWalk* walk, bool current) {
    for (;;) {
        if (walk->next >= RARWalk::kEnd) return false;
        if (!ReadBlockHeader(walk->next, walk)) return false;
        const u8* header = walk->header;
        const u32 size = walk->headerLength;
        RAREntryRecord& e = walk->entry;
        u8 type = header[2];
        if (type == RAR_BLOCK_END) return false;
        if (type != RAR_BLOCK_FILE && type != RAR_BLOCK_NEW_SUB && type != RAR_BLOCK_OLD_SUB) continue;

        // Built aside and copied to walk->entry at the very end, so a block that is skipped or
        // refused leaves the previous entry record whole.
        RAREntryRecord fresh;
        memset(&fresh, 0, sizeof(fresh));
        fresh.headerCrc = Word(header);
        fresh.type = type;
        fresh.flags = Word(header + 3);
        fresh.headerSize = Word(header + 5);

        u32 nameOffset = 0;
        u32 nameSize = 0;
        bool wide = false;
        if (type == RAR_BLOCK_OLD_SUB) {
            if (size < kOldSubHeader || Word(header + 11) != kNTFSStream) continue;
            fresh.packedSize = Dword(header + 7);
            fresh.unpackedSize = Dword(header + 14);
            fresh.unpackVersion = header[18];
            fresh.method = header[19];
            fresh.fileCrc = Dword(header + 20);
            fresh.nameSize = Word(header + 24);
            // This header type has no host or attribute fields. Host 2 with attribute 0x20 makes
            // both the directory and the volume label test answer no, so the stream is treated as
            // a file.
            fresh.hostSystem = 2;
            fresh.fileTime = 0;
            fresh.attributes = 0x20;
            nameOffset = kOldSubHeader;
            nameSize = fresh.nameSize;
        } else {
            if (size < kFileHeader) continue;
            fresh.packedSize = Dword(header + 7);
            fresh.unpackedSize = Dword(header + 11);
            fresh.hostSystem = header[15];
            fresh.fileCrc = Dword(header + 16);
            fresh.fileTime = Dword(header + 20);
            fresh.unpackVersion = header[24];
            fresh.method = header[25];
            fresh.nameSize = Word(header + 26);
            fresh.attributes = Dword(header + 28);
            nameOffset = kFileHeader;
            if (fresh.flags & RAR_FILE_LARGE) {
                if (size < kLargeFileHeader) continue;
                fresh.highPackedSize = Dword(header + 32);
                fresh.highUnpackedSize = Dword(header + 36);
                // Data beyond 4 GiB: nothing after it can be reached.
                if (fresh.highPackedSize) walk->next = RARWalk::kEnd;
                nameOffset = kLargeFileHeader;
            }
            nameSize = fresh.nameSize;
            if (type == RAR_BLOCK_NEW_SUB) {
                if (nameSize != 3 || nameOffset + 3 > size || memcmp(header + nameOffset, "STM", 3) != 0) continue;
                // The stream name fills the rest of the header, in 16-bit
                // characters, less the salt at its end.
                u32 end = size;
                if (fresh.flags & RAR_FILE_SALT) {
                    // The subtraction cannot wrap, because the test above made sure that the three
                    // name bytes lie inside the header.
                    if (end - (nameOffset + 3) < kSaltSize) continue;
                    end -= kSaltSize;
                }
                nameOffset += 3;
                nameSize = end - nameOffset;
                wide = true;
            }
        }
        // Both the raw name copy and the display name read from this range, so it must end inside
        // the header.
        if (static_cast<u64>(nameOffset) + nameSize > size) return false;
        const u8* name = header + nameOffset;
        // A replay skips this, so the name bytes stored for the current entry are not replaced by
        // those of an earlier member.
        if (current && !StoreNameBytes(name, nameSize)) return false;

        // The display name.
        u32 characters = wide ? nameSize / 2 : nameSize;
        if (characters > RAREntryRecord::kNameCapacity - 1) characters = RAREntryRecord::kNameCapacity - 1;
        u32 length = 0;
        for (; length < characters; ++length) {
            u8 c = wide ? name[2 * length] : name[length];
            if (!wide && c == 0) break;
            fresh.name[length] = static_cast<char>(c);
        }
        fresh.name[length] = 0;
        // Next appends a stream's name to that of its file, so "A.TXT" and ":X" give "A.TXT;X". An
        // empty name becomes "!" so that an entry has something to match and show.
        if (fresh.name[0] == ':') fresh.name[0] = ';';
        if (fresh.name[0] == 0) strcpy(fresh.name, "!");
        if (fresh.IsSubBlock()) fresh.flags &= static_cast<u16>(~RAR_FILE_SOLID);
        NormalizePathUpper(fresh.name);
        e = fresh;
        return true;
    }
}

// Decides which entries get an index. Next and ReplaySolidGroup must both count by this rule, or a
// checkpoint index would mean different members to each.
bool RARDirectory::Counted(const RAREntryRecord& entry) const {
    return !IsDirectoryEntry(entry) && !IsVolumeLabel(entry) && !(entry.flags & RAR_FILE_CONTINUED);
}

void RARDirectory::ApplySolidRule(RAREntryRecord* entry, u32 index) const {
    // Archives of the 1.5 method mark solidity in the main header only.
    if (entry->type == RAR_BLOCK_FILE && entry->unpackVersion < 16 && (m_mainFlags & RAR_MAIN_SOLID) && index != 0)
        entry->flags |= RAR_FILE_SOLID;
}

// Puts the walk back on the main header block, which NextEntryBlock passes over as it is no entry.
// Any open file must be gone before this, because its decoder is destroyed here.
void RARDirectory::Reset() {
    strcpy(m_lastName, ".");
    m_groupValid = 0;
    m_groupPosition = 0;
    m_groupIndex = 0;
    ClearCheckpoint();
    m_entryCount = 0;
    m_walk.dataStart = m_firstBlock;
    m_walk.next = m_firstBlock;
    m_atEnd = 0;
    DestroyDecoders();
}

void RARDirectory::First() {
    if (m_status != DIRECTORY_STATUS_OK) return;
    // Everything starts again: the member's rest is not worth decoding.
    DestroyFile(false);
    Reset();
    Next();
}

// Moves to the next entry that matches the pattern and makes its file. Entries that do not match
// are still counted and still update the group and checkpoint, because a later solid member may
// depend on them.
bool RARDirectory::Next() {
    DestroyFile(true);
    // Enciphered block headers: what follows the main header cannot be read
    // without the password.
    if (m_status != DIRECTORY_STATUS_OK || (m_mainFlags & RAR_MAIN_HEADERS_ENCRYPTED)) {
        m_atEnd = 1;
        return false;
    }
    while (!m_atEnd) {
        // Taken before the walk moves, so that a walk started here again meets this same entry,
        // along with any blocks skipped in front of it.
        u64 walkStart = m_walk.next;
        if (!NextEntryBlock(&m_walk, true)) {
            m_atEnd = 1;
            return false;
        }
        RAREntryRecord& e = m_walk.entry;
        bool directory = IsDirectoryEntry(e) || IsVolumeLabel(e);
        if (Counted(e)) {
            ApplySolidRule(&e, m_entryCount);
            // A member that is not solid opens a new group. Nothing from earlier members is
            // needed, so both the group start and the checkpoint come here, and the main decoder
            // is reused or dropped.
            if (e.type == RAR_BLOCK_FILE && !e.IsSolid()) {
                m_groupValid = 1;
                m_groupPosition = walkStart;
                m_groupIndex = m_entryCount;
                SetCheckpoint(walkStart, m_entryCount);
                if (!RecycleMainDecoder(e)) {
                    delete m_mainDecoder;
                    m_mainDecoder = nullptr;
                }
            }
            // From here on the current entry has index m_entryCount - 1, which FinishMember and
            // ReplaySolidGroup rely on.
            ++m_entryCount;
        }
        if (e.IsSubBlock()) {
            CopyBounded(m_entryName, kEntryNameCapacity, m_lastName, 0);
            u32 used = static_cast<u32>(strlen(m_entryName));
            CopyBounded(m_entryName + used, kEntryNameCapacity - used, e.name, 0);
        } else {
            CopyBounded(m_entryName, kEntryNameCapacity, e.name, 0);
            // Streams that follow take this name as their prefix; after a directory or volume
            // label they get "." instead.
            CopyBounded(m_lastName, kLastNameCapacity, directory ? "." : e.name, 0);
        }
        if (directory || (e.flags & RAR_FILE_CONTINUED)) continue;
        if (!MatchWildcard(m_entryName, GetPattern(), true)) continue;
        m_entryTime = e.fileTime;
        m_entrySize = e.unpackedSize;
        return MakeEntryFile();
    }
    return false;
}

// When CheckBeforeEntry refuses, Next returns false without setting m_atEnd itself. The walk
// already stands behind this entry, so another Next would go on from there.
bool RARDirectory::MakeEntryFile() {
    if (CheckBeforeEntry() != 0) return false;
    m_file = new RARFile(this, m_buffer, m_context, m_walk.dataStart, m_highestVersion);
    return m_file != nullptr;
}

// With finish set, an opened member is first decoded to its end, so that the main decoder is ready
// for a solid successor.
void RARDirectory::DestroyFile(bool finish) {
    if (!m_file) return;
    RARFile* file = m_file;
    m_file = nullptr;
    if (finish && !m_closing && file->Opened()) FinishMember(file);
    delete file;
}

void RARDirectory::DestroyDecoders() {
    delete m_mainDecoder;
    m_mainDecoder = nullptr;
    m_mainDictionary = 0;
    delete m_streamDecoder;
    m_streamDecoder = nullptr;
}

// A checkpoint promises that the main decoder, or a fresh one if none exists yet, holds all the
// group's output before entry index, and that a walk from position meets that entry next. Change
// it together with the decoder, or later solid members decode against wrong data.
void RARDirectory::SetCheckpoint(u64 position, u32 index) {
    m_checkpointValid = 1;
    m_checkpointPosition = position;
    m_checkpointIndex = index;
}

void RARDirectory::ClearCheckpoint() {
    m_checkpointValid = 0;
    m_checkpointPosition = 0;
    m_checkpointIndex = 0;
}

bool RARDirectory::RecycleMainDecoder(const RAREntryRecord& entry) {
    // m_mainRecyclable was recorded when the decoder was made; together with the g_decoderMaker
    // test it keeps the cast below valid.
    if (!m_mainDecoder || !m_mainRecyclable || g_decoderMaker) return false;
    if (!UsesRAR20Decoder(entry.unpackVersion) || entry.DictionarySize() != m_mainDictionary) return false;
    // Made by CreateRARDecode for a 1.5/2.0 member: a RAR20Decode.
    return static_cast<RAR20Decode*>(m_mainDecoder)->Recycle();
}

// A decoder that is not ready is turned into null, so callers have one failure to test for.
RARDecode* RARDirectory::MakeDecoder(const RAREntryRecord& entry) {
    RARDecoderMaker maker = g_decoderMaker ? g_decoderMaker : CreateRARDecode;
    RARDecode* decoder = maker(entry.unpackVersion, entry.DictionarySize(), m_context);
    if (decoder && !decoder->IsReady()) {
        delete decoder;
        decoder = nullptr;
    }
    return decoder;
}

// True with a null decoder means the member is stored and can be read directly; false means it
// cannot be decoded. A restart drops the decoders and goes back to the start of the group, so a
// solid member is then rebuilt by replaying all the members before it.
bool RARDirectory::PrepareDecoder(RARDecode** out, bool restart) {
    if (!out) return false;
    *out = nullptr;
    const RAREntryRecord& e = m_walk.entry;
    if (e.flags & RAR_FILE_ENCRYPTED) return false;
    if (e.IsSubBlock()) {
        // Streams have a decoder of their own, made anew for each one, so they leave the main
        // decoder's solid state untouched.
        delete m_streamDecoder;
        m_streamDecoder = nullptr;
        // A stored stream needs no decoder.
        if (e.IsStored()) return true;
        m_streamDecoder = MakeDecoder(e);
        *out = m_streamDecoder;
        return m_streamDecoder != nullptr;
    }
    if (restart) {
        DestroyDecoders();
        if (m_groupValid)
            SetCheckpoint(m_groupPosition, m_groupIndex);
        else
            ClearCheckpoint();
    }
    if (e.IsStored()) return true;
    if (e.flags & RAR_FILE_CONTINUED) return false;
    if (!m_mainDecoder) {
        m_mainDecoder = MakeDecoder(e);
        if (!m_mainDecoder) return false;
        m_mainDictionary = e.DictionarySize();
        m_mainRecyclable = !g_decoderMaker && UsesRAR20Decoder(e.unpackVersion);
    }
    // A solid member needs the window as its predecessors left it; one that is not solid starts
    // its own group and skips the replay.
    if (e.IsSolid() && !ReplaySolidGroup()) return false;
    *out = m_mainDecoder;
    return m_mainDecoder != nullptr;
}

// Brings the main decoder up to the current member by decoding the ones between without output.
// With the checkpoint at index 3 and the current member at 6, members 3, 4 and 5 are decoded, and
// the walk stops at 6.
bool RARDirectory::ReplaySolidGroup() {
    if (!m_checkpointValid || !m_mainDecoder) return false;
    const u32 currentIndex = m_entryCount - 1;
    if (m_checkpointIndex == currentIndex && m_checkpointPosition <= m_walk.blockStart) {
        // Nothing to replay: the decoder's output ends right before this member
        // (blocks skipped in between hold no entries).
        return true;
    }
    if (!m_replayHeader) {
        m_replayHeader = static_cast<u8*>(EngineAlloc(RARWalk::kHeaderCapacity));
        if (!m_replayHeader) return false;
    }
    // A walk and header buffer of its own keep m_walk on the current member, whose positions are
    // still needed.
    RARWalk walk;
    memset(&walk, 0, sizeof(walk));
    walk.header = m_replayHeader;
    walk.next = m_checkpointPosition;
    u32 index = m_checkpointIndex;
    while (index <= currentIndex) {
        if (!NextEntryBlock(&walk, false)) return false;
        RAREntryRecord& e = walk.entry;
        if (!Counted(e)) continue;
        ApplySolidRule(&e, index);
        // The second walk must arrive at the very same data; otherwise the indexes do not match
        // and the decoder state belongs to another place.
        if (index == currentIndex) return walk.dataStart == m_walk.dataStart;
        // Empty members, stored members and streams do not pass through the main decoder, so for
        // them just the index and the checkpoint move on.
        if (e.packedSize != 0 && !e.IsStored() && !e.IsSubBlock()) {
            if ((e.flags & RAR_FILE_ENCRYPTED) || e.unpackVersion < 13 || e.unpackVersion > m_highestVersion ||
                e.DictionarySize() != m_mainDictionary || e.highPackedSize || e.highUnpackedSize)
                return false;
            if (walk.dataStart + e.packedSize > m_buffer->size) return false;
            InputBuffer* input = new InputBuffer(m_buffer, walk.dataStart, e.packedSize);
            if (!input) return false;
            u16 state = 0;
            u32 produced = 0;
            // Without an output window one call decodes the whole member; the
            // guard only stops a decoder that makes no progress.
            for (u32 guard = 0; state != 0xFFFF && guard < 4; ++guard) {
                if (RARUsesDecode15(e.unpackVersion))
                    m_mainDecoder->Decode15(&state, input, nullptr, nullptr, &produced, e.unpackedSize, e.IsSolid());
                else
                    m_mainDecoder->Decode(&state, input, nullptr, nullptr, &produced, e.unpackedSize, e.IsSolid());
            }
            delete input;
            // The window may now hold part of a failed member. The decoder is discarded and the
            // checkpoint returns to the group start, so that another attempt begins with a fresh
            // one.
            if (state != 0xFFFF || produced != e.unpackedSize) {
                delete m_mainDecoder;
                m_mainDecoder = nullptr;
                SetCheckpoint(m_groupPosition, m_groupIndex);
                return false;
            }
        }
        ++index;
        // Recorded after each member, so a replay that stops at a later one keeps the work done so
        // far.
        SetCheckpoint(walk.next, index);
    }
    return false;
}

// Runs while m_walk still stands on the member, so m_walk.next and m_entryCount describe the place
// right after it.
void RARDirectory::FinishMember(RARFile* file) {
    const RAREntryRecord& e = file->Entry();
    // The checkpoint moves past the member only from the member itself: when
    // earlier members of the group were never decoded it stays before them.
    const u32 index = m_entryCount - 1;
    const bool atMember = m_checkpointValid && m_checkpointIndex == index;
    if (e.IsSubBlock()) {
        delete m_streamDecoder;
        m_streamDecoder = nullptr;
        if (atMember) SetCheckpoint(m_walk.next, m_entryCount);
        return;
    }
    if (e.IsStored() || e.packedSize == 0) {
        if (atMember) SetCheckpoint(m_walk.next, m_entryCount);
        return;
    }
    if (!m_mainDecoder) return;
    // The caller may have read only part of the member, but the next solid member can refer back
    // to any of it, so the remainder is decoded now.
    if (file->Decoder() == m_mainDecoder) file->DecodeRest();
    // A short or unfinished member leaves a window that nothing can build on. With the checkpoint
    // cleared, a solid successor is refused until a restart goes back to the group start.
    if (file->OutputPosition() != file->AnnouncedSize() || file->DecoderState() != 0xFFFF) {
        delete m_mainDecoder;
        m_mainDecoder = nullptr;
        ClearCheckpoint();
        return;
    }
    SetCheckpoint(m_walk.next, m_entryCount);
}
