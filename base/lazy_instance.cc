/*
 * Moves the lazy-instance state word between 0, creating and the object's address.
 */
#include "base/lazy_instance.h"

#include <windows.h>

#include "base/at_exit.h"

namespace base {
namespace internal {

bool NeedsLazyInstance(std::atomic<uintptr_t>* state) {
  for (int spins = 0;; ++spins) {
    uintptr_t expected = 0;
    // Only the caller whose exchange moves 0 to creating builds the object; a failed exchange
    // leaves the word it saw in expected.
    if (state->compare_exchange_strong(expected, kLazyInstanceCreating, std::memory_order_acquire))
      return true;
    if (expected > kLazyInstanceCreating)
      return false;
    // Another thread is constructing: give it the processor, then sleep if it takes long.
    if (spins < 100)
      ::SwitchToThread();
    else
      ::Sleep(1);
  }
}

void CompleteLazyInstance(std::atomic<uintptr_t>* state, void* instance, void (*destructor)(void*),
                          void* destructor_arg) {
  // The release store makes the built object visible before its address is.
  state->store(reinterpret_cast<uintptr_t>(instance), std::memory_order_release);
  if (destructor)
    AtExitManager::RegisterCallback(destructor, destructor_arg);
}

void AbandonLazyInstance(std::atomic<uintptr_t>* state) {
  // Callers that are waiting then retry from 0.
  state->store(0, std::memory_order_release);
}

}  // namespace internal
}  // namespace base
