// The nine exports. Each one reaches the manager through GetInstance (InitInput only once COM is
// initialised) and returns an int; no exception ever leaves one.
#include "tindrel/tindrel_exports.h"

#include <objbase.h>

#include "tindrel/tindrel_manager.h"

using input::TindrelManager;

namespace {

// Exposes the manager's operations as C functions for the host: each export forwards its arguments
// to the singleton from GetInstance, swallows any exception and returns 0, except InitInput, which
// returns 1 when COM or the keyboard hook cannot be set up. LowByte turns a 32-bit slot into a
// bool from its low byte alone, so 0x100 reads as false and 0x101 as true.
bool LowByte(int slot) {
  return (static_cast<unsigned>(slot) & 0xFFu) != 0;
}

}  // namespace

extern "C" {

int InitInput() {
  try {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // A thread already in the multithreaded apartment rejects the apartment-threaded call; joining
    // the multithreaded one then succeeds and still counts, so UnInitInput's CoUninitialize
    // balances it.
    if (hr == RPC_E_CHANGED_MODE) hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return 1;
    return TindrelManager::GetInstance()->HookKeyboard() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int UnInitInput() {
  // CoUninitialize below runs even when unhooking throws.
  try {
    TindrelManager::GetInstance()->UnHookKeyboard();
  } catch (...) {
  }
  ::CoUninitialize();
  return 0;
}

int WINAPI StartListening(HWND host, input::InputEventCallback on_input, input::JoystickEventCallback on_joystick) {
  try {
    TindrelManager::GetInstance()->StartListening(host, on_input, on_joystick);
  } catch (...) {
  }
  return 0;
}

int StopListening() {
  try {
    TindrelManager::GetInstance()->StopListening();
  } catch (...) {
  }
  return 0;
}

int WINAPI SetWindowActive(int active) {
  try {
    TindrelManager::GetInstance()->SetWindowActive(LowByte(active));
  } catch (...) {
  }
  return 0;
}

int WINAPI SetHostTopLeft(int left, int top) {
  try {
    TindrelManager::GetInstance()->SetHostTopLeft(left, top);
  } catch (...) {
  }
  return 0;
}

int WINAPI SetVideoPosition(int left, int top, int width, int height) {
  try {
    TindrelManager::GetInstance()->SetVideoPosition(left, top, width, height);
  } catch (...) {
  }
  return 0;
}

int WINAPI ConfigLocalCursor(int show, int move_limit) {
  try {
    TindrelManager::GetInstance()->ConfigLocalCursor(LowByte(show), LowByte(move_limit));
  } catch (...) {
  }
  return 0;
}

int WINAPI UseMouseRelativeMode(int relative) {
  try {
    TindrelManager::GetInstance()->UseMouseRelativeMode(LowByte(relative));
  } catch (...) {
  }
  return 0;
}

}  // extern "C"
