// The update information dialog in plain Win32. There is no HTML view to host here (Wine ships
// none, and the system's browser control would pull COM and a whole engine into a small updater):
// the page is fetched through the platform's HTTP layer while the dialog is up and shown as its
// readable text (PageText) in a read-only edit control.
#include "mxWebUpdateInfo.h"

#include "Http.h"
#include "Text.h"
#include "mxWebUpdatePageText.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace platform = korvanta::platform;

constexpr wchar_t kClassName[] = L"TmxInfoDialog";
constexpr wchar_t kTitle[] = L"mxWebUpdate";
constexpr int kClientWidth = 522;
constexpr int kClientHeight = 426;
constexpr int kBottomPanelHeight = 41;
constexpr int kCheckPanelHeight = 31;
constexpr int kBrowserMargin = 2;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonTop = 10;
constexpr int kCheckLeft = 8, kCheckTop = 6, kCheckWidth = 497, kCheckHeight = 17;
constexpr int kFontPixels = 11;  // "MS Sans Serif", 8 points at 96 pixels per inch
constexpr int kCheckBoxId = 100;
constexpr int kBrowserId = 101;
// Posted to the dialog once it is up: the page is fetched from inside its message loop.
constexpr UINT kLoadPage = WM_APP + 1;
// A page larger than this is cut: the dialog shows text to read, not a download.
constexpr std::size_t kMaxPageBytes = 4u << 20;

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// An edit control breaks lines only at "\r\n".
std::u16string EditLines(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size() + text.size() / 16);
  for (char16_t c : text) {
    if (c == u'\n') out += u'\r';
    out += c;
  }
  return out;
}

struct PageAddress {
  platform::HttpScheme scheme = platform::HttpScheme::Http;
  std::u16string host;
  std::optional<std::uint16_t> port;
  std::u16string path;
};

// "http://host[:port]/path" or "https://...": nothing for anything else.
std::optional<PageAddress> ParseAddress(const std::u16string& url) {
  PageAddress address;
  std::u16string_view rest = url;
  if (platform::StartsWithIgnoreAsciiCase(rest, u"http://")) {
    rest.remove_prefix(7);
  } else if (platform::StartsWithIgnoreAsciiCase(rest, u"https://")) {
    address.scheme = platform::HttpScheme::Https;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find(u'/');
  address.host = std::u16string(rest.substr(0, slash));
  address.path = slash == std::u16string_view::npos ? u"/" : std::u16string(rest.substr(slash));
  if (address.scheme == platform::HttpScheme::Http) {
    // Plain http names its port here or means 80; https keeps it in the host, as the layer wants.
    address.port = 80;
    if (const std::size_t colon = address.host.rfind(u':'); colon != std::u16string::npos) {
      const std::optional<std::uint64_t> port = platform::ParseDigits(std::u16string_view(address.host).substr(colon + 1), 65535);
      if (!port) return std::nullopt;
      address.port = static_cast<std::uint16_t>(*port);
      address.host.resize(colon);
    }
  }
  if (address.host.empty()) return std::nullopt;
  return address;
}

}  // namespace

struct Tfrm_ShowInfoUpdate::Impl {
  Impl();
  ~Impl();

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Layout();
  void Panel_BottomResize();
  void End(int result);
  // Handles what waits in the queue, the dialog's keys included; false once the dialog has ended.
  bool PumpMessages();
  void LoadPage();
  std::optional<std::u16string> FetchPage(const std::u16string& url);

  HWND form = nullptr;
  HFONT font = nullptr;
  // The controls, in the form's control order; the two panels are drawn by the form itself.
  RECT Panel_Bottom{}, Panel2{}, Panel1{};
  HWND chk_FutureUpdate = nullptr;
  HWND btn_OK = nullptr;
  HWND btn_Cancel = nullptr;
  HWND WebBrowser = nullptr;

  int modalResult = mrNone;
  bool modal = false;
  std::u16string address;
  unsigned navigation = 0;  // counts Navigate calls: a newer one ends the fetch of an older
  unsigned loaded = 0;      // the navigation whose page the view shows (or is fetching)
};

Tfrm_ShowInfoUpdate::Impl::Impl() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &Procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);  // fails harmlessly when a first dialog registered it

  font = CreateFontW(-kFontPixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
  // A caption without buttons or system menu; the border resizes. No owner: the component alone
  // frees the dialog.
  const DWORD style = WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_CLIPCHILDREN;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  RECT outer{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  form = CreateWindowExW(exStyle, kClassName, kTitle, style, CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                         outer.bottom - outer.top, nullptr, nullptr, instance, this);

  // Created in the tab order: the buttons, the check box, the page.
  const auto child = [&](const wchar_t* windowClassName, const wchar_t* text, DWORD childStyle, DWORD childExStyle,
                         int id) {
    HWND control = CreateWindowExW(childExStyle, windowClassName, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | childStyle,
                                   0, 0, 10, 10, form, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
  };
  btn_OK = child(L"BUTTON", L"&OK", BS_DEFPUSHBUTTON, 0, IDOK);
  btn_Cancel = child(L"BUTTON", L"&Cancel", BS_PUSHBUTTON, 0, IDCANCEL);
  chk_FutureUpdate = child(L"BUTTON", L"C&heck for updates in the future", BS_AUTOCHECKBOX, 0, kCheckBoxId);
  SendMessageW(chk_FutureUpdate, BM_SETCHECK, BST_CHECKED, 0);
  WebBrowser = child(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, WS_EX_CLIENTEDGE, kBrowserId);
  Layout();
}

Tfrm_ShowInfoUpdate::Impl::~Impl() {
  if (form) {
    SetWindowLongPtrW(form, GWLP_USERDATA, 0);
    DestroyWindow(form);
  }
  DeleteObject(font);
}

LRESULT CALLBACK Tfrm_ShowInfoUpdate::Impl::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->form = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return self ? self->Handle(message, wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT Tfrm_ShowInfoUpdate::Impl::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      Layout();
      InvalidateRect(form, nullptr, TRUE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(form, &paint);
      RECT panel = Panel1;
      DrawEdge(dc, &panel, BDR_SUNKENOUTER, BF_RECT);
      FrameRect(dc, &Panel2, GetSysColorBrush(COLOR_WINDOWFRAME));
      EndPaint(form, &paint);
      return 0;
    }
    case WM_SETCURSOR:
      // The two buttons show a pointing hand.
      if (reinterpret_cast<HWND>(wParam) == btn_OK || reinterpret_cast<HWND>(wParam) == btn_Cancel) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_CTLCOLORSTATIC:
      // The read-only page keeps a window's background, as a browser's would.
      if (reinterpret_cast<HWND>(lParam) == WebBrowser) {
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case DM_GETDEFID:
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_COMMAND:
      // Enter and the accept button give OK; Esc and the decline button give Cancel.
      if (LOWORD(wParam) == IDOK) End(mrOk);
      if (LOWORD(wParam) == IDCANCEL) End(mrCancel);
      return 0;
    case WM_CLOSE:
      End(mrCancel);
      return 0;
    case kLoadPage:
      // Only while the dialog is up: ShowModal asks again for a page that is not loaded.
      if (modal) LoadPage();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(form, message, wParam, lParam);
}

void Tfrm_ShowInfoUpdate::Impl::Layout() {
  RECT client{};
  GetClientRect(form, &client);
  const int width = client.right, height = client.bottom;
  Panel_Bottom = {0, height - kBottomPanelHeight, width, height};
  Panel2 = {0, Panel_Bottom.top - kCheckPanelHeight, width, Panel_Bottom.top};
  Panel1 = {0, 0, width, std::max(0, static_cast<int>(Panel2.top))};
  MoveWindow(chk_FutureUpdate, Panel2.left + kCheckLeft, Panel2.top + kCheckTop, kCheckWidth, kCheckHeight, TRUE);
  MoveWindow(WebBrowser, Panel1.left + kBrowserMargin, Panel1.top + kBrowserMargin,
             std::max(0, static_cast<int>(Panel1.right - Panel1.left) - 2 * kBrowserMargin),
             std::max(0, static_cast<int>(Panel1.bottom - Panel1.top) - 2 * kBrowserMargin), TRUE);
  Panel_BottomResize();
}

void Tfrm_ShowInfoUpdate::Impl::Panel_BottomResize() {
  const auto [okLeft, cancelLeft] = ButtonLefts(Panel_Bottom.right - Panel_Bottom.left, kButtonWidth, kButtonWidth);
  MoveWindow(btn_OK, okLeft, Panel_Bottom.top + kButtonTop, kButtonWidth, kButtonHeight, TRUE);
  MoveWindow(btn_Cancel, cancelLeft, Panel_Bottom.top + kButtonTop, kButtonWidth, kButtonHeight, TRUE);
}

void Tfrm_ShowInfoUpdate::Impl::End(int result) {
  if (modal && modalResult == mrNone) modalResult = result;
}

bool Tfrm_ShowInfoUpdate::Impl::PumpMessages() {
  MSG message;
  while (modalResult == mrNone && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // The program is ending: the dialog ends as declined and the quit goes on to the main loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      End(mrCancel);
      break;
    }
    if (!IsDialogMessageW(form, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return modalResult == mrNone;
}

std::optional<std::u16string> Tfrm_ShowInfoUpdate::Impl::FetchPage(const std::u16string& url) {
  const std::optional<PageAddress> where = ParseAddress(url);
  if (!where) return std::nullopt;
  const unsigned mine = navigation;
  // While the layer waits, the dialog stays live; closing it or a newer address ends the wait.
  const platform::IdleCallback idle = [this, mine] { return !PumpMessages() || navigation != mine; };
  platform::InternetHandle internet(u"TmxWebUpdate");
  platform::ConnectionHandle connection(internet, where->scheme, where->host, where->port, u"", u"");
  platform::RequestHandle request(connection, where->path, idle);
  if (!request.Send() || request.Status() >= 400) return std::nullopt;
  std::string body;
  std::vector<unsigned char> block(64 * 1024);
  for (;;) {
    std::uint32_t got = 0;
    if (!request.Read(block.data(), static_cast<std::uint32_t>(block.size()), got)) return std::nullopt;
    if (got == 0) break;
    body.append(reinterpret_cast<const char*>(block.data()), got);
    if (body.size() >= kMaxPageBytes) break;
    if (!PumpMessages() || navigation != mine) return std::nullopt;
  }
  return korvanta::engine::PageText(
      korvanta::engine::DecodePageBytes(body, request.Header("Content-Type").value_or(std::string())));
}

void Tfrm_ShowInfoUpdate::Impl::LoadPage() {
  if (loaded == navigation) return;
  loaded = navigation;
  const unsigned mine = navigation;
  const std::optional<std::u16string> text = FetchPage(address);
  // A page that arrives after the dialog closed or was sent elsewhere is not shown.
  if (navigation != mine) return;
  if (!text && modalResult != mrNone) {
    loaded = 0;  // given up because the dialog closed: the next showing fetches it again
    return;
  }
  SetWindowTextW(WebBrowser, W(EditLines(text ? *text : std::u16string(korvanta::engine::kPageNotLoaded))));
}

Tfrm_ShowInfoUpdate::Tfrm_ShowInfoUpdate() : impl_(std::make_unique<Impl>()) {}

Tfrm_ShowInfoUpdate::~Tfrm_ShowInfoUpdate() = default;

void Tfrm_ShowInfoUpdate::Install() {
  TmxInfoDialogProvider provider;
  provider.CanShow = &Tfrm_ShowInfoUpdate::CanShow;
  provider.Create = []() -> std::unique_ptr<TmxInfoDialog> { return std::make_unique<Tfrm_ShowInfoUpdate>(); };
  InstallInfoDialogProvider(provider);
}

bool Tfrm_ShowInfoUpdate::CanShow() { return GetProcessWindowStation() != nullptr; }

void Tfrm_ShowInfoUpdate::setFutureUpdateChecked(bool Checked) {
  SendMessageW(impl_->chk_FutureUpdate, BM_SETCHECK, Checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool Tfrm_ShowInfoUpdate::FutureUpdateChecked() const {
  return SendMessageW(impl_->chk_FutureUpdate, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Tfrm_ShowInfoUpdate::setCaptions(const std::u16string& OkButton, const std::u16string& CancelButton,
                                      const std::u16string& CheckForUpdate) {
  SetWindowTextW(impl_->btn_OK, W(OkButton));
  SetWindowTextW(impl_->btn_Cancel, W(CancelButton));
  SetWindowTextW(impl_->chk_FutureUpdate, W(CheckForUpdate));
}

void Tfrm_ShowInfoUpdate::Navigate(const std::u16string& URL) {
  // The page loads once the dialog is up, from its own message loop; the view starts empty.
  impl_->address = URL;
  ++impl_->navigation;
  SetWindowTextW(impl_->WebBrowser, L"");
  PostMessageW(impl_->form, kLoadPage, 0, 0);
}

int Tfrm_ShowInfoUpdate::ShowModal() {
  Impl& d = *impl_;
  // Centred on the screen's work area.
  RECT work{}, outer{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(d.form, &outer);
  const int width = outer.right - outer.left, height = outer.bottom - outer.top;
  SetWindowPos(d.form, HWND_TOP, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE);

  // Modal as the framework's forms are: every other window of the thread is disabled meanwhile.
  std::vector<HWND> disabled;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM list) -> BOOL {
        auto& windows = *reinterpret_cast<std::vector<HWND>*>(list);
        if (IsWindowVisible(window) && IsWindowEnabled(window)) windows.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&disabled));
  disabled.erase(std::remove(disabled.begin(), disabled.end(), d.form), disabled.end());
  for (HWND window : disabled) EnableWindow(window, FALSE);

  d.modalResult = mrNone;
  d.modal = true;
  ShowWindow(d.form, SW_SHOWNORMAL);
  SetForegroundWindow(d.form);
  SetFocus(d.btn_OK);
  if (d.loaded != d.navigation) PostMessageW(d.form, kLoadPage, 0, 0);

  while (d.modalResult == mrNone) {
    if (!d.PumpMessages()) break;
    WaitMessage();
  }
  const int result = d.modalResult;
  d.modal = false;

  // The owner-to-be comes back before the dialog goes, so the activation returns to it.
  for (HWND window : disabled)
    if (IsWindow(window)) EnableWindow(window, TRUE);
  ShowWindow(d.form, SW_HIDE);
  return result;
}

void* Tfrm_ShowInfoUpdate::Widget() const { return impl_->form; }
