#ifndef COMMON_USER_DIRECTORIES_H_
#define COMMON_USER_DIRECTORIES_H_

#include "base/files/file_path.h"

// The per-user folders, below the roaming application-data folder:
//   OrvoVurazEroz\log\<local date as %Y_%m_%d>   one log folder per day
//   OrvoVurazEroz\data                           the data folder
// Every call computes its path afresh; nothing reports an error or logs.

// The path key under which tindrel records its log folder of the day.
constexpr int DIR_DAILY_LOG = 119;

// True when something (folder or file) already exists at `dir`; else creates the folder with every
// missing parent and returns whether that worked.
bool EnsureDirectoryExists(const base::FilePath& dir);

// The log folder of the current local day, created when missing (a failure is ignored).
void GetLogDirectory(base::FilePath* dir);

// The data folder, created when missing (a failure is ignored).
void GetDataDirectory(base::FilePath* dir);

// The log folder of the current local day, created when nothing is there and then recorded in the
// path service under DIR_DAILY_LOG (nothing is recorded when it cannot be created).
void RegisterLogDirectory(base::FilePath* dir);

// The screen's horizontal logical pixels per inch divided by 96, computed on the first call.
double GetDpiScaleFactor();

#endif  // COMMON_USER_DIRECTORIES_H_
