// Whole-file record locks (POSIX fcntl locks, 64-bit, non-waiting). They keep
// other processes out, not other threads of this process.
#pragma once

// Opens read-only and takes a read lock on the whole file; the descriptor, or
// -1 when the open or the lock fails (nothing is left open then).
int OpenFileReadLocked(const char* path);
// Opens read-write and takes a write lock on the whole file; as above.
int OpenFileWriteLocked(const char* path);
// Unlocks the whole file and closes it; true when the unlock succeeded.
bool UnlockAndCloseFile(int descriptor);
