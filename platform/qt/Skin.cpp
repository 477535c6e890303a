/*
 * Sets the look of the whole application. ApplySkin installs SkinStyle, which wraps Fusion, then
 * the dark palette and the skin's font. SkinStyle::polish runs as each widget is polished and
 * marks it, so each widget is skinned once. It picks a look by type: style sheets for tooltips and
 * dialogs, colour properties for the gradient bar and the title bar's parts, and palette changes
 * for labels, plain progress bars and the panel. drawControl paints plain QProgressBars itself.
 * Every colour comes from the toolkit-free skin table, through C for painting and Css for sheets.
 */
#include "Skin.h"

#include "GradientProgressBar.h"
#include "SkinTable.h"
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

namespace skin = korvanta::platform::skin;

QColor C(skin::Colour c) { return QColor(c.r, c.g, c.b, c.a); }
// HexRgb gives "#rrggbb" and drops the alpha, so a translucent table colour comes out opaque in a
// sheet.
QString Css(skin::Colour c) { return C(c).name(QColor::HexRgb); }

// The look of message boxes, dialogs and tooltips: a style sheet on each of them alone, applied
// when one is first polished, so the main window's first frame never pays for a style sheet.
QString DialogSheet() {
  // The first arg call fills %1 to %9 in order. The second arg call fills the lowest marker still
  // left, which is %10. "QMessageBox QLabel" is more specific than "QLabel", so message text takes
  // kMessageText while other dialog labels take kDialogText.
  return QStringLiteral(R"qss(
QMessageBox {
  background: %1;
  border: 1px solid %2;
}

QLabel {
  color: %3;
  background: transparent;
}

QMessageBox QLabel {
  color: %4;
}

QDialogButtonBox {
  dialogbuttonbox-buttons-have-icons: 0;
}

QPushButton {
  color: %4;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %5, stop:1 %6);
  border: 1px solid %7;
  border-radius: 3px;
  padding: 4px 16px;
  min-width: 56px;
}

QPushButton:hover {
  border-color: %8;
}

QPushButton:pressed {
  background: %9;
}

QPushButton:default {
  border-color: %10;
}
)qss")
      .arg(Css(skin::kDialogBackground), Css(skin::kDialogBorder), Css(skin::kDialogText), Css(skin::kMessageText),
           Css(skin::kDialogButtonTop), Css(skin::kDialogButtonBottom), Css(skin::kDialogButtonBorder),
           Css(skin::kDialogButtonHover), Css(skin::kDialogButtonPressed))
      .arg(Css(skin::kDialogButtonDefault));
}

QString ToolTipSheet() {
  // Applied to the tooltip's own label, so its frame and colours don't depend on the palette's
  // tooltip roles.
  return QStringLiteral(R"qss(
QLabel {
  color: %1;
  background: %2;
  border: 1px solid %3;
}
)qss")
      .arg(Css(skin::kText), Css(skin::kDialogBackground), Css(skin::kAccent));
}

// Dynamic property set on each widget the first time it is polished.
constexpr char kSkinned[] = "korvantaSkinned";

// The main window's look in code: the skin's colours and fonts set on each widget as it is first
// polished. An application style sheet did the same, but made every widget of the first frame go
// through the style-sheet engine (about 1.7 ms of a 15 ms start-up).
class SkinStyle final : public QProxyStyle {
 public:
  explicit SkinStyle(QStyle* base) : QProxyStyle(base) {}

  // The base class polishes first, so Fusion's own setup is in place before the skin adds to it.
  void polish(QWidget* widget) override {
    QProxyStyle::polish(widget);
    // A widget can be polished more than once. The mark means it is only skinned the first time,
    // so a later polish doesn't reapply sheets or properties.
    if (widget->property(kSkinned).toBool()) return;
    widget->setProperty(kSkinned, true);
    // Qt's tooltip label class is not public, so it is matched by class name.
    if (widget->inherits("QTipLabel")) {
      widget->setStyleSheet(ToolTipSheet());
    } else if (qobject_cast<QDialog*>(widget)) {
      widget->setStyleSheet(DialogSheet());
    } else if (auto* bar = qobject_cast<GradientProgressBar*>(widget)) {
      // These properties are MEMBER properties of GradientProgressBar, so each write goes straight
      // to the matching colour field.
      Bold(bar);
      bar->setProperty("trackColor", C(skin::kBarTrack));
      bar->setProperty("frameColor", C(skin::kBarFrame));
      bar->setProperty("fillStartColor", C(skin::kBarFillStart));
      bar->setProperty("fillEndColor", C(skin::kBarFillEnd));
      bar->setProperty("captionColor", C(skin::kBarCaption));
      bar->setProperty("captionShadowColor", C(skin::kBarCaptionShadow));
    } else if (qobject_cast<TitleBar*>(widget)) {
      widget->setProperty("topColor", C(skin::kTitleTop));
      widget->setProperty("bottomColor", C(skin::kTitleBottom));
      widget->setProperty("accentColor", C(skin::kTitleAccent));
    } else if (qobject_cast<TitleBarItem*>(widget)) {
      widget->setProperty("textColor", C(skin::kCommandText));
      widget->setProperty("hoverTextColor", C(skin::kCommandHoverText));
      widget->setProperty("hoverColor", C(skin::kCommandHover));
      widget->setProperty("pressedColor", C(skin::kCommandPressed));
    } else if (auto* link = qobject_cast<WebLinkLabel*>(widget)) {
      link->setColors(C(skin::kLink), C(skin::kLinkHover));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      // The title bar's caption is found by the object name TitleBar gives it. Labels marked with
      // the "fact" role are also drawn bright.
      const bool bright = label->objectName() == QLatin1String("TitleBarCaption") ||
                          label->property(kSkinRole).toString() == QLatin1String("fact");
      SetText(label, bright ? C(skin::kFactText) : C(skin::kCaptionText));
      if (label->objectName() == QLatin1String("TitleBarCaption")) Bold(label);
    } else if (qobject_cast<QProgressBar*>(widget)) {
      // Only the text colour is set here. drawControl paints the track and chunk straight from the
      // table.
      QPalette palette = widget->palette();
      palette.setColor(QPalette::Text, C(skin::kPlainText));
      widget->setPalette(palette);
    } else if (widget->property(kSkinRole).toString() == QLatin1String("panel")) {
      QLinearGradient shade(0, 0, 0, 1);
      // ObjectMode maps 0 to 1 onto the filled rectangle, so the shade spans the widget's full
      // height at any size. For example, on the 169-pixel panel, the top colour is at its first
      // row and the bottom colour at its last.
      shade.setCoordinateMode(QGradient::ObjectMode);
      shade.setColorAt(0, C(skin::kPanelTop));
      shade.setColorAt(1, C(skin::kPanelBottom));
      QPalette palette = widget->palette();
      palette.setBrush(QPalette::Window, shade);
      widget->setPalette(palette);
      // Without this, a plain QWidget does not paint its Window brush, and the shade would never
      // show.
      widget->setAutoFillBackground(true);
    }
  }

  // Dialog buttons without icons, as the skin's dialogs always had: the buttons are made before
  // a dialog's own sheet applies, so the style answers for it.
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override {
    // Every other hint is left to Fusion.
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  // A plain progress bar as the skin draws it: a dark track between two lines, the chunk an
  // amber gradient with a bevel at its middle, no frame.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    // qstyleoption_cast returns null for an option that is not a progress-bar option. Those, and
    // any element outside the four listed, go to Fusion.
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    if (!bar || (element != CE_ProgressBar && element != CE_ProgressBarGroove && element != CE_ProgressBarContents &&
                 element != CE_ProgressBarLabel)) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    const QRect r = bar->rect;
    // CE_ProgressBar draws all three parts here. The sub-element cases serve callers that ask for
    // a single part.
    if (element == CE_ProgressBar || element == CE_ProgressBarGroove) {
      painter->fillRect(r, C(skin::kPlainTrack));
      painter->fillRect(QRect(r.left(), r.top(), r.width(), 1), C(skin::kPlainLine));
      painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), C(skin::kPlainLine));
    }
    if (element == CE_ProgressBar || element == CE_ProgressBarContents) {
      // The inner rectangle leaves out the top and bottom line rows.
      const QRect inner = r.adjusted(0, 1, 0, -1);
      // The range is held in 64 bits, because maximum minus minimum can overflow an int. The done
      // value is clamped to 0..span, and an empty or inverted range draws no chunk. For example,
      // range 1 to 100 at value 65 in a 329-pixel bar gives span 99, done 64, and width 329*64/99
      // = 212.
      const qint64 span = qint64{bar->maximum} - bar->minimum;
      const qint64 done = qint64{bar->progress} - bar->minimum;
      const int width = span > 0 ? static_cast<int>(inner.width() * std::clamp<qint64>(done, 0, span) / span) : 0;
      if (width > 0) {
        // The end point sits one past the bottom row, so stop 1.0 falls on the rectangle's edge.
        // The close stops at 0.5 and 0.51 make an abrupt change at mid-height.
        QLinearGradient chunk(0, inner.top(), 0, inner.bottom() + 1);
        for (const skin::Stop& stop : skin::kPlainChunk) chunk.setColorAt(stop.at, C(stop.colour));
        painter->fillRect(QRect(inner.left(), inner.top(), width, inner.height()), chunk);
      }
    }
    // The text is centred over the whole rectangle, line rows included, and only when the option
    // says the text is visible.
    if ((element == CE_ProgressBar || element == CE_ProgressBarLabel) && bar->textVisible)
      painter->drawText(r, Qt::AlignCenter, bar->text);
  }

 private:
  static void Bold(QWidget* widget) {
    // The widget's font is copied, so its family and pixel size are kept and only the weight
    // changes.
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
  const QColor window = C(skin::kWindow);
  const QColor text = C(skin::kText);
  const QColor accent = C(skin::kAccent);
  // Each setColor call without a group sets the colour in every group. The Disabled overrides come
  // last, so these calls don't overwrite them.
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, C(skin::kBase));
  palette.setColor(QPalette::AlternateBase, window);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, C(skin::kButton));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, Qt::white);
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::HighlightedText, Qt::black);
  palette.setColor(QPalette::Link, accent);
  palette.setColor(QPalette::ToolTipBase, window);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, C(skin::kCaptionText));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, C(skin::kDisabledText));
  palette.setColor(QPalette::Disabled, QPalette::Text, C(skin::kDisabledText));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, C(skin::kDisabledText));
  return palette;
}

}  // namespace

// Returns the same text that polish gives dialogs.
QString BuiltInSkin() { return DialogSheet(); }

void ApplySkin(QApplication& app) {
  // Fusion draws the same everywhere and follows the palette, so the controls the skin leaves
  // alone still match the dark look.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(new SkinStyle(fusion));
  // The palette and font are applied even when Fusion can't be created. In that case the skin's
  // polish and bar drawing do not take effect.
  app.setPalette(DarkPalette());
  QFont font(QStringLiteral("DejaVu Sans"));
  // The size is set in pixels, not points, so text keeps its size against the fixed pixel layout
  // whatever the screen's dots per inch.
  font.setPixelSize(skin::kFontPixels);
  app.setFont(font);
}

}  // namespace korvanta::platform::qt
