// Access to the shared sample corpus and to generated test inputs.
#pragma once

#include <string>
#include <vector>

namespace testhost {

// Absolute path of a file in the shared fixture corpus.
std::string FixturePath(const std::string& relative);
// True when the corpus folder is present; tests that need it skip otherwise.
bool FixturesPresent();
// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* out);
// A whole file's bytes; empty when it cannot be read.
std::vector<unsigned char> FileBytes(const std::string& path);
// The names in a folder but "." and ".."; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace testhost

// Skips the current test when the fixture corpus is absent.
#define SKIP_WITHOUT_FIXTURES()                                          \
    do {                                                                 \
        if (!testhost::FixturesPresent()) GTEST_SKIP() << "no fixtures"; \
    } while (0)
