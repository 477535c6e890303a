#include "GradientProgressBar.h"

#include "SkinTable.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cstdlib>

namespace korvanta::platform::qt {

namespace {
namespace skin = korvanta::platform::skin;
constexpr int kFrame = 1;          // frame line around the track, in pixels
constexpr int kCaptionMargin = 4;  // keeps an elided caption off the frame
const QString kDetailGap = QStringLiteral("  ");
}  // namespace

GradientProgressBar::GradientProgressBar(QWidget* parent) : QWidget(parent) {
  // Every pixel is painted by paintEvent; skipping the background fill avoids flicker during
  // the immediate repaints of a transfer.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void GradientProgressBar::setMin(int value) {
  min_ = std::min(value, max_);
  position_ = std::max(position_, min_);
  UpdateFill();
}

void GradientProgressBar::setMax(int value) {
  max_ = std::max(value, min_);
  position_ = std::min(position_, max_);
  UpdateFill();
}

void GradientProgressBar::setPosition(int value) {
  position_ = std::clamp(value, min_, max_);
  UpdateFill();
}

void GradientProgressBar::setCaption(const QString& value) {
  if (value == caption_) return;
  caption_ = value;
  captionLaidOut_ = false;
  repaint();
}

void GradientProgressBar::setDetail(const QString& value) {
  if (value == detail_) return;
  detail_ = value;
  captionLaidOut_ = false;
  repaint();
}

QString GradientProgressBar::Text() const { return detail_.isEmpty() ? caption_ : caption_ + kDetailGap + detail_; }

QFont GradientProgressBar::DetailFont() const {
  QFont detail = font();
  detail.setBold(false);
  if (detail.pixelSize() > 1)
    detail.setPixelSize(detail.pixelSize() - 1);
  else if (detail.pointSizeF() > 1)
    detail.setPointSizeF(detail.pointSizeF() - 1);
  return detail;
}

int GradientProgressBar::DetailWidth() const {
  return TextArea().width() - fontMetrics().horizontalAdvance(caption_ + kDetailGap);
}

bool GradientProgressBar::TextFits() const {
  if (detail_.isEmpty()) return fontMetrics().horizontalAdvance(caption_) <= TextArea().width();
  return QFontMetrics(DetailFont()).horizontalAdvance(detail_) <= DetailWidth();
}

void GradientProgressBar::LayOutText() {
  const int width = TextArea().width();
  captionText_.setTextFormat(Qt::PlainText);
  detailText_.setTextFormat(Qt::PlainText);
  if (detail_.isEmpty()) {
    captionText_.setText(fontMetrics().elidedText(caption_, Qt::ElideRight, width));
    detailText_.setText(QString());
  } else {
    captionText_.setText(caption_ + kDetailGap);
    const QFont detailFont = DetailFont();
    detailText_.setText(QFontMetrics(detailFont).elidedText(detail_, Qt::ElideRight, std::max(0, DetailWidth())));
    detailText_.prepare(QTransform(), detailFont);
  }
  captionText_.prepare(QTransform(), font());
  captionLaidOut_ = true;
}

QRect GradientProgressBar::TextArea() const {
  return rect().adjusted(kFrame + kCaptionMargin, kFrame, -kFrame - kCaptionMargin, -kFrame);
}

int GradientProgressBar::InnerWidth() const { return std::max(0, width() - 2 * kFrame); }

void GradientProgressBar::UpdateFill() {
  if (max_ != min_) {
    fillNumerator_ = std::int64_t{position_} - min_;
    fillDenominator_ = std::int64_t{max_} - min_;
  }
  const int pixels = static_cast<int>(fillNumerator_ * InnerWidth() / fillDenominator_);
  if (pixels == fillPixels_) return;
  // Only the columns between the old and the new edge change; the fill is copied from one
  // rendered track, so painting just them gives exactly the pixels of a full paint.
  const QRect changed(kFrame + std::min(pixels, fillPixels_), 0, std::abs(pixels - fillPixels_), height());
  fillPixels_ = pixels;
  // repaint, not update: during a transfer the event loop runs only between blocks, and the new
  // fill must be on screen by then.
  repaint(changed);
}

void GradientProgressBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Qt paints the resized widget itself; only the pixel width of the kept fraction changes.
  fillPixels_ = static_cast<int>(fillNumerator_ * InnerWidth() / fillDenominator_);
  captionLaidOut_ = false;
}

void GradientProgressBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) captionLaidOut_ = false;
}

QSize GradientProgressBar::sizeHint() const {
  return {200, fontMetrics().height() + 2 * (kFrame + kCaptionMargin)};
}

const QPixmap& GradientProgressBar::FilledTrack(QSize size) {
  const qreal ratio = devicePixelRatioF();
  if (filledTrack_.deviceIndependentSize().toSize() == size && filledTrack_.devicePixelRatio() == ratio &&
      filledColors_[0] == fillStartColor_ && filledColors_[1] == fillEndColor_)
    return filledTrack_;
  filledColors_[0] = fillStartColor_;
  filledColors_[1] = fillEndColor_;
  filledTrack_ = QPixmap(size * ratio);
  filledTrack_.setDevicePixelRatio(ratio);
  QPainter painter(&filledTrack_);
  const QRect all(QPoint(0, 0), size);
  // The gradient spans the whole track, so the fill uncovers it as it grows.
  QLinearGradient across(0, 0, size.width(), 0);
  across.setColorAt(0.0, fillStartColor_);
  across.setColorAt(1.0, fillEndColor_);
  painter.fillRect(all, across);
  // A soft highlight on the upper half gives the fill some depth.
  QLinearGradient gloss(0, 0, 0, size.height());
  for (const skin::Stop& stop : skin::kBarGloss)
    gloss.setColorAt(stop.at, QColor(stop.colour.r, stop.colour.g, stop.colour.b, stop.colour.a));
  painter.fillRect(all, gloss);
  return filledTrack_;
}

void GradientProgressBar::paintEvent(QPaintEvent*) {
  ++paintCount_;
  QPainter painter(this);
  const QRect outer = rect();
  const QRect inner = outer.adjusted(kFrame, kFrame, -kFrame, -kFrame);

  painter.fillRect(outer, frameColor_);
  painter.fillRect(inner, trackColor_);

  if (fillPixels_ > 0 && !inner.isEmpty()) {
    const QPixmap& track = FilledTrack(inner.size());
    const qreal ratio = track.devicePixelRatio();  // the source is in the pixmap's own pixels
    painter.drawPixmap(QRectF(inner.left(), inner.top(), fillPixels_, inner.height()), track,
                       QRectF(0, 0, fillPixels_ * ratio, inner.height() * ratio));
  }

  if (caption_.isEmpty() && detail_.isEmpty()) return;
  const QRect textArea = TextArea();
  if (!captionLaidOut_) LayOutText();
  // Caption and detail centred together in the text area, as a single line on one baseline.
  const QFont detailFont = DetailFont();
  const QSizeF captionSize = captionText_.size();
  const qreal lineWidth = captionSize.width() + detailText_.size().width();
  const QPointF at(textArea.left() + (textArea.width() - lineWidth) / 2,
                   textArea.top() + (textArea.height() - captionSize.height()) / 2);
  const QPointF detailAt(at.x() + captionSize.width(),
                         at.y() + fontMetrics().ascent() - QFontMetrics(detailFont).ascent());
  const auto draw = [&](const QPointF& where, const QStaticText& text, const QFont& textFont) {
    if (text.text().isEmpty()) return;
    painter.setFont(textFont);
    painter.setPen(captionShadowColor_);
    painter.drawStaticText(where + QPointF(1, 1), text);
    painter.setPen(captionColor_);
    painter.drawStaticText(where, text);
  };
  draw(at, captionText_, font());
  draw(detailAt, detailText_, detailFont);
}

}  // namespace korvanta::platform::qt
