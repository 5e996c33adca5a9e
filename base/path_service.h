#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

#include "base/base_paths.h"
#include "base/files/file_path.h"

namespace base {

// Looks up well-known paths by key (see base_paths.h). Safe to use from any thread.
class PathService {
 public:
  PathService() = delete;

  // Stores the path for `key` in *result and returns true; an override of the key comes first.
  // On false (unknown key, or the system cannot tell) *result is left as it was.
  static bool Get(int key, FilePath* result);

  // Computes every later lookup afresh instead of keeping the first answer.
  static void DisableCache();

  // Makes `path` the value of `key` (any key, also one that nothing computes). When `create` is
  // true and nothing exists at the path, the folder is created with its parents; when that fails
  // nothing is recorded and the result is false. A path that is not absolute (`is_absolute` false)
  // is made absolute against the current folder first.
  static bool OverrideAndCreateIfNeeded(int key, const FilePath& path, bool is_absolute, bool create);
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
