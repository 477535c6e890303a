// The window's behaviour without a toolkit: TMainWindowLogic with the real component against the
// loopback server, seen through a view that records every call in order.
#include "KorvantaVersion.h"
#include "MainWindowLogic.h"
#include "Processes.h"
#include "RunFixture.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

namespace korvanta::test {
namespace {

using updater::layout::Fact;
using Calls = std::vector<std::string>;

// Records each view call as the text "kind value" in `calls`, in call order; `caption` and
// `detail` keep only the latest text, while install positions, facts and errors go to their own
// fields.
class RecordingView final : public updater::IMainWindowView {
 public:
  void SetCaption(const std::u16string& text) override { Add("title " + platform::ToUtf8(text)); }
  void SetDownloadCaption(const std::u16string& text) override {
    caption = platform::ToUtf8(text);
    Add("status " + caption);
  }
  void SetDownloadDetail(const std::u16string& text) override {
    detail = platform::ToUtf8(text);
    Add("detail " + detail);
  }
  void SetDownloadMax(int value) override { Add("max " + std::to_string(value)); }
  void SetDownloadPosition(int value) override { Add("position " + std::to_string(value)); }
  // Install positions skip `calls`, so the check that a maximum comes before each position covers
  // only the download bar.
  void SetInstallPosition(int value) override { install.push_back(value); }
  // Only the last text per fact is kept, and reading a fact that was never set through
  // `operator[]` also gives an empty string.
  void SetFact(Fact fact, const std::u16string& text) override { facts[fact] = platform::ToUtf8(text); }
  void ShowError(std::exception_ptr error) override {
    errors.push_back(platform::ToUtf8(updater::ErrorMessageText(error)));
  }

  // The calls whose text begins with `kind`, in order.
  Calls Only(const std::string& kind) const {
    // The prefix test uses `kind + " "`, so Only("status") takes "status Checking for an update"
    // but not a call whose kind merely starts with "status".
    Calls out;
    for (const std::string& call : calls)
      if (call.rfind(kind + " ", 0) == 0) out.push_back(call);
    return out;
  }

  Calls calls;
  std::string caption, detail;
  std::vector<int> install;
  std::map<Fact, std::string> facts;
  Calls errors;

 private:
  void Add(std::string call) { calls.push_back(std::move(call)); }
};

// Registers itself as the process source for as long as it lives: the snapshot is always empty and
// no process can be ended, so a run never finds a client to close.
class NoProcesses final : public platform::IProcesses {
 public:
  NoProcesses() { platform::InstallProcesses(this); }
  ~NoProcesses() override { platform::InstallProcesses(nullptr); }
  std::vector<platform::ProcessEntry> Snapshot() override { return {}; }
  bool Terminate(int) override { return false; }
};

TmxWebUpdateStoredValues Stored(const TestHttpServer& server) {
  TmxWebUpdateStoredValues v;
  v.TagInfo.Author = u"mxAuthor";
  v.TagInfo.Email = u"mxEmail";
  v.TagInfo.ClientFileName = u"mxClientSideName";
  v.TagInfo.Download = u"mxDownload";
  v.TagInfo.ProductName = u"mxProductName";
  v.TagInfo.Version = u"mxVersion";
  v.ProductInfo.URL = U(server.url("/webupdate.htm"));
  v.ProductInfo.Version = u"0.2.0.0";
  v.Options = TmxUpdateOptions{uoRunUpdate, uoOverwrite};
  v.TargetFolder = u".\\";
  v.HTTPPort = server.port();
  v.InstallationFolder = u"./";
  return v;
}

class WindowPresenter : public testing::Test {
 protected:
  // Each call builds a new logic over the same view, with a clock that returns `now`. `now` is
  // never moved, so the download figures see no time pass. The window is created and then shown,
  // in that order.
  updater::TMainWindowLogic& Start() {
    logic_ = std::make_unique<updater::TMainWindowLogic>(view, Stored(server));
    logic_->setClock([this] { return now; });
    logic_->Created();
    logic_->WindowShown();
    return *logic_;
  }
  // The download link always points to /Update.zip. A `clientName` other than "Update.zip"
  // therefore stores the file under a name the installer does not look for.
  void ServePage(const std::string& version, const std::string& clientName = "Update.zip") {
    server.RouteResponse("/webupdate.htm",
                         TestHttpServer::Response(200, "<HTML>\r\n" + Meta("mxProductName", "Korvanta") +
                                                           Meta("mxVersion", version) + Meta("mxAuthor", "Studio K") +
                                                           Meta("mxClientSideName", clientName) +
                                                           Meta("mxDownload", server.url("/Update.zip")) +
                                                           "</HTML>\r\n"));
  }
  // The archive is built on disk only to read its bytes. It is removed again so that it is not in
  // the folder the run installs into.
  void ServeArchive() {
    const std::string path = (folder_ / "archive.src.zip").string();
    ZipBuilder(path).File("version.txt", "0.3.0.0\r\n", 0644).Folder("maps/").File("maps/new.map", "map", 0644).Write();
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, ReadFile(path)));
    std::filesystem::remove(path);
  }

  TestEnvironment environment;
  // Binds to the environment's folder, which works only because `environment` is declared, and so
  // constructed, before this member.
  const std::filesystem::path& folder_ = environment.folder();
  FakeServices services;
  NoProcesses processes;
  TestHttpServer server;
  // Takes the server, so it must be declared after `server`.
  ServerTime time{server};
  RecordingView view;
  updater::TDownloadFigures::TimePoint now{};
  // Declared last, so it is destroyed first, while the view, server and process source it uses
  // still exist.
  std::unique_ptr<updater::TMainWindowLogic> logic_;
};

TEST_F(WindowPresenter, AWholeUpdateRunReachesTheViewInOrderAndEndsTheProgram) {
  WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
  ServePage("0.3.0.0");
  ServeArchive();
  updater::TMainWindowLogic& logic = Start();
  // The title is set once, at start-up, and nothing in the run sets it again.
  EXPECT_EQ(view.Only("title"), Calls{std::string("title Korvanta Updater v") + korvanta::kUpdaterVersion});

  logic.UpdateClicked();

  EXPECT_EQ(view.Only("status"), (Calls{"status Checking for an update", "status Downloading file Update.zip",
                                        "status Update done, starting Korvanta Client"}));
  EXPECT_EQ(view.facts[Fact::Author], "Studio K");
  EXPECT_EQ(view.facts[Fact::Email], "") << "a page without the tag empties the label";
  EXPECT_EQ(view.facts[Fact::YourVersion], "0.2.0.0");
  EXPECT_EQ(view.facts[Fact::WebVersion], "0.3.0.0");
  // Each transfer's maximum reaches the bar before its position, so the position is clamped right.
  for (std::size_t i = 0; i < view.calls.size(); ++i)
    if (view.calls[i].rfind("position ", 0) == 0) {
      // A position as the first call of all would have no maximum before it.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(view.calls[i - 1].rfind("max ", 0), 0u) << view.calls[i];
    }
  EXPECT_EQ(view.detail, "") << "the figures go with the next status";
  ASSERT_FALSE(view.install.empty());
  EXPECT_EQ(view.install.front(), updater::layout::kInstallBarMin);
  EXPECT_EQ(view.install.back(), 100);
  EXPECT_EQ(ReadFile(folder_ / "maps" / "new.map"), "map");
  // The client is started first, then the downloaded file, because the stored options include
  // uoRunUpdate.
  ASSERT_EQ(services.shellCalls.size(), 2u) << "the client, then the downloaded file (uoRunUpdate)";
  EXPECT_EQ(services.shellCalls[0].file, u"Korvanta.exe");
  EXPECT_EQ(std::u16string(logic.appname), u"Korvanta.exe");
  // One 4000 ms pause, and one request to end the program after the run.
  EXPECT_EQ(services.sleeps, std::vector<unsigned>{4000});
  EXPECT_EQ(services.terminateRequests, 1);
  EXPECT_TRUE(view.errors.empty());
}

TEST_F(WindowPresenter, AnArchiveThatDoesNotInstallGoesToTheErrorBoxAndStartsNothing) {
  const struct {
    const char* why;
    const char* clientName;  // the name the download is stored under
    std::optional<std::string> archive;
    std::string error;
  } cases[] = {
      {"stored under another name", "Other.zip", "PK not really", "File not found."},
      {"empty", "Update.zip", "", "Invalid Stream."},
      {"an error page", "Update.zip", "<html>404</html>", "Unhandled Archive Type."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // The fixture lives across every case, so the recorded calls and the shell calls are cleared
    // before each run.
    view = RecordingView();
    services.shellCalls.clear();
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    ServePage("0.3.0.0", k.clientName);
    // Every case has an archive text, even the empty one, so the dereference always finds a value.
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, *k.archive));
    updater::TMainWindowLogic& logic = Start();
    logic.UpdateClicked();
    EXPECT_EQ(view.errors, Calls{k.error});
    EXPECT_EQ(view.caption, "Downloading file " + std::string(k.clientName)) << "no status after the failure";
    EXPECT_TRUE(services.shellCalls.empty() ||
                services.shellCalls.front().file != u"Korvanta.exe") << "the client is not started";
    EXPECT_EQ(services.terminateRequests, 0);
    // Whatever the case, the failed download must not remain under Update.zip.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip")) << "an archive that did not install is removed";
    // Removes the file the first case stored under the other name, so it cannot reach a later
    // case.
    std::filesystem::remove(folder_ / "Other.zip");
  }
}

TEST_F(WindowPresenter, StartUpErrorsGoToTheErrorBoxAndTheWindowStillWorks) {
  // A leftover Update.zip from an earlier run must be removed at start-up even when version.txt is
  // missing.
  WriteFile(folder_ / "Update.zip", "left over");
  updater::TMainWindowLogic& logic = Start();  // no version.txt
  EXPECT_EQ(view.errors, Calls{"File not found."});
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
  EXPECT_EQ(logic.mxWebUpdate->ProductInfo()->Version(), u"0.2.0.0") << "the stored version stays";
  ServePage("0.2.0.0");
  logic.UpdateClicked();
  EXPECT_EQ(view.caption, "There is no update available!");
}

TEST_F(WindowPresenter, ExitDuringARunAbortsItAndEndsTheProgramWhenItReturns) {
  WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
  ServePage("0.3.0.0");
  ServeArchive();
  updater::TMainWindowLogic& logic = Start();
  EXPECT_TRUE(logic.WindowClosing()) << "no run: the window closes at once";

  std::optional<bool> closedAtOnce;
  // Wraps the window's own before-download handler so that it still runs, and Exit is pressed only
  // after it, while the file is being fetched.
  auto handler = logic.mxWebUpdate->OnBeforeDownload();
  logic.mxWebUpdate->setOnBeforeDownload([&](TmxWebUpdate& s, std::u16string f) {
    handler(s, f);
    closedAtOnce = logic.WindowClosing();  // Exit while the update file is fetched
  });
  logic.UpdateClicked();

  // With a run in progress the window does not close at once; the program ends through the single
  // terminate request once the run returns.
  EXPECT_EQ(closedAtOnce, false) << "the run ends first";
  EXPECT_EQ(services.terminateRequests, 1);
  EXPECT_TRUE(services.shellCalls.empty()) << "nothing is started after Exit";
  EXPECT_FALSE(std::filesystem::exists(folder_ / "maps")) << "nothing is installed after Exit";
  EXPECT_TRUE(view.errors.empty());
  // Checks that the run put back the stored options once it had finished.
  EXPECT_TRUE(logic.mxWebUpdate->Options().Contains(uoRunUpdate)) << "the stored options come back";
}

}  // namespace
}  // namespace korvanta::test
