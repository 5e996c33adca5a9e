#include "base/at_exit.h"

#include <mutex>

namespace base {

namespace {

// Both are constant-initialised, so registrations from static constructors are safe.
std::mutex g_lock;
AtExitManager* g_innermost = nullptr;

}  // namespace

AtExitManager::AtExitManager() {
  std::lock_guard<std::mutex> lock(g_lock);
  outer_ = g_innermost;
  g_innermost = this;
}

AtExitManager::~AtExitManager() {
  for (;;) {
    std::vector<Hook> hooks;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      if (hooks_.empty()) {
        // Leave the chain under the same lock, so that no registration can land here any more.
        if (g_innermost == this) {
          g_innermost = outer_;
        } else {
          for (AtExitManager* m = g_innermost; m; m = m->outer_) {
            if (m->outer_ == this) {
              m->outer_ = outer_;
              break;
            }
          }
        }
        return;
      }
      hooks.swap(hooks_);
    }
    // Hooks run unlocked: they may register more hooks or create lazy instances.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      it->func(it->param);
  }
}

// static
void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_innermost)
    return;
  g_innermost->hooks_.push_back(Hook{func, param});
}

}  // namespace base
