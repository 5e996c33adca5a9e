#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <vector>

namespace base {

// Runs registered hooks, last registered first, when it is destroyed. Managers nest: the newest
// live one (innermost) receives every registration until it is destroyed, then the one that was
// live before it takes over. Registration may come from any thread. With no live manager a
// registration is dropped and its hook never runs.
class AtExitManager {
 public:
  using AtExitCallbackType = void (*)(void*);

  AtExitManager();
  ~AtExitManager();

  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;

  // Adds a hook to the innermost live manager. A hook registered while the manager runs its hooks
  // still runs, after the ones already taken.
  static void RegisterCallback(AtExitCallbackType func, void* param);

 private:
  struct Hook {
    AtExitCallbackType func;
    void* param;
  };

  std::vector<Hook> hooks_;  // guarded by the managers' process-wide lock
  AtExitManager* outer_;     // the manager that was innermost when this one was made
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
