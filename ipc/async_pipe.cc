#include "ipc/async_pipe.h"

#include <exception>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace ipc {

struct AsyncPipe::WorkGuard {
  explicit WorkGuard(asio::io_context& context) : guard(context.get_executor()) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

AsyncPipe::AsyncPipe()
    : io_context_(std::make_unique<asio::io_context>()),
      work_(std::make_shared<WorkGuard>(*io_context_)) {}

// Members go in reverse order: the work guard before the context it refers to. Destroying the
// context destroys every handler that never ran, without calling it.
AsyncPipe::~AsyncPipe() = default;

bool AsyncPipe::Start() {
  if (running_.exchange(1) != 0) {
    return false;
  }
  std::shared_ptr<AsyncPipe> self = shared_from_this();
  std::thread thread([self] { self->Run(); });
  thread.detach();
  return true;
}

void AsyncPipe::Stop() {
  if (running_.exchange(0) == 1) {
    work_.reset();
  }
}

size_t AsyncPipe::Run() {
  try {
    return io_context_->run();
  } catch (const std::exception&) {
    return 0;
  }
}

asio::io_context& AsyncPipe::GetIoContext() {
  return *io_context_;
}

}  // namespace ipc
