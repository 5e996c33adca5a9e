// The I/O service of the pipe channel: one asio I/O context and the one detached thread that runs
// it. Every asynchronous operation of the pipe endpoint completes on that thread.
//
// Lifecycle: Created (work held, no thread) -> Start -> Running -> Stop (work released; the context
// keeps serving pending operations and returns when none is left) -> Ended. The service is never
// restarted. Always owned through std::shared_ptr (made with std::make_shared): the running thread
// holds a reference of its own until it ends. A thread that ends for any other reason (a handler
// threw) runs the ended handler first, so that its owner learns that nothing completes any more.
#ifndef IPC_ASYNC_PIPE_H_
#define IPC_ASYNC_PIPE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace asio {
class io_context;
}  // namespace asio

namespace ipc {

class AsyncPipe : public std::enable_shared_from_this<AsyncPipe> {
 public:
  AsyncPipe();
  ~AsyncPipe();
  AsyncPipe(const AsyncPipe&) = delete;
  AsyncPipe& operator=(const AsyncPipe&) = delete;

  // Starts the detached I/O thread. Returns false, and does nothing, when the service was already
  // started. Throws std::system_error when the thread cannot be created.
  bool Start();

  // Releases the work guard so that the context's run returns once no operation is pending. Does
  // nothing before Start or after an earlier Stop. Never interrupts a pending operation.
  void Stop();

  // Called on the I/O thread as it ends, when it ends for a reason other than Stop: an exception
  // escaped a handler, or the context's run returned although Stop was never called. Set it
  // before anything is posted to the context. Must not throw.
  void SetEndedHandler(std::function<void()> on_ended);

  // The body of the I/O thread: runs the context; returns the number of handlers run, or 0 when a
  // handler threw (the exception ends the thread; the ended handler is told).
  size_t Run();

  asio::io_context& GetIoContext();

 private:
  struct WorkGuard;

  std::unique_ptr<asio::io_context> io_context_;
  std::atomic<int32_t> running_{0};
  std::shared_ptr<WorkGuard> work_;
  std::mutex ended_mutex_;
  std::function<void()> on_ended_;  // guarded by ended_mutex_
};

}  // namespace ipc

#endif  // IPC_ASYNC_PIPE_H_
