// Opens the built shared library the way a host does and finds func_table.
#pragma once

#include "runtime/component/entry_table.h"

namespace testhost {

class LoadedLibrary {
public:
    // Opens the library at `path`, or the one this build produced.
    explicit LoadedLibrary(const char* path = nullptr);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool IsLoaded() const { return m_table != nullptr; }
    const EntryTable* Table() const { return m_table; }
    const char* Error() const { return m_error; }

private:
    void* m_handle = nullptr;
    const EntryTable* m_table = nullptr;
    const char* m_error = nullptr;
};

// Path of the library this build produced.
const char* BuiltLibraryPath();

}  // namespace testhost
