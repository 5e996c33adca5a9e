// The game instance: everything of one game run of kelvane held together. It owns the pipe's I/O
// service and endpoint, the launch parameters and the player window, and it is the only road by
// which work reaches the UI thread: a queue of tasks under one mutex, drained by the UI thread's
// message loop.
//
// Threads: the UI thread (construction, start-up steps, the message loop, every task, teardown);
// the I/O thread (OnPipeError, OnPipeData, PostTask from command handlers); the media library's
// callback threads (SendPacket, PostTask).
#ifndef KELVANE_KELVANE_INSTANCE_H_
#define KELVANE_KELVANE_INSTANCE_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/lazy_instance.h"
#include "kelvane/launch_config.h"

namespace base {
class CommandLine;
}  // namespace base

namespace ipc {
class AsyncPipe;
class EndPoint;
struct ProcessPacket;
}  // namespace ipc

namespace orvo {

class OrvoPlayerWindow;

class OrvoPlayerInstance {
 public:
  using Task = std::function<void()>;

  // Builds the members and starts the I/O thread.
  OrvoPlayerInstance();
  // Cuts the I/O thread off from the instance and its window, then destroys the members in
  // reverse order; queued tasks are destroyed without running.
  ~OrvoPlayerInstance();
  OrvoPlayerInstance(const OrvoPlayerInstance&) = delete;
  OrvoPlayerInstance& operator=(const OrvoPlayerInstance&) = delete;

  // ---- Start-up steps, UI thread, in this order ------------------------------------------------
  // Reads the switch "arg" into `config`; true when it names an existing parent window and a pipe.
  bool ParseCommandLine();
  // Loads and initialises the media library (g_sdk_wrapper).
  bool LoadSdk();
  // Makes the endpoint and posts its opening to the I/O thread. Always true: a failure to open
  // arrives later through OnPipeError.
  bool CreateEndPoint();
  // Creates the player window, tells the host, registers the media library's callbacks and starts
  // the game. True when the game stream is open.
  bool CreatePlayerWindow();
  // Runs tasks and pumps messages until WM_QUIT (or a quit request); returns WM_QUIT's exit code.
  int RunMessageLoop();
  // Uninitialises and frees the media library.
  void UnloadSdk();

  // Stops the game stream, destroys the window, unloads the media library, stops the I/O service
  // and asks a running loop to end. UI thread.
  void Quit();

  // Calls `use` with the game instance and returns true while the instance lives; once its
  // destruction has begun (the at-exit teardown), or before any instance exists, calls nothing and
  // returns false. Any thread. The road by which the media library's callbacks reach the
  // instance: through g_player_instance, a callback that comes after the teardown would make a
  // new instance, I/O thread and all. The destructor waits for a `use` that is running, so `use`
  // must not wait for the UI thread; it must not call back into WithLiveInstance either.
  template <typename Use>
  static bool WithLiveInstance(Use&& use) {
    LiveInstanceHold hold;
    if (!hold.instance()) return false;
    use(*hold.instance());
    return true;
  }

  // Queues a copy of `task` for the UI thread and wakes it. Any thread. Always true.
  bool PostTask(const Task& task);

  // Frames and writes a packet to the host. Any thread; never blocks on the pipe. A packet that
  // cannot go out (no endpoint, no handshake) is dropped.
  void SendPacket(const ipc::ProcessPacket& packet);

  // The endpoint's handlers, on the I/O thread.
  void OnPipeData(const char* data, size_t length);
  void OnPipeError(const std::error_code& error);

  // The window the I/O thread may hand packets to: null until the window object is complete.
  OrvoPlayerWindow* published_window() const {
    return published_window_.load(std::memory_order_acquire);
  }

  // ---- Members, in declaration order ------------------------------------------------------------
  // endpoint, command_line, config and window are set once on the UI thread during start-up, before
  // the message loop runs; other threads only read them.
  std::shared_ptr<ipc::AsyncPipe> async_pipe;
  std::shared_ptr<ipc::EndPoint> endpoint;
  base::CommandLine* command_line = nullptr;
  LaunchConfig config;
  std::unique_ptr<OrvoPlayerWindow> window;
  std::mutex task_mutex;
  std::list<Task> tasks;  // guarded by task_mutex, oldest first
  DWORD ui_thread_id = 0;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> quit_requested{false};

 private:
  // The road from the I/O thread, which may outlive the instance, to the instance: the endpoint's
  // handlers go through it. The destructor clears it first; a handler that is running then
  // finishes before the instance and its window go.
  struct PipeHandlerGuard {
    std::mutex mutex;
    OrvoPlayerInstance* instance = nullptr;  // guarded by mutex
  };

  // A shared hold of the process's live instance: the constructor publishes the instance there,
  // and the destructor withdraws it, as its first step, once no hold is left.
  class LiveInstanceHold {
   public:
    LiveInstanceHold();
    ~LiveInstanceHold();
    LiveInstanceHold(const LiveInstanceHold&) = delete;
    LiveInstanceHold& operator=(const LiveInstanceHold&) = delete;
    OrvoPlayerInstance* instance() const { return instance_; }

   private:
    OrvoPlayerInstance* instance_;
  };

  // Runs on the UI thread after a pipe failure: ends the game and then the loop.
  void TearDown();

  // `window`'s object as the I/O thread sees it: stored (release) once the object is built, and
  // cleared, under the guard's lock, before an object is freed.
  std::atomic<OrvoPlayerWindow*> published_window_{nullptr};
  const std::shared_ptr<PipeHandlerGuard> pipe_guard_;
};

// Completion of a packet write: logs a failure. The I/O thread, or the sending thread for a packet
// that could not be sent.
void OnPacketSent(const std::error_code& error);

// The process-wide game instance, created on first use and destroyed by the innermost at-exit
// manager (the one RunPlayer owns).
extern base::LazyInstance<OrvoPlayerInstance>::DestructorAtExit g_player_instance;

}  // namespace orvo

#endif  // KELVANE_KELVANE_INSTANCE_H_
