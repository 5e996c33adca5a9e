// A host of tindrel.dll for the logging tests: loads the library from beside this program, hooks
// the keyboard on its main thread (which owns a visible window and keeps pumping), listens with
// keyboard forwarding on and counts the key records its callback gets. The test types keys and
// asks the window for the count; closing the window ends the host.
//
//   tindrel_log_host.exe <window title> exit|unload
//
// exit: the process ends with the library loaded (its last lines go out as the process ends);
// unload: the library is freed first, and the host exits with 3 unless its module is gone within
// 10 s (it prints "unloaded=<ms>").
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tindrel/input_event.h"
#include "tindrel/tindrel_exports.h"

namespace {

// Sent by the test: the result is the number of key records the host got so far.
constexpr UINT kQueryKeys = WM_APP + 1;

std::atomic<long> g_keys{0};

void __cdecl OnInput(const char* data, int length) {
  input::InputEvent event;
  if (length != static_cast<int>(input::kInputPacketSize)) return;
  std::memcpy(&event, data + (input::kInputPacketSize - sizeof(event)), sizeof(event));
  if (event.category == input::kDeviceInput && event.device_type == input::kKeyboard && event.vk_code == 'A') ++g_keys;
}

void __cdecl OnJoystick(int, const char*, int) {}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kQueryKeys:
      return g_keys.load();
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  const std::vector<std::wstring> args(argv, argv + argc);
  ::LocalFree(argv);
  if (args.size() != 3) return 1;
  const std::wstring& title = args[1];
  const bool unload = args[2] == L"unload";

  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dll = exe;
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"tindrel.dll";
  HMODULE tindrel =
      ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!tindrel) return 2;
  const auto init_input = Export<tindrel_api::InitInputFn>(tindrel, "InitInput");
  const auto uninit_input = Export<tindrel_api::UnInitInputFn>(tindrel, "UnInitInput");
  const auto start_listening = Export<tindrel_api::StartListeningFn>(tindrel, "StartListening");
  const auto stop_listening = Export<tindrel_api::StopListeningFn>(tindrel, "StopListening");
  const auto set_window_active = Export<tindrel_api::SetWindowActiveFn>(tindrel, "SetWindowActive");
  if (!init_input || !uninit_input || !start_listening || !stop_listening || !set_window_active) return 2;

  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TindrelLogHost";
  ::RegisterClassExW(&wc);
  HWND window = ::CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 300,
                                  200, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return 2;
  ::SetForegroundWindow(window);

  if (init_input() != 0) return 2;
  start_listening(window, &OnInput, &OnJoystick);
  set_window_active(true);

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }

  stop_listening();
  uninit_input();
  if (!unload) return 0;
  const ULONGLONG start = ::GetTickCount64();
  ::FreeLibrary(tindrel);
  while (::GetModuleHandleW(dll.c_str()) && ::GetTickCount64() - start < 10000) ::Sleep(5);
  if (::GetModuleHandleW(dll.c_str())) return 3;
  std::printf("unloaded=%llu\n", static_cast<unsigned long long>(::GetTickCount64() - start));
  std::fflush(stdout);
  ::Sleep(300);  // a thread still running the library's code would crash the process now
  return 0;
}
