// The tests' temporary files and folders: made in $TMPDIR (else /tmp) and
// removed, with everything in them, by whoever made them.
#pragma once

#include <string>

namespace testhost {

// $TMPDIR when it is set and not empty, else /tmp.
std::string TempRoot();
// TempRoot()/name: a mkstemp or mkdtemp pattern, or a path of a file there.
std::string TempPath(const std::string& name);
// A fresh empty folder in TempRoot() named after `tag`; empty when it cannot
// be made.
std::string MakeTempDir(const char* tag);
// Removes a file, or a folder with everything in it; nothing for "".
void RemoveTree(const std::string& path);

// A folder of MakeTempDir's, removed with everything in it when the object
// goes (at exit for a static one).
class TempDir {
public:
    explicit TempDir(const char* tag) : m_path(MakeTempDir(tag)) {}
    ~TempDir() { RemoveTree(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace testhost
