// Shared helpers of the SWF walker tests: movies as scanned objects, the
// walk as text lines, and the independent walker under tests/tools.
#pragma once

#include <string>
#include <vector>

#include "formats/swf/swf_handler.h"
#include "host/objects/memory_scan_object.h"

namespace swftest {

// The uncompressed form of a movie: "CWS" bodies are inflated.
bool LoadMovie(const std::string& path, std::vector<unsigned char>* out);

// Every tag with its actions, then the two ABC sections of the first DoABC
// tag, in the format of tests/tools/swf_walk.py.
std::vector<std::string> WalkLines(CSWFHandler& handler);

// The independent walker's lines for a file; false when python3 is missing.
bool PeerLines(const std::string& path, std::vector<std::string>* out);

// Writes the synthetic movies into a fresh temporary folder; empty on failure.
std::string MakeSyntheticMovies();

std::string ToolPath(const char* name);

}  // namespace swftest
