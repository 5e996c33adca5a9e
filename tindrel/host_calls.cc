#include "tindrel/host_calls.h"

#include <deque>
#include <exception>

#include "base/logging.h"

namespace input {

namespace {

using CallQueue = std::deque<std::function<void()>>;

thread_local int t_depth = 0;
// Made on the first queued call and freed when the outermost call has run the queue: a thread-local
// object with a destructor crashed in winpthreads' thread-exit clean-up under Wine, and a thread
// outside any call has nothing queued anyway.
thread_local CallQueue* t_queue = nullptr;

}  // namespace

HostCall::HostCall() {
  ++t_depth;
}

HostCall::~HostCall() {
  if (t_depth > 1) {
    --t_depth;
    return;
  }
  // Still counted as inside while the queue runs, so that what those calls raise joins the queue.
  while (t_queue != nullptr && !t_queue->empty()) {
    std::function<void()> call = std::move(t_queue->front());
    t_queue->pop_front();
    try {
      call();
    } catch (const std::exception& e) {
      LOG(ERROR) << "host callback failed:" << e.what();
    } catch (...) {
      LOG(ERROR) << "host callback failed.";
    }
  }
  delete t_queue;
  t_queue = nullptr;
  t_depth = 0;
}

bool HostCall::InsideOnThisThread() {
  return t_depth > 0;
}

void HostCall::Queue(std::function<void()> call, bool first) {
  if (t_queue == nullptr) t_queue = new CallQueue();
  if (first) {
    t_queue->push_front(std::move(call));
  } else {
    t_queue->push_back(std::move(call));
  }
}

}  // namespace input
