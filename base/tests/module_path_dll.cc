// A DLL that links the base library: its FILE_MODULE must be the DLL, not the program.
#include <windows.h>

#include <cwchar>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/path_service.h"

namespace {

int Copy(int key, wchar_t* buffer, int size) {
  base::FilePath path;
  if (!base::PathService::Get(key, &path) || path.value().size() + 1 > static_cast<size_t>(size))
    return 0;
  std::wcscpy(buffer, path.value().c_str());
  return 1;
}

}  // namespace

extern "C" __declspec(dllexport) int ModuleFilePath(wchar_t* buffer, int size) {
  return Copy(base::FILE_MODULE, buffer, size);
}

extern "C" __declspec(dllexport) int ExeDirPath(wchar_t* buffer, int size) {
  return Copy(base::DIR_EXE, buffer, size);
}
