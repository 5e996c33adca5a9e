// Prints what logging costs the threads that must return promptly, with tindrel's own settings (the
// file with its lock, the debugger and standard error all in use):
//   - one LOG call on the calling thread (a line like the hook's);
//   - the keyboard hook's procedure per key (called directly: its own time on the hook thread, two
//     lines logged, the record delivered to the host's callback);
//   - a key sent with SendInput until the host's callback has it (the hook running on this thread);
//   - a LOG call after 6 s without logging (the pool's idle threads gone: the first line pays for
//     one; under Wine a thread is then made on the calling thread).
// Each is measured with every line written by the calling thread, destination after destination
// (as the logging did before it had writers), then with the writers; everything else is the same
// in both (the line building, the destinations and settings, the process). A third column, with
// no destination at all, is the floor: what the same work costs without any logging output.
//
// The program starts itself as the measured child, with its standard output and error read by
// this process (a launcher that reads what it captures), once without and once with a
// debug-output reader (DebugView's role), and prints the child's table.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/tests/test_util.h"
#include "testing/test_host/child_process.h"
#include "tindrel/bench/bench_timing.h"
#include "tindrel/tindrel_manager.h"

namespace {

using tindrel_bench::Micros;
using tindrel_bench::Now;
using tindrel_bench::Percentile;

constexpr int kRounds = 20;
constexpr int kPerRound = 100;
constexpr int kKeysSent = 400;
constexpr int kPauses = 3;

LONGLONG g_callback_at = 0;
int g_callbacks = 0;

void __cdecl HostCallback(const char*, int) {
  g_callback_at = Now();
  ++g_callbacks;
}

void PumpAll() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

struct Figures {
  std::vector<double> log_call;
  std::vector<double> hook;
  std::vector<double> key_to_callback;
};

// Lines still waiting are written between rounds, outside the timings.
void Settle() {
  logging::FlushLogs(std::chrono::seconds(30));
  PumpAll();
}

void MeasureLogCall(Figures* figures) {
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const LONGLONG start = Now();
      LOG(INFO) << "ProcessKeyBoardHook flags=" << static_cast<uint32_t>(LLKHF_INJECTED);
      figures->log_call.push_back(Micros(Now() - start));
    }
    Settle();
  }
}

void MeasureHookProcedure(Figures* figures) {
  KBDLLHOOKSTRUCT key = {};
  key.vkCode = 'A';
  key.scanCode = 0x1E;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const bool up = i % 2 != 0;
      key.flags = LLKHF_INJECTED | (up ? LLKHF_UP : 0);
      const LONGLONG start = Now();
      input::OnKeyboardHook(HC_ACTION, up ? WM_KEYUP : WM_KEYDOWN, reinterpret_cast<LPARAM>(&key));
      figures->hook.push_back(Micros(Now() - start));
    }
    Settle();
  }
}

void MeasureKeyToCallback(Figures* figures) {
  for (int i = 0; i < kKeysSent; ++i) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = 'A';
    input.ki.wScan = 0x1E;
    input.ki.dwFlags = i % 2 == 0 ? 0 : KEYEVENTF_KEYUP;
    const int before = g_callbacks;
    const LONGLONG start = Now();
    ::SendInput(1, &input, sizeof(input));
    const ULONGLONG give_up = ::GetTickCount64() + 5000;
    while (g_callbacks == before && ::GetTickCount64() < give_up) {
      PumpAll();
      ::Sleep(0);
    }
    if (g_callbacks != before) figures->key_to_callback.push_back(Micros(g_callback_at - start));
    if (i % kPerRound == kPerRound - 1) Settle();
  }
}

void Print(const char* name, const Figures (&figures)[3], std::vector<double> Figures::*which) {
  std::printf("  %-36s", name);
  for (const Figures& column : figures)
    std::printf(" %9.2f %9.2f", Percentile(column.*which, 0.5), Percentile(column.*which, 0.99));
  const double writers = Percentile(figures[1].*which, 0.5);
  std::printf("   %6.1fx\n", writers > 0 ? Percentile(figures[0].*which, 0.5) / writers : 0.0);
}

int Measure() {
  HWND host = ::CreateWindowExW(0, L"STATIC", L"log bench host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 200,
                                nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  input::TindrelManager* manager = input::TindrelManager::GetInstance();  // tindrel's logging settings
  if (host == nullptr || !manager->HookKeyboard()) {
    std::fprintf(stdout, "could not make the window or hook the keyboard\n");
    return 1;
  }
  manager->StartListening(host, &HostCallback, nullptr);
  manager->SetWindowActive(true);  // keys go to the host's callback
  ::Sleep(300);
  Settle();

  // 0: written on the calling thread, 1: by the writers, 2: no destination at all (the floor).
  Figures figures[3];
  std::vector<double> after_pause;
  for (int mode = 0; mode < 3; ++mode) {
    logging::WriteOnCallingThreadForBenchmark(mode == 0);
    if (mode == 2) {
      // Under Wine the pool's idle threads end after 5 s, and a submission that finds none makes a
      // thread on the submitting thread: the first line after a pause pays for it.
      for (int i = 0; i < kPauses; ++i) {
        ::Sleep(6000);
        const LONGLONG start = Now();
        LOG(INFO) << "ProcessKeyBoardHook flags=" << static_cast<uint32_t>(LLKHF_INJECTED);
        after_pause.push_back(Micros(Now() - start));
        Settle();
      }
      logging::LoggingSettings nowhere;
      nowhere.logging_dest = logging::LOG_NONE;
      logging::InitLogging(nowhere);
    }
    MeasureLogCall(&figures[mode]);
    MeasureHookProcedure(&figures[mode]);
    MeasureKeyToCallback(&figures[mode]);
    Settle();
  }

  std::printf("  %-36s %19s %19s %19s\n", "microseconds on the calling thread", "written by caller", "by the writers",
              "no destination");
  std::printf("  %-36s %9s %9s %9s %9s %9s %9s   %s\n", "", "median", "p99", "median", "p99", "median", "p99",
              "caller/writers");
  Print("one LOG call", figures, &Figures::log_call);
  Print("hook procedure, per key (2 lines)", figures, &Figures::hook);
  Print("SendInput to the host's callback", figures, &Figures::key_to_callback);
  std::printf("  samples per column: %zu LOG calls, %zu hook calls, %zu keys sent\n", figures[1].log_call.size(),
              figures[1].hook.size(), figures[1].key_to_callback.size());
  std::printf("  one LOG call by the writers after 6 s without logging: median %.2f us, highest %.2f us (%d samples)\n",
              Percentile(after_pause, 0.5), Percentile(after_pause, 1.0), kPauses);
  std::fflush(stdout);

  manager->SetWindowActive(false);
  manager->StopListening();
  manager->UnHookKeyboard();
  ::DestroyWindow(host);
  logging::FlushLogs(std::chrono::seconds(10));
  return 0;
}

int RunChild(const char* title, bool debug_reader) {
  std::unique_ptr<base_test::DebugOutputMonitor> monitor;
  if (debug_reader) {
    monitor = std::make_unique<base_test::DebugOutputMonitor>();
    if (!monitor->available()) {
      std::printf("%s: skipped, another debug-output reader runs\n", title);
      return 0;
    }
  }
  test_host::ChildProcess child;
  test_host::ChildProcess::Options capture;
  capture.capture_output = true;
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (!child.Start(self, L"--measure", capture)) {
    std::printf("%s: could not start the measured process (%lu)\n", title, child.last_error());
    return 1;
  }
  DWORD code = 1;
  const bool ended = child.Wait(std::chrono::minutes(5), &code);
  std::printf("%s (%zu bytes of log read from its standard error):\n%s", title, child.Error().size(),
              child.Output().c_str());
  return ended && code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return Measure();
  // This process's own lines stay out of the child's destinations and out of its figures.
  logging::LoggingSettings quiet;
  quiet.logging_dest = logging::LOG_NONE;
  logging::InitLogging(quiet);
  ::GetDesktopWindow();  // Wine's desktop process inherits the handles of the process that starts it
  int result = RunChild("tindrel's logging, file + debugger + standard error, no debug-output reader", false);
  result |= RunChild("the same with a debug-output reader", true);
  return result;
}
