/*
 * Draws a title bar for a frameless window and lets the user move and minimise the window from it.
 * TitleBar lays out a caption label, a stretch, the command items and a minimise item. It paints a
 * vertical shade with the accent as its bottom row. TitleBarItem is a flat button that is as wide
 * as its text and as tall as the bar. A left press on the bar asks the window system to move the
 * window, or else moves the window by hand as the mouse moves until release. The colours of both
 * classes are fields that the skin sets through properties.
 */
#include "TitleBar.h"

#include "SkinTable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace korvanta::platform::qt {

namespace {
namespace skin = korvanta::platform::skin;
constexpr int kBarHeight = skin::kTitleBarHeight;
constexpr int kItemPadding = skin::kCommandPadding;
constexpr int kMinimiseWidth = skin::kMinimiseWidth;
}  // namespace

TitleBarItem::TitleBarItem(const QString& text, Kind kind, QWidget* parent)
    : QAbstractButton(parent), kind_(kind) {
  setText(text);
  // setText grabs Alt+letter for an '&' in the text; an item's text is shown as it is instead.
  setShortcut(QKeySequence());
  // WA_Hover makes the item repaint when the pointer enters or leaves, so underMouse() is
  // reflected in the hot look.
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  // The item takes no focus, so clicking a command leaves keyboard focus where it was.
  setFocusPolicy(Qt::NoFocus);
  // The width comes from sizeHint; the height stretches to fill the bar.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize TitleBarItem::sizeHint() const {
  if (kind_ == Kind::Minimise) return {kMinimiseWidth, kBarHeight};
  // For example, text with a 40-pixel advance gives an item 40 + 2*8 = 56 pixels wide and 24 high.
  return {fontMetrics().horizontalAdvance(text()) + 2 * kItemPadding, kBarHeight};
}

void TitleBarItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool hot = underMouse() || isDown();
  // A pressed item shows the pressed fill instead of the hover fill. Both states use the hover
  // text colour.
  if (isDown()) {
    painter.fillRect(rect(), pressedColor_);
  } else if (hot) {
    painter.fillRect(rect(), hoverColor_);
  }
  painter.setPen(hot ? hoverTextColor_ : textColor_);
  if (kind_ == Kind::Minimise) {
    const int half = 5;
    const QPoint centre = rect().center();
    // Draws the minimise mark in the pen's colour, 10 pixels wide and 2 high, just below centre.
    // For example, a 26-by-24 item has its centre at (12, 11), so the mark covers x 8 to 17 and y
    // 14 to 15.
    painter.fillRect(centre.x() - half + 1, centre.y() + 3, 2 * half, 2, painter.pen().color());
    return;
  }
  // Without Qt::TextShowMnemonic the painter neither hides '&' nor alters blanks.
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

TitleBar::TitleBar(QWidget* parent)
    : QWidget(parent),
      layout_(new QHBoxLayout(this)),
      caption_(new QLabel(this)),
      minimise_(new TitleBarItem(QString(), TitleBarItem::Kind::Minimise, this)) {
  setFixedHeight(kBarHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout_->setContentsMargins(skin::kTitleCaptionIndent, 0, 0, 1);  // the bottom pixel is the accent line
  layout_->setSpacing(0);

  caption_->setObjectName(QStringLiteral("TitleBarCaption"));
  caption_->setTextFormat(Qt::PlainText);
  // Presses on the caption belong to the bar: they start a move.
  caption_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The stretch pushes the commands and the minimise item to the right edge.
  layout_->addWidget(caption_);
  layout_->addStretch(1);

  minimise_->setObjectName(QStringLiteral("TitleBarMinimise"));
  minimise_->setToolTip(tr("Minimise"));
  // window() is the top-level widget that holds the bar, so the whole window is minimised.
  connect(minimise_, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
  layout_->addWidget(minimise_);
}

QString TitleBar::Caption() const { return caption_->text(); }

void TitleBar::setCaption(const QString& text) { caption_->setText(text); }

QAbstractButton* TitleBar::addCommand(const QString& text) {
  auto* item = new TitleBarItem(text, TitleBarItem::Kind::Text, this);
  item->setObjectName(QStringLiteral("TitleBarCommand"));
  // Each command goes just before the minimise item, so commands keep the order they were added
  // in. For example, adding "Check  Update" and then "Exit" gives: caption, stretch, Check Update,
  // Exit, minimise.
  layout_->insertWidget(layout_->indexOf(minimise_), item);
  return item;
}

void TitleBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient shade(0, 0, 0, height());
  shade.setColorAt(0.0, topColor_);
  shade.setColorAt(1.0, bottomColor_);
  painter.fillRect(rect(), shade);
  // The layout's one-pixel bottom margin keeps children off this row, so the accent line stays
  // visible.
  painter.fillRect(0, height() - 1, width(), 1, accentColor_);
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
  // Only the left button moves the window. Other buttons go to QWidget.
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  QWidget* win = window();
  // The window system's own move keeps edge snapping and works under Wayland; where it is not
  // offered, the window follows the mouse by hand.
  if (QWindow* handle = win->windowHandle(); handle != nullptr && handle->startSystemMove()) {
    event->accept();
    return;
  }
  dragging_ = true;
  // Stores the pointer's offset from the frame's top-left, so the grab point stays under the
  // pointer. For example, a press at (130, 28) with the frame at (20, 20) gives offset (110, 8). A
  // later move to (230, 50) puts the window at (120, 42).
  dragOffset_ = event->globalPosition().toPoint() - win->frameGeometry().topLeft();
  event->accept();
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
  // The window is moved by hand only while a manual drag is on and the left button is held. A
  // system move never sets dragging_.
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  window()->move(event->globalPosition().toPoint() - dragOffset_);
  event->accept();
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left release ends the drag. The event is still passed on to QWidget.
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

}  // namespace korvanta::platform::qt
