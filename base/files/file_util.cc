#include "base/files/file_util.h"

#include <windows.h>

#include <type_traits>

namespace base {

static_assert(std::is_same<DWORD, unsigned long>::value, "DWORD is spelled unsigned long in file_util.h");

namespace {

void SetError(unsigned long* error, DWORD code) {
  if (error)
    *error = code;
}

}  // namespace

bool PathExists(const FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CreateDirectoryAndGetError(const FilePath& path, unsigned long* error) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return true;
    SetError(error, ERROR_ALREADY_EXISTS);  // a file is in the folder's place
    return false;
  }

  // Nothing is there: make the parent first. A root or the current folder is its own parent.
  const FilePath parent = path.DirName();
  if (parent == path) {
    SetError(error, ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error))
    return false;

  if (::CreateDirectoryW(path.value().c_str(), nullptr))
    return true;
  const DWORD code = ::GetLastError();
  // Another thread or process may have made it between the test and the creation.
  const DWORD now = ::GetFileAttributesW(path.value().c_str());
  if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
    return true;
  SetError(error, code);
  return false;
}

}  // namespace base
