// Every call into the host's callbacks goes through HostCall. The host may call the exports from
// inside a callback, and a callback may run a modal loop that dispatches the library's own messages
// on the same thread; what either would deliver on that thread (the lock-key report, a mouse report)
// must not reach the host nested inside the callback that is still running. So while a callback
// runs on a thread, calls into the host made there are queued, and the queue runs, in order, as soon
// as that callback has returned. Nothing here takes a lock: each thread has its own queue.
#ifndef TINDREL_HOST_CALLS_H_
#define TINDREL_HOST_CALLS_H_

#include <functional>

namespace input {

class HostCall {
 public:
  // Runs `call`, a call into the host, now, or queues it while a callback runs on this thread. After
  // a call run now, whatever was queued meanwhile runs (a queued call that throws is logged, and the
  // rest still run); an exception from `call` itself reaches the caller.
  static void Run(const std::function<void()>& call);

  // Runs `produce`, which makes records and hands them to Run, now, or queues it while a callback
  // runs on this thread. Queued, it runs where no callback of this thread is running, so the
  // records it makes are delivered by it at once (and it can look again, just before each, whether
  // a record is still due).
  static void Defer(const std::function<void()>& produce);

  // True while a host callback runs on this thread.
  static bool InsideOnThisThread();
};

}  // namespace input

#endif  // TINDREL_HOST_CALLS_H_
