#include "tindrel/hook_thread_window.h"

namespace input {

namespace {

constexpr UINT kWakeMessage = WM_APP + 0x4B;
constexpr UINT kCloseMessage = WM_APP + 0x4C;

struct CloseRequest {
  HWND window;
  bool deliver_first;
  HMODULE module;
};

}  // namespace

HWND HookThreadWindow::Open(DeliverQueued deliver) {
  auto* window = new HookThreadWindow(deliver);
  HWND hwnd = window->Create(HWND_MESSAGE, nullptr, nullptr, 0, 0);
  if (hwnd == nullptr) delete window;
  return hwnd;
}

void HookThreadWindow::Wake(HWND window) {
  if (window != nullptr) ::PostMessageW(window, kWakeMessage, 0, 0);
}

void HookThreadWindow::Close(HWND window, bool deliver_first) {
  if (window == nullptr) return;
  if (!deliver_first && ::GetWindowThreadProcessId(window, nullptr) == ::GetCurrentThreadId()) {
    ::DestroyWindow(window);
    return;
  }
  // The window's procedure is this module's code: the module must stay loaded until the window is
  // gone, also when the host unloads the library right after UnInitInput. The closing thread holds
  // a reference for that long and drops it as it ends.
  auto* request = new CloseRequest{window, deliver_first, nullptr};
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&HookThreadWindow::CloseOnItsThread), &request->module)) {
    request->module = nullptr;
  }
  HANDLE thread = ::CreateThread(nullptr, 0, &HookThreadWindow::CloseOnItsThread, request, 0, nullptr);
  if (thread != nullptr) {
    ::CloseHandle(thread);
    return;
  }
  if (request->module != nullptr) ::FreeLibrary(request->module);
  delete request;
  ::PostMessageW(window, kCloseMessage, deliver_first ? 1 : 0, 0);
}

DWORD WINAPI HookThreadWindow::CloseOnItsThread(void* param) {
  const CloseRequest request = *static_cast<CloseRequest*>(param);
  delete static_cast<CloseRequest*>(param);
  // Returns once the window's thread has run the close (or at once if that thread has ended and
  // taken its windows with it).
  ::SendMessageW(request.window, kCloseMessage, request.deliver_first ? 1 : 0, 0);
  if (request.module != nullptr) ::FreeLibraryAndExitThread(request.module, 0);
  return 0;
}

bool HookThreadWindow::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM, LRESULT& result) {
  if (message == kWakeMessage) {
    deliver_(hwnd);
  } else if (message == kCloseMessage) {
    if (wparam != 0) deliver_(hwnd);
    DestroyWindow();
  } else {
    return false;
  }
  result = 0;
  return true;
}

void HookThreadWindow::OnFinalMessage(HWND) {
  delete this;
}

}  // namespace input
