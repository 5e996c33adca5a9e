#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include "base/files/file_path.h"

namespace base {

// True when something (a folder or a file) exists at `path`.
bool PathExists(const FilePath& path);

// Creates the folder at `path` with every missing parent. True when a folder is there afterwards
// (made now, already there, or made at the same moment by someone else). False when a file stands
// at the path or at one of its parents, or creation fails; then *error (when not null) receives the
// system error code. `error` is a DWORD*, spelled without <windows.h>.
bool CreateDirectoryAndGetError(const FilePath& path, unsigned long* error);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
