#include "common/user_directories.h"

#include <windows.h>

#include <atomic>
#include <ctime>
#include <cwchar>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"

namespace {

constexpr wchar_t kRootFolder[] = L"OrvoVurazEroz";
constexpr wchar_t kLogFolder[] = L"log";
constexpr wchar_t kDataFolder[] = L"data";

base::FilePath AppDataDirectory() {
  base::FilePath dir;
  // On failure the path stays empty and the folders below are taken relative to the current folder.
  base::PathService::Get(base::DIR_APP_DATA, &dir);
  return dir;
}

// Today's local date as "%Y_%m_%d". The date comes from the system's time zone (GetLocalTime) and
// not from the C run time's localtime, which follows a TZ variable of its own syntax when one is set.
std::wstring LocalDateName() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  std::tm date = {};
  date.tm_year = now.wYear - 1900;
  date.tm_mon = now.wMonth - 1;
  date.tm_mday = now.wDay;
  date.tm_wday = now.wDayOfWeek;
  date.tm_hour = now.wHour;
  date.tm_min = now.wMinute;
  date.tm_sec = now.wSecond;
  date.tm_isdst = -1;
  wchar_t buffer[64] = {};
  std::wcsftime(buffer, 64, L"%Y_%m_%d", &date);
  return buffer;
}

base::FilePath DailyLogDirectory() {
  return AppDataDirectory().Append(kRootFolder).Append(kLogFolder).Append(LocalDateName());
}

}  // namespace

bool EnsureDirectoryExists(const base::FilePath& dir) {
  if (base::PathExists(dir))
    return true;
  return base::CreateDirectoryAndGetError(dir, nullptr);
}

void GetLogDirectory(base::FilePath* dir) {
  *dir = DailyLogDirectory();
  EnsureDirectoryExists(*dir);
}

void GetDataDirectory(base::FilePath* dir) {
  *dir = AppDataDirectory().Append(kRootFolder).Append(kDataFolder);
  EnsureDirectoryExists(*dir);
}

void RegisterLogDirectory(base::FilePath* dir) {
  *dir = DailyLogDirectory();
  base::PathService::OverrideAndCreateIfNeeded(DIR_DAILY_LOG, *dir, true, true);
}

double GetDpiScaleFactor() {
  // Not locked: racing first calls both compute and store the same value.
  static std::atomic<bool> computed{false};
  static std::atomic<double> cached{0.0};
  if (!computed.load(std::memory_order_acquire)) {
    HDC screen = ::GetDC(nullptr);
    cached.store(::GetDeviceCaps(screen, LOGPIXELSX) / 96.0, std::memory_order_relaxed);
    ::ReleaseDC(nullptr, screen);
    computed.store(true, std::memory_order_release);
  }
  return cached.load(std::memory_order_relaxed);
}
