/*
 * Checks PathService against direct Win32 calls: the fixed keys for the program file, its folder,
 * the current module and the roaming application-data folder, plus overrides of numeric keys with
 * and without folder creation. Overrides stay set in the process after a test ends, so each test
 * uses its own key. The DLL test loads base_test_module.dll and calls its exported functions,
 * which copy PathService results into a caller's buffer, to see the keys as seen from inside a
 * module.
 */
#include "base/path_service.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/tests/test_util.h"

namespace {

using base::FilePath;
using base::PathService;

// Windows compares file names without regard to case, so paths from different sources are compared
// lower-cased.
std::wstring LowerCase(std::wstring text) {
  for (wchar_t& c : text)
    c = static_cast<wchar_t>(towlower(c));
  return text;
}

TEST(PathServiceTest, ExecutableKeys) {
  FilePath exe, exe_dir, module;
  ASSERT_TRUE(PathService::Get(base::FILE_EXE, &exe));
  ASSERT_TRUE(PathService::Get(base::DIR_EXE, &exe_dir));
  ASSERT_TRUE(PathService::Get(base::FILE_MODULE, &module));
  EXPECT_EQ(exe.BaseName().value(), L"base_tests.exe");
  EXPECT_TRUE(exe_dir == exe.DirName());
  // ExeDir comes from GetModuleFileNameW, whose letter case may differ from DIR_EXE.
  EXPECT_EQ(LowerCase(exe_dir.value()), LowerCase(base_test::ExeDir()));
  EXPECT_TRUE(module == exe) << "in the program itself the module is the program";
  EXPECT_TRUE(base_test::IsFile(exe.value()));
}

TEST(PathServiceTest, ModuleOfADllIsTheDll) {
  const std::wstring dll_path = base_test::BesideExe(L"base_test_module.dll");
  HMODULE dll = ::LoadLibraryW(dll_path.c_str());
  ASSERT_NE(dll, nullptr) << ::GetLastError();
  using PathFunction = int (*)(wchar_t*, int);
  // Cast through void* to turn the FARPROC into the exported function's type.
  auto module_path = reinterpret_cast<PathFunction>(reinterpret_cast<void*>(::GetProcAddress(dll, "ModuleFilePath")));
  auto exe_dir_path = reinterpret_cast<PathFunction>(reinterpret_cast<void*>(::GetProcAddress(dll, "ExeDirPath")));
  ASSERT_NE(module_path, nullptr);
  ASSERT_NE(exe_dir_path, nullptr);

  wchar_t buffer[MAX_PATH * 2] = {};
  // The export returns 1 only if the path and its terminator fit into the given size.
  ASSERT_EQ(module_path(buffer, MAX_PATH * 2), 1);
  wchar_t loaded[MAX_PATH * 2] = {};
  ::GetModuleFileNameW(dll, loaded, MAX_PATH * 2);
  // Compared with the loader's own name for the module, so FILE_MODULE must name the DLL, not the
  // program.
  EXPECT_EQ(std::wstring(buffer), std::wstring(loaded));
  EXPECT_EQ(FilePath(buffer).BaseName().value(), L"base_test_module.dll");

  // Inside the DLL the program's folder is still the folder of the host program.
  ASSERT_EQ(exe_dir_path(buffer, MAX_PATH * 2), 1);
  EXPECT_EQ(LowerCase(buffer), LowerCase(base_test::ExeDir()));
  ::FreeLibrary(dll);
}

TEST(PathServiceTest, AppDataIsTheRoamingFolderOfThisUser) {
  FilePath app_data;
  ASSERT_TRUE(PathService::Get(base::DIR_APP_DATA, &app_data));
  wchar_t expected[MAX_PATH] = {};
  // SHGFP_TYPE_CURRENT asks for the folder's present location, the same one DIR_APP_DATA must
  // give.
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, expected), S_OK);
  EXPECT_EQ(app_data.value(), expected);
  EXPECT_TRUE(base_test::IsDirectory(app_data.value()));
  // Under Wine: C:\users\<user>\AppData\Roaming, inside the prefix.
  EXPECT_EQ(LowerCase(app_data.value()).compare(0, 9, L"c:\\users\\"), 0) << app_data.AsUTF8Unsafe();
  EXPECT_EQ(LowerCase(app_data.BaseName().value()), L"roaming");
}

TEST(PathServiceTest, UnknownKeyWithoutOverrideFails) {
  FilePath result(L"untouched");
  // A key with no provider and no override fails and leaves the output path untouched.
  EXPECT_FALSE(PathService::Get(4711, &result));
  EXPECT_EQ(result.value(), L"untouched");
}

TEST(PathServiceTest, OverrideCreatesFolderWhenAsked) {
  base_test::ScopedTempDir temp;
  const FilePath folder(temp.Join(L"daily\\2021_03_08"));
  // The third argument is true for an absolute path and the fourth asks for the folder to be made;
  // both levels of the nested path are created.
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(5001, folder, true, true));
  EXPECT_TRUE(base_test::IsDirectory(folder.value()));
  FilePath result;
  ASSERT_TRUE(PathService::Get(5001, &result));
  EXPECT_EQ(result.value(), folder.value());

  // Without create nothing is made, but the key still takes the path.
  const FilePath elsewhere(temp.Join(L"not_made"));
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(5001, elsewhere, true, false));
  EXPECT_FALSE(base_test::IsDirectory(elsewhere.value()));
  ASSERT_TRUE(PathService::Get(5001, &result));
  EXPECT_EQ(result.value(), elsewhere.value());
}

TEST(PathServiceTest, OverrideOfAFileIsKeptAsItIs) {
  base_test::ScopedTempDir temp;
  ASSERT_TRUE(base_test::WriteFileBytes(temp.Join(L"plain"), "x"));
  // An existing plain file with create set is kept as it is and still becomes the key's path.
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(5002, FilePath(temp.Join(L"plain")), true, true));
  EXPECT_TRUE(base_test::IsFile(temp.Join(L"plain")));
  FilePath result;
  ASSERT_TRUE(PathService::Get(5002, &result));
  EXPECT_EQ(result.value(), temp.Join(L"plain"));
}

TEST(PathServiceTest, FailedCreationRecordsNothing) {
  base_test::ScopedTempDir temp;
  ASSERT_TRUE(base_test::WriteFileBytes(temp.Join(L"plain"), "x"));
  // A folder cannot be made below a plain file, so the override fails and the key stays unset.
  EXPECT_FALSE(PathService::OverrideAndCreateIfNeeded(5003, FilePath(temp.Join(L"plain\\sub")), true, true));
  FilePath result;
  EXPECT_FALSE(PathService::Get(5003, &result));
}

TEST(PathServiceTest, RelativeOverrideIsMadeAbsolute) {
  base_test::ScopedTempDir temp;
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(temp.path().c_str()));
  // The working directory is restored before asserting, so a failure never leaves the process
  // inside a folder that is about to be removed.
  const bool ok = PathService::OverrideAndCreateIfNeeded(5004, FilePath(L"rel\\dir"), false, true);
  ::SetCurrentDirectoryW(previous);
  ASSERT_TRUE(ok);
  FilePath result;
  ASSERT_TRUE(PathService::Get(5004, &result));
  EXPECT_EQ(LowerCase(result.value()), LowerCase(temp.Join(L"rel\\dir")));
  EXPECT_TRUE(base_test::IsDirectory(temp.Join(L"rel\\dir")));
}

TEST(PathServiceTest, ConcurrentLookupsAndOverrides) {
  base_test::ScopedTempDir temp;
  FilePath exe;
  ASSERT_TRUE(PathService::Get(base::FILE_EXE, &exe));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads, 200 rounds each, every thread with its own key 6000 + t.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const FilePath own(temp.Join(L"t" + std::to_wstring(t)));
      for (int i = 0; i < 200; ++i) {
        FilePath path;
        if (!PathService::Get(base::FILE_EXE, &path) || !(path == exe))
          ++wrong;
        if (!PathService::OverrideAndCreateIfNeeded(6000 + t, own, true, false))
          ++wrong;
        if (!PathService::Get(6000 + t, &path) || !(path == own))
          ++wrong;
        // Thread 0 turns the cache off midway while the others keep looking up, so results must
        // stay right with and without caching.
        if (i == 100 && t == 0)
          PathService::DisableCache();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
