// A small window layer: one C++ object per Win32 window, messages routed to a virtual
// ProcessWindowMessage that falls back to DefWindowProcW.
//
// Each window type registers its own window class on first Create, under a generated name, with the
// class styles, cursor and background brush that the type asks for (GetWindowClassSpec). The object
// must outlive its Win32 window: once the window is gone (WM_NCDESTROY) the object is told through
// OnFinalMessage and forgets the handle; it never destroys a window by itself.
#ifndef UI_WINDOW_IMPL_H_
#define UI_WINDOW_IMPL_H_

#include <windows.h>

#include <atomic>

namespace ui {

// What a window type wants of its window class.
struct WindowClassSpec {
  UINT class_style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  LPCWSTR cursor = IDC_ARROW;           // a system cursor id; null for none
  int background_color = COLOR_WINDOW;  // the brush is this system colour + 1; -1 for no brush
};

// One window class, registered once per process under a name made from its own address. Keep it
// in static storage (one per window type) and return it from GetWindowClassSpec's override.
class WindowClass {
 public:
  explicit constexpr WindowClass(const WindowClassSpec& spec) : spec_(spec) {}
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

  // Registers the class if that has not been done yet; returns its atom (0 on failure).
  ATOM Register();
  const WindowClassSpec& spec() const { return spec_; }

 private:
  const WindowClassSpec spec_;
  std::atomic<ATOM> atom_{0};
};

class WindowImpl {
 public:
  WindowImpl() = default;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  // The message map. Return true when the message was handled, with its result in `result`;
  // false passes it to DefWindowProcW.
  virtual bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                    LRESULT& result);
  virtual ~WindowImpl();
  // Called with the old handle after the window has received its last message (WM_NCDESTROY);
  // the object no longer holds a window then. Does nothing by default.
  virtual void OnFinalMessage(HWND hwnd);

  // Creates the Win32 window on the calling thread (which then owns it). `rect` null means the
  // system's default position and size. A child window created without an id gets the object's
  // address as its id. Returns the handle, or null (GetLastError tells why).
  HWND Create(HWND parent, const RECT* rect, const wchar_t* window_name, DWORD style,
              DWORD ex_style, HMENU menu_or_id = nullptr, void* create_param = nullptr);

  // Destroys the window (on its own thread only, as the platform requires).
  bool DestroyWindow();

  HWND hwnd() const { return m_hWnd; }
  bool IsWindow() const { return m_hWnd != nullptr && ::IsWindow(m_hWnd) != FALSE; }

  // The window handle; null before Create and after the final message.
  HWND m_hWnd = nullptr;

 protected:
  // The class that Create registers and uses; the default is the one every window type shares
  // unless it overrides this: redraw on resize, double clicks, the arrow cursor and the window
  // colour as background.
  virtual WindowClass& GetWindowClass();

  // The handled flag of the message in progress: message maps may clear it to let a message
  // reach DefWindowProcW as well.
  bool IsMsgHandled() const { return msg_handled_; }
  void SetMsgHandled(bool handled) { msg_handled_ = handled; }

 private:
  friend class WindowClass;
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  bool msg_handled_ = true;
};

}  // namespace ui

#endif  // UI_WINDOW_IMPL_H_
