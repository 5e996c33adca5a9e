#ifndef BASE_BASE_PATHS_H_
#define BASE_BASE_PATHS_H_

namespace base {

// Keys that base::PathService computes itself. Other numbers are free for a program's own keys,
// which only overrides give a value.
enum BasePathKey : int {
  DIR_EXE = 1,   // folder of the process's executable file
  FILE_EXE,      // the process's executable file
  FILE_MODULE,   // the module (executable or DLL) that holds this code
  DIR_APP_DATA,  // the user's roaming application-data folder (CSIDL_APPDATA)
};

}  // namespace base

#endif  // BASE_BASE_PATHS_H_
