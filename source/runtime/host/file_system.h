// File-system routines: existence, a search along a ':'-separated directory
// list, path resolution with symbolic links, and directory creation. Every
// routine that writes a path takes the size of the caller's array and never
// writes past it.
#pragma once

#include "runtime/types.h"

bool FileExists(const char* path);
// For each entry of `list`, out = entry + "/" + name; true at the first that
// names a regular file. An entry whose path does not fit `outSize` is passed
// over. False when none.
bool SearchPathList(const char* name, const char* list, char* out, u32 outSize);
// out = base (empty when the path starts with '/' or the base is "/"), then
// each '/'-separated component of the path: "." and empty ones are skipped,
// ".." removes the last component, any other is appended after a '/'. An
// empty result becomes "/". False (out empty) when the result does not fit.
bool ResolvePath(const char* path, const char* base, char* out, u32 outSize);
// The link text of `path` resolved against `base`, or `path` itself when it is
// no link. False when the result does not fit.
bool ResolveLink(const char* path, const char* base, char* out, u32 outSize);
// Finds the program `name[0]` (as is when it holds a '/', else along PATH),
// makes it absolute against the working directory and follows its symbolic
// links. False for a null token or name, a program not found, no working
// directory, a result that does not fit, or a chain of more than 40 links.
bool LocateProgram(const void* token, char** name, char* out, u32 outSize);
// Creates every missing directory of `path` up to its last '/' with mode
// 0700; false when one cannot be made or the path is longer than 4095 bytes.
bool MakeDirectories(const char* path);
