// Every call into the host's callbacks goes through HostCall. The host may call the exports from
// inside a callback; whatever such a call would deliver on the same thread (a release, the lock-key
// report) must not reach the host nested inside the callback that is still running, or the host
// would see a release before the press it is handling. So a call made while the thread is already
// inside one is queued, and the queue runs, in order, as soon as the outermost call has returned.
// Nothing here takes a lock: each thread has its own queue.
#ifndef TINDREL_HOST_CALLS_H_
#define TINDREL_HOST_CALLS_H_

#include <functional>
#include <utility>

namespace input {

class HostCall {
 public:
  // Marks the calling thread as inside a call into the host for its lifetime; when the outermost
  // one ends, the calls queued meanwhile run (an exception from one of them is logged and the rest
  // still run).
  HostCall();
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  // Runs `call` now, inside a HostCall, or queues it when the thread is inside one already.
  template <typename Fn>
  static void Run(Fn&& call) {
    if (InsideOnThisThread()) {
      Queue(std::function<void()>(std::forward<Fn>(call)), /*first=*/false);
      return;
    }
    HostCall scope;
    call();
  }

  // Queues `call` ahead of everything queued on this thread; only inside a HostCall.
  static void RunNextOnThisThread(std::function<void()> call) { Queue(std::move(call), /*first=*/true); }

  static bool InsideOnThisThread();

 private:
  static void Queue(std::function<void()> call, bool first);
};

}  // namespace input

#endif  // TINDREL_HOST_CALLS_H_
