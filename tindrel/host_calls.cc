#include "tindrel/host_calls.h"

#include <deque>
#include <exception>
#include <utility>

#include "base/logging.h"

namespace input {

namespace {

struct Queued {
  std::function<void()> fn;
  bool host_call;  // a call into the host (else a producer, which makes its own calls)
};
using CallQueue = std::deque<Queued>;

// Host callbacks running on this thread (nested ones counted too).
thread_local int t_callbacks = 0;
// The queue is being run on this thread.
thread_local bool t_running_queue = false;
// Made on the first queued call and freed when the queue has run: a thread-local object with a
// destructor crashed in winpthreads' thread-exit clean-up under Wine, and a thread outside any call
// has nothing queued anyway.
thread_local CallQueue* t_queue = nullptr;

void Enqueue(const std::function<void()>& fn, bool host_call) {
  if (t_queue == nullptr) t_queue = new CallQueue();
  t_queue->push_back({fn, host_call});
}

// Marks the thread as inside a host callback for its lifetime.
class InCallback {
 public:
  InCallback() { ++t_callbacks; }
  ~InCallback() { --t_callbacks; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// Runs what was queued while callbacks ran, unless that is already under way further up this
// thread's stack (a producer run from the queue delivering its records).
void RunQueue() {
  if (t_running_queue || t_callbacks > 0) return;
  t_running_queue = true;
  while (t_queue != nullptr && !t_queue->empty()) {
    Queued next = std::move(t_queue->front());
    t_queue->pop_front();
    try {
      if (next.host_call) {
        InCallback callback;
        next.fn();
      } else {
        next.fn();
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "host callback failed:" << e.what();
    } catch (...) {
      LOG(ERROR) << "host callback failed.";
    }
  }
  delete t_queue;
  t_queue = nullptr;
  t_running_queue = false;
}

// Runs the queue as the outermost callback's scope ends, also when the callback threw.
class QueueRunner {
 public:
  ~QueueRunner() { RunQueue(); }
};

}  // namespace

void HostCall::Run(const std::function<void()>& call) {
  if (t_callbacks > 0) {
    Enqueue(call, /*host_call=*/true);
    return;
  }
  QueueRunner then_the_queue;
  InCallback callback;
  call();
}

void HostCall::Defer(const std::function<void()>& produce) {
  if (t_callbacks > 0) {
    Enqueue(produce, /*host_call=*/false);
    return;
  }
  produce();
}

bool HostCall::InsideOnThisThread() {
  return t_callbacks > 0;
}

}  // namespace input
