// A label shown as a link that asks the desktop to open its address when clicked.
#pragma once

#include <QLabel>
#include <QColor>
#include <QUrl>

#include <functional>

namespace korvanta::platform::qt {

class WebLinkLabel : public QLabel {
  Q_OBJECT

 public:
  // Opens an address; the default hands it to QDesktopServices (the user's web browser).
  using Opener = std::function<void(const QUrl&)>;

  WebLinkLabel(const QString& text, const QUrl& address, QWidget* parent = nullptr);

  const QUrl& Address() const { return address_; }
  void setAddress(const QUrl& address) { address_ = address; }
  void setOpener(Opener opener) { opener_ = std::move(opener); }
  // The text's colour, and its colour while the pointer is over the label.
  void setColors(const QColor& normal, const QColor& hover);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void ShowColor(const QColor& color);

  QUrl address_;
  Opener opener_;
  bool pressed_ = false;  // a click is a press and a release both on the label
  QColor normal_, hover_;  // invalid: the palette's own
};

}  // namespace korvanta::platform::qt
