/*
 * Shows plain, underlined text as a link and opens its address when clicked. A left press followed
 * by a left release inside the label calls opener_. The default opener hands the address to
 * QDesktopServices, and setOpener can replace it. setColors stores a normal and a hover colour.
 * The enter and leave events swap them into the palette's WindowText.
 */
#include "WebLinkLabel.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPalette>

namespace korvanta::platform::qt {

WebLinkLabel::WebLinkLabel(const QString& text, const QUrl& address, QWidget* parent)
    : QLabel(parent), address_(address), opener_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
  // Plain text drawn in the link style: rich text would bring QLabel's own link handling,
  // which bypasses the replaceable opener.
  setTextFormat(Qt::PlainText);
  setText(text);
  setCursor(Qt::PointingHandCursor);
  // The tooltip shows the full address.
  setToolTip(address.toString());
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
}

void WebLinkLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QLabel::mousePressEvent(event);
    return;
  }
  // The press only arms the click; nothing opens until the release.
  pressed_ = true;
  event->accept();
}

void WebLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QLabel::mouseReleaseEvent(event);
    return;
  }
  // A press followed by a release outside the label, such as after dragging off it, opens nothing.
  const bool click = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // The state is reset before the opener runs. An empty opener set through setOpener does nothing.
  if (click && opener_) opener_(address_);
}

void WebLinkLabel::setColors(const QColor& normal, const QColor& hover) {
  normal_ = normal;
  hover_ = hover;
  // Shows the colour that matches the current hover state right away, without waiting for the next
  // enter or leave.
  ShowColor(underMouse() ? hover_ : normal_);
}

void WebLinkLabel::enterEvent(QEnterEvent* event) {
  QLabel::enterEvent(event);
  ShowColor(hover_);
}

void WebLinkLabel::leaveEvent(QEvent* event) {
  QLabel::leaveEvent(event);
  ShowColor(normal_);
}

void WebLinkLabel::ShowColor(const QColor& color) {
  if (!color.isValid()) return;  // no colours set: the palette's own
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, color);
  setPalette(palette);
}

}  // namespace korvanta::platform::qt
