// The hook thread's own message-only window. Every keyboard record reaches the host on the hook
// thread, so that a key's release can never overtake a newer press of the same key; a thread that
// ends forwarding only queues the releases and wakes the hook thread through this window.
#ifndef TINDREL_HOOK_THREAD_WINDOW_H_
#define TINDREL_HOOK_THREAD_WINDOW_H_

#include <windows.h>

#include "ui/window_impl.h"

namespace input {

class HookThreadWindow : public ui::WindowImpl {
 public:
  // What the hook thread runs when it is woken through `window`: the delivery of the queued
  // keyboard records.
  using DeliverQueued = void (*)(HWND window);

  // Creates the window on the calling thread, which must keep retrieving messages. Null when the
  // window cannot be made (the keys then wait for the next key the hook sees).
  static HWND Open(DeliverQueued deliver);

  // Any thread: the window's thread delivers the queued records as soon as it retrieves messages.
  static void Wake(HWND window);

  // Any thread: the window goes, on its own thread, after delivering what is still queued if
  // `deliver_first`. On the window's own thread with nothing to deliver it goes at once. Otherwise a
  // thread of the library's own asks for it and keeps the library loaded until it is done, so the
  // host may unload the library right away; if the window's thread ends first, the window goes
  // with it.
  static void Close(HWND window, bool deliver_first);

  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT& result) override;

 private:
  explicit HookThreadWindow(DeliverQueued deliver) : deliver_(deliver) {}
  // The object goes with its window.
  void OnFinalMessage(HWND hwnd) override;
  static DWORD WINAPI CloseOnItsThread(void* request);

  const DeliverQueued deliver_;
};

}  // namespace input

#endif  // TINDREL_HOOK_THREAD_WINDOW_H_
