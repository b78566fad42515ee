// Files that live inside an archive: an ArchiveFile takes its bytes from the
// archive's buffered view and carries the member's display path; a
// CompressedFile decodes one compressed stream and carries its format word in
// a switchable part.
#pragma once

#include "scanaccess/containers/engine_file.h"
#include "runtime/types.h"

struct EngineContext;

class ArchiveFile : public File {
public:
    // Bytes of a display path: a joined path this long or longer is shortened.
    static const u32 PATH_LIMIT = 4096;
    // Characters kept in front of the "..." of a shortened path, one fewer
    // when the last of them would split a two-byte character.
    static const u32 SHORTENED_HEAD = 20;
    // The decoded-content budget when the host names none.
    static const u32 DEFAULT_MEMORY_LIMIT = 0x800000;

    explicit ArchiveFile(FileBuffer* sourceBuffer);
    ~ArchiveFile() override;

    void GetName(char* out, u32 outSize) override;
    void GetPath(char* out, u32 outSize) override;
    void GetExtension(char* out) override;
    FileBuffer* GetSourceBuffer() override;

    // The member name inside the stored path; "" before a name was set.
    virtual const char* GetNameText();                    // slot 48
    // The display path; "" before a name was set.
    virtual const char* GetPathText();                    // slot 49
    // Option 1 of the context as the byte budget of decoded content,
    // 0x800000 without a context or when the option is absent.
    virtual u32 GetMemoryLimit(EngineContext* context);   // slot 50

    // Names the member from its stored name: the last component of `text`
    // joined to the archive's name. With twoComponents the name keeps the
    // last two components of the path. False (no path) when storage fails.
    bool SetName(const char* text, bool twoComponents);
    // Builds the display path "<archive name>/<component>", shortened around
    // a "..." mark to at most 4095 characters when it would be longer, with
    // no two-byte character split by a cut. The name is the last component.
    bool SetDisplayPath(const char* component);
    // Names the member with its whole stored name, folders included
    // (DIR/SUB/FILE.TXT), so that members of one name in different folders
    // stay apart: the display path is SetDisplayPath's, and the name is the
    // whole member, or the part of it a shortened path keeps after the mark.
    bool SetWholeName(const char* member);
    bool IsShortened() const { return shortened != 0; }
    FileBuffer* Source() const { return source; }

protected:
    FileBuffer* source;  // not owned
    char* name;          // inside path
    char* path;          // owned
    u32 shortened;
    u32 tailStart;       // a shortened path's first byte after the mark
};

class CompressedFile : public ArchiveFile, public USwitchable {
public:
    explicit CompressedFile(FileBuffer* sourceBuffer);
    ~CompressedFile() override;

    // Commits the archive's buffered view.
    bool Commit() override;
    // Stores the switchable word, not the file's own type code.
    void SetTypeCode(u32 code) override;
};
