// The process's one connection to the host over a named pipe.
//
// Open (on the I/O thread) first tries to open an existing pipe as a client; if that fails it
// creates the pipe as the server (first instance only, local clients only) and waits without limit
// for the host to connect. Either way it then writes its hello, reads the peer's hello and checks
// it, and from then on hands every frame body to `on_message`, one at a time, in order, on the I/O
// thread. The first failure that ends the connection goes to `on_error`, at most once.
//
// The owner writes frames from any thread with Send once CanSend is true. Frames from concurrent
// callers never interleave: each is queued and written whole by the I/O thread.
//
// When the I/O thread ends other than through the I/O service's Stop, the owner connects the
// service's ended handler to OnIoServiceEnded: `on_error` then hears of it, CanSend turns false
// and every write still waiting, or asked for later, fails at once.
//
// Must be owned by a std::shared_ptr before Open runs: pending operations hold further references,
// so the endpoint lives until its last operation has completed. Destroying it closes the pipe.
#ifndef IPC_END_POINT_H_
#define IPC_END_POINT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

namespace ipc {

class EndPoint : public std::enable_shared_from_this<EndPoint> {
 public:
  // Called once, with the failure that ended the connection: a platform error (system category),
  // 10057 in the system category for a refused hello, PipeError::kFrameTooLarge,
  // PipeError::kZeroLengthFrame or PipeError::kIoThreadEnded. Must not throw; should it throw
  // all the same, the exception ends the I/O thread, and that end is then reported by a second
  // call with PipeError::kIoThreadEnded, since the first never finished.
  using ErrorHandler = std::function<void(const std::error_code& error)>;
  // Called with each frame body received after the handshake; the bytes are valid only during the
  // call. Must not throw.
  using MessageHandler = std::function<void(const char* data, size_t length)>;
  // Called on the I/O thread once the whole frame is written (no error, the frame's size) or its
  // write failed (the error, the bytes of this frame that went out). Once the I/O thread has
  // ended it is called instead on the thread that calls Send, before Send returns.
  using SendCompletion = std::function<void(const std::error_code& error, size_t bytes)>;

  // `pipe_name` is the bare name; the endpoint opens "\\.\pipe\" followed by it. Opens nothing.
  EndPoint(asio::io_context& io_context, const std::string& pipe_name);
  ~EndPoint();
  EndPoint(const EndPoint&) = delete;
  EndPoint& operator=(const EndPoint&) = delete;

  // Opens the connection and starts the hello. Call once, on the I/O thread.
  void Open(ErrorHandler on_error, MessageHandler on_message);

  // True once the peer's hello has been accepted, while no body read has failed and the I/O thread
  // has not ended. Any thread.
  bool CanSend() const;

  // Queues a whole frame (made by BuildFrame) for writing. Any thread, concurrently. The frame
  // belongs to the write until `completion` has run. Once the I/O thread has ended nothing is
  // queued: `completion` runs at once, on the calling thread and before Send returns, with
  // PipeError::kIoThreadEnded (so it must not take a lock that the caller holds).
  void Send(std::vector<char> frame, SendCompletion completion);

  // The I/O thread has ended (the I/O service's ended handler): reports PipeError::kIoThreadEnded
  // through `on_error` (unless an earlier report has returned), fails the writes still waiting and
  // makes every later Send fail at once. Call it on that thread as it ends.
  void OnIoServiceEnded();

  // The full pipe path ("\\.\pipe\" + name).
  const std::string& name() const { return name_; }
  // True once the client open failed and this side tried to create the pipe.
  bool is_server() const { return is_server_.load(std::memory_order_acquire); }

  // Runs `hook` on the I/O thread after the server has created the pipe and before it starts
  // waiting for the connection, so a test can connect in between. Set before Open.
  void SetPipeCreatedHookForTesting(std::function<void()> hook);
  // The open mode and pipe mode the server passes to CreateNamedPipeA.
  static uint32_t ServerOpenModeForTesting();
  static uint32_t ServerPipeModeForTesting();

 protected:
  // The two handlers travel with the chain of operations; the endpoint keeps neither.
  struct Handlers {
    ErrorHandler on_error;
    MessageHandler on_message;
  };
  using HandlersPtr = std::shared_ptr<const Handlers>;

  void OnPipeConnected(const std::error_code& error, size_t bytes, HandlersPtr handlers);
  void SendHello(HandlersPtr handlers);
  void OnHelloSent(const std::error_code& error, size_t bytes, HandlersPtr handlers);
  void ReadHeader(HandlersPtr handlers);
  void OnReadHeader(const std::error_code& error, size_t bytes, HandlersPtr handlers);
  void OnReadBody(const std::error_code& error, size_t bytes, HandlersPtr handlers);
  // Calls `on_error`, at most once over the endpoint's life, unless that call throws (the end of
  // the I/O thread is then reported once more).
  void ReportError(const HandlersPtr& handlers, const std::error_code& error);

 private:
  struct Handle;
  struct PendingWrite {
    std::vector<char> frame;
    SendCompletion completion;
  };

  // Write queue, drained on the I/O thread.
  void WriteQueued();
  void OnQueuedWritten(const std::error_code& error, size_t bytes);

  const std::string name_;
  asio::io_context& io_context_;
  std::unique_ptr<Handle> handle_;        // I/O thread only
  std::atomic<bool> handle_open_{false};  // published before the handshake completes
  std::atomic<bool> is_server_{false};
  std::vector<char> buffer_;              // I/O thread only: the header, then the body
  uint32_t body_length_ = 0;              // I/O thread only
  std::atomic<bool> handshaked_{false};
  std::function<void()> pipe_created_hook_;
  // The handlers Open received, kept only to report the end of the I/O thread, which no chain of
  // operations is there to carry. I/O thread only.
  HandlersPtr handlers_;
  // Where the report through `on_error` stands. I/O thread only. A report still "running" when
  // the I/O thread ends is one whose handler threw, which is what ended the thread.
  enum class ErrorReport { kNone, kRunning, kReturned };
  ErrorReport error_report_ = ErrorReport::kNone;

  std::mutex write_mutex_;
  std::atomic<bool> io_ended_{false};      // written under write_mutex_
  std::vector<PendingWrite> write_queue_;  // guarded by write_mutex_
  bool write_scheduled_ = false;           // guarded: a drain is posted or a write is in flight
  std::vector<PendingWrite> in_flight_;    // I/O thread only
  std::vector<char> write_buffer_;         // I/O thread only: several frames joined into one write
};

}  // namespace ipc

#endif  // IPC_END_POINT_H_
