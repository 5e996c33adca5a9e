// What a test needs to play the host of kelvane.exe: a real parent window whose messages are
// pumped on a thread of its own, a program folder, and the per-user folders the player writes to.
// The player process itself is a test_host::ChildProcess.
#ifndef KELVANE_TESTS_PLAYER_HOST_H_
#define KELVANE_TESTS_PLAYER_HOST_H_

#include <windows.h>

#include <string>
#include <thread>

namespace kelvane_test {

// A visible top-level window on a thread of its own that pumps its messages (a child window that
// another process creates in it waits for this thread to answer).
class HostWindow {
 public:
  HostWindow();
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

  // Stops pumping until Resume: the window's thread blocks, and so does anyone who sends it a
  // message (such as a child window being created in it). Returns once the thread has stopped.
  void Pause();
  void Resume();
  // Destroys the window (on its own thread). Its handle then names no window.
  void Destroy();

 private:
  void Run();

  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND hwnd_ = nullptr;
  HANDLE ready_ = nullptr;    // the window exists / a request was carried out
  HANDLE resume_ = nullptr;
};

// The user's folders below the roaming application data (as the player computes them).
std::wstring AppDataFolder();
// ...\OrvoVurazEroz\log\<today, %Y_%m_%d>
std::wstring TodayLogFolder();
// ...\OrvoVurazEroz\data
std::wstring DataFolder();

// A fresh empty folder below this process's temporary folder.
std::wstring MakeTempFolder(const std::wstring& prefix);
// Deletes a folder with everything in it.
void RemoveFolder(const std::wstring& dir);

// UTF-16 to UTF-8.
std::string Utf8(const std::wstring& text);

// The first window with this title and class owned by `pid`, or null.
HWND FindProcessWindow(DWORD pid, const wchar_t* class_name, const wchar_t* title);

}  // namespace kelvane_test

#endif  // KELVANE_TESTS_PLAYER_HOST_H_
