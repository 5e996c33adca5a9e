/*
 * Resolves well-known paths by key for any thread. Get answers first from an override, then from
 * the cache, and otherwise computes the path with ComputePath outside the lock and stores it in
 * the cache. OverrideAndCreateIfNeeded records an absolute path for a key and empties the cache,
 * and DisableCache empties it and stops it filling again. All of this state lives in one PathData
 * that is never freed, and its mutex guards every read and write.
 */
#include "base/path_service.h"

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <mutex>
#include <string>

#include "base/files/file_util.h"

namespace base {

namespace {

// Full path of a loaded module (null: the executable), or empty.
FilePath ModuleFileName(HMODULE module) {
  // GetModuleFileNameW returns the buffer size when the name was cut. The buffer then doubles
  // (260, 520, … 33280), and the search gives up once a buffer of at least 32768 was still too
  // small.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(module, &buffer[0], size);
    if (length == 0)
      return FilePath();
    if (length < size) {
      buffer.resize(length);
      return FilePath(buffer);
    }
    if (buffer.size() >= 32768)  // longest possible Windows path
      return FilePath();
    buffer.resize(buffer.size() * 2);  // truncated: try a bigger buffer
  }
}

// The module whose code contains this function: the executable, or the DLL that links this library.
HMODULE ThisModule() {
  // UNCHANGED_REFCOUNT takes no reference, so nothing has to be freed. If the call fails, module
  // stays null and FILE_MODULE yields false.
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// Fills *result only when the key is known and the answer is non-empty; an empty path counts as
// failure.
bool ComputePath(int key, FilePath* result) {
  FilePath path;
  switch (key) {
    case FILE_EXE:
      path = ModuleFileName(nullptr);
      break;
    case DIR_EXE:
      path = ModuleFileName(nullptr);
      if (!path.empty())
        path = path.DirName();
      break;
    case FILE_MODULE: {
      const HMODULE module = ThisModule();
      if (module)
        path = ModuleFileName(module);
      break;
    }
    case DIR_APP_DATA: {
      wchar_t buffer[MAX_PATH] = {};
      if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        path = FilePath(buffer);
      break;
    }
    default:
      return false;
  }
  if (path.empty())
    return false;
  *result = path;
  return true;
}

struct PathData {
  std::mutex lock;
  std::map<int, FilePath> overrides;
  std::map<int, FilePath> cache;
  // Overrides are still used after DisableCache; only cache stops being read and written.
  bool cache_disabled = false;
};

// Never destroyed: lookups may come from static destructors and from other threads at exit.
PathData& GetPathData() {
  static PathData* data = new PathData;
  return *data;
}

}  // namespace

// static
bool PathService::Get(int key, FilePath* result) {
  PathData& data = GetPathData();
  {
    std::lock_guard<std::mutex> lock(data.lock);
    auto found = data.overrides.find(key);
    if (found != data.overrides.end()) {
      *result = found->second;
      return true;
    }
    if (!data.cache_disabled) {
      found = data.cache.find(key);
      if (found != data.cache.end()) {
        *result = found->second;
        return true;
      }
    }
  }

  // Computed outside the lock: the shell lookup can be slow.
  FilePath path;
  // Two threads can miss the cache and compute the same key at once; the later one simply
  // overwrites the entry.
  if (!ComputePath(key, &path))
    return false;
  {
    std::lock_guard<std::mutex> lock(data.lock);
    // Checked again under the lock, because DisableCache may have run while the path was being
    // computed.
    if (!data.cache_disabled)
      data.cache[key] = path;
  }
  *result = path;
  return true;
}

// static
void PathService::DisableCache() {
  PathData& data = GetPathData();
  std::lock_guard<std::mutex> lock(data.lock);
  data.cache.clear();
  data.cache_disabled = true;
}

// static
bool PathService::OverrideAndCreateIfNeeded(int key, const FilePath& path, bool is_absolute, bool create) {
  // The folder is created before anything is recorded, so a failed creation leaves the earlier
  // override in place.
  if (create && !PathExists(path) && !CreateDirectoryAndGetError(path, nullptr))
    return false;

  FilePath value = path;
  if (!is_absolute) {
    // With a zero-size buffer the call returns the size needed, terminator included; the second
    // call returns the length without it.
    const DWORD size = ::GetFullPathNameW(path.value().c_str(), 0, nullptr, nullptr);
    if (size == 0)
      return false;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.value().c_str(), size, &full[0], nullptr);
    // A length that does not fit means the full path grew between the two calls, for example
    // because the current folder changed.
    if (length == 0 || length >= size)
      return false;
    full.resize(length);
    value = FilePath(full);
  }

  PathData& data = GetPathData();
  std::lock_guard<std::mutex> lock(data.lock);
  data.overrides[key] = value;
  data.cache.clear();
  return true;
}

}  // namespace base
