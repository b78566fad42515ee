// The content stream of a member of a wrapped engine directory: reads and
// writes go to the member's engine File, whose positions are 32-bit. Offsets
// at or past 4 GiB read nothing and are refused for writing; counts are
// clipped below 4 GiB. A read whose seek the file refuses reads nothing.
#pragma once

#include "scanaccess/containers/content_stream.h"

class File;

class WrapperFile : public WriterBase {
public:
    // Reads of this many bytes or more go to the file in pieces.
    static const u32 SPLIT_THRESHOLD = 65536;
    static const u32 PIECE = 32768;
    static const u32 NAME_BUFFER = 4096;

    WrapperFile() : file(nullptr), ready(0), moveCounter(nullptr), moveMark(0) {}

    // Names the stream after the file, takes its size, maps its status and
    // its memory image, and rewinds it. True when the record stays unset.
    bool AttachFile(File* engineFile);
    // The file belongs to a directory that destroys it on its next move: the
    // stream notes the directory's move count now and stops touching the
    // file (reads 0, refuses the rest) once the count has changed.
    void BindMoveCounter(const u32* counter);

    u64 Read(u64 offset, void* buffer, u64 count) override;
    bool OpenWrite() override;
    void CloseWrite() override;
    u64 Write(u64 offset, const void* buffer, u64 count) override;
    bool SetSize(u64 newSize) override;
    bool Commit() override;

    File* GetFile() const { return file; }
    bool IsReady() const { return ready != 0; }
    // False once a directory move has destroyed the file.
    bool FileAlive() const;

protected:
    File* file;  // not owned
    u8 ready;
    const u32* moveCounter;
    u32 moveMark;
};
