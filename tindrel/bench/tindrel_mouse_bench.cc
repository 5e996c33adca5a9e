// Prints what one mouse record costs on the listener thread: the time from dispatching a WM_INPUT
// message until the host's callback has it, and the whole dispatch, against the same kind of
// messages dispatched to a window whose procedure does nothing but the default handling.
//
// The program owns a visible window (raw mouse input reaches a message-only window only then) and
// two message-only windows: an empty one and a listener window without its thread. Each round
// points the raw-input registration at one of them, injects a batch of wheel reports (which are
// never throttled, so every report becomes a record) and dispatches the WM_INPUT messages one by
// one, timing each.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "tindrel/bench/bench_timing.h"
#include "tindrel/tindrel_window.h"

namespace {

using tindrel_bench::Micros;
using tindrel_bench::Now;
using tindrel_bench::Percentile;

constexpr int kRounds = 20;
constexpr int kBatch = 100;

LONGLONG g_callback_at = 0;
char g_host_copy[64];
int g_callbacks = 0;

// The host: copies the packet, as a host must, and notes the time.
void __cdecl HostCallback(const char* data, int length) {
  g_callback_at = Now();
  std::memcpy(g_host_copy, data, std::min<size_t>(static_cast<size_t>(length), sizeof(g_host_copy)));
  ++g_callbacks;
}

LRESULT CALLBACK EmptyWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND MakeWindow(const wchar_t* class_name, WNDPROC proc, HWND parent, DWORD style) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name;
  ::RegisterClassExW(&wc);
  return ::CreateWindowExW(0, class_name, L"", style, 50, 50, 200, 100, parent, nullptr, ::GetModuleHandleW(nullptr),
                           nullptr);
}

void PumpAll() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

bool PointRawMouseAt(HWND target) {
  RAWINPUTDEVICE device = {};
  device.usUsagePage = 0x01;
  device.usUsage = 0x02;
  device.dwFlags = RIDEV_INPUTSINK;
  device.hwndTarget = target;
  return ::RegisterRawInputDevices(&device, 1, sizeof(device)) == TRUE;
}

struct Samples {
  std::vector<double> dispatch;     // the whole WM_INPUT dispatch
  std::vector<double> to_callback;  // dispatch start to the host's callback (listener only)
};

// One round: a batch of wheel reports to `target`, each WM_INPUT dispatched and timed.
void Round(HWND target, bool listener, Samples* samples) {
  PointRawMouseAt(target);
  PumpAll();
  std::vector<INPUT> inputs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    inputs[i] = {};
    inputs[i].type = INPUT_MOUSE;
    inputs[i].mi.dwFlags = MOUSEEVENTF_WHEEL;
    inputs[i].mi.mouseData = static_cast<DWORD>(i % 2 == 0 ? 120 : -120);
  }
  ::SendInput(kBatch, inputs.data(), sizeof(INPUT));

  int handled = 0;
  const ULONGLONG give_up = ::GetTickCount64() + 5000;
  while (handled < kBatch && ::GetTickCount64() < give_up) {
    MSG msg;
    if (!::PeekMessageW(&msg, nullptr, WM_INPUT, WM_INPUT, PM_REMOVE)) {
      ::Sleep(0);
      continue;
    }
    if (msg.hwnd != target) {
      ::DispatchMessageW(&msg);
      continue;
    }
    const int callbacks_before = g_callbacks;
    const LONGLONG start = Now();
    ::DispatchMessageW(&msg);
    const LONGLONG end = Now();
    samples->dispatch.push_back(Micros(end - start));
    if (listener && g_callbacks == callbacks_before + 1) samples->to_callback.push_back(Micros(g_callback_at - start));
    ++handled;
  }
  PumpAll();
}

void Print(const char* name, const std::vector<double>& values) {
  std::printf("  %-46s n=%5zu  median %8.2f us  p99 %8.2f us\n", name, values.size(), Percentile(values, 0.5),
              Percentile(values, 0.99));
}

}  // namespace

int main() {
  logging::LoggingSettings quiet;
  quiet.logging_dest = 0;  // the setters' log lines stay out of the figures
  logging::InitLogging(quiet);

  HWND visible = MakeWindow(L"BenchVisible", &EmptyWindowProc, nullptr, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND empty = MakeWindow(L"BenchEmpty", &EmptyWindowProc, HWND_MESSAGE, 0);
  input::TindrelWindow listener(nullptr, &HostCallback, nullptr);
  listener.Create(HWND_MESSAGE, nullptr, nullptr, input::TindrelWindow::kWindowStyle, 0);
  if (visible == nullptr || empty == nullptr || listener.m_hWnd == nullptr) {
    std::fprintf(stderr, "could not create the windows\n");
    return 1;
  }
  listener.SetVideoPosition(100, 50, 1280, 720);
  listener.SetHostTopLeft(200, 150);
  listener.SetHostActive(true);
  ::Sleep(100);
  PumpAll();

  Samples empty_samples, relative_samples, absolute_samples;
  for (int round = 0; round < kRounds; ++round) {
    Round(empty, false, &empty_samples);
    listener.SetMouseRelativeMode(true);
    Round(listener.m_hWnd, true, &relative_samples);
    listener.SetMouseRelativeMode(false);
    Round(listener.m_hWnd, true, &absolute_samples);
  }

  std::printf("Mouse records: %d rounds of %d wheel reports per window\n", kRounds, kBatch);
  Print("empty window procedure, whole dispatch", empty_samples.dispatch);
  Print("listener, relative mode, whole dispatch", relative_samples.dispatch);
  Print("listener, relative mode, WM_INPUT to callback", relative_samples.to_callback);
  Print("listener, absolute mode, whole dispatch", absolute_samples.dispatch);
  Print("listener, absolute mode, WM_INPUT to callback", absolute_samples.to_callback);
  const double empty_median = Percentile(empty_samples.dispatch, 0.5);
  const double empty_p99 = Percentile(empty_samples.dispatch, 0.99);
  if (empty_median > 0 && empty_p99 > 0) {
    std::printf("Ratio to the empty window procedure (whole dispatch): relative median %.2fx p99 %.2fx, "
                "absolute median %.2fx p99 %.2fx\n",
                Percentile(relative_samples.dispatch, 0.5) / empty_median,
                Percentile(relative_samples.dispatch, 0.99) / empty_p99,
                Percentile(absolute_samples.dispatch, 0.5) / empty_median,
                Percentile(absolute_samples.dispatch, 0.99) / empty_p99);
  }
  std::printf("Records delivered to the host: %d\n", g_callbacks);

  listener.DestroyWindow();
  ::DestroyWindow(empty);
  ::DestroyWindow(visible);
  return 0;
}
