#include "MainWindowLogic.h"

#include "FileSystem.h"
#include "Install.h"
#include "KorvantaVersion.h"
#include "Log.h"
#include "Processes.h"
#include "Services.h"
#include "Text.h"
#include "TextFile.h"
#include "UpdaterFiles.h"
#include "UpdaterTexts.h"

namespace platform = korvanta::platform;

namespace {

const std::u16string kArchiveFile = platform::FromUtf8(korvanta::updater::kUpdateArchive);
const std::u16string kClientFile = platform::FromUtf8(korvanta::updater::kClientExecutable);
const std::u16string kInstalledVersionFile = platform::FromUtf8(korvanta::updater::kVersionFile);
constexpr unsigned kPauseBeforeExitMs = 4000;

std::u16string U(std::string_view text) { return platform::FromUtf8(text); }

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

// Removes the update file and the entries written beside it; false when either stays.
bool RemoveUpdateFiles() {
  const bool archive = !platform::FileExists(kArchiveFile) || platform::DeleteFile(kArchiveFile);
  const bool beside = platform::RemoveEntriesBeside(kArchiveFile);
  return archive && beside;
}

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

namespace korvanta::updater {

TMainWindowLogic::TMainWindowLogic(IMainWindowView& view, const TmxWebUpdateStoredValues& stored)
    : FView(view), FCaption(U(layout::kCaption)) {
  // The stored settings replace the component's defaults right after its construction.
  mxWebUpdate = std::make_unique<TmxWebUpdate>();
  stored.Load(*mxWebUpdate);
  WireEvents();

  Unzipper.setBaseDirectory(u"./");
  Unzipper.setCreateFolders(true);
  Unzipper.setRestorePaths(true);
  // The client is started before the old copies of the files the update replaced are removed.
  Unzipper.setRemoveOldCopiesLater(true);
  Unzipper.setProgressCallback([this](int percent) {
    FView.SetInstallPosition(percent);
    platform::Application().ProcessMessages();
  });
  // Within a large entry too: the pass is paced, so calling it per chunk costs no system call.
  Unzipper.setMessageCallback([] { platform::Application().ProcessMessages(); });
}

TMainWindowLogic::~TMainWindowLogic() = default;

void TMainWindowLogic::Created() {
  try {
    FormCreate();
  } catch (...) {
    FView.ShowError(std::current_exception());
  }
}

void TMainWindowLogic::WireEvents() {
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

void TMainWindowLogic::SetStatus(const std::u16string& text) {
  // A new status replaces the whole line, the download's figures included.
  FShowingFigures = false;
  FView.SetDownloadDetail(std::u16string());
  FView.SetDownloadCaption(text);
}

void TMainWindowLogic::ShowDownloadFigures(const TmxWebUpdate& Sender) {
  const std::int64_t total = Sender.TotalBytes();
  const std::optional<std::string> figures = FFigures.Update(
      Sender.DownloadedBytes(), total > 0 ? std::optional(static_cast<std::uint64_t>(total)) : std::nullopt, FClock());
  if (figures) FView.SetDownloadDetail(U(*figures));
}

void TMainWindowLogic::FormCreate() {
  Unzipper.setFileName(u"");
  // An installation that a kill or a power loss interrupted is finished or undone before anything
  // reads the installation: the version below is then wholly the old one or wholly the new one.
  // UTF-8 with native delimiters, as the extractor opens the same folder (not the ANSI code page).
  platform::RecoverInstallation(platform::ToUtf8(platform::NativePath(Unzipper.baseDirectory()).u16string()));
  RemoveUpdateFiles();
  version = platform::ReadFirstLine(kInstalledVersionFile);
  mxWebUpdate->ProductInfo()->setVersion(version);
}

void TMainWindowLogic::FormShow() {
  FCaption += u" v" + U(korvanta::kUpdaterVersion);
  FView.SetCaption(FCaption);
}

void TMainWindowLogic::btn_UpdateClick() {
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
                    "after Exit: " + platform::ToUtf8(ErrorMessageText(std::current_exception())));
    else
      FView.ShowError(std::current_exception());
  }
  if (nested) return;
  FShowingFigures = false;
  if (!FRunExit.RunEnded()) return;
  mxWebUpdate->setOptions(FOptionsBeforeExit);
  // Nothing of the Updater outlives its window.
  platform::Application().Terminate();
}

bool TMainWindowLogic::WindowClosing() {
  const bool first = !FRunExit.ExitRequested();
  const TRunExit::Effect effect = FRunExit.ExitPressed();
  if (effect == TRunExit::Effect::Close) return true;
  if (first) {
    // The run starts nothing more: neither the client nor, as uoRunUpdate would, the downloaded file.
    FOptionsBeforeExit = mxWebUpdate->Options();
    TmxUpdateOptions options = FOptionsBeforeExit;
    options.Exclude(uoRunUpdate);
    mxWebUpdate->setOptions(options);
  }
  // A resumable download keeps what it has for the next start.
  if (effect == TRunExit::Effect::AbortRun) mxWebUpdate->Abort();
  return false;
}

void TMainWindowLogic::mxWebUpdateBeforeGetInfo(TmxWebUpdate&) { SetStatus(U(kStatusChecking)); }

void TMainWindowLogic::mxWebUpdateAfterGetInfo(TmxWebUpdate&) {
  FView.SetFact(layout::Fact::Author, mxWebUpdate->Author());
  FView.SetFact(layout::Fact::Email, mxWebUpdate->EMail());
  FView.SetFact(layout::Fact::YourVersion, version);
  FView.SetFact(layout::Fact::WebVersion, mxWebUpdate->ProductVersion());
}

void TMainWindowLogic::mxWebUpdateDownload(TmxWebUpdate& Sender, std::int32_t Total, std::int32_t Downloaded) {
  // Every transfer clears the component's abort request when it starts: one that began after Exit
  // is stopped at its first block.
  if (FRunExit.ExitRequested()) Sender.Abort();
  // Maximum first, so the new position is clamped against the new size.
  FView.SetDownloadMax(Total);
  FView.SetDownloadPosition(Downloaded);
  if (FShowingFigures) ShowDownloadFigures(Sender);
}

void TMainWindowLogic::mxWebUpdateDownloadError(TmxWebUpdate&) { SetStatus(U(kStatusCannotDownload)); }

void TMainWindowLogic::mxWebUpdateNoUpdateFound(TmxWebUpdate&) { SetStatus(U(kStatusNoUpdate)); }

void TMainWindowLogic::mxWebUpdateBeforeShowInfo(TmxWebUpdate&, bool& ShowInfo, bool& /*CheckForUpdate*/) {
  ShowInfo = false;
}

void TMainWindowLogic::mxWebUpdateBeforeDownload(TmxWebUpdate& Sender, std::u16string FileName) {
  // Signed updates: a page may claim a newer version with a false signature; the client is ended
  // only once the download has verified (after the download).
  if (Sender.PublicKey().empty() && FRunExit.MayEndClient()) TerminateProcessesByName(kClientFile);
  std::u16string status = U(kStatusDownloading);
  if (const std::size_t at = status.find(u"%1"); at != std::u16string::npos)
    status.replace(at, 2, FileNamePart(FileName));
  SetStatus(status);
  FFigures.Start();
  FShowingFigures = true;
}

void TMainWindowLogic::AbandonUpdateArchive(std::exception_ptr error) {
  platform::Log(platform::log::kInstall, "not installed: " + ErrorText(error));
  // The installation is as it was; an archive that did not install would only take the free
  // space the next try needs. The partial download and its record keep their own names.
  Unzipper.setFileName(u"");
  Unzipper.setEntriesBeside({});
  if (!RemoveUpdateFiles()) platform::Log(platform::log::kInstall, "cannot remove " + platform::ToUtf8(kArchiveFile));
}

void TMainWindowLogic::mxWebUpdateAfterDownload(TmxWebUpdate& Sender, std::u16string /*FileName*/) {
  FShowingFigures = false;
  // Exit during the download: the installation stays as it was, and no error is shown.
  if (!FRunExit.MayInstall()) return;
  if (!Sender.PublicKey().empty() && Sender.DownloadResult()) TerminateProcessesByName(kClientFile);
  FRunExit.InstallStarted();
  FView.SetInstallPosition(layout::kInstallBarMin);  // a retry's install starts its bar afresh
  try {
    Unzipper.setFileName(kArchiveFile);  // raises when the archive is missing or unreadable
    // Large entries the download wrote beside the archive are installed with it, by hard links.
    Unzipper.setEntriesBeside(Sender.EntriesBeside());
    // All or nothing: raises, with the installation as it was, when any entry cannot be installed.
    Unzipper.ExtractFiles(u"*");
  } catch (...) {
    AbandonUpdateArchive(std::current_exception());
    throw;  // the standard error handler shows it
  }
  // Installed: those files are the installed ones now, and their names beside go. The archive
  // itself stays for the component, which may still open it (uoRunUpdate).
  Unzipper.setEntriesBeside({});
  if (!platform::RemoveEntriesBeside(kArchiveFile))
    platform::Log(platform::log::kInstall, "cannot remove " + platform::ToUtf8(platform::EntriesBesideFolder(kArchiveFile)));
  // Exit during the install: it is complete, but nothing is started; the program ends with the run.
  if (!FRunExit.MayStartClient()) {
    Unzipper.RemoveOldCopies();
    return;
  }
  SetStatus(U(kStatusUpdateDone));
  appname = kClientFile.c_str();
  platform::Shell().Execute(platform::Application().MainWindowHandle(), u"open", appname, std::nullopt,
                            std::nullopt, platform::kShowNormal);
  // The client starts on the new files while their old copies go (what cannot go now, the next
  // start removes).
  Unzipper.RemoveOldCopies();
  platform::Sleeper().Sleep(kPauseBeforeExitMs);
  platform::Application().Terminate();
}

}  // namespace korvanta::updater
