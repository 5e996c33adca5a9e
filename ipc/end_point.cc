#include "ipc/end_point.h"

#include <algorithm>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include <windows.h>

#include "ipc/ipc_message.h"

namespace ipc {

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// Duplex, and this process must be the pipe's first instance: a name already served by someone else
// is never shared.
constexpr DWORD kServerOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
// Byte stream, blocking mode, and no clients from other machines: the host is always local.
constexpr DWORD kServerPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kServerMaxInstances = 1;
constexpr DWORD kServerBufferSize = 8192;
constexpr DWORD kServerDefaultTimeoutMs = 5000;

std::error_code SystemError(DWORD code) {
  return std::error_code(static_cast<int>(code), std::system_category());
}

// asio reports platform failures in a category of its own; the owner sees every platform error in
// the standard system category, whichever call produced it.
std::error_code Normalized(const std::error_code& error) {
  if (error.category() == asio::error::get_system_category()) {
    return SystemError(static_cast<DWORD>(error.value()));
  }
  return error;
}

}  // namespace

struct EndPoint::Handle {
  Handle(asio::io_context& context, HANDLE native) : stream(context, native) {}
  asio::windows::stream_handle stream;
};

EndPoint::EndPoint(asio::io_context& io_context, const std::string& pipe_name)
    : name_(kPipePrefix + pipe_name), io_context_(io_context) {}

EndPoint::~EndPoint() = default;

uint32_t EndPoint::ServerOpenModeForTesting() {
  return kServerOpenMode;
}

uint32_t EndPoint::ServerPipeModeForTesting() {
  return kServerPipeMode;
}

void EndPoint::SetPipeCreatedHookForTesting(std::function<void()> hook) {
  pipe_created_hook_ = std::move(hook);
}

void EndPoint::Open(ErrorHandler on_error, MessageHandler on_message) {
  auto handlers = std::make_shared<const Handlers>(Handlers{std::move(on_error), std::move(on_message)});
  handlers_ = handlers;

  HANDLE native = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
  if (native == INVALID_HANDLE_VALUE) {
    native = CreateNamedPipeA(name_.c_str(), kServerOpenMode, kServerPipeMode, kServerMaxInstances,
                              kServerBufferSize, kServerBufferSize, kServerDefaultTimeoutMs, nullptr);
    const DWORD create_error = GetLastError();
    is_server_.store(true, std::memory_order_release);
    if (native == INVALID_HANDLE_VALUE) {
      ReportError(handlers, SystemError(create_error));
      return;
    }
  }

  // Binds the handle to the context's completion port.
  handle_ = std::make_unique<Handle>(io_context_, native);
  handle_open_.store(true, std::memory_order_release);

  if (!is_server()) {
    SendHello(std::move(handlers));
    return;
  }

  if (pipe_created_hook_) {
    pipe_created_hook_();
  }

  auto self = shared_from_this();
  asio::windows::overlapped_ptr connect(
      handle_->stream.get_executor(), [self, handlers](const std::error_code& error, size_t bytes) {
        self->OnPipeConnected(error, bytes, handlers);
      });
  const BOOL ok = ConnectNamedPipe(handle_->stream.native_handle(), connect.get());
  const DWORD error = GetLastError();
  if (ok || error == ERROR_IO_PENDING) {
    connect.release();  // the completion port delivers the result
  } else if (error == ERROR_PIPE_CONNECTED) {
    connect.complete(std::error_code(), 0);  // the host connected before we asked
  } else {
    connect.complete(SystemError(error), 0);
  }
}

void EndPoint::OnPipeConnected(const std::error_code& error, size_t bytes, HandlersPtr handlers) {
  if (error) {
    ReportError(handlers, Normalized(error));
    return;
  }
  SendHello(std::move(handlers));
}

void EndPoint::SendHello(HandlersPtr handlers) {
  auto self = shared_from_this();
  Send(BuildFrame(EncodeHello(GetCurrentProcessId())),
       [self, handlers](const std::error_code& error, size_t bytes) { self->OnHelloSent(error, bytes, handlers); });
}

void EndPoint::OnHelloSent(const std::error_code& error, size_t bytes, HandlersPtr handlers) {
  if (error) {
    ReportError(handlers, error);  // already normalized by the write queue
    return;
  }
  // Reading starts only once our own hello is out.
  ReadHeader(std::move(handlers));
}

void EndPoint::ReadHeader(HandlersPtr handlers) {
  buffer_.assign(kFrameHeaderSize, 0);
  auto self = shared_from_this();
  // async_read continues a short read until all bytes have arrived.
  asio::async_read(handle_->stream, asio::buffer(buffer_.data(), kFrameHeaderSize),
                   [self, handlers](const std::error_code& error, size_t bytes) {
                     self->OnReadHeader(error, bytes, handlers);
                   });
}

void EndPoint::OnReadHeader(const std::error_code& error, size_t bytes, HandlersPtr handlers) {
  if (error) {
    ReportError(handlers, Normalized(error));
    return;
  }
  body_length_ = ReadFrameLength(buffer_.data());
  if (body_length_ == 0) {
    // An empty frame ends the connection. Reading stops here, so the owner must hear of it: no
    // later read would notice the host closing the pipe.
    ReportError(handlers, PipeError::kZeroLengthFrame);
    return;
  }
  if (body_length_ > kMaxFrameBodyLength) {
    // Refused before anything is allocated: the owner tears the connection down.
    ReportError(handlers, PipeError::kFrameTooLarge);
    return;
  }
  buffer_.resize(body_length_);
  auto self = shared_from_this();
  asio::async_read(handle_->stream, asio::buffer(buffer_.data(), body_length_),
                   [self, handlers](const std::error_code& error, size_t bytes) {
                     self->OnReadBody(error, bytes, handlers);
                   });
}

void EndPoint::OnReadBody(const std::error_code& error, size_t bytes, HandlersPtr handlers) {
  if (error) {
    handshaked_.store(false, std::memory_order_release);
    ReportError(handlers, Normalized(error));
    return;
  }
  body_length_ = 0;
  const std::vector<char> body = std::move(buffer_);
  buffer_.assign(kFrameHeaderSize, 0);

  if (handshaked_.load(std::memory_order_acquire)) {
    handlers->on_message(body.data(), body.size());
  } else {
    if (!AcceptHello(body.data(), body.size())) {
      ReportError(handlers, SystemError(kHelloRefusedCode));
      return;
    }
    handshaked_.store(true, std::memory_order_release);
  }
  ReadHeader(std::move(handlers));
}

void EndPoint::ReportError(const HandlersPtr& handlers, const std::error_code& error) {
  if (error_report_ != ErrorReport::kNone) return;
  error_report_ = ErrorReport::kRunning;
  handlers->on_error(error);
  // Only now does the owner know: a handler that throws leaves the report running.
  error_report_ = ErrorReport::kReturned;
}

void EndPoint::OnIoServiceEnded() {
  std::vector<PendingWrite> waiting;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    io_ended_.store(true, std::memory_order_release);
    waiting.swap(write_queue_);
  }
  if (handlers_ && error_report_ != ErrorReport::kReturned) {
    // An earlier report that never returned threw on this very thread and ended it.
    error_report_ = ErrorReport::kNone;
    ReportError(handlers_, PipeError::kIoThreadEnded);
  }
  // The batch being written never completes now. Its bytes stay where they are (the system may
  // still be reading them); only its completions are told.
  for (PendingWrite& write : in_flight_) {
    if (write.completion) std::exchange(write.completion, nullptr)(PipeError::kIoThreadEnded, 0);
  }
  for (PendingWrite& write : waiting) {
    if (write.completion) write.completion(PipeError::kIoThreadEnded, 0);
  }
}

bool EndPoint::CanSend() const {
  return handshaked_.load(std::memory_order_acquire) && handle_open_.load(std::memory_order_acquire) &&
         !io_ended_.load(std::memory_order_acquire);
}

void EndPoint::Send(std::vector<char> frame, SendCompletion completion) {
  bool post = false;
  {
    std::unique_lock<std::mutex> lock(write_mutex_);
    if (io_ended_.load(std::memory_order_relaxed)) {
      // Nobody would ever write it.
      lock.unlock();
      if (completion) completion(PipeError::kIoThreadEnded, 0);
      return;
    }
    write_queue_.push_back(PendingWrite{std::move(frame), std::move(completion)});
    if (!write_scheduled_) {
      write_scheduled_ = true;
      post = true;
    }
  }
  if (post) {
    auto self = shared_from_this();
    asio::post(io_context_, [self] { self->WriteQueued(); });
  }
}

// Takes everything queued so far and writes it as one piece; the next batch starts only when this
// write has completed, so frames never interleave and no two writes race on the handle.
void EndPoint::WriteQueued() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      in_flight_.swap(write_queue_);
      if (in_flight_.empty()) {
        write_scheduled_ = false;
        return;
      }
    }
    if (handle_) {
      break;
    }
    // Nothing to write on: fail the batch and look again.
    for (PendingWrite& write : in_flight_) {
      if (write.completion) write.completion(SystemError(ERROR_INVALID_HANDLE), 0);
    }
    in_flight_.clear();
  }

  auto self = shared_from_this();
  auto on_written = [self](const std::error_code& error, size_t bytes) { self->OnQueuedWritten(error, bytes); };
  if (in_flight_.size() == 1) {
    const std::vector<char>& frame = in_flight_.front().frame;
    asio::async_write(handle_->stream, asio::buffer(frame), std::move(on_written));
    return;
  }
  write_buffer_.clear();
  for (const PendingWrite& write : in_flight_) {
    write_buffer_.insert(write_buffer_.end(), write.frame.begin(), write.frame.end());
  }
  asio::async_write(handle_->stream, asio::buffer(write_buffer_), std::move(on_written));
}

void EndPoint::OnQueuedWritten(const std::error_code& write_error, size_t bytes) {
  const std::error_code error = Normalized(write_error);
  std::vector<PendingWrite> done;
  done.swap(in_flight_);
  size_t offset = 0;
  for (PendingWrite& write : done) {
    const size_t size = write.frame.size();
    const size_t sent = bytes > offset ? std::min(size, bytes - offset) : 0;
    offset += size;
    if (write.completion) write.completion(error, error ? sent : size);
  }
  // Keep the capacity of both vectors for the next batch.
  done.clear();
  if (in_flight_.empty()) in_flight_.swap(done);
  WriteQueued();
}

}  // namespace ipc
