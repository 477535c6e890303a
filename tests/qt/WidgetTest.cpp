/*
 * Google Test cases that drive the Qt widgets with real, synchronously delivered events on the
 * QApplication built in main, which defaults to the offscreen platform. The mouse helpers build a
 * QMouseEvent with matching local and global positions and send it straight to a widget, so each
 * assertion sees its effect at once without running an event loop. The cases cover
 * GradientProgressBar clamping, fill and paint counting, and incremental painting checked against
 * a full repaint. They also cover TitleBar item layout, clicks and window dragging, the
 * WebLinkLabel click rule through an injected opener, and ApplySkin styling widgets one by one
 * without Qt warnings.
 */
#include "GradientProgressBar.h"
#include "KorvantaVersion.h"
#include "Skin.h"
#include "TitleBar.h"
#include "WebLinkLabel.h"

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <vector>

namespace {

using korvanta::platform::qt::ApplySkin;
using korvanta::platform::qt::GradientProgressBar;
using korvanta::platform::qt::TitleBar;
using korvanta::platform::qt::TitleBarItem;
using korvanta::platform::qt::WebLinkLabel;

// The global position is derived with mapToGlobal, so a handler that reads either the local or the
// global point gets the same place; sendEvent returns only after the widget has handled the event.
void SendMouse(QWidget& widget, QEvent::Type type, QPoint local, Qt::MouseButton button,
               Qt::MouseButtons held) {
  QMouseEvent event(type, QPointF(local), QPointF(widget.mapToGlobal(local)), button, held,
                    Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

void Press(QWidget& widget, QPoint at) {
  SendMouse(widget, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
}

void Release(QWidget& widget, QPoint at) {
  // After a release no button is still down, so the held set is empty while the released button is
  // Left.
  SendMouse(widget, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

// The bar at the window's size: 325 pixels inside its frame.
class GradientProgressBarPaintTest : public ::testing::Test {
 protected:
  // Showing the bar and processing events finishes its first paint here, so each test's PaintCount
  // baseline is not disturbed by a pending show paint.
  GradientProgressBarPaintTest() {
    bar.setGeometry(100, 100, 327, 25);
    bar.show();
    QApplication::processEvents();
  }
  GradientProgressBar bar;
};

// Fill pixels are the position's share of the range times 325, rounded down: max 100 with position
// 50 gives 325*50/100 = 162.5, shown as 162. When the range becomes empty, the last fill is kept;
// for example, 400 of 1000 keeps 130 after the total drops to 0.
TEST(GradientProgressBarTest, ClampsRangeAndPositionAndKeepsFillOfEmptyRange) {
  enum Kind { Min, Max, Pos };
  struct Op {
    Kind kind;
    int value;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    int min, max, position, pixels;
  };
  const Case cases[] = {
      {"initial state", {}, 0, 100, 0, 0},
      {"max below min gives min and keeps the fill", {{Max, 100}, {Pos, 50}, {Max, -5}}, 0, 0, 0, 162},
      {"max below position pulls the position down", {{Max, 100}, {Pos, 80}, {Max, 50}}, 0, 50, 50, 325},
      {"downloaded beyond total shows a full bar", {{Max, 200}, {Pos, 500}}, 0, 200, 200, 325},
      {"position below min is clamped up", {{Max, 100}, {Pos, 60}, {Pos, -7}}, 0, 100, 0, 0},
      {"total 0 after an earlier transfer keeps the fill", {{Max, 1000}, {Pos, 400}, {Max, 0}, {Pos, 0}},
       0, 0, 0, 130},
      {"new total applies before the new position",
       {{Max, 1000}, {Pos, 1000}, {Max, 200}, {Pos, 50}}, 0, 200, 50, 81},
      {"min above max gives max", {{Max, 100}, {Pos, 50}, {Min, 150}}, 100, 100, 100, 162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bar per case keeps earlier cases' clamped state out. It is only resized, not shown,
    // because FillPixels depends on the width alone.
    GradientProgressBar fresh;
    fresh.resize(327, 25);
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Min: fresh.setMin(op.value); break;
        case Max: fresh.setMax(op.value); break;
        case Pos: fresh.setPosition(op.value); break;
      }
    }
    EXPECT_EQ(fresh.Min(), c.min);
    EXPECT_EQ(fresh.Max(), c.max);
    EXPECT_EQ(fresh.Position(), c.position);
    EXPECT_EQ(fresh.FillPixels(), c.pixels);
  }
}

TEST_F(GradientProgressBarPaintTest, PaintsAtOnceOnlyWhenFillPixelsOrCaptionChange) {
  // With a max of 3,250,000, the fill is position/10000 pixels, so 15000 still gives 1.
  bar.setMax(325 * 10000);  // one pixel of fill per 10000 units
  const auto before = bar.PaintCount();
  // Positions 5001..9999 draw no fill, 10000..15000 one pixel: a single paint for 10000 calls,
  // done before any event is processed.
  for (int position = 5001; position <= 15000; ++position) bar.setPosition(position);
  EXPECT_EQ(bar.FillPixels(), 1);
  EXPECT_EQ(bar.PaintCount() - before, 1u);

  bar.setCaption(QStringLiteral("Checking for an update"));
  EXPECT_EQ(bar.PaintCount() - before, 2u);
  // Setting the same caption again must not paint; only a changed text counts.
  bar.setCaption(QStringLiteral("Checking for an update"));
  EXPECT_EQ(bar.PaintCount() - before, 2u);
  bar.setCaption(QStringLiteral("There is no update available!"));
  EXPECT_EQ(bar.PaintCount() - before, 3u);
  EXPECT_EQ(bar.Caption(), QStringLiteral("There is no update available!"));
}

// A transfer repaints only the columns its fill edge crossed; what is on screen then must be what
// a full paint shows, caption and gradient included, growing and shrinking alike.
TEST_F(GradientProgressBarPaintTest, StepByStepFillShowsWhatAFullPaintShows) {
  bar.setCaption(QStringLiteral("Downloading file Update.zip"));
  // The grab reads what the offscreen screen holds for the bar's window, that is, the pixels the
  // last paints left behind.
  const auto onScreen = [this] { return bar.screen()->grabWindow(bar.winId()).toImage(); };
  // The image left by incremental paints is grabbed first, then repaint() paints the whole widget
  // at once; equal images mean no column was left stale.
  const auto expectAsFullPaint = [&](const char* when) {
    SCOPED_TRACE(when);
    const QImage stepped = onScreen();
    bar.repaint();
    EXPECT_EQ(stepped, onScreen());
  };
  bar.setMax(325);
  // Since max is 325, one unit is one pixel. Steps of 3 stop at 324, which is why full is set
  // separately below.
  for (int position = 0; position <= 325; position += 3) bar.setPosition(position);
  expectAsFullPaint("grown in steps");
  bar.setPosition(325);
  expectAsFullPaint("full");
  bar.setPosition(120);
  expectAsFullPaint("shrunk");
  // Position 120 is first pulled down to 100, then the loop shrinks it to 0 and grows it to 70,
  // which is 325*70/100 = 227.5, so 227 pixels.
  bar.setMax(100);  // a new transfer with another total
  for (int position = 0; position <= 70; ++position) bar.setPosition(position);
  expectAsFullPaint("second transfer");
}

class TitleBarTest : public ::testing::Test {
 protected:
  // window is declared before title, so it is already constructed when the initializer passes
  // &window; as parent it later deletes the title bar.
  TitleBarTest() : title(new TitleBar(&window)) {
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.setGeometry(200, 150, 327, 60);
    title->setGeometry(0, 0, 327, 24);
    title->setCaption(QStringLiteral("Korvanta Updater v") + QLatin1String(korvanta::kUpdaterVersion));
    update = title->addCommand(QStringLiteral("Check  Update"));
    exit = title->addCommand(QStringLiteral("Exit"));
    window.show();
    QApplication::processEvents();
  }
  QWidget window;
  TitleBar* title;
  QAbstractButton* update = nullptr;
  QAbstractButton* exit = nullptr;
};

TEST_F(TitleBarTest, ItemsKeepTheirTextAsGivenInOrderAtTheRightEnd) {
  EXPECT_EQ(title->Caption(), QStringLiteral("Korvanta Updater v") + QLatin1String(korvanta::kUpdaterVersion));
  EXPECT_EQ(update->text(), QStringLiteral("Check  Update"));
  // Both blanks take room on screen: a collapsed text would be as wide as a single blank's.
  EXPECT_GT(update->sizeHint().width(), TitleBarItem(QStringLiteral("Check Update")).sizeHint().width());
  // Items are laid out left to right in the order they were added, with the minimise button last.
  EXPECT_LT(update->geometry().right(), exit->geometry().left());
  EXPECT_LT(exit->geometry().right(), title->MinimiseButton()->geometry().left());
  // QRect::right() is left + width - 1, so width() - 1 means flush with the bar's right edge.
  EXPECT_EQ(title->MinimiseButton()->geometry().right(), title->width() - 1);

  // An ampersand is text, not an accelerator.
  TitleBarItem ampersand(QStringLiteral("R&D"));
  EXPECT_EQ(ampersand.text(), QStringLiteral("R&D"));
  EXPECT_TRUE(ampersand.shortcut().isEmpty());
}

TEST_F(TitleBarTest, ClickingAnItemEmitsClicked) {
  int updates = 0;
  int exits = 0;
  QObject::connect(update, &QAbstractButton::clicked, [&] { ++updates; });
  QObject::connect(exit, &QAbstractButton::clicked, [&] { ++exits; });
  // The centre is in the button's own coordinates, because Press and Release send directly to the
  // button.
  const QPoint centre = update->rect().center();
  Press(*update, centre);
  Release(*update, centre);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(exits, 0);
}

TEST_F(TitleBarTest, DraggingTheBarMovesTheWindow) {
  const QPoint start = window.pos();
  const QPoint grip(10, 10);  // on the caption, away from the items
  Press(*title, grip);
  // A move event has no triggering button; the left button appears only in the held set, as during
  // a real drag.
  SendMouse(*title, QEvent::MouseMove, grip + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
  Release(*title, grip + QPoint(30, 20));
  // The window must move by exactly the mouse's offset, 30 by 20.
  EXPECT_EQ(window.pos(), start + QPoint(30, 20));
}

// The injected opener records addresses instead of launching anything, so the test can count the
// opens.
TEST(WebLinkLabelTest, ClickOpensTheAddressOnlyWhenReleasedOnTheLabel) {
  const QUrl address(QStringLiteral("https://www.korvanta.example/download.php"));
  WebLinkLabel link(QStringLiteral("Web link"), address);
  link.resize(60, 16);
  std::vector<QUrl> opened;
  link.setOpener([&](const QUrl& url) { opened.push_back(url); });
  EXPECT_EQ(link.text(), QStringLiteral("Web link"));
  EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);

  Press(link, {5, 5});
  // x = 200 lies outside the 60-pixel-wide label.
  Release(link, {200, 5});  // dragged off: no click
  EXPECT_TRUE(opened.empty());

  Press(link, {5, 5});
  Release(link, {6, 6});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front(), address);
}

// A QtMessageHandler is a plain function pointer and cannot capture, so the collected messages
// live in this global.
QStringList qtWarnings;

void CollectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Debug and info output is ignored; warnings, critical and fatal messages are collected.
  if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings.append(message);
}

TEST(SkinTest, ReachesEveryKindOfWidgetWithoutAnApplicationStyleSheet) {
  qtWarnings.clear();
  // The handler is installed before ApplySkin and every polish, so warnings from any of them are
  // caught; the previous handler is restored before the assertions.
  const QtMessageHandler previous = qInstallMessageHandler(CollectWarnings);
  ApplySkin(*qApp);
  // The first frame goes through no style-sheet engine: the look is set widget by widget.
  EXPECT_TRUE(qApp->styleSheet().isEmpty());
  GradientProgressBar bar;
  // ensurePolished applies the style now, so the palette, font and properties checked below are
  // already set.
  bar.ensurePolished();
  QWidget panel;
  // The role is set before the panel and its labels are polished, so it is present when their look
  // is applied.
  panel.setProperty(korvanta::platform::qt::kSkinRole, "panel");
  QLabel caption(QStringLiteral("Created by:"), &panel), fact(QStringLiteral("0.3"), &panel);
  fact.setProperty(korvanta::platform::qt::kSkinRole, "fact");
  panel.ensurePolished();
  caption.ensurePolished();
  fact.ensurePolished();
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Korvanta Updater"), QStringLiteral("File not found."));
  box.ensurePolished();
  qInstallMessageHandler(previous);
  // On failure the collected messages are printed one per line.
  EXPECT_TRUE(qtWarnings.isEmpty()) << qtWarnings.join(u'\n').toStdString();
  // The namespaced widgets' own colours, as a class selector would have to reach them.
  EXPECT_EQ(bar.property("fillEndColor").value<QColor>(), QColor(0xf5, 0x9a, 0x1c));
  EXPECT_TRUE(bar.font().bold());
  EXPECT_EQ(caption.palette().color(QPalette::WindowText), QColor(0x8d, 0x98, 0xa8));
  EXPECT_EQ(fact.palette().color(QPalette::WindowText), QColor(0xee, 0xf1, 0xf5));
  EXPECT_TRUE(panel.autoFillBackground());
  EXPECT_EQ(panel.palette().brush(QPalette::Window).style(), Qt::LinearGradientPattern);
  EXPECT_EQ(QFontInfo(caption.font()).pixelSize(), 11);
  // Dialogs keep their sheet, on themselves alone.
  EXPECT_FALSE(box.styleSheet().isEmpty());
}

}  // namespace

// QApplication is created before InitGoogleTest and lives in main's scope through RUN_ALL_TESTS,
// so every widget test has an application. It takes argc by reference and may remove the arguments
// it handles before Google Test parses the rest.
int main(int argc, char** argv) {
  // The widgets need a display; the offscreen platform works anywhere, CI included.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
