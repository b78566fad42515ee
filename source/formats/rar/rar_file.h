// The current entry of a RAR directory as an engine file: stored members are
// read straight from the archive, the others through the directory's RAR
// decoders. Decoded output stays in an output cache up to the engine's memory
// limit; a read behind the decoded part goes back to the decoder's restart
// point or replays the member's solid group.
#pragma once

#include "scanaccess/containers/archive_file.h"
#include "scanaccess/containers/engine_file.h"
#include "formats/rar/rar_directory.h"

class GenCache;
class InputBuffer;
class OutputBuffer;
class RARDecode;

class RARFile : public ArchiveFile {
public:
    // Reads of this size at most go to the decoder at once: output windows
    // are 16 bits long.
    static const u32 READ_PIECE = 0x8000;

    RARFile(RARDirectory* directory, FileBuffer* buffer, EngineContext* context, u64 dataStart, u32 highestVersion);
    ~RARFile() override;

    File* GetBackingFile() override { return nullptr; }
    bool IsA(u32 kind) override { return kind == m_kind; }
    // FILE_STATUS_NO_MEMORY while the member's decoding stops at memory the
    // allocator refused; otherwise 0.
    u32 GetStatus() override { return m_status; }
    bool Rewind() override;
    void CloseWrite() override {}
    u32 Read(void* buffer, u32 count) override;
    bool Delete() override;
    bool Rename(const char* name) override;
    bool Seek(u32 position) override;
    u32 Tell() override { return m_position; }
    // The extension of the member name's last component.
    void GetExtension(char* out) override;

    // What the directory's FinishMember needs.
    const RAREntryRecord& Entry() const { return m_entry; }
    bool Opened() const { return m_opened != 0; }
    bool Decodable() const { return m_notDecodable == 0; }
    u32 Kind() const { return m_kind; }
    u32 OutputPosition() const { return m_outputPosition; }
    u16 DecoderState() const { return m_state; }
    u64 DataStart() const { return m_dataStart; }
    u32 PackedSize() const { return m_packedSize; }
    // The unpacked size the header announces (the file size shrinks when the
    // member ends early).
    u32 AnnouncedSize() const { return m_entry.unpackedSize; }
    RARDecode* Decoder() const { return m_decoder; }
    // Decodes what is left of the member with no output and no cache.
    void DecodeRest();

private:
    u32 DecodeAt(u32 position, u32 count, u8* destination);
    void RunDecoder(OutputBuffer* output, GenCache* cache);
    bool SeekInput();

    RARDirectory* m_directory;
    u16 m_mainFlags;
    RAREntryRecord m_entry;  // a copy: the directory's record moves on
    FileBuffer* m_buffer;
    EngineContext* m_context;
    InputBuffer* m_input;
    u32 m_position;
    u32 m_outputPosition;
    u64 m_inputPosition;
    u16 m_state;
    RARDecode* m_decoder;  // owned by the directory
    GenCache* m_cache;
    u8 m_notDecodable;
    u8 m_opened;
    u64 m_dataStart;
    u32 m_packedSize;
    u32 m_unpackedSize;
    u32 m_kind;
    u32 m_highestVersion;
    u32 m_status;
};
