#ifndef BASE_LAZY_INSTANCE_H_
#define BASE_LAZY_INSTANCE_H_

#include <atomic>
#include <cstdint>
#include <new>

// A process-wide object made on first use in static storage of its own (no heap for the object):
//
//   base::LazyInstance<Foo>::DestructorAtExit g_foo = LAZY_INSTANCE_INITIALIZER;
//   g_foo.Get().Bar();
//
// The holder is constant-initialised and trivially destructible, so it may be used from any static
// constructor or destructor. Concurrent first uses make the object once: the other callers wait
// until it is finished. DestructorAtExit registers a hook with the innermost live
// base::AtExitManager that destroys the object and returns the holder to "not created", so a later
// use makes a new one. Leaky objects are never destroyed.
#define LAZY_INSTANCE_INITIALIZER \
  {}

namespace base {

namespace internal {

// The state word: 0 (not created), kLazyInstanceCreating, or the object's address.
constexpr uintptr_t kLazyInstanceCreating = 1;

// Moves the state from 0 to creating and returns true: the caller must make the object. Returns
// false once another thread has made it; waits while one is making it.
bool NeedsLazyInstance(std::atomic<uintptr_t>* state);

// Publishes the made object and, when `destructor` is set, registers it with the innermost live
// at-exit manager.
void CompleteLazyInstance(std::atomic<uintptr_t>* state, void* instance, void (*destructor)(void*),
                          void* destructor_arg);

// The constructor threw: back to 0, so that the next use tries again.
void AbandonLazyInstance(std::atomic<uintptr_t>* state);

template <typename T, bool kDestroyAtExit>
class LazyInstanceImpl {
 public:
  constexpr LazyInstanceImpl() = default;
  LazyInstanceImpl(const LazyInstanceImpl&) = delete;
  LazyInstanceImpl& operator=(const LazyInstanceImpl&) = delete;

  T& Get() { return *Pointer(); }
  T* operator->() { return Pointer(); }

  T* Pointer() {
    const uintptr_t value = state_.load(std::memory_order_acquire);
    if (value > kLazyInstanceCreating)
      return reinterpret_cast<T*>(value);
    return Create();
  }

  bool IsCreated() const { return state_.load(std::memory_order_acquire) > kLazyInstanceCreating; }

 private:
  T* Create() {
    if (!NeedsLazyInstance(&state_))
      return reinterpret_cast<T*>(state_.load(std::memory_order_acquire));
    T* instance;
    try {
      instance = new (static_cast<void*>(storage_)) T();
    } catch (...) {
      AbandonLazyInstance(&state_);
      throw;
    }
    CompleteLazyInstance(&state_, instance, kDestroyAtExit ? &DestroyAtExit : nullptr, this);
    return instance;
  }

  static void DestroyAtExit(void* holder) {
    auto* self = static_cast<LazyInstanceImpl*>(holder);
    reinterpret_cast<T*>(self->state_.load(std::memory_order_acquire))->~T();
    self->state_.store(0, std::memory_order_release);
  }

  std::atomic<uintptr_t> state_{0};
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

}  // namespace internal

template <typename T>
class LazyInstance {
 public:
  using DestructorAtExit = internal::LazyInstanceImpl<T, true>;
  using Leaky = internal::LazyInstanceImpl<T, false>;

  LazyInstance() = delete;
};

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_H_
