// The gzip members (RFC 1952) in a byte range of a buffered view, presented
// as an engine File of their decompressed content: as gzip -d gives it, the
// members one after another, up to trailing bytes that are no member. Reads
// are resumable inflate runs; decoded windows stay in an output cache up to
// the engine's memory limit, and a read behind the decoded part starts the
// inflater again at its member.
#pragma once

#include "scanaccess/containers/archive_file.h"
#include "scanaccess/objects/file_type_mask.h"

class FileBuffer;
class InputBuffer;
class OutputBuffer;
class GenCache;
class ZIPInflate;
struct EngineContext;

// File::IsA kinds of a gzip member.
enum GzipKind : u32 {
    GZIP_KIND_READABLE = 20,
    GZIP_KIND_UNUSABLE = 25,
};

// File::GetStatus answers of a gzip member.
enum GzipStatus : u32 {
    GZIP_STATUS_OK = 0,
    GZIP_STATUS_NOT_A_MEMBER = 4,
    GZIP_STATUS_NO_MEMORY = 5,
};

class GZIPFile : public CompressedFile {
public:
    // Parses the member in [rangeStart, rangeEnd) of the buffer; a range that
    // is no usable member leaves status 4 and kind 25.
    GZIPFile(FileBuffer* buffer, EngineContext* context, u32 rangeStart, u32 rangeEnd);
    ~GZIPFile() override;

    File* GetBackingFile() override;
    bool IsA(u32 kind) override { return kind == m_kind; }
    u32 GetStatus() override { return m_status; }
    bool Rewind() override;
    void CloseWrite() override {}
    u32 Read(void* buffer, u32 count) override;
    bool Delete() override;
    bool Rename(const char* name) override;
    bool Seek(u32 position) override;
    u32 Tell() override { return m_position; }
    u32 SwitchTypeCode() override { return TYPE_CODE_GZIP; }

    u32 DataStart() const { return m_rangeStart; }
    u32 CompressedLength() const { return m_compressedLength; }
    u32 Restarts() const { return m_restarts; }
    u32 MemberCount() const { return m_memberCount; }

    // A member the walk found: its deflate data's first byte, where its
    // output starts and how long it is.
    struct Member {
        u32 dataStart;
        u32 outputStart;
        u32 length;
    };

private:
    bool Parse(u32 start, u32 end);
    // The header at start; the deflate data's first byte, or 0 when it is
    // no member. Names the file when name is set.
    u32 ParseHeader(u32 start, u32 end, bool name);
    // The offset of the last place in (from, end) where a member header
    // could start (its ID, method and flags pass), or 0 when there is none.
    u32 LastHeaderCandidate(u32 from, u32 end);
    // The input, decoder and window that measure the members in turn.
    struct Measurer;
    // With a second member behind the first, every member and its decoded
    // length (each decoded once); one member keeps the single-member reading.
    void FindMembers(u32 end, u32 lastCandidate);
    void MeasureMembers(Measurer* with, u32 end, u32 bound, u32 lastCandidate);
    // How a measured stream ended.
    enum MeasureEnd {
        MEASURE_ENDED,     // its last block closed: the length is exact
        MEASURE_LAST,      // past the bound with no member header possible behind it
        MEASURE_STOPPED,   // the ceiling, damaged data or a stop request
    };
    // Decodes the stream at dataStart up to ceiling bytes: its length and
    // the first byte after it. Past `bound` bytes it stops as soon as its
    // input has passed `lastCandidate`: no member can follow it then.
    MeasureEnd MeasureStream(Measurer* with, u32 dataStart, u32 end, u32 bound, u32 ceiling, u32 lastCandidate,
                             u32* length, u32* after);
    bool AddMember(u32 dataStart, u32 outputStart, u32 length);
    u32 MemberAt(u32 position) const;
    bool ReadU8(u32 offset, u8* out);
    bool ReadU16(u32 offset, u16* out);
    bool ReadU32(u32 offset, u32* out);
    void NameMember(const char* storedName);
    u32 DecodeAt(u32 position, u32 count, u8* destination);
    u32 RunInflate(OutputBuffer* window);
    void Restart();

    EngineContext* m_context;
    FileBuffer* m_buffer;
    u32 m_status;
    u8 m_cacheFailed;
    ZIPInflate* m_inflate;
    u32 m_compressedLength;
    u32 m_rangeStart;
    u32 m_rangeEnd;
    InputBuffer* m_input;
    GenCache* m_cache;
    u32 m_position;
    u32 m_outputPosition;
    u32 m_inputPosition;
    u16 m_state;
    u32 m_kind;
    u32 m_restarts;
    Member* m_members;  // null with one member
    u32 m_memberCount;
    u32 m_memberCapacity;
    u32 m_currentMember;
};
