// Removal of the temporary store files that dead processes left behind.
#pragma once

class IHostServices;

// Deletes the files of `directory` matching `pattern` (listed through the
// host directory component) that carry the engine temporary-file signature,
// are regular files owned by this user, are not kept alive by this process
// and on which no process holds a lock. Symbolic links, other users' files
// and anything that changes between the checks are left alone.
void SweepStaleTempFiles(const char* directory, const char* pattern, IHostServices* host);
