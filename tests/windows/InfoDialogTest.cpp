// The Win32 information dialog against the real window system (Wine under Xvfb in the test run):
// its controls, its modal results, the page shown as text, and modality. The dialog is driven from
// inside its own modal loop by a thread timer that waits for a condition (the dialog shown, the
// page arrived) before it acts: nothing depends on how long anything takes.
#include "LoopbackServer.h"
#include "mxWebUpdateInfo.h"
#include "mxWebUpdatePageText.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

namespace {

using korvanta::test::LoopbackServer;

HWND FormOf(const Tfrm_ShowInfoUpdate& form) { return static_cast<HWND>(form.Widget()); }
HWND Control(const Tfrm_ShowInfoUpdate& form, int id) { return GetDlgItem(FormOf(form), id); }
constexpr int kCheckBoxId = 100, kBrowserId = 101;

std::u16string TextOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return std::u16string(text.begin(), text.end());
}

// Runs `step` on every tick of a thread timer until it returns true; ticks come from whichever
// message loop runs, the dialog's modal one included.
class Driver {
 public:
  explicit Driver(std::function<bool()> step) : step_(std::move(step)) {
    current_ = this;
    timer_ = SetTimer(nullptr, 0, 10, &Tick);
  }
  ~Driver() {
    KillTimer(nullptr, timer_);
    current_ = nullptr;
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (current_ && !current_->done_) current_->done_ = current_->step_();
  }
  static inline Driver* current_ = nullptr;
  std::function<bool()> step_;
  UINT_PTR timer_ = 0;
  bool done_ = false;
};

std::u16string PageAddress(const LoopbackServer& server) {
  const std::string port = std::to_string(server.port());
  return u"http://127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/webupdate.htm";
}

// The dialog shown and its OK button focused: keys and clicks reach it from here on.
bool Up(const Tfrm_ShowInfoUpdate& form) { return IsWindowVisible(FormOf(form)) && GetFocus() != nullptr; }

TEST(Win32InfoDialog, ControlsAtCreationAndCaptionsSetLater) {
  Tfrm_ShowInfoUpdate form;
  EXPECT_EQ(TextOf(FormOf(form)), u"mxWebUpdate");
  RECT client{};
  GetClientRect(FormOf(form), &client);
  EXPECT_EQ(client.right, 522);
  EXPECT_EQ(client.bottom, 426);
  // Title bar without buttons or system menu; a border that resizes.
  const LONG_PTR style = GetWindowLongPtrW(FormOf(form), GWL_STYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_SYSMENU);

  EXPECT_EQ(TextOf(Control(form, IDOK)), u"&OK");
  EXPECT_EQ(TextOf(Control(form, IDCANCEL)), u"&Cancel");
  EXPECT_EQ(TextOf(Control(form, kCheckBoxId)), u"C&heck for updates in the future");
  EXPECT_TRUE(form.FutureUpdateChecked());

  // The buttons by the bottom panel's rule at width 522, 10 below its top (426 - 41).
  const auto place = [&](int id) {
    RECT r{};
    GetWindowRect(Control(form, id), &r);
    MapWindowPoints(nullptr, FormOf(form), reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  EXPECT_EQ(place(IDOK).left, 183);
  EXPECT_EQ(place(IDCANCEL).left, 261);
  EXPECT_EQ(place(IDOK).top, 395);
  EXPECT_EQ(place(IDOK).right - place(IDOK).left, 75);
  EXPECT_EQ(place(kCheckBoxId).left, 8);
  EXPECT_EQ(place(kCheckBoxId).top, 426 - 41 - 31 + 6);

  form.setCaptions(u"&Yes", u"&No", u"&Again");
  form.setFutureUpdateChecked(false);
  EXPECT_EQ(TextOf(Control(form, IDOK)), u"&Yes");
  EXPECT_EQ(TextOf(Control(form, IDCANCEL)), u"&No");
  EXPECT_EQ(TextOf(Control(form, kCheckBoxId)), u"&Again");
  EXPECT_FALSE(form.FutureUpdateChecked());

  // A narrower dialog moves the buttons by the same rule.
  RECT outer{};
  GetWindowRect(FormOf(form), &outer);
  SetWindowPos(FormOf(form), nullptr, 0, 0, outer.right - outer.left - 371, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(place(IDOK).left, -2);
  EXPECT_EQ(place(IDCANCEL).left, 76);
}

TEST(Win32InfoDialog, ModalResultsOfButtonsKeysAndClosing) {
  struct Case {
    const char* what;
    std::function<void(const Tfrm_ShowInfoUpdate&)> act;
    int result;
  };
  const Case cases[] = {
      {"OK button", [](const auto& f) { PostMessageW(Control(f, IDOK), BM_CLICK, 0, 0); }, Tfrm_ShowInfoUpdate::mrOk},
      {"Cancel button", [](const auto& f) { PostMessageW(Control(f, IDCANCEL), BM_CLICK, 0, 0); },
       Tfrm_ShowInfoUpdate::mrCancel},
      {"Enter", [](const auto&) { PostMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 0); }, Tfrm_ShowInfoUpdate::mrOk},
      {"Esc", [](const auto&) { PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0); }, Tfrm_ShowInfoUpdate::mrCancel},
      {"closed by the window system", [](const auto& f) { PostMessageW(FormOf(f), WM_CLOSE, 0, 0); },
       Tfrm_ShowInfoUpdate::mrCancel},
  };
  // One dialog for every case: each showing starts afresh.
  Tfrm_ShowInfoUpdate form;
  for (const Case& c : cases) {
    Driver driver([&] {
      if (!Up(form)) return false;
      c.act(form);
      return true;
    });
    EXPECT_EQ(form.ShowModal(), c.result) << c.what;
    EXPECT_FALSE(IsWindowVisible(FormOf(form))) << c.what << ": the dialog is hidden between showings";
  }
}

TEST(Win32InfoDialog, OtherWindowsOfTheProgramAreDisabledWhileItIsUp) {
  HWND main = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(main, nullptr);
  Tfrm_ShowInfoUpdate form;
  bool enabledMeanwhile = true;
  Driver driver([&] {
    if (!Up(form)) return false;
    enabledMeanwhile = IsWindowEnabled(main) != FALSE;
    PostMessageW(Control(form, IDOK), BM_CLICK, 0, 0);
    return true;
  });
  EXPECT_EQ(form.ShowModal(), Tfrm_ShowInfoUpdate::mrOk);
  EXPECT_FALSE(enabledMeanwhile);
  EXPECT_TRUE(IsWindowEnabled(main));
  DestroyWindow(main);
}

// Shows the dialog at `address` and returns what its page view holds once `arrived` says so.
std::u16string ShownPage(Tfrm_ShowInfoUpdate& form, const std::u16string& address,
                         const std::function<bool(const std::u16string&)>& arrived) {
  form.Navigate(address);
  std::u16string shown;
  Driver driver([&] {
    if (!Up(form)) return false;
    shown = TextOf(Control(form, kBrowserId));
    if (!arrived(shown)) return false;
    PostMessageW(Control(form, IDCANCEL), BM_CLICK, 0, 0);
    return true;
  });
  EXPECT_EQ(form.ShowModal(), Tfrm_ShowInfoUpdate::mrCancel);
  return shown;
}

TEST(Win32InfoDialog, PageIsFetchedWhileTheDialogIsUpAndShownAsText) {
  const std::string page =
      "<HTML><HEAD><TITLE>Korvanta update</TITLE><META NAME=\"mxVersion\" CONTENT=\"0.3.0.0\"></HEAD>"
      "<BODY><H1>Korvanta 0.3.0.0</H1><P>New: the harbour map &amp; caf\xC3\xA9.</P></BODY></HTML>";
  LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page}});
  Tfrm_ShowInfoUpdate form;
  EXPECT_EQ(ShownPage(form, PageAddress(server), [](const std::u16string& text) { return !text.empty(); }),
            u"Korvanta 0.3.0.0\r\n\r\nNew: the harbour map & caf\u00E9.");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /webupdate.htm HTTP/1.", 0), 0u) << server.Requests()[0];
}

TEST(Win32InfoDialog, PageThatCannotBeLoadedSaysSoAndTheUserStillDecides) {
  LoopbackServer server({{"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}});
  Tfrm_ShowInfoUpdate form;
  const std::u16string failed = korvanta::engine::kPageNotLoaded;
  const auto isFailure = [&](const std::u16string& text) { return text == failed; };
  EXPECT_EQ(ShownPage(form, PageAddress(server), isFailure), failed);
  // No server at all, and an address the dialog cannot fetch.
  EXPECT_EQ(ShownPage(form, u"ftp://example.invalid/page.htm", isFailure), failed);
}

}  // namespace
