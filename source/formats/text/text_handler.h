// Line-oriented access to a text held in a scanned object: the text test,
// the line end the text uses, line reads into a caller buffer, searches line
// by line or in the file, and small in-place edits.
#pragma once

#include <cstddef>

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

struct EngineContext;
class IScanObject;
class IContainer;
class CFileCache;
class CSearchStrategy;

class TextHandler : public MemoryBase {
public:
    static const u32 kLineBufferSize = 600;
    static const u32 kDefaultProbeLength = 1028;

    TextHandler(IScanObject* object, EngineContext* context, bool ownCache, u32 probeLength);
    // Opens (createMode 1: creates) the file at path through the host's
    // directory container and owns the object.
    TextHandler(const char* path, EngineContext* context, u32 createMode, u32 probeLength);
    ~TextHandler() override;
    TextHandler(const TextHandler&) = delete;
    TextHandler& operator=(const TextHandler&) = delete;

    // 0: lines end at the detected line end; 1: at any CR or LF.
    u32 SetLineEndMode(u32 mode);
    bool IsText();
    u32 ReadLine(char* buffer, u32 capacity, u32* consumed);
    bool NextLine();
    bool ReadNonEmptyLine(char* buffer, u32 capacity, u32* lines, u64* lineStart, u32* length);
    bool FindText(const char* text, u32 maxLines, u64 start, bool caseSensitive, u64* at);
    bool Find(const u8* pattern, u32 length, u32 range, u32 start, bool caseSensitive, u32* at);
    bool FindByte(u8 value, u32 range, u32 start, bool caseSensitive, u32* at);
    const u8* FindByteBackward(u8 value);
    bool ReadRange(u8* buffer, u64 from, u64 to, u64* got);
    bool WriteByte(u64 offset, u8 value);
    u32 WriteLine(const char* text, u32* written);
    bool InsertLine(const char* text, u32* written);
    bool PullBack(const char* text);

    bool IsReady() const { return m_ready; }
    bool AtEnd() const { return m_end; }
    bool TextFlag() const { return m_isText; }
    u64 Position() const { return m_position; }
    void SetPosition(u64 position) { m_position = position; }
    u64 LineStart() const { return m_lineStart; }
    u32 LineEndLength() const { return m_lineEndLength; }
    const u8* LineEnd() const { return m_lineEnd; }
    IScanObject* Object() const { return m_object; }

private:
    bool Init(u32 probeLength);
    void DetectLineEnd(u64 start, u32 probeLength);
    u64 ObjectSize() const;
    // The whole text where the object holds it in memory (its image covers
    // exactly size bytes), read in place instead of through the cache; else
    // null. Good until the object is written.
    const u8* Image(u64 size) const;
    // Image for the line reads that can use it: detected-end mode with a
    // detected line end. An object found without an image is not asked
    // again until the cache's bytes change (reading through the cache is
    // right either way).
    const u8* LineImage(u64 size);
    void ResetSearch();
    bool ReadByteAt(u64 offset, u8* value);
    // Both find the line end in [position, position + range), store its
    // offset and move the position past it.
    bool FindDetectedBreak(u64 range, u64* lineEnd);
    bool FindAnyBreak(u64 range, u64* lineEnd);
    // FindDetectedBreak over the bytes the cache holds in one block from the
    // position: 1 found, 0 no line end in the range, -1 the block does not
    // tell (the search then decides). The block and its length come back
    // for the line's copy.
    int ScanCachedBlock(u64 range, u64* lineEnd, const u8** block, u64* have);
    // The bytes from the position in the handler's own copy of the text,
    // at least want of them (left is what the object holds from there),
    // taken through the cache and refilled as the position moves on: the
    // cache's pages may be evicted by other readers between line reads, the
    // copy stays until the cache throws its bytes away (a write, a new
    // configuration). have is how many the copy holds from the position;
    // null when the copy cannot be had.
    const u8* CopyAt(u32 want, u64 left, u32* have);
    // CopyAt's new copy from the position.
    const u8* Refill(u32 want, u64 left, u32* have);
    // The text from the position, at least want bytes of it: the cache's
    // bytes in place (ask of them, fewer where it holds fewer in one piece),
    // good until the next read through the cache; else CopyAt's. have is
    // how many; null when neither can be had.
    const u8* TextAt(u32 want, u32 ask, u64 left, u32* have);
    // ReadLine, ReadNonEmptyLine with the object's size and LineImage taken
    // by the caller.
    u32 ReadLineWithin(u64 size, const u8* image, char* buffer, u32 capacity, u32* consumed);
    // The common line read over the image (a line end within the range):
    // true with the line's length; false with nothing changed.
    bool LineFromImage(const u8* image, u64 size, char* buffer, u32 capacity, u32* consumed, u32* length);
    // ReadLineWithin for every line LineFromImage does not take.
    u32 ReadLineRest(u64 size, const u8* image, char* buffer, u32 capacity, u32* consumed);
    // ReadLineRest past its common case: the line start set, range the
    // bytes the line may take (capacity - 1, fewer at the end).
    u32 ReadLineFrom(u64 size, u32 range, char* buffer, u32 capacity, u32* consumed);
    // The line of at bytes from bytes (the text from the position) into
    // buffer; the position moves past it and its line end.
    u32 TakeLine(const u8* bytes, u32 at, u32 range, char* buffer, u32* consumed);
    bool NonEmptyLineWithin(u64 size, const u8* image, char* buffer, u32 capacity, u32* lines, u64* lineStart,
                            u32* length);
    // Drops cached pages and takes the object's size after a write.
    void AfterWrite();
    // AfterWrite, then a fresh search driver.
    void AfterEdit();
    bool WriteAll(u64 offset, const void* data, u64 count);
    bool WriteLineAt(const char* text, u32* written, u32* answer);
    // FindText's step over lines: moves the position, which starts a piece
    // (what one ReadLine returns), over the pieces that cannot hold the
    // text: to the piece that may hold it, or to the text's last piece when
    // none may (size is the object's). Pieces are looked at in one block of
    // text (TextAt) at a time; the search goes on line by line from where
    // this stops. While the lines stepped over could bring counted to
    // maxLines they are counted, and the step stops between groups of lines
    // (as ReadNonEmptyLine reads them) only, and where counted reaches
    // maxLines. With the object's image (non-null) the text is looked at
    // there.
    void SkipPiecesWithout(const char* text, size_t length, bool never, u64 size, const u8* image, u32 maxLines,
                           u64* counted);
    // The groups of pieces in bytes (the text from the position, a group
    // start) before the piece that starts at target: counted grows by their
    // lines, the line start becomes their last non-empty piece's start; the
    // end of the last group passed, or of the one that brought the count to
    // maxLines.
    u64 WalkGroups(const u8* bytes, u64 have, u64 target, u32 maxLines, u64* counted);
    // The start of the piece that holds offset at of bytes, the text from
    // the position (itself a piece start).
    u64 PieceStartFor(const u8* bytes, u64 at) const;

    EngineContext* m_context;
    IContainer* m_directory;
    IScanObject* m_object;
    CFileCache* m_cache;
    CSearchStrategy* m_search;
    bool m_ownsObject;
    bool m_detectedEndMode;
    char* m_lineBuffer;
    bool m_ready;
    bool m_end;
    u64 m_position;
    u64 m_lineStart;
    u8 m_lineEnd[2];
    u32 m_lineEndLength;
    bool m_isText;
    bool m_ownCache;
    // The copy of [m_copyStart, m_copyStart + m_copyLength) and the cache
    // generation it was taken in.
    u8* m_copy;
    u64 m_copyStart;
    u32 m_copyLength;
    u32 m_copyGeneration;
    bool m_copyValid;
    // The cache generation in which the object last gave no image.
    u32 m_noImageGeneration;
    bool m_noImage;
};
