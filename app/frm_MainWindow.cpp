/*
 * Builds the Qt window from the layout table and passes all behaviour to TMainWindowLogic. The
 * constructor gives FLogic this window as its view, builds the controls, installs the clock and
 * then calls Created. The Set* overrides are how the logic writes back to the widgets. The show
 * and close handlers tell the logic when the window first appears and when it goes. The public
 * reference fields alias parts owned by FLogic, so FLogic must be constructed before them.
 */
#include "frm_MainWindow.h"

#include "Application.h"
#include "GradientProgressBar.h"
#include "Skin.h"
#include "TitleBar.h"
#include "UpdaterTexts.h"
#include "WebLinkLabel.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace layout = korvanta::updater::layout;

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
// The size is passed explicitly because a string_view need not end in a null.
QString Q8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// FLogic is declared before the reference fields, so it already exists when they bind to its
// members.
Tform_MainWindow::Tform_MainWindow(QWidget* parent)
    : QWidget(parent),
      FLogic(*this, MainWindowStoredValues()),
      mxWebUpdate(FLogic.mxWebUpdate),
      Unzipper(FLogic.Unzipper),
      version(FLogic.version),
      appname(FLogic.appname) {
  // Created runs after the controls exist, so any view call it makes finds its widgets.
  CreateControls();
  // Falls back to the steady clock when no TApplication instance exists.
  FLogic.setClock([] {
    return TApplication::Instance() ? TApplication::Instance()->Now() : std::chrono::steady_clock::now();
  });
  FLogic.Created();
}

Tform_MainWindow::~Tform_MainWindow() = default;

void Tform_MainWindow::CreateControls() {
  setWindowTitle(Q8(layout::kCaption));
  // The window is frameless, so the title bar built below carries the caption and the commands;
  // the minimise hint keeps minimising possible.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
  setObjectName(QStringLiteral("form_MainWindow"));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  sTitleBar1 = new korvanta::platform::qt::TitleBar(this);
  sTitleBar1->setCaption(windowTitle());
  FUpdateCommand = sTitleBar1->addCommand(Q8(layout::kUpdateCommand));
  FExitCommand = sTitleBar1->addCommand(Q8(layout::kExitCommand));
  QObject::connect(FUpdateCommand, &QAbstractButton::clicked, this, [this] { btn_UpdateClick(); });
  QObject::connect(FExitCommand, &QAbstractButton::clicked, this, [this] { btn_ExitClick(); });
  column->addWidget(sTitleBar1);

  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("ClientArea"));
  // The client area is fixed at 327 by 167; the panel inside it is 169 tall, so its last two rows
  // are clipped.
  client->setFixedSize(layout::kClientWidth, layout::kClientHeight);
  column->addWidget(client);

  sPanel1 = new QFrame(client);
  sPanel1->setObjectName(QStringLiteral("sPanel1"));
  sPanel1->setGeometry(layout::kPanel.left, layout::kPanel.top, layout::kPanel.width, layout::kPanel.height);
  sPanel1->setProperty(korvanta::platform::qt::kSkinRole, QStringLiteral("panel"));

  // The order must match kLabels entry by entry, because the i-th pointer receives the label built
  // from kLabels[i]; the static_assert checks only the count.
  QLabel** const fields[] = {&Label4, &lbl_Author, &Label1, &Label2, &lbl_YourVersion,
                             &Label3, &lbl_WebVersion, &Label5, &lbl_Email};
  static_assert(std::size(fields) == std::size(layout::kLabels));
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const layout::Label& place = layout::kLabels[i];
    auto* l = new QLabel(Q8(place.text), sPanel1);
    l->setObjectName(QString::fromLatin1(place.name));
    // Plain text, so a fact taken from the page is never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->move(place.left, place.top);
    l->adjustSize();
    // Only the four fact labels get the skin role that styles them apart from the captions.
    if (place.fact != layout::Fact::None) l->setProperty(korvanta::platform::qt::kSkinRole, QStringLiteral("fact"));
    *fields[i] = l;
  }
  korvantaweb = new korvanta::platform::qt::WebLinkLabel(Q8(layout::kWebLink.text),
                                                        QUrl(QStringLiteral(KORVANTA_DOWNLOAD_URL)), sPanel1);
  korvantaweb->setObjectName(QString::fromLatin1(layout::kWebLink.name));
  korvantaweb->move(layout::kWebLink.left, layout::kWebLink.top);
  korvantaweb->adjustSize();

  const layout::Rect& unzip = layout::kInstallBar;
  UnzipArchiveBar = new QProgressBar(sPanel1);
  UnzipArchiveBar->setObjectName(QStringLiteral("UnzipArchiveBar"));
  UnzipArchiveBar->setGeometry(unzip.left, unzip.top, unzip.width, unzip.height);
  // The install bar runs from 1 to 100 and starts at 1, so it shows empty until the first install.
  UnzipArchiveBar->setRange(layout::kInstallBarMin, layout::kInstallBarMax);
  UnzipArchiveBar->setValue(layout::kInstallBarMin);
  UnzipArchiveBar->setTextVisible(false);

  const layout::Rect& download = layout::kDownloadBar;
  UpdateDownloadBar = new korvanta::platform::qt::GradientProgressBar(sPanel1);
  UpdateDownloadBar->setObjectName(QStringLiteral("UpdateDownloadBar"));
  UpdateDownloadBar->setGeometry(download.left, download.top, download.width, download.height);
  UpdateDownloadBar->setMin(layout::kDownloadBarMin);
  UpdateDownloadBar->setMax(layout::kDownloadBarMax);
  UpdateDownloadBar->setPosition(layout::kDownloadBarMin);
  UpdateDownloadBar->setCaption(Q8(korvanta::updater::kStatusWaiting));

  // The window takes the layout's size and keeps it: the title bar's height plus 167.
  column->setSizeConstraint(QLayout::SetFixedSize);
  move(layout::kLeft, layout::kTop);
}

void Tform_MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The show handler runs once, when the window first becomes visible (not on a restore).
  if (!FShown && !event->spontaneous()) {
    FShown = true;
    FLogic.WindowShown();
  }
}

// Exit closes the window like any other close, so closeEvent is the one path to the logic.
void Tform_MainWindow::btn_ExitClick() { close(); }

void Tform_MainWindow::closeEvent(QCloseEvent* event) {
  // During a run the window goes now and the program ends when the run returns.
  FLogic.WindowClosing();
  // The base handler accepts the event, so the window closes even during a run.
  QWidget::closeEvent(event);
}

// The text goes to both the window title and the drawn title bar, since the frameless window shows
// only the latter.
void Tform_MainWindow::SetCaption(const std::u16string& text) {
  setWindowTitle(Q(text));
  sTitleBar1->setCaption(Q(text));
}

void Tform_MainWindow::SetDownloadCaption(const std::u16string& text) { UpdateDownloadBar->setCaption(Q(text)); }

void Tform_MainWindow::SetDownloadDetail(const std::u16string& text) { UpdateDownloadBar->setDetail(Q(text)); }

void Tform_MainWindow::SetDownloadMax(int value) { UpdateDownloadBar->setMax(value); }

void Tform_MainWindow::SetDownloadPosition(int value) { UpdateDownloadBar->setPosition(value); }

void Tform_MainWindow::SetInstallPosition(int value) { UnzipArchiveBar->setValue(value); }

// Fact::None names no label and is ignored. Each other fact maps to one label, which is resized to
// its new text.
void Tform_MainWindow::SetFact(layout::Fact fact, const std::u16string& text) {
  QLabel* label = nullptr;
  switch (fact) {
    case layout::Fact::Author: label = lbl_Author; break;
    case layout::Fact::Email: label = lbl_Email; break;
    case layout::Fact::YourVersion: label = lbl_YourVersion; break;
    case layout::Fact::WebVersion: label = lbl_WebVersion; break;
    case layout::Fact::None: return;
  }
  label->setText(Q(text));
  label->adjustSize();
}

// Without a TApplication instance the error is dropped.
void Tform_MainWindow::ShowError(std::exception_ptr error) {
  if (TApplication* app = TApplication::Instance()) app->ShowException(error);
}
