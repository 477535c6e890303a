#include "Skin.h"

#include "GradientProgressBar.h"
#include "TitleBar.h"
#include "WebLinkLabel.h"

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace korvanta::platform::qt {

namespace {

// Class selectors of namespaced widgets write "::" as "--".
// The look of message boxes, dialogs and tooltips: a style sheet on each of them alone, applied
// when one is first polished, so the main window's first frame never pays for a style sheet.
constexpr char kDialogSheet[] = R"qss(
QMessageBox {
  background: #1a1e26;
  border: 1px solid #3a4252;
}

QLabel {
  color: #8d98a8;
  background: transparent;
}

QMessageBox QLabel {
  color: #eef1f5;
}

QDialogButtonBox {
  dialogbuttonbox-buttons-have-icons: 0;
}

QPushButton {
  color: #eef1f5;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #2d3441, stop:1 #222833);
  border: 1px solid #3f4858;
  border-radius: 3px;
  padding: 4px 16px;
  min-width: 56px;
}

QPushButton:hover {
  border-color: #f09a1e;
}

QPushButton:pressed {
  background: #1a1e26;
}

QPushButton:default {
  border-color: #c87c12;
}
)qss";

constexpr char kToolTipSheet[] = R"qss(
QLabel {
  color: #eef1f5;
  background: #1a1e26;
  border: 1px solid #f09a1e;
}
)qss";

constexpr char kSkinned[] = "korvantaSkinned";

// The main window's look in code: the skin's colours and fonts set on each widget as it is first
// polished. An application style sheet did the same, but made every widget of the first frame go
// through the style-sheet engine (about 1.7 ms of a 15 ms start-up).
class SkinStyle final : public QProxyStyle {
 public:
  explicit SkinStyle(QStyle* base) : QProxyStyle(base) {}

  void polish(QWidget* widget) override {
    QProxyStyle::polish(widget);
    if (widget->property(kSkinned).toBool()) return;
    widget->setProperty(kSkinned, true);
    if (widget->inherits("QTipLabel")) {
      widget->setStyleSheet(QString::fromUtf8(kToolTipSheet));
    } else if (qobject_cast<QDialog*>(widget)) {
      widget->setStyleSheet(QString::fromUtf8(kDialogSheet));
    } else if (auto* bar = qobject_cast<GradientProgressBar*>(widget)) {
      Bold(bar);
      bar->setProperty("trackColor", QColor(0x0c, 0x0e, 0x12));
      bar->setProperty("frameColor", QColor(0x3a, 0x42, 0x52));
      bar->setProperty("fillStartColor", QColor(0x8f, 0x41, 0x00));
      bar->setProperty("fillEndColor", QColor(0xf5, 0x9a, 0x1c));
      bar->setProperty("captionColor", QColor(0xff, 0xff, 0xff));
      bar->setProperty("captionShadowColor", QColor(0, 0, 0, 210));
    } else if (qobject_cast<TitleBar*>(widget)) {
      widget->setProperty("topColor", QColor(0x22, 0x28, 0x34));
      widget->setProperty("bottomColor", QColor(0x14, 0x17, 0x1d));
      widget->setProperty("accentColor", QColor(0xf0, 0x9a, 0x1e));
    } else if (qobject_cast<TitleBarItem*>(widget)) {
      widget->setProperty("textColor", QColor(0xc3, 0xcb, 0xd6));
      widget->setProperty("hoverTextColor", QColor(0xff, 0xc2, 0x66));
      widget->setProperty("hoverColor", QColor(240, 154, 30, 40));
      widget->setProperty("pressedColor", QColor(240, 154, 30, 80));
    } else if (auto* link = qobject_cast<WebLinkLabel*>(widget)) {
      link->setColors(QColor(0xff, 0xb2, 0x3f), QColor(0xff, 0xd0, 0x89));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      const bool bright = label->objectName() == QLatin1String("TitleBarCaption") ||
                          label->property(kSkinRole).toString() == QLatin1String("fact");
      SetText(label, bright ? QColor(0xee, 0xf1, 0xf5) : QColor(0x8d, 0x98, 0xa8));
      if (label->objectName() == QLatin1String("TitleBarCaption")) Bold(label);
    } else if (qobject_cast<QProgressBar*>(widget)) {
      QPalette palette = widget->palette();
      palette.setColor(QPalette::Text, QColor(0xee, 0xf1, 0xf5));
      widget->setPalette(palette);
    } else if (widget->property(kSkinRole).toString() == QLatin1String("panel")) {
      QLinearGradient shade(0, 0, 0, 1);
      shade.setCoordinateMode(QGradient::ObjectMode);
      shade.setColorAt(0, QColor(0x1f, 0x25, 0x30));
      shade.setColorAt(1, QColor(0x12, 0x15, 0x1d));
      QPalette palette = widget->palette();
      palette.setBrush(QPalette::Window, shade);
      widget->setPalette(palette);
      widget->setAutoFillBackground(true);
    }
  }

  // Dialog buttons without icons, as the skin's dialogs always had: the buttons are made before
  // a dialog's own sheet applies, so the style answers for it.
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override {
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  // A plain progress bar as the skin draws it: a dark track between two lines, the chunk an
  // amber gradient with a bevel at its middle, no frame.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    if (!bar || (element != CE_ProgressBar && element != CE_ProgressBarGroove && element != CE_ProgressBarContents &&
                 element != CE_ProgressBarLabel)) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    const QRect r = bar->rect;
    if (element == CE_ProgressBar || element == CE_ProgressBarGroove) {
      painter->fillRect(r, QColor(0x0c, 0x0e, 0x12));
      painter->fillRect(QRect(r.left(), r.top(), r.width(), 1), QColor(0x2c, 0x33, 0x40));
      painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), QColor(0x2c, 0x33, 0x40));
    }
    if (element == CE_ProgressBar || element == CE_ProgressBarContents) {
      const QRect inner = r.adjusted(0, 1, 0, -1);
      const qint64 span = qint64{bar->maximum} - bar->minimum;
      const qint64 done = qint64{bar->progress} - bar->minimum;
      const int width = span > 0 ? static_cast<int>(inner.width() * std::clamp<qint64>(done, 0, span) / span) : 0;
      if (width > 0) {
        QLinearGradient chunk(0, inner.top(), 0, inner.bottom() + 1);
        chunk.setColorAt(0, QColor(0xf5, 0xb0, 0x4a));
        chunk.setColorAt(0.5, QColor(0xe0, 0x8a, 0x14));
        chunk.setColorAt(0.51, QColor(0xc8, 0x75, 0x10));
        chunk.setColorAt(1, QColor(0xa3, 0x5c, 0x06));
        painter->fillRect(QRect(inner.left(), inner.top(), width, inner.height()), chunk);
      }
    }
    if ((element == CE_ProgressBar || element == CE_ProgressBarLabel) && bar->textVisible)
      painter->drawText(r, Qt::AlignCenter, bar->text);
  }

 private:
  static void Bold(QWidget* widget) {
    QFont font = widget->font();
    font.setBold(true);
    widget->setFont(font);
  }
  static void SetText(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
  }
};

QPalette DarkPalette() {
  QPalette palette;
  const QColor window(0x1a, 0x1e, 0x26);
  const QColor text(0xee, 0xf1, 0xf5);
  const QColor accent(0xf0, 0x9a, 0x1e);
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, QColor(0x0c, 0x0e, 0x12));
  palette.setColor(QPalette::AlternateBase, window);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, QColor(0x2a, 0x30, 0x3c));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, Qt::white);
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::HighlightedText, Qt::black);
  palette.setColor(QPalette::Link, accent);
  palette.setColor(QPalette::ToolTipBase, window);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, QColor(0x8d, 0x98, 0xa8));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6a, 0x72, 0x80));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6a, 0x72, 0x80));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6a, 0x72, 0x80));
  return palette;
}

}  // namespace

QString BuiltInSkin() { return QString::fromUtf8(kDialogSheet); }

void ApplySkin(QApplication& app) {
  // Fusion draws the same everywhere and follows the palette, so the controls the skin leaves
  // alone still match the dark look.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(new SkinStyle(fusion));
  app.setPalette(DarkPalette());
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(11);
  app.setFont(font);
}

}  // namespace korvanta::platform::qt
