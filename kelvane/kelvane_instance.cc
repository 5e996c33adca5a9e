#include "kelvane/kelvane_instance.h"

#include <winsock2.h>

#include <string>
#include <utility>
#include <vector>

#include "asio/io_context.hpp"
#include "asio/post.hpp"
#include "base/base64.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "common/jce_field_writer.h"
#include "ipc/async_pipe.h"
#include "ipc/end_point.h"
#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"
#include "kelvane/orvo_player_window.h"
#include "kelvane/orvo_sdk_wrapper.h"

namespace orvo {

base::LazyInstance<OrvoPlayerInstance>::DestructorAtExit g_player_instance =
    LAZY_INSTANCE_INITIALIZER;

namespace {

// The switch that carries the launch parameters.
constexpr char kSwitchArg[] = "arg";

// Messages that arrive in bursts while nothing else happens; handling one of them does not make
// the loop look at its queue (and at a quit request) before it blocks again.
constexpr UINT kCaretTimerMessage = 0x0118;
bool LeavesPeekFlag(UINT message) {
  return message == WM_MOUSEMOVE || message == WM_NCMOUSEMOVE || message == WM_PAINT ||
         message == kCaretTimerMessage;
}

// The payload of the notice that the player window exists: one raw byte.
const std::vector<char> kWindowCreatedPayload(1, '\0');

// The instance that WithLiveInstance hands out. Both are constant-initialised and need no
// destruction, so they serve at any moment of the process's life. Readers hold the lock shared,
// so callbacks on several threads do not wait for each other.
SRWLOCK g_live_instance_lock = SRWLOCK_INIT;
OrvoPlayerInstance* g_live_instance = nullptr;  // guarded by g_live_instance_lock

}  // namespace

OrvoPlayerInstance::LiveInstanceHold::LiveInstanceHold() {
  ::AcquireSRWLockShared(&g_live_instance_lock);
  instance_ = g_live_instance;
}

OrvoPlayerInstance::LiveInstanceHold::~LiveInstanceHold() {
  ::ReleaseSRWLockShared(&g_live_instance_lock);
}

OrvoPlayerInstance::OrvoPlayerInstance()
    : async_pipe(std::make_shared<ipc::AsyncPipe>()),
      ui_thread_id(::GetCurrentThreadId()),
      pipe_guard_(std::make_shared<PipeHandlerGuard>()) {
  pipe_guard_->instance = this;
  ::AcquireSRWLockExclusive(&g_live_instance_lock);
  g_live_instance = this;
  ::ReleaseSRWLockExclusive(&g_live_instance_lock);
  if (!async_pipe->Start()) {
    LOG(ERROR) << "Start I/O Complettion Port failed.";
  }
}

OrvoPlayerInstance::~OrvoPlayerInstance() {
  // From here the media library's callbacks find no instance; one that is using it finishes first.
  ::AcquireSRWLockExclusive(&g_live_instance_lock);
  if (g_live_instance == this) g_live_instance = nullptr;
  ::ReleaseSRWLockExclusive(&g_live_instance_lock);
  // The I/O thread keeps running after a failed start (a read is pending): from here on what it
  // receives reaches neither this instance nor its window.
  std::lock_guard<std::mutex> lock(pipe_guard_->mutex);
  pipe_guard_->instance = nullptr;
  published_window_.store(nullptr, std::memory_order_release);
}

// ---- Launch parameters --------------------------------------------------------------------------

bool OrvoPlayerInstance::ParseCommandLine() {
  command_line = base::CommandLine::ForCurrentProcess();
  if (!command_line->HasSwitch(kSwitchArg) ||
      command_line->GetSwitchValueNative(kSwitchArg).empty()) {
    LOG(ERROR) << kSwitchArg << " is null or empty.";
    return false;
  }
  // Text with characters outside ASCII reads as empty, and text that is not Base64 decodes to
  // nothing: both leave every field at its default, which the checks below refuse.
  const std::string value = command_line->GetSwitchValueASCII(kSwitchArg);
  std::string bytes;
  base::Base64Decode(value, &bytes);
  LaunchConfig record = ipc::DecodeRecord<LaunchConfig>(bytes.data(), bytes.size());
  config = std::move(record);
  return ::IsWindow(WindowFromLaunchValue(config.parent_window)) == TRUE &&
         !config.pipe_name.empty();
}

// ---- Media library ------------------------------------------------------------------------------

bool OrvoPlayerInstance::LoadSdk() {
  LOG(INFO) << "load orvosdk.";
  return g_sdk_wrapper.Get().Initialize();
}

void OrvoPlayerInstance::UnloadSdk() {
  LOG(INFO) << "unload orvosdk.";
  g_sdk_wrapper.Get().UnInitialize();
}

// ---- Pipe ---------------------------------------------------------------------------------------

bool OrvoPlayerInstance::CreateEndPoint() {
  endpoint = std::shared_ptr<ipc::EndPoint>(
      new ipc::EndPoint(async_pipe->GetIoContext(), config.pipe_name));
  // The posted call holds the endpoint alive until Open has run; the handlers reach the instance
  // only through the guard, since the I/O thread may outlive it.
  std::shared_ptr<ipc::EndPoint> self = endpoint->shared_from_this();
  // An I/O thread that dies leaves the pipe with nobody to read or write it: the endpoint then
  // reports it through its error handler, which ends the game.
  std::weak_ptr<ipc::EndPoint> weak = endpoint;
  async_pipe->SetEndedHandler([weak]() {
    if (std::shared_ptr<ipc::EndPoint> alive = weak.lock()) alive->OnIoServiceEnded();
  });
  std::shared_ptr<PipeHandlerGuard> guard = pipe_guard_;
  asio::post(async_pipe->GetIoContext(), [self, guard]() {
    self->Open(
        [guard](const std::error_code& error) {
          std::lock_guard<std::mutex> lock(guard->mutex);
          if (guard->instance) guard->instance->OnPipeError(error);
        },
        [guard](const char* data, size_t length) {
          std::lock_guard<std::mutex> lock(guard->mutex);
          if (guard->instance) guard->instance->OnPipeData(data, length);
        });
  });
  return true;
}

void OrvoPlayerInstance::OnPipeError(const std::error_code& error) {
  LOG(WARNING) << "on pipe error:" << error.value() << ",message: " << error.message();
  PostTask([this]() { TearDown(); });
}

void OrvoPlayerInstance::TearDown() {
  if (window) {
    // Before the library goes: nothing else would stop a broadcast's microphone and upload.
    window->EndLiveStreamAtTeardown();
    window->StopGame();
    if (::IsWindow(window->m_hWnd)) ::DestroyWindow(window->m_hWnd);
  }
  g_sdk_wrapper.Get().UnInitialize();
  async_pipe->Stop();
  PostTask([]() { ::PostQuitMessage(0); });
}

void OrvoPlayerInstance::SendPacket(const ipc::ProcessPacket& packet) {
  if (!endpoint) return;
  if (!endpoint->CanSend()) {
    OnPacketSent(std::error_code(WSAENOTCONN, std::system_category()));
    return;
  }
  qov::JceFieldWriter writer;
  writer.writeInt32(packet.command, 0);
  writer.writeBytes(packet.payload, 1);
  endpoint->Send(ipc::BuildFrame(writer.data(), writer.length()),
                 [](const std::error_code& error, size_t) { OnPacketSent(error); });
}

void OnPacketSent(const std::error_code& error) {
  if (!error) return;
  LOG(ERROR) << "send process packet error:" << error.value()
             << ",message:" << error.category().message(error.value());
}

void OrvoPlayerInstance::OnPipeData(const char* data, size_t length) {
  LOG(INFO) << "on pipe message buffer size:" << length;
  const ipc::ProcessPacket packet = ipc::DecodeRecord<ipc::ProcessPacket>(data, length);
  if (packet.command < ipc::kFirstPipeCommand || packet.command > ipc::kLastPipeCommand) {
    LOG(ERROR) << "invalid ipc command:" << packet.command;
    return;
  }
  if (packet.payload.empty()) {
    LOG(ERROR) << "payload is empty";
    return;
  }
  // Before the window object exists the packet has nobody to go to.
  if (OrvoPlayerWindow* target = published_window()) target->OnPipeMessage(packet);
}

// ---- Task queue and message loop ----------------------------------------------------------------

bool OrvoPlayerInstance::PostTask(const Task& task) {
  std::lock_guard<std::mutex> lock(task_mutex);
  tasks.push_back(task);
  ::PostThreadMessageW(ui_thread_id, WM_NULL, 0, 0);
  return true;
}

int OrvoPlayerInstance::RunMessageLoop() {
  loop_running.exchange(true);
  quit_requested.exchange(false);
  bool peek = true;
  // Returned as the exit code also when a quit request ends the loop before any message was taken.
  MSG msg = {};

  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard<std::mutex> lock(task_mutex);
      taken.swap(tasks);
    }
    while (!taken.empty()) {
      Task task = std::move(taken.front());
      taken.pop_front();
      task();
    }

    if (peek && !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      if (quit_requested.load()) break;
      peek = false;
    }

    const BOOL result = ::GetMessageW(&msg, nullptr, 0, 0);
    if (result == -1) {
      LOG(ERROR) << "GetMessage returned -1";
      continue;
    }
    if (result == 0) {
      LOG(INFO) << "message loop exiting,code:" << msg.wParam;
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    if (!LeavesPeekFlag(msg.message)) peek = true;
    if (quit_requested.load()) break;
  }

  {
    std::lock_guard<std::mutex> lock(task_mutex);
    tasks.clear();
  }
  loop_running.exchange(false);
  return static_cast<int>(msg.wParam);
}

void OrvoPlayerInstance::Quit() {
  LOG(INFO) << "quit player.";
  if (window) {
    // Before the library goes: nothing else would stop a broadcast's microphone and upload.
    window->EndLiveStreamAtTeardown();
    window->StopGame();
    if (::IsWindow(window->m_hWnd)) ::DestroyWindow(window->m_hWnd);
  }
  g_sdk_wrapper.Get().UnInitialize();
  async_pipe->Stop();
  if (loop_running.load()) quit_requested.exchange(true);
}

// ---- Player window ------------------------------------------------------------------------------

bool OrvoPlayerInstance::CreatePlayerWindow() {
  auto fresh = std::make_unique<OrvoPlayerWindow>();
  {
    // From here the I/O thread may hand host commands to the window object; an object held
    // before is freed only once no handler can be using it.
    std::lock_guard<std::mutex> lock(pipe_guard_->mutex);
    published_window_.store(fresh.get(), std::memory_order_release);
    window = std::move(fresh);
  }

  RECT rect = {};
  rect.left = 0;
  rect.top = 0;
  rect.right = ScaledWindowExtent(config.width, config.dpi_scale);
  rect.bottom = ScaledWindowExtent(config.height, config.dpi_scale);
  // WS_CHILD alone: the window starts hidden; the first play event shows it.
  window->Create(WindowFromLaunchValue(config.parent_window), &rect, L"PlayerWnd", WS_CHILD, 0);
  if (!::IsWindow(window->m_hWnd)) return false;

  SendPacket(ipc::ProcessPacket(ipc::Command::WindowCreated, kWindowCreatedPayload));
  window->RegisterSdkCallbacks();

  StartParams params;
  params.app_id = config.app_id;
  params.session_id = config.session_id;
  params.uid = config.uid;
  params.ua = config.ua;
  params.is_debug = config.is_debug != 0;
  params.room_id = config.room_id;
  params.game_id = config.game_id;
  params.game_type = config.game_type;
  params.game_level = std::to_string(config.game_level);

  if (window->Start(params)) {
    window->UpdateBitrate(static_cast<uint32_t>(config.bitrate));
    window->SetVideoRatio(config.video_ratio_mode, config.video_ratio);
    return true;
  }
  LOG(ERROR) << "start game failed";
  Quit();
  return false;
}

}  // namespace orvo
