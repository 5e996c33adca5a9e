// The window layer: class registration as each window type asks, message routing with the
// DefWindowProcW fallback, the handled flag, the final message and the default child id.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "ui/window_impl.h"

namespace {

// Records every message it receives and handles a few of them in different ways, so the tests can
// check each path through WindowProc.
class RecordingWindow : public ui::WindowImpl {
 public:
  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) override {
    messages.push_back(message);
    if (message == WM_CREATE) {
      // Stores m_hWnd as it stands during WM_CREATE, to show the handle is already bound while
      // CreateWindowExW is still running.
      handle_at_create = m_hWnd;
      result = 0;
      return true;
    }
    if (message == WM_APP) {  // handled, with a result of our own
      result = 42;
      return true;
    }
    if (message == WM_SETTEXT && pass_settext) {
      // Handled, but the handler lets the default procedure run as well.
      SetMsgHandled(true);
      // Clearing the flag makes IsMsgHandled return false below, so the message is reported
      // unhandled and DefWindowProcW also sets the text.
      SetMsgHandled(false);
      seen_text = reinterpret_cast<const wchar_t*>(lparam);
      return IsMsgHandled();
    }
    if (message == WM_SETTEXT) {
      result = TRUE;
      return true;  // swallowed: the window's text does not change
    }
    return false;
  }

  void OnFinalMessage(HWND hwnd) override {
    final_handles.push_back(hwnd);
    handle_at_final = m_hWnd;
  }

  std::vector<UINT> messages;
  std::vector<HWND> final_handles;
  HWND handle_at_create = nullptr;
  // Starts at a non-null value, so a null value after destruction shows that OnFinalMessage ran
  // and saw the handle already cleared.
  HWND handle_at_final = reinterpret_cast<HWND>(1);
  bool pass_settext = false;
  std::wstring seen_text;
};

// A class with its own spec: CS_NOCLOSE, the cross cursor and -1, which means no background brush.
ui::WindowClass g_tool_class{ui::WindowClassSpec{CS_NOCLOSE, IDC_CROSS, -1}};

class ToolWindow : public ui::WindowImpl {
 protected:
  ui::WindowClass& GetWindowClass() override { return g_tool_class; }
};

std::wstring ClassName(HWND hwnd) {
  // The zeroed buffer yields an empty string if the call fails; names longer than 127 characters
  // are cut short.
  wchar_t name[128] = {};
  ::GetClassNameW(hwnd, name, 128);
  return name;
}

std::wstring Text(HWND hwnd) {
  wchar_t text[128] = {};
  ::GetWindowTextW(hwnd, text, 128);
  return text;
}

TEST(WindowImpl, DefaultClassHasTheDefaultStylesCursorAndBrush) {
  RecordingWindow window;
  RECT rect = {10, 20, 210, 120};
  ASSERT_NE(window.Create(nullptr, &rect, L"title", WS_OVERLAPPEDWINDOW, 0), nullptr);
  HWND hwnd = window.hwnd();
  EXPECT_EQ(::GetClassLongPtrW(hwnd, GCL_STYLE), static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS));
  EXPECT_EQ(reinterpret_cast<HCURSOR>(::GetClassLongPtrW(hwnd, GCLP_HCURSOR)), ::LoadCursorW(nullptr, IDC_ARROW));
  EXPECT_EQ(::GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND), static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
  EXPECT_EQ(ClassName(hwnd).rfind(L"ui:", 0), 0u) << "generated class name";
  EXPECT_EQ(Text(hwnd), L"title");
  RECT got;
  ::GetWindowRect(hwnd, &got);
  // The rect {10, 20, 210, 120} becomes a width of 210 - 10 = 200 and a height of 120 - 20 = 100
  // for CreateWindowExW.
  EXPECT_EQ(got.right - got.left, 200);
  EXPECT_EQ(got.bottom - got.top, 100);
  EXPECT_TRUE(window.DestroyWindow());
}

TEST(WindowImpl, EachWindowClassIsRegisteredOnceUnderItsOwnName) {
  RecordingWindow a, b;
  ToolWindow tool;
  ASSERT_NE(a.Create(nullptr, nullptr, nullptr, WS_POPUP, 0), nullptr);
  ASSERT_NE(b.Create(nullptr, nullptr, nullptr, WS_POPUP, 0), nullptr);
  ASSERT_NE(tool.Create(nullptr, nullptr, nullptr, WS_POPUP, 0), nullptr);
  // a and b use the shared default class, so they get the same generated name; tool's class object
  // has a different address, so its name differs.
  EXPECT_EQ(ClassName(a.hwnd()), ClassName(b.hwnd()));
  EXPECT_NE(ClassName(a.hwnd()), ClassName(tool.hwnd()));
  EXPECT_EQ(::GetClassLongPtrW(tool.hwnd(), GCL_STYLE), static_cast<ULONG_PTR>(CS_NOCLOSE));
  EXPECT_EQ(reinterpret_cast<HCURSOR>(::GetClassLongPtrW(tool.hwnd(), GCLP_HCURSOR)), ::LoadCursorW(nullptr, IDC_CROSS));
  // A spec of -1 registers no brush, so the class background reads as 0.
  EXPECT_EQ(::GetClassLongPtrW(tool.hwnd(), GCLP_HBRBACKGROUND), 0u);
  a.DestroyWindow();
  b.DestroyWindow();
  tool.DestroyWindow();
}

TEST(WindowImpl, MessagesReachTheMapAndFallBackToTheDefaultProcedure) {
  RecordingWindow window;
  ASSERT_NE(window.Create(nullptr, nullptr, L"before", WS_POPUP, 0), nullptr);
  EXPECT_EQ(window.handle_at_create, window.hwnd()) << "the handle is known from the first messages on";
  EXPECT_EQ(::SendMessageW(window.hwnd(), WM_APP, 0, 0), 42);

  ::SetWindowTextW(window.hwnd(), L"swallowed");
  // The handler returned true for WM_SETTEXT, so DefWindowProcW never ran and the text stays
  // unchanged.
  EXPECT_EQ(Text(window.hwnd()), L"before");

  window.pass_settext = true;
  ::SetWindowTextW(window.hwnd(), L"passed on");
  EXPECT_EQ(window.seen_text, L"passed on");
  EXPECT_EQ(Text(window.hwnd()), L"passed on") << "a cleared handled flag reaches DefWindowProcW";

  // Unhandled messages get the default procedure's answers.
  EXPECT_EQ(::SendMessageW(window.hwnd(), WM_GETTEXTLENGTH, 0, 0), 9);
  window.DestroyWindow();
}

TEST(WindowImpl, FinalMessageComesOnceAndTheHandleIsForgotten) {
  RecordingWindow window;
  HWND hwnd = window.Create(nullptr, nullptr, nullptr, WS_POPUP, 0);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(window.IsWindow());
  EXPECT_TRUE(window.DestroyWindow());
  ASSERT_EQ(window.final_handles.size(), 1u);
  EXPECT_EQ(window.final_handles[0], hwnd);
  // WindowProc clears m_hWnd before calling OnFinalMessage.
  EXPECT_EQ(window.handle_at_final, nullptr);
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_FALSE(window.IsWindow());
  EXPECT_FALSE(window.DestroyWindow()) << "nothing left to destroy";

  // The object can make a new window afterwards.
  EXPECT_NE(window.Create(nullptr, nullptr, nullptr, WS_POPUP, 0), nullptr);
  window.DestroyWindow();
  EXPECT_EQ(window.final_handles.size(), 2u);
}

TEST(WindowImpl, SecondCreateWhileAliveFails) {
  RecordingWindow window;
  HWND first = window.Create(nullptr, nullptr, nullptr, WS_POPUP, 0);
  ASSERT_NE(first, nullptr);
  // Create refuses while the object still holds a window, and the first handle is kept.
  EXPECT_EQ(window.Create(nullptr, nullptr, nullptr, WS_POPUP, 0), nullptr);
  EXPECT_EQ(window.hwnd(), first);
  window.DestroyWindow();
}

TEST(WindowImpl, ChildWindowsGetTheObjectAsDefaultId) {
  RecordingWindow parent, child, numbered;
  ASSERT_NE(parent.Create(nullptr, nullptr, nullptr, WS_POPUP, 0), nullptr);
  RECT rect = {0, 0, 50, 50};
  ASSERT_NE(child.Create(parent.hwnd(), &rect, L"child", WS_CHILD, 0), nullptr);
  ASSERT_NE(numbered.Create(parent.hwnd(), &rect, L"numbered", WS_CHILD, 0, reinterpret_cast<HMENU>(7)), nullptr);
  EXPECT_EQ(::GetWindowLongPtrW(child.hwnd(), GWLP_ID), reinterpret_cast<LONG_PTR>(&child));
  EXPECT_EQ(::GetWindowLongPtrW(numbered.hwnd(), GWLP_ID), 7);
  EXPECT_EQ(::GetParent(child.hwnd()), parent.hwnd());
  // Destroying the parent sends WM_NCDESTROY to each child as well, which clears their handles.
  parent.DestroyWindow();  // takes the children along
  EXPECT_EQ(child.hwnd(), nullptr);
  EXPECT_EQ(numbered.hwnd(), nullptr);
  EXPECT_EQ(child.final_handles.size(), 1u);
}

TEST(WindowImpl, MessageOnlyWindowOnItsOwnThread) {
  bool created = false, message_only = false, handled = false;
  std::thread([&] {
    RecordingWindow window;
    // The window is created, used and destroyed on this thread, because DestroyWindow works only
    // on the owning thread and the creating slot is per thread.
    created = window.Create(HWND_MESSAGE, nullptr, nullptr, 0x56000000, 0) != nullptr;
    // A message-only window's parent is not the desktop window.
    message_only = ::GetAncestor(window.hwnd(), GA_PARENT) != ::GetDesktopWindow();
    handled = ::SendMessageW(window.hwnd(), WM_APP, 0, 0) == 42;
    window.DestroyWindow();
  }).join();
  EXPECT_TRUE(created);
  EXPECT_TRUE(message_only);
  EXPECT_TRUE(handled);
}

}  // namespace
