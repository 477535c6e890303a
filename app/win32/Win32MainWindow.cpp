#include "Win32MainWindow.h"

#include "Log.h"
#include "Services.h"
#include "SkinTable.h"
#include "Text.h"
#include "UpdaterTexts.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvanta::updater::win32 {

namespace {

namespace skin = korvanta::platform::skin;

constexpr wchar_t kClassName[] = L"KorvantaUpdaterWindow";
constexpr int kTitle = skin::kTitleBarHeight;
constexpr int kWidth = layout::kClientWidth;
constexpr int kHeight = kTitle + layout::kClientHeight;
constexpr int kBarFrame = 1;
constexpr int kCaptionMargin = 4;
const std::u16string kDetailGap = u"  ";

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string U(std::string_view utf8) { return platform::FromUtf8(utf8); }
COLORREF Ref(skin::Colour c) { return RGB(c.r, c.g, c.b); }

// The whole window is drawn into one 32-bit picture and copied to the screen at once (no flicker
// while a transfer repaints); colours with alpha are blended as the Qt skin's painter does.
class Canvas {
 public:
  Canvas(HDC screen, int width, int height) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dc_ = CreateCompatibleDC(screen);
    bitmap_ = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    pixels_ = static_cast<std::uint32_t*>(bits);
    old_ = SelectObject(dc_, bitmap_);
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  HDC Dc() const { return dc_; }

  void Blend(int x, int y, skin::Colour c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || !pixels_) return;
    std::uint32_t& p = pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
    const auto mix = [&](unsigned shift, std::uint8_t over) {
      const unsigned under = (p >> shift) & 0xffu;
      return ((over * c.a + under * (255u - c.a) + 127u) / 255u) << shift;
    };
    p = mix(16, c.r) | mix(8, c.g) | mix(0, c.b);
  }
  void Fill(RECT r, skin::Colour c) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) Blend(x, y, c);
  }
  // Top to bottom through the stops, each row one colour.
  template <std::size_t N>
  void VerticalStops(RECT r, const skin::Stop (&stops)[N]) {
    const int h = r.bottom - r.top;
    for (int y = r.top; y < r.bottom; ++y) {
      const double at = h > 1 ? (y - r.top + 0.5) / h : 0.0;
      Fill({r.left, y, r.right, y + 1}, At(stops, at));
    }
  }
  // Left to right from one colour to another across `span`, only the first `width` columns drawn.
  void Horizontal(RECT r, int span, int width, skin::Colour from, skin::Colour to) {
    const skin::Stop stops[] = {{0.0, from}, {1.0, to}};
    for (int x = r.left; x < r.left + width && x < r.right; ++x) {
      const skin::Colour c = At(stops, span > 0 ? (x - r.left + 0.5) / span : 0.0);
      Fill({x, r.top, x + 1, r.bottom}, c);
    }
  }

  template <std::size_t N>
  static skin::Colour At(const skin::Stop (&stops)[N], double at) {
    if (at <= stops[0].at) return stops[0].colour;
    for (std::size_t i = 1; i < N; ++i) {
      if (at > stops[i].at) continue;
      const double t = (at - stops[i - 1].at) / (stops[i].at - stops[i - 1].at);
      const auto lerp = [t](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a + (b - a) * t + 0.5);
      };
      const skin::Colour& a = stops[i - 1].colour;
      const skin::Colour& b = stops[i].colour;
      return {lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b), lerp(a.a, b.a)};
    }
    return stops[N - 1].colour;
  }

 private:
  int width_, height_;
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
  std::uint32_t* pixels_ = nullptr;
};

int TextWidth(HDC dc, HFONT font, const std::u16string& text) {
  const HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, W(text), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  return size.cx;
}

// The text cut at its end with an ellipsis until it fits `width`; as it is when it fits.
std::u16string Elided(HDC dc, HFONT font, std::u16string text, int width) {
  if (TextWidth(dc, font, text) <= width) return text;
  while (!text.empty() && TextWidth(dc, font, text + u"\u2026") > width) text.pop_back();
  return text + u"\u2026";
}

void Text(HDC dc, HFONT font, int x, int y, const std::u16string& text, skin::Colour colour) {
  const HGDIOBJ old = SelectObject(dc, font);
  SetTextColor(dc, Ref(colour));
  TextOutW(dc, x, y, W(text), static_cast<int>(text.size()));
  SelectObject(dc, old);
}

int Ascent(HDC dc, HFONT font) {
  const HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  return metrics.tmAscent;
}

int Height(HDC dc, HFONT font) {
  const HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  return metrics.tmHeight;
}

HFONT MakeFont(int pixels, int weight) {
  return CreateFontW(-pixels, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

RECT Offset(layout::Rect r) { return {r.left, kTitle + r.top, r.left + r.width, kTitle + r.top + r.height}; }

// A colour with alpha laid over an opaque one.
skin::Colour Over(skin::Colour top, skin::Colour under) {
  const auto mix = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>((a * top.a + b * (255 - top.a) + 127) / 255);
  };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

}  // namespace

TWin32MainWindow::TWin32MainWindow(HINSTANCE instance, std::u16string downloadUrl)
    : FDownloadUrl(std::move(downloadUrl)), FCaption(U(layout::kCaption)), FStatus(U(kStatusWaiting)) {
  for (std::size_t i = 0; i < FLabels.size(); ++i) FLabels[i] = U(layout::kLabels[i].text);
  FFont = MakeFont(skin::kFontPixels, FW_NORMAL);
  FBold = MakeFont(skin::kFontPixels, FW_BOLD);
  FDetailFont = MakeFont(skin::kFontPixels - 1, FW_NORMAL);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &Procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);
  // Frameless, as the skinned window is; minimising stays possible from the task bar and the title
  // bar's own button.
  FWindow = CreateWindowExW(WS_EX_APPWINDOW, kClassName, W(FCaption), WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU,
                            layout::kLeft, layout::kTop, kWidth, kHeight, nullptr, nullptr, instance, this);
  LayOutTitleBar();
}

TWin32MainWindow::~TWin32MainWindow() {
  if (FWindow) {
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
  }
  DeleteObject(FFont);
  DeleteObject(FBold);
  DeleteObject(FDetailFont);
}

void TWin32MainWindow::Show() {
  ShowWindow(FWindow, SW_SHOWNORMAL);
  UpdateWindow(FWindow);
  if (!FShown) {
    FShown = true;
    if (FCommands) FCommands->WindowShown();
  }
}

void TWin32MainWindow::LayOutTitleBar() {
  HDC dc = GetDC(FWindow);
  // From the right end: the minimise button, then the commands in reverse order.
  FMinimiseRect = {kWidth - skin::kMinimiseWidth, 0, kWidth, kTitle - 1};
  const int exitWidth = TextWidth(dc, FFont, U(layout::kExitCommand)) + 2 * skin::kCommandPadding;
  FExitRect = {FMinimiseRect.left - exitWidth, 0, FMinimiseRect.left, kTitle - 1};
  const int updateWidth = TextWidth(dc, FFont, U(layout::kUpdateCommand)) + 2 * skin::kCommandPadding;
  FUpdateRect = {FExitRect.left - updateWidth, 0, FExitRect.left, kTitle - 1};
  const layout::Label& link = layout::kWebLink;
  const int linkWidth = TextWidth(dc, FFont, U(link.text));
  FLinkRect = {link.left, kTitle + link.top, link.left + linkWidth, kTitle + link.top + Height(dc, FFont)};
  ReleaseDC(FWindow, dc);
}

RECT TWin32MainWindow::ItemRect(Item item) const {
  switch (item) {
    case Item::Update: return FUpdateRect;
    case Item::Exit: return FExitRect;
    case Item::Minimise: return FMinimiseRect;
    case Item::Link: return FLinkRect;
    case Item::None: break;
  }
  return {};
}

TWin32MainWindow::Item TWin32MainWindow::ItemAt(POINT p) const {
  for (Item item : {Item::Update, Item::Exit, Item::Minimise, Item::Link})
    if (Inside(ItemRect(item), p)) return item;
  return Item::None;
}

void TWin32MainWindow::Redraw() {
  if (!FWindow) return;
  // At once, not when the loop next runs: during a transfer it runs only between blocks.
  RedrawWindow(FWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void TWin32MainWindow::Activate(Item item) {
  switch (item) {
    case Item::Update:
      if (FCommands) FCommands->UpdateClicked();
      break;
    case Item::Exit:
      PostMessageW(FWindow, WM_CLOSE, 0, 0);
      break;
    case Item::Minimise:
      ShowWindow(FWindow, SW_MINIMIZE);
      break;
    case Item::Link:
      platform::Shell().Execute(reinterpret_cast<platform::WindowHandle>(FWindow), u"open", FDownloadUrl,
                                std::nullopt, std::nullopt, platform::kShowNormal);
      break;
    case Item::None:
      break;
  }
}

void TWin32MainWindow::Paint(HDC target) {
  Canvas canvas(target, kWidth, kHeight);
  HDC dc = canvas.Dc();

  // Title bar: a shade, the accent line, the hot item's background, the minimise glyph.
  const skin::Stop title[] = {{0.0, skin::kTitleTop}, {1.0, skin::kTitleBottom}};
  canvas.VerticalStops({0, 0, kWidth, kTitle}, title);
  canvas.Fill({0, kTitle - 1, kWidth, kTitle}, skin::kTitleAccent);
  const auto itemText = [&](Item item) {
    return item == FPressed || item == FHot ? skin::kCommandHoverText : skin::kCommandText;
  };
  if (FHot != Item::None && FHot != Item::Link)
    canvas.Fill(ItemRect(FHot), FPressed == FHot ? skin::kCommandPressed : skin::kCommandHover);
  const POINT centre{(FMinimiseRect.left + FMinimiseRect.right) / 2, (FMinimiseRect.top + FMinimiseRect.bottom) / 2};
  canvas.Fill({centre.x - 4, centre.y + 3, centre.x + 6, centre.y + 5}, itemText(Item::Minimise));

  // The panel, clipped to the client area.
  const skin::Stop panel[] = {{0.0, skin::kPanelTop}, {1.0, skin::kPanelBottom}};
  canvas.VerticalStops(Offset(layout::kPanel), panel);

  // The install's bar: a track between two lines, the chunk's bevelled gradient.
  const RECT unzip = Offset(layout::kInstallBar);
  canvas.Fill(unzip, skin::kPlainTrack);
  canvas.Fill({unzip.left, unzip.top, unzip.right, unzip.top + 1}, skin::kPlainLine);
  canvas.Fill({unzip.left, unzip.bottom - 1, unzip.right, unzip.bottom}, skin::kPlainLine);
  const RECT chunk{unzip.left, unzip.top + 1, unzip.right, unzip.bottom - 1};
  const long long installSpan = layout::kInstallBarMax - layout::kInstallBarMin;
  const long long installDone = std::clamp<long long>(FInstallPosition - layout::kInstallBarMin, 0, installSpan);
  const int chunkWidth = static_cast<int>((chunk.right - chunk.left) * installDone / installSpan);
  if (chunkWidth > 0) canvas.VerticalStops({chunk.left, chunk.top, chunk.left + chunkWidth, chunk.bottom}, skin::kPlainChunk);

  // The status line's bar: frame, track, the fill uncovering one gradient over the whole track, gloss.
  const RECT bar = Offset(layout::kDownloadBar);
  const RECT inner{bar.left + kBarFrame, bar.top + kBarFrame, bar.right - kBarFrame, bar.bottom - kBarFrame};
  canvas.Fill(bar, skin::kBarFrame);
  canvas.Fill(inner, skin::kBarTrack);
  const int innerWidth = inner.right - inner.left;
  const int fill = DownloadFill();
  if (fill > 0) {
    canvas.Horizontal(inner, innerWidth, fill, skin::kBarFillStart, skin::kBarFillEnd);
    canvas.VerticalStops({inner.left, inner.top, inner.left + fill, inner.bottom}, skin::kBarGloss);
  }

  // Text over the pixels: GDI draws after every direct write has landed.
  GdiFlush();
  SetBkMode(dc, TRANSPARENT);
  Text(dc, FBold, skin::kTitleCaptionIndent, (kTitle - 1 - Height(dc, FBold)) / 2, FCaption, skin::kTitleCaption);
  for (Item item : {Item::Update, Item::Exit}) {
    const std::u16string text = U(item == Item::Update ? layout::kUpdateCommand : layout::kExitCommand);
    const RECT r = ItemRect(item);
    Text(dc, FFont, r.left + skin::kCommandPadding, (kTitle - 1 - Height(dc, FFont)) / 2, text, itemText(item));
  }
  for (std::size_t i = 0; i < FLabels.size(); ++i) {
    const layout::Label& place = layout::kLabels[i];
    Text(dc, FFont, place.left, kTitle + place.top, FLabels[i],
         place.fact == layout::Fact::None ? skin::kCaptionText : skin::kFactText);
  }
  Text(dc, FFont, FLinkRect.left, FLinkRect.top, U(layout::kWebLink.text),
       FHot == Item::Link ? skin::kLinkHover : skin::kLink);

  // Caption and detail centred together on one baseline; the detail is elided, never the caption.
  const RECT area{inner.left + kCaptionMargin, inner.top, inner.right - kCaptionMargin, inner.bottom};
  const int areaWidth = area.right - area.left;
  std::u16string caption = FStatus, detail;
  if (FDetail.empty()) {
    caption = Elided(dc, FBold, caption, areaWidth);
  } else {
    caption += kDetailGap;
    detail = Elided(dc, FDetailFont, FDetail, std::max(0, areaWidth - TextWidth(dc, FBold, caption)));
  }
  const int lineWidth = TextWidth(dc, FBold, caption) + (detail.empty() ? 0 : TextWidth(dc, FDetailFont, detail));
  const int x = area.left + (areaWidth - lineWidth) / 2;
  const int top = area.top + (area.bottom - area.top - Height(dc, FBold)) / 2;
  const int detailTop = top + Ascent(dc, FBold) - Ascent(dc, FDetailFont);
  const int detailX = x + TextWidth(dc, FBold, caption);
  // The shadow's alpha over the dark track, as one colour: GDI text has no alpha.
  const skin::Colour shadow = Over(skin::kBarCaptionShadow, skin::kBarTrack);
  Text(dc, FBold, x + 1, top + 1, caption, shadow);
  Text(dc, FBold, x, top, caption, skin::kBarCaption);
  if (!detail.empty()) {
    Text(dc, FDetailFont, detailX + 1, detailTop + 1, detail, shadow);
    Text(dc, FDetailFont, detailX, detailTop, detail, skin::kBarCaption);
  }

  BitBlt(target, 0, 0, kWidth, kHeight, dc, 0, 0, SRCCOPY);
}

LRESULT CALLBACK TWin32MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TWin32MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->FWindow = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TWin32MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  // No exception crosses the system's frames: one that leaves a handler goes to the standard error
  // handler, and the program goes on.
  try {
    return self->Handle(message, wParam, lParam);
  } catch (...) {
    // A paint that failed leaves the window invalid, and the error box's message loop would paint
    // it again and again, stacking one box on another: it counts as painted.
    if (message == WM_PAINT) ValidateRect(window, nullptr);
    self->ShowError(std::current_exception());
    return 0;
  }
}

LRESULT TWin32MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  const auto at = [lParam] { return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}; };
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // the paint covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(FWindow, &paint);
      Paint(dc);
      EndPaint(FWindow, &paint);
      return 0;
    }
    case WM_NCHITTEST: {
      // The title bar outside its buttons moves the window, with the window system's own move.
      POINT p = at();
      ScreenToClient(FWindow, &p);
      if (p.y >= 0 && p.y < kTitle && ItemAt(p) == Item::None) return HTCAPTION;
      return HTCLIENT;
    }
    case WM_SETCURSOR:
      if (LOWORD(lParam) == HTCLIENT && FHot != Item::None) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE: {
      const Item hot = ItemAt(at());
      if (!FTracking) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, FWindow, 0};
        FTracking = TrackMouseEvent(&track) != FALSE;
      }
      if (hot != FHot) {
        FHot = hot;
        Redraw();
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      FTracking = false;
      if (FHot != Item::None) {
        FHot = Item::None;
        Redraw();
      }
      return 0;
    case WM_LBUTTONDOWN:
      FPressed = ItemAt(at());
      if (FPressed != Item::None) SetCapture(FWindow);
      Redraw();
      return 0;
    case WM_LBUTTONUP: {
      // A click is a press and a release on the same item.
      const Item pressed = FPressed;
      FPressed = Item::None;
      if (GetCapture() == FWindow) ReleaseCapture();
      Redraw();
      if (pressed != Item::None && ItemAt(at()) == pressed) Activate(pressed);
      return 0;
    }
    case WM_CLOSE:
      // During a run the window goes now and the program ends when the run returns.
      if (!FCommands || FCommands->WindowClosing())
        DestroyWindow(FWindow);
      else
        ShowWindow(FWindow, SW_HIDE);
      return 0;
    case WM_DESTROY:
      SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
      FWindow = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(FWindow, message, wParam, lParam);
}

void TWin32MainWindow::SetCaption(const std::u16string& text) {
  FCaption = text;
  if (FWindow) SetWindowTextW(FWindow, W(text));
  Redraw();
}

void TWin32MainWindow::SetDownloadCaption(const std::u16string& text) {
  if (text == FStatus) return;
  FStatus = text;
  Redraw();
  // Wine hands a window's new pixels to the X server only when the program looks at its queue: a
  // status followed by a pause (the one before the program ends) would otherwise not be seen. A
  // look that takes nothing out of the queue; on Windows it changes nothing.
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_NOYIELD);
}

void TWin32MainWindow::SetDownloadDetail(const std::u16string& text) {
  if (text == FDetail) return;
  FDetail = text;
  Redraw();
}

int TWin32MainWindow::DownloadFill() const {
  const int innerWidth = layout::kDownloadBar.width - 2 * kBarFrame;
  const long long span = static_cast<long long>(FDownloadMax) - FDownloadMin;
  return span > 0 ? static_cast<int>(innerWidth * (static_cast<long long>(FDownloadPosition) - FDownloadMin) / span) : 0;
}

// The bar is told of every received block; it is drawn again only when its fill moves by a pixel
// (a whole window's paint per block would bound the download's speed).
void TWin32MainWindow::SetDownloadMax(int value) {
  const int fill = DownloadFill();
  // As the Qt bar: a maximum below the minimum gives the minimum; the position follows.
  FDownloadMax = std::max(value, FDownloadMin);
  FDownloadPosition = std::min(FDownloadPosition, FDownloadMax);
  if (DownloadFill() != fill) Redraw();
}

void TWin32MainWindow::SetDownloadPosition(int value) {
  const int position = std::clamp(value, FDownloadMin, FDownloadMax);
  if (position == FDownloadPosition) return;
  const int fill = DownloadFill();
  FDownloadPosition = position;
  if (DownloadFill() != fill) Redraw();
}

void TWin32MainWindow::SetInstallPosition(int value) {
  const int position = std::clamp(value, layout::kInstallBarMin, layout::kInstallBarMax);
  if (position == FInstallPosition) return;
  FInstallPosition = position;
  Redraw();
}

void TWin32MainWindow::SetFact(layout::Fact fact, const std::u16string& text) {
  for (std::size_t i = 0; i < FLabels.size(); ++i)
    if (layout::kLabels[i].fact == fact) FLabels[i] = text;
  Redraw();
}

void TWin32MainWindow::ShowError(std::exception_ptr error) {
  // A box owned by a minimised window would wait unseen: the window comes back first.
  if (FWindow && IsIconic(FWindow)) ShowWindow(FWindow, SW_RESTORE);
  const std::u16string text = ErrorMessageText(error);
  // The player's log says that a box waits for them, and when it goes.
  platform::Log(platform::log::kUi, "error box shown: " + platform::ToUtf8(text));
  MessageBoxW(FWindow, W(text), W(U(layout::kCaption)), MB_OK | MB_ICONERROR);
  platform::Log(platform::log::kUi, "error box closed");
}

}  // namespace korvanta::updater::win32
