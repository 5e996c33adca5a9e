#include "common/user_directories.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/files/file_path.h"
#include "base/tests/test_util.h"
#include "testing/test_host/child_process.h"

namespace {

std::string DateName(const SYSTEMTIME& t) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%04u_%02u_%02u", unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay});
  return buffer;
}

std::string LocalDate() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return DateName(now);
}

std::wstring RoamingAppData() {
  wchar_t path[MAX_PATH] = {};
  ::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

// Runs the helper's "dirs" mode, optionally below another application-data folder, and returns its
// "key=value" lines.
std::map<std::string, std::string> RunDirs(const std::wstring& app_data = std::wstring(), bool twice = false) {
  std::wstring arguments = twice ? L"dirs-twice" : L"dirs";
  if (!app_data.empty())
    arguments += L" \"" + app_data + L"\"";
  test_host::ChildProcess helper;
  test_host::ChildProcess::Options capture;
  capture.capture_output = true;
  std::map<std::string, std::string> values;
  EXPECT_TRUE(helper.Start(base_test::BesideExe(L"base_test_helper.exe"), arguments, capture));
  DWORD exit_code = 1;
  EXPECT_TRUE(helper.Wait(std::chrono::seconds(60), &exit_code));
  EXPECT_EQ(exit_code, 0u) << helper.Error();
  for (const std::string& line : base_test::SplitLines(helper.Output()))
    values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return values;
}

// The helper's date unless the day changed while it ran (then the test cannot tell).
bool StableDate(const std::map<std::string, std::string>& values) {
  return values.at("local_before") == values.at("local_after");
}

TEST(UserDirectoriesTest, EnsureDirectoryExists) {
  base_test::ScopedTempDir temp;
  EXPECT_TRUE(EnsureDirectoryExists(base::FilePath(temp.Join(L"a\\b\\c"))));
  EXPECT_TRUE(base_test::IsDirectory(temp.Join(L"a\\b\\c")));
  EXPECT_TRUE(EnsureDirectoryExists(base::FilePath(temp.Join(L"a\\b\\c"))));
  // A plain file counts as existing and is left alone.
  ASSERT_TRUE(base_test::WriteFileBytes(temp.Join(L"file"), "x"));
  EXPECT_TRUE(EnsureDirectoryExists(base::FilePath(temp.Join(L"file"))));
  EXPECT_TRUE(base_test::IsFile(temp.Join(L"file")));
  // A file in a parent's place cannot be passed.
  EXPECT_FALSE(EnsureDirectoryExists(base::FilePath(temp.Join(L"file\\sub"))));
}

// In this process DIR_APP_DATA is never overridden: the folders lie in the real roaming folder of
// the (Wine) user. Nothing is removed there; other programs' tests may log there.
TEST(UserDirectoriesTest, FoldersBelowTheUsersRoamingFolder) {
  const std::string date = LocalDate();
  base::FilePath log_dir, data_dir;
  GetLogDirectory(&log_dir);
  GetDataDirectory(&data_dir);
  const std::wstring root = RoamingAppData() + L"\\OrvoVurazEroz";
  if (date == LocalDate()) {
    EXPECT_EQ(log_dir.AsUTF8Unsafe(), base_test::Narrow(root) + "\\log\\" + date);
  }
  EXPECT_EQ(data_dir.value(), root + L"\\data");
  EXPECT_TRUE(base_test::IsDirectory(log_dir.value()));
  EXPECT_TRUE(base_test::IsDirectory(data_dir.value()));
}

TEST(UserDirectoriesTest, MissingFoldersAreCreated) {
  base_test::ScopedTempDir temp;
  const std::wstring app_data = temp.Join(L"Roaming");  // not there yet either
  const std::map<std::string, std::string> values = RunDirs(app_data);
  ASSERT_TRUE(StableDate(values));
  const std::string root = base_test::Narrow(app_data) + "\\OrvoVurazEroz";
  EXPECT_EQ(values.at("log"), root + "\\log\\" + values.at("local_before"));
  EXPECT_EQ(values.at("data"), root + "\\data");
  EXPECT_EQ(values.at("registered"), values.at("log"));
  EXPECT_EQ(values.at("daily"), values.at("log"));
  const std::wstring date = std::wstring(values.at("local_before").begin(), values.at("local_before").end());
  EXPECT_EQ(base_test::ListTree(app_data),
            (std::vector<std::wstring>{L"OrvoVurazEroz", L"OrvoVurazEroz\\data", L"OrvoVurazEroz\\log",
                                       L"OrvoVurazEroz\\log\\" + date}));
}

TEST(UserDirectoriesTest, SecondCallCreatesNothing) {
  base_test::ScopedTempDir temp;
  const std::map<std::string, std::string> first = RunDirs(temp.path());
  ASSERT_TRUE(StableDate(first));
  const std::wstring day = temp.Join(L"OrvoVurazEroz\\log\\") +
                           std::wstring(first.at("local_before").begin(), first.at("local_before").end());
  const std::vector<std::wstring> tree = base_test::ListTree(temp.path());
  const unsigned long long created = base_test::CreationTime(day);
  ASSERT_NE(created, 0u);
  ::Sleep(20);
  const std::map<std::string, std::string> second = RunDirs(temp.path(), /*twice=*/true);
  ASSERT_TRUE(StableDate(second));
  ASSERT_EQ(first.at("local_before"), second.at("local_before"));
  EXPECT_EQ(second.at("log"), first.at("log"));
  EXPECT_EQ(second.at("data"), first.at("data"));
  EXPECT_EQ(base_test::ListTree(temp.path()), tree);
  EXPECT_EQ(base_test::CreationTime(day), created) << "the day's folder was made again";
}

TEST(UserDirectoriesTest, PlainFileInTheDaysPlaceCountsAsExisting) {
  base_test::ScopedTempDir temp;
  const std::string date = LocalDate();
  const std::wstring log = temp.Join(L"OrvoVurazEroz\\log");
  ASSERT_TRUE(::CreateDirectoryW(temp.Join(L"OrvoVurazEroz").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(log.c_str(), nullptr));
  const std::wstring day = log + L"\\" + std::wstring(date.begin(), date.end());
  ASSERT_TRUE(base_test::WriteFileBytes(day, "not a folder"));

  const std::map<std::string, std::string> values = RunDirs(temp.path());
  if (values.at("local_before") != date || !StableDate(values))
    GTEST_SKIP() << "the day changed during the test";
  EXPECT_EQ(values.at("log"), base_test::Narrow(day)) << "the path is handed out all the same";
  EXPECT_EQ(base_test::ReadFileBytes(day), "not a folder");
  // RegisterLogDirectory: something exists, so nothing is created and the key is recorded.
  EXPECT_EQ(values.at("registered"), base_test::Narrow(day));
  EXPECT_EQ(values.at("daily"), base_test::Narrow(day));
}

TEST(UserDirectoriesTest, FolderThatCannotBeCreatedIsHandedOutAnyway) {
  base_test::ScopedTempDir temp;
  ASSERT_TRUE(base_test::WriteFileBytes(temp.Join(L"OrvoVurazEroz"), "a file in the root's place"));
  const std::map<std::string, std::string> values = RunDirs(temp.path());
  ASSERT_TRUE(StableDate(values));
  const std::string root = base_test::Narrow(temp.Join(L"OrvoVurazEroz"));
  EXPECT_EQ(values.at("log"), root + "\\log\\" + values.at("local_before"));
  EXPECT_EQ(values.at("data"), root + "\\data");
  EXPECT_EQ(values.at("registered"), values.at("log"));
  EXPECT_EQ(values.at("daily"), "<none>") << "nothing is recorded when the folder cannot be made";
  EXPECT_EQ(base_test::ListTree(temp.path()), std::vector<std::wstring>{L"OrvoVurazEroz"});
}

// Registered twice in ctest, with the time zone of the Wine process set far east (UTC+14) and far
// west (UTC-12): at any moment at least one of them has a local date other than the UTC date.
TEST(UserDirectoriesTimeZoneTest, DayFolderUsesTheLocalDate) {
  char tz[64] = {};
  if (!::GetEnvironmentVariableA("TZ", tz, sizeof(tz)))
    GTEST_SKIP() << "run with TZ set for the Wine process";
  base_test::ScopedTempDir temp;
  const std::map<std::string, std::string> values = RunDirs(temp.path());
  ASSERT_TRUE(StableDate(values));
  if (values.at("local_before") == values.at("utc"))
    GTEST_SKIP() << "local date and UTC date agree at this hour in TZ=" << tz;
  const std::string root = base_test::Narrow(temp.Join(L"OrvoVurazEroz"));
  EXPECT_EQ(values.at("log"), root + "\\log\\" + values.at("local_before"));
  EXPECT_NE(values.at("log"), root + "\\log\\" + values.at("utc"));
  // This process's own call agrees with the C run time's localtime, which reads the same TZ.
  time_t now = time(nullptr);
  const std::tm* local = localtime(&now);
  char crt_date[16];
  strftime(crt_date, sizeof(crt_date), "%Y_%m_%d", local);
  base::FilePath log_dir;
  GetLogDirectory(&log_dir);
  if (LocalDate() == values.at("local_before")) {
    EXPECT_EQ(log_dir.BaseName().AsUTF8Unsafe(), std::string(crt_date));
  }
  // The data folder does not depend on the date.
  EXPECT_EQ(values.at("data"), root + "\\data");
}

TEST(UserDirectoriesTest, DpiScaleFactor) {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  EXPECT_GT(dpi, 0);
  EXPECT_DOUBLE_EQ(GetDpiScaleFactor(), dpi / 96.0);
  EXPECT_DOUBLE_EQ(GetDpiScaleFactor(), dpi / 96.0);
}

}  // namespace
