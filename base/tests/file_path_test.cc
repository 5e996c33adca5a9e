/*
 * Checks FilePath's string operations and two file utilities on Windows paths. Table tests compare
 * DirName, BaseName, Extension, ReplaceExtension and Append against expected text for drive-only,
 * root, UNC, relative and trailing-separator paths, and further tests pin equality and UTF-8
 * output. The file-utility tests build paths inside a ScopedTempDir with Join and check PathExists
 * and CreateDirectoryAndGetError with missing parents, a file in the way, a relative path and
 * eight threads racing on one tree.
 */
#include "base/files/file_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
#include "base/tests/test_util.h"

namespace {

using base::FilePath;

// Expected results for one path; an empty with_log_extension means ReplaceExtension returns an
// empty path, as for a bare root, a drive, "." or "..".
struct PathCase {
  const wchar_t* path;
  const wchar_t* dir_name;
  const wchar_t* base_name;
  const wchar_t* extension;
  const wchar_t* with_log_extension;  // ReplaceExtension(L"log")
};

TEST(FilePathTest, DirNameBaseNameExtension) {
  const PathCase cases[] = {
      {L"C:\\app\\kelvane.exe", L"C:\\app", L"kelvane.exe", L".exe", L"C:\\app\\kelvane.log"},
      {L"C:\\app\\tindrel.dll", L"C:\\app", L"tindrel.dll", L".dll", L"C:\\app\\tindrel.log"},
      {L"C:\\a.b\\file", L"C:\\a.b", L"file", L"", L"C:\\a.b\\file.log"},
      {L"C:\\dir\\archive.tar.gz", L"C:\\dir", L"archive.tar.gz", L".gz", L"C:\\dir\\archive.tar.log"},
      {L"C:\\dir\\sub\\", L"C:\\dir", L"sub", L"", L"C:\\dir\\sub\\.log"},
      {L"C:/dir/x.txt", L"C:/dir", L"x.txt", L".txt", L"C:/dir/x.log"},
      {L"C:\\file.txt", L"C:\\", L"file.txt", L".txt", L"C:\\file.log"},
      {L"C:\\", L"C:\\", L"\\", L"", L""},
      {L"C:", L"C:", L"", L"", L""},
      {L"C:name.ext", L"C:", L"name.ext", L".ext", L"C:name.log"},
      {L"name.ext", L".", L"name.ext", L".ext", L"name.log"},
      {L"a\\\\b", L"a", L"b", L"", L"a\\\\b.log"},
      {L"\\\\server\\share", L"\\\\server", L"share", L"", L"\\\\server\\share.log"},
      {L"dir\\..", L"dir", L"..", L"", L""},
      {L"dir\\.", L"dir", L".", L"", L""},
      {L"dir\\name.", L"dir", L"name.", L".", L"dir\\name.log"},
      {L"", L".", L"", L"", L""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(base_test::Narrow(c.path));
    const FilePath path(c.path);
    EXPECT_EQ(path.DirName().value(), c.dir_name);
    EXPECT_EQ(path.BaseName().value(), c.base_name);
    EXPECT_EQ(path.Extension(), c.extension);
    EXPECT_EQ(path.ReplaceExtension(L"log").value(), c.with_log_extension);
  }
}

TEST(FilePathTest, ReplaceExtensionWithOrWithoutDot) {
  const FilePath path(L"C:\\app\\kelvane.exe");
  EXPECT_EQ(path.ReplaceExtension(L".log").value(), L"C:\\app\\kelvane.log");
  EXPECT_EQ(path.ReplaceExtension(L"log").value(), L"C:\\app\\kelvane.log");
  // An empty or "." extension removes the old one instead of leaving a trailing dot, and a leading
  // dot on the new one is optional.
  EXPECT_EQ(path.ReplaceExtension(L"").value(), L"C:\\app\\kelvane");
  EXPECT_EQ(path.ReplaceExtension(L".").value(), L"C:\\app\\kelvane");
  // As the programs build their log file names: module path -> ".log" -> base name.
  EXPECT_EQ(FilePath(L"C:\\Program Files\\Host\\tindrel.dll").ReplaceExtension(L"log").BaseName().value(), L"tindrel.log");
}

// Append puts in one separator unless the base already ends in one, is empty, or is a bare drive
// such as C:, which stays drive-relative (C: plus dir gives C:dir); an empty component leaves the
// base unchanged.
TEST(FilePathTest, Append) {
  const struct {
    const wchar_t* base;
    const wchar_t* component;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\users\\me", L"OrvoVurazEroz", L"C:\\users\\me\\OrvoVurazEroz"},
      {L"C:\\users\\me\\", L"log", L"C:\\users\\me\\log"},
      {L"C:/users/me/", L"log", L"C:/users/me/log"},
      {L"", L"OrvoVurazEroz", L"OrvoVurazEroz"},
      {L"C:\\dir", L"", L"C:\\dir"},
      {L"C:", L"dir", L"C:dir"},
      {L"C:\\", L"dir", L"C:\\dir"},
      {L"rel", L"a\\b", L"rel\\a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base_test::Narrow(c.base) + " + " + base_test::Narrow(c.component));
    EXPECT_EQ(FilePath(c.base).Append(c.component).value(), c.expected);
    // The FilePath overload must give the same result as the string one.
    EXPECT_EQ(FilePath(c.base).Append(FilePath(c.component)).value(), c.expected);
  }
  // Chained, as the per-user folders are built.
  EXPECT_EQ(FilePath(L"C:\\AppData").Append(L"OrvoVurazEroz").Append(L"log").Append(L"2021_03_07").value(),
            L"C:\\AppData\\OrvoVurazEroz\\log\\2021_03_07");
}

// Only the drive letter is compared without case: a directory differing in case, or an extra
// trailing separator, makes paths unequal.
TEST(FilePathTest, EqualityIgnoresOnlyDriveLetterCase) {
  EXPECT_TRUE(FilePath(L"c:\\Dir\\x") == FilePath(L"C:\\Dir\\x"));
  EXPECT_FALSE(FilePath(L"C:\\dir\\x") == FilePath(L"C:\\Dir\\x"));
  EXPECT_FALSE(FilePath(L"C:\\dir") == FilePath(L"C:\\dir\\"));
  EXPECT_TRUE(FilePath() == FilePath(L""));
  EXPECT_TRUE(FilePath().empty());
  EXPECT_FALSE(FilePath(L"x").empty());
}

TEST(FilePathTest, Utf8Text) {
  // The last character lies outside the Basic Multilingual Plane, so it is a surrogate pair in the
  // wide string and must come out as one four-byte UTF-8 sequence.
  const FilePath path(L"C:\\users\\J\u00fcrgen\\\u4e2d\\\U0001F600.log");
  const std::string utf8 = "C:\\users\\J\xc3\xbcrgen\\\xe4\xb8\xad\\\xf0\x9f\x98\x80.log";
  EXPECT_EQ(path.AsUTF8Unsafe(), utf8);
  std::ostringstream out;
  out << path;
  EXPECT_EQ(out.str(), utf8);
}

// ---- file utilities ------------------------------------------------------------------------------

TEST(FileUtilTest, PathExists) {
  base_test::ScopedTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  // A real file lets PathExists be checked on a file as well as on the folder itself.
  ASSERT_TRUE(base_test::WriteFileBytes(temp.Join(L"file.txt"), "x"));
  EXPECT_TRUE(base::PathExists(FilePath(temp.path())));
  EXPECT_TRUE(base::PathExists(FilePath(temp.Join(L"file.txt"))));
  EXPECT_FALSE(base::PathExists(FilePath(temp.Join(L"missing"))));
  EXPECT_FALSE(base::PathExists(FilePath(temp.Join(L"missing\\deeper"))));
}

TEST(FileUtilTest, CreateDirectoryMakesEveryMissingParent) {
  base_test::ScopedTempDir temp;
  const FilePath deep(temp.Join(L"a\\b\\c\\d"));
  unsigned long error = 12345;
  EXPECT_TRUE(base::CreateDirectoryAndGetError(deep, &error));
  EXPECT_TRUE(base_test::IsDirectory(temp.Join(L"a\\b\\c\\d")));
  // Already there: still true, nothing to report.
  EXPECT_TRUE(base::CreateDirectoryAndGetError(deep, nullptr));
  EXPECT_TRUE(base::CreateDirectoryAndGetError(FilePath(temp.Join(L"a\\b\\")), nullptr));
  // Forward slashes are accepted; the result is checked under backslashes.
  EXPECT_TRUE(base::CreateDirectoryAndGetError(FilePath(temp.Join(L"x/y")), nullptr));
  EXPECT_TRUE(base_test::IsDirectory(temp.Join(L"x\\y")));
}

TEST(FileUtilTest, CreateDirectoryRefusesAFileInTheWay) {
  base_test::ScopedTempDir temp;
  ASSERT_TRUE(base_test::WriteFileBytes(temp.Join(L"file"), "content"));
  unsigned long error = 0;
  // A file where the directory should be, or anywhere among its parents, makes the call fail with
  // a nonzero error and leaves the file's content as it was.
  EXPECT_FALSE(base::CreateDirectoryAndGetError(FilePath(temp.Join(L"file")), &error));
  EXPECT_NE(error, 0u);
  error = 0;
  EXPECT_FALSE(base::CreateDirectoryAndGetError(FilePath(temp.Join(L"file\\sub\\deeper")), &error));
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(base::CreateDirectoryAndGetError(FilePath(temp.Join(L"file\\sub")), nullptr));
  EXPECT_EQ(base_test::ReadFileBytes(temp.Join(L"file")), "content");
}

TEST(FileUtilTest, CreateDirectoryRelativeToCurrentFolder) {
  base_test::ScopedTempDir temp;
  // The current directory is process-wide, so it is saved and put back straight after the call,
  // before any check, and later tests don't start in the temporary folder.
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(temp.path().c_str()));
  const bool created = base::CreateDirectoryAndGetError(FilePath(L"rel\\sub"), nullptr);
  ::SetCurrentDirectoryW(previous);
  EXPECT_TRUE(created);
  EXPECT_TRUE(base_test::IsDirectory(temp.Join(L"rel\\sub")));
}

// Eight threads create the same tree at once; every call must return true even when another thread
// makes a level first, so an existing directory at any level has to count as success.
TEST(FileUtilTest, ConcurrentCreationOfTheSameTree) {
  base_test::ScopedTempDir temp;
  const FilePath deep(temp.Join(L"p\\q\\r\\s"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (!base::CreateDirectoryAndGetError(deep, nullptr))
        ++failures;
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(base_test::IsDirectory(deep.value()));
}

}  // namespace
