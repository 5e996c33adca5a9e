#include "kelvane/orvo_sdk_wrapper.h"

#include <cstdint>
#include <string>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "common/user_directories.h"

namespace orvo {

base::LazyInstance<OrvoSdkWrapper>::DestructorAtExit g_sdk_wrapper = LAZY_INSTANCE_INITIALIZER;

namespace {

// The library and its folder, beside the program.
constexpr wchar_t kSdkFolder[] = L"orvosdk";
constexpr wchar_t kSdkLibrary[] = L"orvosdk.dll";
// The library's own log file, in the day's log folder.
constexpr wchar_t kSdkLogFile[] = L"orvosdk.log";

// Search the library's own folder for its dependencies, then the system's default folders.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// Lengths handed to the library count wide characters without the terminating NUL.
int32_t WideLength(const base::FilePath& path) {
  return static_cast<int32_t>(path.value().size());
}

template <typename Fn>
Fn ToEntryPoint(FARPROC address) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
}

}  // namespace

bool OrvoSdkWrapper::Initialize() {
  LOG(INFO) << "Initialize sdk.";

  base::FilePath exe_dir;
  base::PathService::Get(base::DIR_EXE, &exe_dir);
  const base::FilePath path = exe_dir.Append(kSdkFolder).Append(kSdkLibrary);

  if (module) {
    ::FreeLibrary(module);
    module = nullptr;
  }
  module = ::LoadLibraryExW(path.value().c_str(), nullptr, kLoadFlags);
  const DWORD error = ::GetLastError();
  if (!module) {
    LOG(ERROR) << "load orvosdk failed path:" << path.AsUTF8Unsafe()
               << ",error code:" << static_cast<unsigned long>(error);
    return false;
  }

  // Resolve in slot order; the first missing name ends the binding, later slots stay as they were.
#define ORVO_SDK_RESOLVE_SLOT(name, result, args)                                  \
  name = ToEntryPoint<sdk::name##_fn>(::GetProcAddress(module, #name));            \
  if (!name) {                                                                     \
    LOG(ERROR) << "load function error" << #name;                                  \
    return false;                                                                  \
  }
  ORVO_SDK_ENTRY_POINTS(ORVO_SDK_RESOLVE_SLOT)
#undef ORVO_SDK_RESOLVE_SLOT

  base::FilePath log_dir;
  GetLogDirectory(&log_dir);
  base::FilePath data_dir;
  GetDataDirectory(&data_dir);
  const base::FilePath log_file = log_dir.Append(kSdkLogFile);

  LOG(INFO) << "log path:" << log_dir.AsUTF8Unsafe();
  LOG(INFO) << "log file:" << log_file.AsUTF8Unsafe();
  LOG(INFO) << "data path:" << data_dir.AsUTF8Unsafe();

  if (!KTMediaCAPI_Init2(log_file.value().c_str(), WideLength(log_file), log_dir.value().c_str(),
                         WideLength(log_dir), data_dir.value().c_str(), WideLength(data_dir))) {
    LOG(ERROR) << "call KTMediaCAPI_Init2 failed";
    return false;
  }
  return true;
}

void OrvoSdkWrapper::UnInitialize() {
  LOG(INFO) << "UnInitialize sdk.";
  if (!module) return;
  if (KTMediaCAPI_Uninit) KTMediaCAPI_Uninit();
  ::FreeLibrary(module);
  module = nullptr;
}

}  // namespace orvo
