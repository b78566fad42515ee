/*
 * Opens a shared library with dlopen, looks up its func_table symbol and keeps the handle open
 * until destruction, because the table lies inside the library.
 */
#include "host/library_loader.h"

#include <dlfcn.h>

#include <cstdlib>

namespace testhost {

const char* BuiltLibraryPath() {
    const char* fromEnvironment = getenv("SCANCORE_SO");
    // An empty SCANCORE_SO counts as unset.
    return fromEnvironment && *fromEnvironment ? fromEnvironment : SCANCORE_SO_PATH;
}

LoadedLibrary::LoadedLibrary(const char* path) {
    m_handle = dlopen(path ? path : BuiltLibraryPath(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        m_error = dlerror();
        return;
    }
    m_table = static_cast<const EntryTable*>(dlsym(m_handle, "func_table"));
    if (!m_table) m_error = "func_table not found";
}

LoadedLibrary::~LoadedLibrary() {
    if (m_handle) dlclose(m_handle);
}

}  // namespace testhost
