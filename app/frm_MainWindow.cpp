#include "frm_MainWindow.h"

#include "Application.h"
#include "FileSystem.h"
#include "GradientProgressBar.h"
#include "Install.h"
#include "KorvantaVersion.h"
#include "Log.h"
#include "Processes.h"
#include "Services.h"
#include "Skin.h"
#include "TextFile.h"
#include "Text.h"
#include "TitleBar.h"
#include "UpdaterFiles.h"
#include "UpdaterTags.h"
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

namespace platform = korvanta::platform;

namespace {

constexpr int kClientWidth = 327;
constexpr int kClientHeight = 167;
const std::u16string kUpdateArchive = platform::FromUtf8(korvanta::updater::kUpdateArchive);
const std::u16string kClientExecutable = platform::FromUtf8(korvanta::updater::kClientExecutable);
const std::u16string kVersionFile = platform::FromUtf8(korvanta::updater::kVersionFile);
constexpr unsigned kPauseBeforeExitMs = 4000;

const QString kPressCheckUpdate = QStringLiteral("Press 'Check Update' button on top");

// The text after the last backslash, slash or colon.
std::u16string FileNamePart(const std::u16string& path) {
  const std::size_t cut = path.find_last_of(u"\\/:");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// An error's own text, for the diagnostics.
std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::EPlatformError& e) {
    return platform::ToUtf8(e.Message());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
QString Q8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

int TerminateProcessesByName(const std::u16string& ExeFileName) {
  int result = 0;
  platform::IProcesses& processes = platform::Processes();
  for (const platform::ProcessEntry& entry : processes.Snapshot()) {
    bool matches = false;
    for (const std::u16string& name : entry.names)
      if (platform::ProcessNameMatches(name, ExeFileName)) matches = true;
    if (matches) result = processes.Terminate(entry.pid) ? 1 : 0;
  }
  return result;
}

TmxWebUpdateStoredValues MainWindowStoredValues() {
  TmxWebUpdateStoredValues v;
  using Tags = korvanta::updater::TagNames;
  const auto tag = [](std::string_view name) { return platform::FromUtf8(name); };
  v.TagInfo.Author = tag(Tags::Author);
  v.TagInfo.Email = tag(Tags::Email);
  v.TagInfo.ClientFileName = tag(Tags::ClientFileName);
  v.TagInfo.Download = tag(Tags::Download);
  v.TagInfo.ProductName = tag(Tags::ProductName);
  v.TagInfo.Redirection = tag(Tags::Redirection);
  v.TagInfo.RunParameters = tag(Tags::RunParameters);
  v.TagInfo.Version = tag(Tags::Version);
  v.TagInfo.Signature = tag(Tags::Signature);
  v.TagInfo.Manifest = tag(Tags::Manifest);
  v.ProductInfo.URL = QStringLiteral(KORVANTA_INFO_URL).toStdU16String();
  v.ProductInfo.Version = u"0.2.0.0";
  v.InfoCaption.OkButton = u"&OK";
  v.InfoCaption.CancelButton = u"&Cancel";
  v.InfoCaption.CheckForUpdate = u"C&heck for updates in the future";
  v.Options = TmxUpdateOptions{uoRunUpdate, uoOverwrite, uoResume};
  v.Version = u"1.21";
  v.TargetFolder = u".\\";
  v.HTTPPort = 80;
  // Empty unless the build names the publisher's key; then only signed updates are installed.
  v.PublicKey = QStringLiteral(KORVANTA_PUBLIC_KEY).toStdU16String();
  // The extractor's base folder: the installed files an update is compared with.
  v.InstallationFolder = u"./";
  return v;
}

Tform_MainWindow::Tform_MainWindow(QWidget* parent) : QWidget(parent) {
  CreateControls();

  // The stored settings replace the component's defaults right after its construction.
  mxWebUpdate = std::make_unique<TmxWebUpdate>();
  MainWindowStoredValues().Load(*mxWebUpdate);
  WireEvents();

  Unzipper.setBaseDirectory(u"./");
  Unzipper.setCreateFolders(true);
  Unzipper.setRestorePaths(true);
  Unzipper.setProgressCallback([this](int percent) {
    UnzipArchiveBar->setValue(percent);
    platform::Application().ProcessMessages();
  });
  // Within a large entry too: the pass is paced, so calling it per chunk costs no system call.
  Unzipper.setMessageCallback([] { platform::Application().ProcessMessages(); });

  try {
    FormCreate();
  } catch (...) {
    // Reported like any other error: the window is still created and works.
    if (TApplication* app = TApplication::Instance()) app->ShowException(std::current_exception());
  }
}

Tform_MainWindow::~Tform_MainWindow() = default;

void Tform_MainWindow::CreateControls() {
  setWindowTitle(QStringLiteral("Korvanta Updater"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
  setObjectName(QStringLiteral("form_MainWindow"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  sTitleBar1 = new korvanta::platform::qt::TitleBar(this);
  sTitleBar1->setCaption(windowTitle());
  FUpdateCommand = sTitleBar1->addCommand(QStringLiteral("Check  Update"));
  FExitCommand = sTitleBar1->addCommand(QStringLiteral("Exit"));
  QObject::connect(FUpdateCommand, &QAbstractButton::clicked, this, [this] { btn_UpdateClick(); });
  QObject::connect(FExitCommand, &QAbstractButton::clicked, this, [this] { btn_ExitClick(); });
  layout->addWidget(sTitleBar1);

  // The client area; the panel is two pixels taller than it, as designed, and is clipped.
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("ClientArea"));
  client->setFixedSize(kClientWidth, kClientHeight);
  layout->addWidget(client);

  sPanel1 = new QFrame(client);
  sPanel1->setObjectName(QStringLiteral("sPanel1"));
  sPanel1->setGeometry(0, 0, 327, 169);
  sPanel1->setProperty(korvanta::platform::qt::kSkinRole, QStringLiteral("panel"));

  auto label = [this](const char* name, int left, int top, const QString& text) {
    auto* l = new QLabel(text, sPanel1);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->move(left, top);
    l->adjustSize();
    return l;
  };
  Label4 = label("Label4", 40, 24, QStringLiteral("Created by:"));
  lbl_Author = label("lbl_Author", 117, 24, QStringLiteral("The Korvanta Team"));
  Label1 = label("Label1", 24, 40, QStringLiteral("Manual updates:"));
  korvantaweb = new korvanta::platform::qt::WebLinkLabel(QStringLiteral("Web link"),
                                                        QUrl(QStringLiteral(KORVANTA_DOWNLOAD_URL)), sPanel1);
  korvantaweb->setObjectName(QStringLiteral("korvantaweb"));
  korvantaweb->move(117, 40);
  korvantaweb->adjustSize();
  Label2 = label("Label2", 40, 56, QStringLiteral("Your version:"));
  lbl_YourVersion = label("lbl_YourVersion", 118, 54, kPressCheckUpdate);
  Label3 = label("Label3", 32, 72, QStringLiteral("Latest version:"));
  lbl_WebVersion = label("lbl_WebVersion", 117, 72, kPressCheckUpdate);
  Label5 = label("Label5", 53, 88, QStringLiteral("Extra info:"));
  lbl_Email = label("lbl_Email", 117, 88, QStringLiteral("Info"));
  for (QLabel* fact : {lbl_Author, lbl_YourVersion, lbl_WebVersion, lbl_Email})
    fact->setProperty(korvanta::platform::qt::kSkinRole, QStringLiteral("fact"));

  UnzipArchiveBar = new QProgressBar(sPanel1);
  UnzipArchiveBar->setObjectName(QStringLiteral("UnzipArchiveBar"));
  UnzipArchiveBar->setGeometry(-2, 114, 329, 24);
  UnzipArchiveBar->setRange(1, 100);
  UnzipArchiveBar->setValue(1);
  UnzipArchiveBar->setTextVisible(false);

  UpdateDownloadBar = new korvanta::platform::qt::GradientProgressBar(sPanel1);
  UpdateDownloadBar->setObjectName(QStringLiteral("UpdateDownloadBar"));
  UpdateDownloadBar->setGeometry(0, 144, 327, 25);
  UpdateDownloadBar->setMin(0);
  UpdateDownloadBar->setMax(100);
  UpdateDownloadBar->setPosition(0);
  UpdateDownloadBar->setCaption(Q8(korvanta::updater::kStatusWaiting));

  layout->setSizeConstraint(QLayout::SetFixedSize);
  move(357, 283);
}

void Tform_MainWindow::WireEvents() {
  TmxWebUpdate& c = *mxWebUpdate;
  c.setOnBeforeGetInfo([this](TmxWebUpdate& s) { mxWebUpdateBeforeGetInfo(s); });
  c.setOnAfterGetInfo([this](TmxWebUpdate& s) { mxWebUpdateAfterGetInfo(s); });
  c.setOnDownload([this](TmxWebUpdate& s, std::int32_t t, std::int32_t d) { mxWebUpdateDownload(s, t, d); });
  c.setOnDownloadError([this](TmxWebUpdate& s) { mxWebUpdateDownloadError(s); });
  c.setOnNoUpdateFound([this](TmxWebUpdate& s) { mxWebUpdateNoUpdateFound(s); });
  c.setOnBeforeShowInfo([this](TmxWebUpdate& s, bool& show, bool& check) { mxWebUpdateBeforeShowInfo(s, show, check); });
  c.setOnBeforeDownload([this](TmxWebUpdate& s, std::u16string f) { mxWebUpdateBeforeDownload(s, std::move(f)); });
  c.setOnAfterDownload([this](TmxWebUpdate& s, std::u16string f) { mxWebUpdateAfterDownload(s, std::move(f)); });
}

void Tform_MainWindow::SetStatus(const QString& text) {
  // A new status replaces the whole line, the download's figures included.
  FShowingFigures = false;
  UpdateDownloadBar->setDetail(QString());
  UpdateDownloadBar->setCaption(text);
}

void Tform_MainWindow::ShowDownloadFigures(const TmxWebUpdate& Sender) {
  const std::int64_t total = Sender.TotalBytes();
  const auto now = TApplication::Instance() ? TApplication::Instance()->Now() : std::chrono::steady_clock::now();
  const std::optional<std::string> figures = FFigures.Update(
      Sender.DownloadedBytes(), total > 0 ? std::optional(static_cast<std::uint64_t>(total)) : std::nullopt, now);
  if (figures) UpdateDownloadBar->setDetail(Q8(*figures));
}

void Tform_MainWindow::FormCreate() {
  Unzipper.setFileName(u"");
  // An installation that a kill or a power loss interrupted is finished or undone before anything
  // reads the installation: the version below is then wholly the old one or wholly the new one.
  platform::RecoverInstallation(platform::NativePath(Unzipper.baseDirectory()).string());
  if (platform::FileExists(kUpdateArchive)) platform::DeleteFile(kUpdateArchive);
  version = platform::ReadFirstLine(kVersionFile);
  mxWebUpdate->ProductInfo()->setVersion(version);
}

void Tform_MainWindow::FormShow() {
  const QString caption = windowTitle() + QStringLiteral(" v") + QLatin1String(korvanta::kUpdaterVersion);
  setWindowTitle(caption);
  sTitleBar1->setCaption(caption);
}

void Tform_MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The show handler runs once, when the window first becomes visible (not on a restore).
  if (!FShown && !event->spontaneous()) {
    FShown = true;
    FormShow();
  }
}

void Tform_MainWindow::btn_UpdateClick() {
  // A click that arrives during a run is refused by the component and leaves that run's state alone.
  const bool nested = mxWebUpdate->Active();
  if (!nested) FRunExit.RunStarted();
  try {
    mxWebUpdate->CheckForAnUpdate();
  } catch (...) {
    // An error raised by a handler during the run (an archive that cannot be opened, ...). After
    // Exit no window is left to show it in: the install was undone and the program ends.
    if (FRunExit.ExitRequested())
      platform::Log(platform::log::kInstall,
                    "after Exit: " + ExceptionMessageText(std::current_exception()).toStdString());
    else if (TApplication* app = TApplication::Instance())
      app->ShowException(std::current_exception());
  }
  if (nested) return;
  FShowingFigures = false;
  if (!FRunExit.RunEnded()) return;
  mxWebUpdate->setOptions(FOptionsBeforeExit);
  // Nothing of the Updater outlives its window.
  platform::Application().Terminate();
}

void Tform_MainWindow::btn_ExitClick() { close(); }

void Tform_MainWindow::closeEvent(QCloseEvent* event) {
  ExitDuringRun();
  QWidget::closeEvent(event);
}

void Tform_MainWindow::ExitDuringRun() {
  const bool first = !FRunExit.ExitRequested();
  const korvanta::updater::TRunExit::Effect effect = FRunExit.ExitPressed();
  if (effect == korvanta::updater::TRunExit::Effect::Close) return;
  if (first) {
    // The run starts nothing more: neither the client nor, as uoRunUpdate would, the downloaded file.
    FOptionsBeforeExit = mxWebUpdate->Options();
    TmxUpdateOptions options = FOptionsBeforeExit;
    options.Exclude(uoRunUpdate);
    mxWebUpdate->setOptions(options);
  }
  // A resumable download keeps what it has for the next start.
  if (effect == korvanta::updater::TRunExit::Effect::AbortRun) mxWebUpdate->Abort();
}

void Tform_MainWindow::mxWebUpdateBeforeGetInfo(TmxWebUpdate&) {
  SetStatus(Q8(korvanta::updater::kStatusChecking));
}

void Tform_MainWindow::mxWebUpdateAfterGetInfo(TmxWebUpdate&) {
  const auto show = [](QLabel* label, const std::u16string& text) {
    label->setText(Q(text));
    label->adjustSize();
  };
  show(lbl_Author, mxWebUpdate->Author());
  show(lbl_Email, mxWebUpdate->EMail());
  show(lbl_YourVersion, version);
  show(lbl_WebVersion, mxWebUpdate->ProductVersion());
}

void Tform_MainWindow::mxWebUpdateDownload(TmxWebUpdate& Sender, std::int32_t Total, std::int32_t Downloaded) {
  // Every transfer clears the component's abort request when it starts: one that began after Exit
  // is stopped at its first block.
  if (FRunExit.ExitRequested()) Sender.Abort();
  // Maximum first, so the new position is clamped against the new size.
  UpdateDownloadBar->setMax(Total);
  UpdateDownloadBar->setPosition(Downloaded);
  if (FShowingFigures) ShowDownloadFigures(Sender);
}

void Tform_MainWindow::mxWebUpdateDownloadError(TmxWebUpdate&) {
  SetStatus(Q8(korvanta::updater::kStatusCannotDownload));
}

void Tform_MainWindow::mxWebUpdateNoUpdateFound(TmxWebUpdate&) {
  SetStatus(Q8(korvanta::updater::kStatusNoUpdate));
}

void Tform_MainWindow::mxWebUpdateBeforeShowInfo(TmxWebUpdate&, bool& ShowInfo, bool& /*CheckForUpdate*/) {
  ShowInfo = false;
}

void Tform_MainWindow::mxWebUpdateBeforeDownload(TmxWebUpdate& Sender, std::u16string FileName) {
  // Signed updates: a page may claim a newer version with a false signature; the client is ended
  // only once the download has verified (after the download).
  if (Sender.PublicKey().empty() && FRunExit.MayEndClient()) TerminateProcessesByName(kClientExecutable);
  SetStatus(Q8(korvanta::updater::kStatusDownloading).arg(Q(FileNamePart(FileName))));
  FFigures.Start();
  FShowingFigures = true;
}

void Tform_MainWindow::AbandonUpdateArchive(std::exception_ptr error) {
  platform::Log(platform::log::kInstall, "not installed: " + ErrorText(error));
  // The installation is as it was; an archive that did not install would only take the free
  // space the next try needs. The partial download and its record keep their own names.
  Unzipper.setFileName(u"");
  if (platform::FileExists(kUpdateArchive) && !platform::DeleteFile(kUpdateArchive))
    platform::Log(platform::log::kInstall, "cannot remove " + platform::ToUtf8(kUpdateArchive));
}

void Tform_MainWindow::mxWebUpdateAfterDownload(TmxWebUpdate& Sender, std::u16string /*FileName*/) {
  FShowingFigures = false;
  // Exit during the download: the installation stays as it was, and no error is shown.
  if (!FRunExit.MayInstall()) return;
  if (!Sender.PublicKey().empty() && Sender.DownloadResult()) TerminateProcessesByName(kClientExecutable);
  FRunExit.InstallStarted();
  UnzipArchiveBar->setValue(UnzipArchiveBar->minimum());  // a retry's install starts its bar afresh
  try {
    Unzipper.setFileName(kUpdateArchive);  // raises when the archive is missing or unreadable
    // All or nothing: raises, with the installation as it was, when any entry cannot be installed.
    Unzipper.ExtractFiles(u"*");
  } catch (...) {
    AbandonUpdateArchive(std::current_exception());
    throw;  // the standard error handler shows it
  }
  // Exit during the install: it is complete, but nothing is started; the program ends with the run.
  if (!FRunExit.MayStartClient()) return;
  SetStatus(Q8(korvanta::updater::kStatusUpdateDone));
  appname = kClientExecutable.c_str();
  platform::Shell().Execute(platform::Application().MainWindowHandle(), u"open", appname, std::nullopt,
                            std::nullopt, platform::kShowNormal);
  platform::Sleeper().Sleep(kPauseBeforeExitMs);
  platform::Application().Terminate();
}
