#include "ipc/async_pipe.h"

#include <exception>
#include <thread>
#include <utility>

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

void AsyncPipe::SetEndedHandler(std::function<void()> on_ended) {
  std::lock_guard<std::mutex> lock(ended_mutex_);
  on_ended_ = std::move(on_ended);
}

size_t AsyncPipe::Run() {
  size_t handlers = 0;
  bool threw = false;
  try {
    handlers = io_context_->run();
  } catch (const std::exception&) {
    threw = true;
  }
  // Only Stop lets run return on purpose. Otherwise every operation still pending, and everything
  // posted from now on, waits for a thread that is gone: the owner has to hear of it.
  if (threw || running_.load() != 0) {
    std::function<void()> on_ended;
    {
      std::lock_guard<std::mutex> lock(ended_mutex_);
      on_ended = on_ended_;
    }
    if (on_ended) {
      try {
        on_ended();
      } catch (const std::exception&) {
        // Nothing is left to report it to.
      }
    }
  }
  return handlers;
}

asio::io_context& AsyncPipe::GetIoContext() {
  return *io_context_;
}

}  // namespace ipc
