/*
 * Binds one C++ object to each Win32 window and routes that window's messages to it. Create
 * registers the type's window class on first use, leaves the object in a thread-local slot and
 * calls CreateWindowExW. WindowProc picks the object up at the window's first message, keeps its
 * pointer in the window's extra bytes and sets m_hWnd. It then passes each message to
 * ProcessWindowMessage, with DefWindowProcW as the fallback. At WM_NCDESTROY the pointer and the
 * handle are cleared before OnFinalMessage runs.
 */
#include "ui/window_impl.h"

#include <cwchar>
#include <mutex>

namespace ui {

namespace {

// The object whose window is being created on this thread: the window procedure binds it to the
// new handle at the first message, which arrives before CreateWindowExW returns.
thread_local WindowImpl* t_creating_window = nullptr;

// Finds the module that holds this code from the address of this function, without taking a
// reference; the class is registered under it and windows are created with it.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

WindowClass g_default_window_class{WindowClassSpec{}};

}  // namespace

ATOM WindowClass::Register() {
  // Lock-free fast path: once an atom has been stored, later calls return it without taking the
  // mutex.
  ATOM atom = atom_.load(std::memory_order_acquire);
  if (atom != 0) return atom;

  static std::mutex register_lock;
  std::lock_guard<std::mutex> hold(register_lock);
  // Checked again under the lock, because another thread may have registered the class between the
  // first load and taking the lock.
  atom = atom_.load(std::memory_order_acquire);
  if (atom != 0) return atom;

  wchar_t name[64];
  // The name comes from this object's address, so each WindowClass gets its own name and windows
  // sharing one object share a class; "ui:" plus a hex pointer fits well within 64 characters.
  std::swprintf(name, sizeof(name) / sizeof(name[0]), L"ui:%p", static_cast<const void*>(this));

  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = spec_.class_style;
  wc.lpfnWndProc = &WindowImpl::WindowProc;
  // One LONG_PTR of per-window storage, at offset 0, where WindowProc keeps the owning WindowImpl.
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = ThisModule();
  wc.hCursor = spec_.cursor ? ::LoadCursorW(nullptr, spec_.cursor) : nullptr;
  // With the default COLOR_WINDOW the brush value is COLOR_WINDOW + 1; a spec of -1 gives no
  // brush, so the class has no background.
  wc.hbrBackground =
      spec_.background_color >= 0 ? reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(spec_.background_color + 1)) : nullptr;
  wc.lpszClassName = name;
  atom = ::RegisterClassExW(&wc);
  if (atom == 0 && ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
    // Registered by an earlier copy of this module at the same address.
    atom = static_cast<ATOM>(::GetClassInfoExW(wc.hInstance, name, &wc));
  }
  // A failed registration stores 0, so the next Register call tries again.
  atom_.store(atom, std::memory_order_release);
  return atom;
}

WindowImpl::~WindowImpl() = default;

bool WindowImpl::ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&) {
  return false;
}

void WindowImpl::OnFinalMessage(HWND) {}

WindowClass& WindowImpl::GetWindowClass() {
  return g_default_window_class;
}

HWND WindowImpl::Create(HWND parent, const RECT* rect, const wchar_t* window_name, DWORD style,
                        DWORD ex_style, HMENU menu_or_id, void* create_param) {
  // An object holds at most one window at a time.
  if (m_hWnd != nullptr) {
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  ATOM atom = GetWindowClass().Register();
  if (atom == 0) return nullptr;

  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = CW_USEDEFAULT, height = CW_USEDEFAULT;
  if (rect != nullptr) {
    x = rect->left;
    y = rect->top;
    width = rect->right - rect->left;
    height = rect->bottom - rect->top;
  }
  // With no id given, a child window's id is this object's address.
  if ((style & WS_CHILD) != 0 && menu_or_id == nullptr) {
    menu_or_id = reinterpret_cast<HMENU>(this);
  }

  // Set before the call, because the window's first messages arrive inside CreateWindowExW.
  t_creating_window = this;
  HWND hwnd = ::CreateWindowExW(ex_style, MAKEINTATOM(atom), window_name, style, x, y, width, height,
                                parent, menu_or_id, ThisModule(), create_param);
  // The error is captured right after the call so that a failure is reported with the error
  // CreateWindowExW left.
  DWORD error = ::GetLastError();
  t_creating_window = nullptr;
  if (hwnd == nullptr) {
    // Creation can fail after an early message has already set m_hWnd; it is cleared so the object
    // holds no handle.
    m_hWnd = nullptr;
    ::SetLastError(error);
  }
  return hwnd;
}

bool WindowImpl::DestroyWindow() {
  if (m_hWnd == nullptr) return false;
  return ::DestroyWindow(m_hWnd) != FALSE;
}

LRESULT CALLBACK WindowImpl::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Slot 0 is zero until the window has been bound to its object.
  auto* self = reinterpret_cast<WindowImpl*>(::GetWindowLongPtrW(hwnd, 0));
  if (self == nullptr) {
    self = t_creating_window;
    // With no object waiting on this thread, the message goes straight to the default procedure.
    if (self == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    // Cleared at once, so only the first window to get a message during this Create binds to the
    // object.
    t_creating_window = nullptr;
    self->m_hWnd = hwnd;
    ::SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(self));
  }

  LRESULT result = 0;
  bool handled = self->ProcessWindowMessage(hwnd, message, wparam, lparam, result);
  if (!handled) result = ::DefWindowProcW(hwnd, message, wparam, lparam);

  // WM_NCDESTROY is the window's last message: the slot and m_hWnd are cleared first, so
  // OnFinalMessage sees an object that no longer holds a window.
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, 0, 0);
    self->m_hWnd = nullptr;
    self->OnFinalMessage(hwnd);
  }
  return result;
}

}  // namespace ui
