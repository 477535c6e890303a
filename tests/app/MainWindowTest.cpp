// The real window class and the real component against the loopback server, under Qt's offscreen
// platform. Shell, sleep and the process list are fakes; processes are real in the last test.
#include "Application.h"
#include "Errors.h"
#include "Log.h"
#include "GradientProgressBar.h"
#include "Install.h"
#include "KorvantaVersion.h"
#include "OwnChildren.h"
#include "Processes.h"
#include "RunFixture.h"
#include "Skin.h"
#include "Signing.h"
#include "ZipBuilder.h"
#include "frm_MainWindow.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>
#include <QProgressBar>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvanta::test {
namespace {

using Texts = std::vector<std::string>;

class FakeProcesses final : public platform::IProcesses {
 public:
  FakeProcesses() { platform::InstallProcesses(this); }
  ~FakeProcesses() override { platform::InstallProcesses(nullptr); }
  std::vector<platform::ProcessEntry> Snapshot() override { return entries; }
  bool Terminate(int pid) override {
    terminated.push_back(pid);
    return true;
  }
  std::vector<platform::ProcessEntry> entries;
  std::vector<int> terminated;
};

std::string S(const QString& text) { return text.toStdString(); }

// One category of the diagnostics as the Updater writes them: through Qt's category of the same name.
class CategoryLog {
 public:
  explicit CategoryLog(std::string_view category) {
    Category() = category;
    Lines().clear();
    previous_ = qInstallMessageHandler(&Record);
    QLoggingCategory::setFilterRules(QString::fromUtf8(category.data(), static_cast<qsizetype>(category.size())) +
                                     QStringLiteral("=true"));
  }
  ~CategoryLog() {
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous_);
  }
  CategoryLog(const CategoryLog&) = delete;
  CategoryLog& operator=(const CategoryLog&) = delete;

  bool Has(const std::string& fragment) const {
    return std::any_of(Lines().begin(), Lines().end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
  }
  const std::vector<std::string>& lines() const { return Lines(); }

 private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::string& Category() {
    static std::string category;
    return category;
  }
  static void Record(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (context.category && std::string_view(context.category) == Category()) Lines().push_back(message.toStdString());
  }
  QtMessageHandler previous_ = nullptr;
};

class MainWindow : public testing::Test {
 protected:
  void SetUp() override {
    TApplication::Instance()->setMessagePresenter([this](const QString& text) { messages.push_back(S(text)); });
  }
  void TearDown() override {
    TApplication::Instance()->setMessagePresenter({});
    TApplication::Instance()->setMainForm(nullptr);
    window.reset();
  }

  // Creates and shows the window in the current folder, aimed at the loopback server.
  Tform_MainWindow& Start() {
    window = std::make_unique<Tform_MainWindow>();
    TApplication::Instance()->setMainForm(window.get());
    window->mxWebUpdate->ProductInfo()->setURL(U(server.url("/webupdate.htm")));
    window->mxWebUpdate->setHTTPPort(server.port());
    window->show();
    RecordStatusLine();
    return *window;
  }

  // Chains onto every handler of the window so that each status text is recorded once it is set.
  void RecordStatusLine() {
    TmxWebUpdate& c = *window->mxWebUpdate;
    auto record = [this] {
      const std::string text = S(window->UpdateDownloadBar->Caption());
      if (status.empty() || status.back() != text) status.push_back(text);
    };
    auto chain = [&](auto handler, auto setter) {
      (c.*setter)([handler, record](auto&&... args) {
        handler(std::forward<decltype(args)>(args)...);
        record();
      });
    };
    chain(c.OnBeforeGetInfo(), &TmxWebUpdate::setOnBeforeGetInfo);
    chain(c.OnAfterGetInfo(), &TmxWebUpdate::setOnAfterGetInfo);
    chain(c.OnDownloadError(), &TmxWebUpdate::setOnDownloadError);
    chain(c.OnNoUpdateFound(), &TmxWebUpdate::setOnNoUpdateFound);
    chain(c.OnBeforeDownload(), &TmxWebUpdate::setOnBeforeDownload);
    chain(c.OnAfterDownload(), &TmxWebUpdate::setOnAfterDownload);
  }

  std::string Page(const std::string& version, const std::string& clientName = "Update.zip") const {
    return "<HTML>\r\n" + Meta("mxProductName", "Korvanta") + Meta("mxVersion", version) +
           Meta("mxAuthor", "Studio K") + Meta("mxEmail", "Patch notes inside") +
           Meta("mxClientSideName", clientName) + Meta("mxDownload", server.url("/Update.zip")) + "</HTML>\r\n";
  }
  void ServePage(const std::string& body) {
    server.RouteResponse("/webupdate.htm", TestHttpServer::Response(200, body));
  }
  // An update archive: new version.txt, a replaced client, a file in a new folder.
  void ServeArchive() {
    const std::string path = (folder_ / "archive.src.zip").string();
    ZipBuilder(path)
        .File("version.txt", "0.3.0.0\r\n", 0644)
        .File("Korvanta.exe", "#!/bin/sh\necho new\n", 0755)
        .Folder("maps/")
        .File("maps/new.map", "map data", 0644)
        .Write();
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, ReadFile(path)));
    std::filesystem::remove(path);
  }
  void Click(QAbstractButton* command) { command->click(); }

  TestEnvironment environment;
  const std::filesystem::path& folder_ = environment.folder();
  FakeServices services{false};
  FakeProcesses processes;
  TestHttpServer server;
  // The time-outs run on the fake clock: no verdict depends on the machine's load.
  ServerTime time{server};
  std::unique_ptr<Tform_MainWindow> window;
  Texts status;
  Texts messages;
};

TEST_F(MainWindow, StartsUpWithTheInstalledVersionAndTheCaption) {
  struct Case {
    const char* why;
    std::optional<std::string> versionFile;
    std::u16string version, componentVersion;
    Texts messages;
  } cases[] = {
      {"first line only", "1.2.3\r\nmore\r\n", u"1.2.3", u"1.2.3", {}},
      {"trailing blank kept", "1.2.3 \n", u"1.2.3 ", u"1.2.3 ", {}},
      {"empty file", "", u"", u"", {}},
      {"byte-order mark decoded as characters", "\xEF\xBB\xBF" "1.0", u"\u00EF\u00BB\u00BF" u"1.0",
       u"\u00EF\u00BB\u00BF" u"1.0", {}},
      {"missing file", std::nullopt, u"", u"0.2.0.0", {"File not found."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    messages.clear();
    std::filesystem::remove(folder_ / "version.txt");
    if (k.versionFile) WriteFile(folder_ / "version.txt", *k.versionFile);
    WriteFile(folder_ / "Update.zip", "left over");
    Tform_MainWindow& w = Start();
    EXPECT_EQ(w.version, k.version);
    EXPECT_EQ(w.mxWebUpdate->ProductInfo()->Version(), k.componentVersion);
    EXPECT_EQ(messages, k.messages);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip")) << "a leftover archive is deleted";
    EXPECT_EQ(S(w.windowTitle()), std::string("Korvanta Updater v") + korvanta::kUpdaterVersion);
    EXPECT_EQ(S(w.lbl_YourVersion->text()), "Press 'Check Update' button on top");
    EXPECT_EQ(S(w.lbl_WebVersion->text()), "Press 'Check Update' button on top");
    EXPECT_EQ(S(w.UpdateDownloadBar->Caption()), "Waiting...");
    EXPECT_EQ(S(w.UpdateCommand()->text()), "Check  Update");
    EXPECT_EQ(S(w.ExitCommand()->text()), "Exit");
  }
}

TEST_F(MainWindow, ComponentCarriesTheStoredSettings) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  TmxWebUpdate& c = *Start().mxWebUpdate;
  EXPECT_EQ(c.TagInfo()->ProductName(), u"mxProductName");
  EXPECT_EQ(c.Options(), (TmxUpdateOptions{uoRunUpdate, uoOverwrite, uoResume, uoEntriesBeside}));
  EXPECT_EQ(c.TargetFolder(), u".\\");
  EXPECT_EQ(c.TagInfo()->Manifest(), u"mxManifest");
  EXPECT_EQ(c.InstallationFolder(), u"./");  // the extractor's base folder
  const TmxWebUpdate fresh;
  EXPECT_EQ(MainWindowStoredValues().ProductInfo.URL->substr(0, 7), u"http://");
  EXPECT_TRUE(MainWindowStoredValues().ProductInfo.URL->ends_with(u"/webupdate.htm"));
  EXPECT_EQ(fresh.TagInfo()->ProductName(), u"mxProduct");
}

TEST_F(MainWindow, ANewerVersionIsInstalledAndTheClientStarted) {
  WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
  WriteFile(folder_ / "Korvanta.exe", "old client");
  ServePage(Page("0.3.0.0"));
  ServeArchive();
  processes.entries = {{101, {u"Korvanta.exe"}}, {102, {u"bash"}}, {103, {u"/games/KORVANTA.EXE"}}};
  Tform_MainWindow& w = Start();
  Click(w.UpdateCommand());

  EXPECT_EQ(status, (Texts{"Checking for an update", "Downloading file Update.zip",
                           "Update done, starting Korvanta Client"}));
  EXPECT_EQ(S(w.lbl_Author->text()), "Studio K");
  EXPECT_EQ(S(w.lbl_Email->text()), "Patch notes inside");
  EXPECT_EQ(S(w.lbl_YourVersion->text()), "0.2.0.0");
  EXPECT_EQ(S(w.lbl_WebVersion->text()), "0.3.0.0");
  EXPECT_EQ(processes.terminated, (std::vector<int>{101, 103}));

  EXPECT_EQ(ReadFile(folder_ / "version.txt"), "0.3.0.0\r\n");
  EXPECT_EQ(ReadFile(folder_ / "maps/new.map"), "map data");
  EXPECT_EQ(std::filesystem::status(folder_ / "Korvanta.exe").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_EQ(w.UnzipArchiveBar->value(), 100);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Update.zip")) << "the archive stays until the next start";

  // The client first, by name with no parameters, then the 4-second pause, then the end; the
  // component opens the downloaded file after the handler returned.
  ASSERT_EQ(services.shellCalls.size(), 2u);
  EXPECT_EQ(services.shellCalls[0].file, u"Korvanta.exe");
  EXPECT_EQ(services.shellCalls[0].parameters, std::nullopt);
  EXPECT_EQ(services.shellCalls[0].directory, std::nullopt);
  EXPECT_EQ(services.shellCalls[0].parent, TApplication::Instance()->MainWindowHandle());
  EXPECT_EQ(services.shellCalls[1].file, u".\\Update.zip");
  EXPECT_EQ(services.sleeps, (std::vector<unsigned>{4000}));
  EXPECT_TRUE(TApplication::Instance()->Terminated());
  EXPECT_EQ(std::u16string(w.appname), u"Korvanta.exe");
  EXPECT_TRUE(messages.empty());

  // The next start deletes the archive and reads the new version.
  Start();
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
  EXPECT_EQ(window->version, u"0.3.0.0");
}

// The Updater installs Update.zip itself, so a large rebuilt entry comes beside it rather than in
// it; whatever an earlier run left beside it goes at the start, with the archive.
TEST_F(MainWindow, TakesEntriesBesideTheArchiveAndRemovesLeftOnesAtTheStart) {
  WriteFile(folder_ / "Update.zip", "left over");
  std::filesystem::create_directories(folder_ / "Update.zip.entries");
  WriteFile(folder_ / "Update.zip.entries" / "0", "left over");
  Tform_MainWindow& w = Start();
  EXPECT_TRUE(w.mxWebUpdate->Options().Contains(uoEntriesBeside));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip.entries"));
}

TEST_F(MainWindow, EveryOtherOutcomeShowsItsStatusLine) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  struct Case {
    const char* why;
    std::optional<std::string> page;  // none: the page is not served (404 with an empty body)
    std::string archive;              // raw response for /Update.zip
    Texts status;
    Texts messages;
    std::string author, webVersion;
  } cases[] = {
      {"not newer", Page("0.2.0.0"), "", {"Checking for an update", "There is no update available!"}, {},
       "Studio K", "0.2.0.0"},
      {"page not received", std::nullopt, "", {"Checking for an update", "Cannot download data from the web!"}, {},
       "", ""},
      {"no product name", "<META NAME=\"mxVersion\" CONTENT=\"0.3\">", "",
       {"Checking for an update", "Cannot download data from the web!"}, {}, "", "0.3"},
      {"archive without length", Page("0.3.0.0"), TestHttpServer::Response(200, "x", false),
       {"Checking for an update", "Downloading file Update.zip", "Cannot download data from the web!"},
       {"File not found."}, "Studio K", "0.3.0.0"},
      {"error page saved as archive", Page("0.3.0.0"), TestHttpServer::Response(404, "<html>gone</html>"),
       {"Checking for an update", "Downloading file Update.zip"}, {"Unhandled Archive Type."}, "Studio K",
       "0.3.0.0"},
      {"empty archive", Page("0.3.0.0"), TestHttpServer::Response(200, ""),
       {"Checking for an update", "Downloading file Update.zip"}, {"Invalid Stream."}, "Studio K", "0.3.0.0"},
      {"another client-side name", Page("0.3.0.0", "Other.zip"), TestHttpServer::Response(200, "PK"),
       {"Checking for an update", "Downloading file Other.zip"}, {"File not found."}, "Studio K", "0.3.0.0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    server.RouteResponse("/webupdate.htm", k.page ? TestHttpServer::Response(200, *k.page)
                                                  : TestHttpServer::Response(404, ""));
    server.RouteResponse("/Update.zip", k.archive);
    status.clear();
    messages.clear();
    services.shellCalls.clear();
    Tform_MainWindow& w = Start();
    CategoryLog log(platform::log::kInstall);
    Click(w.UpdateCommand());
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(messages, k.messages);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip")) << "a refused archive does not stay";
    for (const std::string& message : k.messages)
      EXPECT_TRUE(log.Has(message.substr(0, message.size() - 1))) << message;
    EXPECT_EQ(S(w.lbl_Author->text()), k.author);
    EXPECT_EQ(S(w.lbl_YourVersion->text()), "0.2.0.0");
    EXPECT_EQ(S(w.lbl_WebVersion->text()), k.webVersion);
    EXPECT_TRUE(services.shellCalls.empty()) << "the client is not started";
    EXPECT_TRUE(services.sleeps.empty());
  }
}

TEST_F(MainWindow, WithAPublisherKeyOnlyASignedArchiveIsInstalled) {
  const platform::SigningKeyPair publisher = platform::GenerateSigningKeyPair();
  const std::string archivePath = (folder_ / "archive.src.zip").string();
  ZipBuilder(archivePath).File("version.txt", "0.3.0.0\r\n", 0644).File("Korvanta.exe", "new client", 0755).Write();
  const std::string archive = ReadFile(archivePath);
  std::filesystem::remove(archivePath);
  const auto signatureFor = [&](const std::string& bytes) {
    platform::Sha256 digest;
    digest.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::string hex = digest.FinalHex();
    return platform::SignMessage(publisher.secretKeyBase64,
                                 *platform::UpdateSignatureMessage({"Korvanta", "0.3.0.0", "Update.zip", "", hex}));
  };
  std::string tampered = archive;
  tampered[tampered.size() - 30] ^= 0x20;  // inside the central directory's names: still a readable archive

  // A page without a signature is refused before the download; a wrong signature after it, and the
  // window's extraction then finds no archive.
  const Texts refusedUpFront = {"Checking for an update", "Cannot download data from the web!"};
  const Texts refusedAfter = {"Checking for an update", "Downloading file Update.zip",
                              "Cannot download data from the web!"};
  struct Case {
    const char* why;
    std::string served, signature;
    bool installed;
    Texts status, messages;  // when refused
  } cases[] = {
      {"signed archive", archive, signatureFor(archive), true, {}, {}},
      {"unsigned archive", archive, "", false, refusedUpFront, {}},
      {"archive changed after signing", tampered, signatureFor(archive), false, refusedAfter, {"File not found."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    WriteFile(folder_ / "Korvanta.exe", "old client");
    ServePage("<HTML>\r\n" + Meta("mxProductName", "Korvanta") + Meta("mxVersion", "0.3.0.0") +
              Meta("mxClientSideName", "Update.zip") + Meta("mxDownload", server.url("/Update.zip")) +
              (k.signature.empty() ? "" : Meta("mxSignature", k.signature)));
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, k.served));
    status.clear();
    messages.clear();
    services.shellCalls.clear();
    Tform_MainWindow& w = Start();
    w.mxWebUpdate->setPublicKey(U(publisher.publicKeyBase64));
    Click(w.UpdateCommand());
    if (k.installed) {
      EXPECT_EQ(status.back(), "Update done, starting Korvanta Client");
      EXPECT_EQ(ReadFile(folder_ / "Korvanta.exe"), "new client");
      EXPECT_EQ(services.shellCalls.size(), 2u);
    } else {
      EXPECT_EQ(status, k.status);
      EXPECT_EQ(messages, k.messages);
      EXPECT_EQ(ReadFile(folder_ / "version.txt"), "0.2.0.0\r\n");
      EXPECT_EQ(ReadFile(folder_ / "Korvanta.exe"), "old client");
      EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
      EXPECT_TRUE(services.shellCalls.empty()) << "nothing is started";
    }
  }
}

// Without a key the client is ended before the download, as always. With one, a page may claim a
// newer version under a false signature: the client is ended only after the download verified, and
// before the extraction.
TEST_F(MainWindow, WithAPublisherKeyTheClientIsEndedOnlyForAVerifiedDownload) {
  const platform::SigningKeyPair publisher = platform::GenerateSigningKeyPair();
  const std::string archivePath = (folder_ / "archive.src.zip").string();
  ZipBuilder(archivePath).File("version.txt", "0.3.0.0\r\n", 0644).File("Korvanta.exe", "new client", 0755).Write();
  const std::string archive = ReadFile(archivePath);
  std::filesystem::remove(archivePath);
  platform::Sha256 digest;
  digest.Update(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  const std::string signature = platform::SignMessage(
      publisher.secretKeyBase64, *platform::UpdateSignatureMessage({"Korvanta", "0.3.0.0", "Update.zip", "", digest.FinalHex()}));
  std::string tampered = archive;
  tampered[tampered.size() - 30] ^= 0x20;

  // Notes how many processes were ended when the extraction makes its first file-system call.
  class ExtractionStart : public platform::InstallFileOps {
   public:
    explicit ExtractionStart(const FakeProcesses& p) : processes_(p) {}
    int OpenAt(int d, const char* n, int f, mode_t m) override {
      if (!endedBefore) endedBefore = processes_.terminated.size();
      return platform::InstallFileOps::OpenAt(d, n, f, m);
    }
    std::optional<std::size_t> endedBefore;

   private:
    const FakeProcesses& processes_;
  };
  const struct {
    const char* why;
    bool key;
    std::string served, signature;
    std::optional<std::size_t> endedBeforeDownload;    // none: no download
    std::optional<std::size_t> endedBeforeExtraction;  // none: no extraction
    std::vector<int> ended;
  } cases[] = {
      {"no key", false, archive, "", 1, 1, {101}},
      {"no key, damaged archive", false, "not an archive", "", 1, std::nullopt, {101}},
      {"key, verified", true, archive, signature, 0, 1, {101}},
      {"key, false signature", true, tampered, signature, 0, std::nullopt, {}},
      {"key, unsigned page", true, archive, "", std::nullopt, std::nullopt, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    WriteFile(folder_ / "Korvanta.exe", "old client");
    ServePage("<HTML>\r\n" + Meta("mxProductName", "Korvanta") + Meta("mxVersion", "0.3.0.0") +
              Meta("mxClientSideName", "Update.zip") + Meta("mxDownload", server.url("/Update.zip")) +
              (k.signature.empty() ? "" : Meta("mxSignature", k.signature)));
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, k.served));
    processes.entries = {{101, {u"Korvanta.exe"}}, {102, {u"bash"}}};
    processes.terminated.clear();
    Tform_MainWindow& w = Start();
    if (k.key) w.mxWebUpdate->setPublicKey(U(publisher.publicKeyBase64));
    std::optional<std::size_t> endedBeforeDownload;
    auto before = w.mxWebUpdate->OnBeforeDownload();
    w.mxWebUpdate->setOnBeforeDownload([&](TmxWebUpdate& c, std::u16string f) {
      before(c, std::move(f));
      endedBeforeDownload = processes.terminated.size();
    });
    ExtractionStart extraction(processes);
    w.Unzipper.setFileOps(&extraction);
    Click(w.UpdateCommand());
    EXPECT_EQ(endedBeforeDownload, k.endedBeforeDownload);
    EXPECT_EQ(extraction.endedBefore, k.endedBeforeExtraction);
    EXPECT_EQ(processes.terminated, k.ended);
  }
}

TEST_F(MainWindow, ASecondCheckDuringARunChangesNothing) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  ServePage(Page("0.2.0.0"));
  Tform_MainWindow& w = Start();
  int nested = 0;
  auto handler = w.mxWebUpdate->OnDownload();
  w.mxWebUpdate->setOnDownload([&](TmxWebUpdate& s, std::int32_t t, std::int32_t d) {
    handler(s, t, d);
    const Texts before = status;
    Click(w.UpdateCommand());  // arrives like a click handled between two blocks
    EXPECT_EQ(status, before);
    ++nested;
  });
  Click(w.UpdateCommand());
  EXPECT_GE(nested, 1);
  EXPECT_EQ(status, (Texts{"Checking for an update", "There is no update available!"}));
  EXPECT_EQ(server.Paths(), Texts{"/webupdate.htm"});
}

TEST_F(MainWindow, TheBarFollowsEachTransferWithItsClamping) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  Tform_MainWindow& w = Start();
  auto& bar = *w.UpdateDownloadBar;
  TmxWebUpdate& c = *w.mxWebUpdate;
  struct Step {
    std::int32_t total, downloaded;
    int max, position;
    bool full, unchangedFill;
  } steps[] = {
      {1000, 500, 1000, 500, false, false},
      {0, 700, 0, 0, false, true},        // announced size 0: fill left as it was, position 0
      {100, 250, 100, 100, true, false},  // more received than announced: a full bar
  };
  for (const Step& s : steps) {
    const int fillBefore = bar.FillPixels();
    c.OnDownload()(c, s.total, s.downloaded);
    EXPECT_EQ(bar.Max(), s.max);
    EXPECT_EQ(bar.Position(), s.position);
    if (s.unchangedFill) {
      EXPECT_EQ(bar.FillPixels(), fillBefore);
    }
    if (s.full) {
      EXPECT_GT(bar.FillPixels(), 300);
    }
  }
}

// The after-download handler installs all or nothing: one file that cannot be installed leaves
// every file as it was, the message box names it, and nothing is started.
TEST_F(MainWindow, AFileThatCannotBeInstalledLeavesTheOldInstallationAndNothingStarted) {
  class LockedFile : public platform::InstallFileOps {
   public:
    int RenameAt(int fromFd, const char* from, int toFd, const char* to) override {
      if (std::string(to) == "harbour.map") {
        errno = EACCES;
        return -1;
      }
      return platform::InstallFileOps::RenameAt(fromFd, from, toFd, to);
    }
  } locked;
  const struct {
    const char* why;
    std::function<void(Tform_MainWindow&)> arrange;
    std::string message;
  } cases[] = {
      {"a folder stands at a file's path",
       [&](Tform_MainWindow&) { std::filesystem::create_directories(folder_ / "blocked.dat"); },
       "Cannot install blocked.dat: Is a directory."},
      {"a file the updater may not replace",
       [&](Tform_MainWindow& w) { w.Unzipper.setFileOps(&locked); },
       "Cannot install maps/harbour.map: Permission denied."},
  };
  ServePage(Page("0.3.0.0"));
  const std::string path = (folder_ / "src.zip").string();
  ZipBuilder(path)
      .File("keep.txt", "new")
      .File("maps/harbour.map", "new map")
      .File("blocked.dat", "data")
      .File("version.txt", "0.3.0.0")
      .File("../outside.txt", "escape")
      .Write();
  server.RouteResponse("/Update.zip", TestHttpServer::Response(200, ReadFile(path)));
  std::filesystem::remove(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(folder_ / "blocked.dat");
    WriteFile(folder_ / "version.txt", "0.2.0.0");
    WriteFile(folder_ / "keep.txt", "old");
    std::filesystem::create_directories(folder_ / "maps");
    WriteFile(folder_ / "maps/harbour.map", "old map");
    status.clear();
    messages.clear();
    services.shellCalls.clear();
    Tform_MainWindow& w = Start();
    c.arrange(w);
    CategoryLog log(platform::log::kInstall);
    Click(w.UpdateCommand());

    EXPECT_EQ(messages, Texts{c.message});
    EXPECT_TRUE(log.Has(c.message.substr(0, c.message.size() - 1))) << "logged with why";
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip")) << "the archive does not stay to fill the disk";
    EXPECT_EQ(status, (Texts{"Checking for an update", "Downloading file Update.zip"})) << "no \"Update done\"";
    EXPECT_TRUE(services.shellCalls.empty()) << "nothing is started";
    EXPECT_TRUE(services.sleeps.empty());
    EXPECT_EQ(ReadFile(folder_ / "version.txt"), "0.2.0.0") << "a later run offers the update again";
    EXPECT_EQ(ReadFile(folder_ / "keep.txt"), "old");
    EXPECT_EQ(ReadFile(folder_ / "maps/harbour.map"), "old map");
    EXPECT_FALSE(std::filesystem::exists(folder_.parent_path() / "outside.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / ".korvanta-install"));
  }
}

// The standard error handler's own box, as the player gets it: modal over a main window that is
// brought back first if it was minimised (a window manager hides a box with its minimised
// owner), and carrying its text as its icon name, where the window system can read it.
TEST_F(MainWindow, TheErrorBoxShowsOverARestoredWindowAndCarriesItsText) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  TApplication& app = *TApplication::Instance();
  app.setMessagePresenter({});
  for (const bool minimised : {false, true}) {
    SCOPED_TRACE(minimised ? "window minimised" : "window shown");
    Tform_MainWindow& w = Start();
    if (minimised) w.showMinimized();
    ASSERT_EQ(w.isMinimized(), minimised);
    struct Seen {
      bool modalBox = false, visible = false, windowMinimised = true;
      std::string iconText;
    } seen;
    // Runs inside the box's own loop, on its first pass.
    const auto inspect = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen = {true, box->isVisible(), w.isMinimized(), S(box->windowIconText())};
      box->accept();
    };
    // From within the message loop, as in the program (an earlier test's terminate request would
    // otherwise end the box's loop before it runs).
    QTimer::singleShot(0, &w, [&] {
      QTimer::singleShot(0, &w, inspect);
      app.ShowException(
          std::make_exception_ptr(platform::EInstallError(u"Cannot install maps/harbour.map: Permission denied")));
      QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    EXPECT_TRUE(seen.modalBox) << "no modal box was shown";
    EXPECT_TRUE(seen.visible);
    EXPECT_FALSE(seen.windowMinimised);
    EXPECT_EQ(seen.iconText, "Cannot install maps/harbour.map: Permission denied.");
  }
}

// Records the window's terminate requests per test (the application object's flag stays set once
// any test raised it) and hands the rest to the real application object.
class TerminateRecorder final : public platform::IApplication {
 public:
  TerminateRecorder() { platform::InstallApplication(this); }
  ~TerminateRecorder() override { platform::InstallApplication(TApplication::Instance()); }
  void ProcessMessages() override { TApplication::Instance()->ProcessMessages(); }
  void Terminate() override { ++requests; }
  platform::WindowHandle MainWindowHandle() override { return TApplication::Instance()->MainWindowHandle(); }
  int requests = 0;
};

// A click that arrives as the player's does: queued, handled by the next message pass of the run.
void PostClick(QAbstractButton* command) {
  QMetaObject::invokeMethod(command, [command] { command->click(); }, Qt::QueuedConnection);
}

// Exit while the page or the update file is fetched aborts the run, against a server that stalls
// or trickles a byte at a time (the idle time-out never comes): the installation stays as it was,
// the partial file stays for next time, nothing is started or ended, and the program ends.
TEST_F(MainWindow, ExitWhileFetchingAbortsTheRunAndTheProgramEnds) {
  const platform::SigningKeyPair publisher = platform::GenerateSigningKeyPair();
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\nETag: \"v3\"\r\n\r\n";
  const auto stall = [head](Connection& c) {
    c.Write(head);
    c.StaySilent();  // the fake clock runs, so the wait's message passes take the Exit
  };
  const auto trickle = [head](Connection& c) {
    c.Write(head);
    while (c.Write("P") && c.SleepMs(500)) {
    }
  };
  const struct {
    const char* why;
    const char* stalledPath;
    std::function<void(Connection&)> responder;
    bool key;
    bool clickOnFirstBlock;  // else as soon as the stage begins, while the transfer waits
    bool partialKept;
  } cases[] = {
      {"the page, stalled", "/webupdate.htm", stall, false, false, false},
      {"the download, stalled", "/Update.zip", stall, false, false, true},
      {"the download, trickling", "/Update.zip", trickle, false, true, true},
      {"the download with a key, trickling", "/Update.zip", trickle, true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    // With a key: a well-formed signature, over other bytes; the Exit comes before it is checked.
    ServePage(Page("0.3.0.0") + (k.key ? Meta("mxSignature", platform::SignMessage(publisher.secretKeyBase64, "x")) : ""));
    server.Route(k.stalledPath, k.responder);
    processes.entries = {{101, {u"Korvanta.exe"}}};
    processes.terminated.clear();
    status.clear();
    services.shellCalls.clear();
    Tform_MainWindow& w = Start();
    if (k.key) w.mxWebUpdate->setPublicKey(U(publisher.publicKeyBase64));
    const TmxUpdateOptions options = w.mxWebUpdate->Options();
    TerminateRecorder application;
    const bool onPage = std::string(k.stalledPath) == "/webupdate.htm";
    auto before = onPage ? w.mxWebUpdate->OnBeforeGetInfo() : nullptr;
    if (onPage)
      w.mxWebUpdate->setOnBeforeGetInfo([&](TmxWebUpdate& c) {
        before(c);
        PostClick(w.ExitCommand());
      });
    auto beforeDownload = w.mxWebUpdate->OnBeforeDownload();
    w.mxWebUpdate->setOnBeforeDownload([&](TmxWebUpdate& c, std::u16string f) {
      beforeDownload(c, std::move(f));
      if (!k.clickOnFirstBlock) PostClick(w.ExitCommand());
    });
    auto download = w.mxWebUpdate->OnDownload();
    w.mxWebUpdate->setOnDownload([&](TmxWebUpdate& c, std::int32_t t, std::int32_t d) {
      download(c, t, d);
      if (k.clickOnFirstBlock && !onPage && c.DownloadedBytes() == 1) PostClick(w.ExitCommand());
    });

    Click(w.UpdateCommand());  // returns: the run was aborted

    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(application.requests, 1) << "the program ends once the run returned";
    EXPECT_FALSE(w.mxWebUpdate->Active());
    EXPECT_EQ(w.mxWebUpdate->Options(), options);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(services.shellCalls.empty()) << "nothing is started";
    EXPECT_TRUE(services.sleeps.empty());
    // Without a key the client was ended before the download began, as always; with one, never.
    EXPECT_EQ(processes.terminated, k.key || onPage ? std::vector<int>{} : std::vector<int>{101});
    EXPECT_EQ(ReadFile(folder_ / "version.txt"), "0.2.0.0\r\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
    EXPECT_EQ(std::filesystem::exists(folder_ / ".Update.zip.korvanta-partial"), k.partialKept);
    server.Route(k.stalledPath, [](Connection& c) { c.Close(); });  // unblocks nothing; ends the route
    std::filesystem::remove(folder_ / ".Update.zip.korvanta-partial");
    std::filesystem::remove(folder_ / ".Update.zip.korvanta-partial-record");
  }
}

// Exit during the install lets it finish (or undo), then the program ends without starting the
// client, without the pause and without a message box.
TEST_F(MainWindow, ExitDuringTheInstallFinishesOrUndoesItAndStartsNothing) {
  // Clicks Exit once the install makes its first file-system call; fails one rename when asked.
  class ExitDuringInstall : public platform::InstallFileOps {
   public:
    ExitDuringInstall(QAbstractButton* exit, bool fail) : exit_(exit), fail_(fail) {}
    int OpenAt(int d, const char* n, int f, mode_t m) override {
      if (!clicked_) PostClick(exit_);
      clicked_ = true;
      return platform::InstallFileOps::OpenAt(d, n, f, m);
    }
    int RenameAt(int fromFd, const char* from, int toFd, const char* to) override {
      if (fail_ && std::string(to) == "Korvanta.exe") {
        errno = EACCES;
        return -1;
      }
      return platform::InstallFileOps::RenameAt(fromFd, from, toFd, to);
    }

   private:
    QAbstractButton* exit_;
    bool fail_;
    bool clicked_ = false;
  };
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the install fails and is undone" : "the install completes");
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    WriteFile(folder_ / "Korvanta.exe", "old client");
    std::filesystem::remove_all(folder_ / "maps");
    ServePage(Page("0.3.0.0"));
    ServeArchive();
    status.clear();
    messages.clear();
    services.shellCalls.clear();
    Tform_MainWindow& w = Start();
    TerminateRecorder application;
    ExitDuringInstall install(w.ExitCommand(), fails);
    w.Unzipper.setFileOps(&install);
    Click(w.UpdateCommand());

    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(application.requests, 1);
    EXPECT_EQ(ReadFile(folder_ / "version.txt"), fails ? "0.2.0.0\r\n" : "0.3.0.0\r\n");
    EXPECT_EQ(ReadFile(folder_ / "Korvanta.exe"), fails ? "old client" : "#!/bin/sh\necho new\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / ".korvanta-install"));
    EXPECT_EQ(status, (Texts{"Checking for an update", "Downloading file Update.zip"})) << "no \"Update done\"";
    EXPECT_TRUE(messages.empty()) << "no window is left to show an error in";
    EXPECT_TRUE(services.shellCalls.empty()) << "neither the client nor the archive is opened";
    EXPECT_TRUE(services.sleeps.empty());
  }
}

// After any failure the player clicks "Check  Update" again in the same window, and once the server
// is mended that run installs the update.
TEST_F(MainWindow, AfterEveryFailureTheSameWindowRetriesAndInstalls) {
  class LockedClient : public platform::InstallFileOps {
   public:
    int RenameAt(int fromFd, const char* from, int toFd, const char* to) override {
      if (std::string(to) == "Korvanta.exe") {
        errno = EACCES;
        return -1;
      }
      return platform::InstallFileOps::RenameAt(fromFd, from, toFd, to);
    }
  } locked;
  // The first answer breaks off after four bytes; every resumption finds the connection reset.
  int archiveRequests = 0;
  const auto cutShort = [&archiveRequests](Connection& c) {
    if (archiveRequests++ == 0) c.Write("HTTP/1.0 200 OK\r\nContent-Length: 5000\r\nETag: \"v3\"\r\n\r\nPK\x03\x04");
    c.WaitDelivered();
    c.Reset();
  };
  const struct {
    const char* why;
    std::optional<std::string> page;  // none: 404
    std::string archive;  // empty: the good archive (or the cut one below)
    bool lockClient = false;
    bool cut = false;
  } cases[] = {
      {"page not received", std::nullopt, ""},
      {"no product name", "<META NAME=\"mxVersion\" CONTENT=\"0.3\">", ""},
      {"not newer", Page("0.2.0.0"), ""},
      {"archive without length", Page("0.3.0.0"), TestHttpServer::Response(200, "x", false)},
      {"connection lost in the archive", Page("0.3.0.0"), "", false, true},
      {"error page saved as archive", Page("0.3.0.0"), TestHttpServer::Response(404, "<html>gone</html>")},
      {"empty archive", Page("0.3.0.0"), TestHttpServer::Response(200, "")},
      {"another client-side name", Page("0.3.0.0", "Other.zip"), TestHttpServer::Response(200, "PK")},
      {"a file that cannot be installed", Page("0.3.0.0"), "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    WriteFile(folder_ / "Korvanta.exe", "old client");
    std::filesystem::remove_all(folder_ / "maps");
    server.RouteResponse("/webupdate.htm", k.page ? TestHttpServer::Response(200, *k.page)
                                                  : TestHttpServer::Response(404, ""));
    if (k.cut)
      server.Route("/Update.zip", cutShort);
    else if (k.archive.empty())
      ServeArchive();
    else
      server.RouteResponse("/Update.zip", k.archive);
    Tform_MainWindow& w = Start();
    if (k.lockClient) w.Unzipper.setFileOps(&locked);
    Click(w.UpdateCommand());
    ASSERT_EQ(ReadFile(folder_ / "version.txt"), "0.2.0.0\r\n") << "the first run failed";

    ServePage(Page("0.3.0.0"));
    ServeArchive();
    w.Unzipper.setFileOps(nullptr);
    status.clear();
    services.shellCalls.clear();
    services.sleeps.clear();
    Click(w.UpdateCommand());
    EXPECT_EQ(status, (Texts{"Checking for an update", "Downloading file Update.zip",
                             "Update done, starting Korvanta Client"}));
    EXPECT_EQ(ReadFile(folder_ / "version.txt"), "0.3.0.0\r\n");
    EXPECT_EQ(ReadFile(folder_ / "maps/new.map"), "map data");
    EXPECT_EQ(w.UnzipArchiveBar->value(), 100);
    EXPECT_EQ(services.shellCalls.size(), 2u);
  }
}

// Beside the status text the bar shows the bytes done of the total and the rate, on the
// application's clock; the status text itself stays as it is, and a new status replaces both.
TEST_F(MainWindow, TheDownloadShowsItsFiguresBesideTheStatusText) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  ServePage(Page("0.3.0.0"));
  // Data that does not compress, so the archive spans a few hundred blocks.
  std::string data(300 * 1024, '\0');
  std::uint32_t x = 1;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string path = (folder_ / "archive.src.zip").string();
  ZipBuilder(path).File("data.pak", data, 0644).File("version.txt", "0.3.0.0").Write();
  const std::string archive = ReadFile(path);
  std::filesystem::remove(path);
  server.RouteResponse("/Update.zip", TestHttpServer::Response(200, archive));

  Tform_MainWindow& w = Start();
  TApplication& app = *TApplication::Instance();
  // 256 KiB per second exactly: the clock moves with the bytes, whatever the block sizes.
  // From the real reading on, so the message passes that later tests pace stay in order.
  auto now = std::chrono::steady_clock::now();
  app.setClock([&] { return now; });
  std::vector<std::string> details;
  std::set<std::string> captionsWhileDownloading;
  std::uint64_t seen = 0;
  auto download = w.mxWebUpdate->OnDownload();
  w.mxWebUpdate->setOnDownload([&](TmxWebUpdate& c, std::int32_t t, std::int32_t d) {
    now += std::chrono::nanoseconds((c.DownloadedBytes() - seen) * 1000000000 / (256 * 1024));
    seen = c.DownloadedBytes();
    download(c, t, d);
    if (status.back() != "Downloading file Update.zip") return;
    captionsWhileDownloading.insert(S(w.UpdateDownloadBar->Caption()));
    const std::string detail = S(w.UpdateDownloadBar->Detail());
    if (details.empty() || details.back() != detail) details.push_back(detail);
    EXPECT_TRUE(w.UpdateDownloadBar->TextFits()) << S(w.UpdateDownloadBar->Text());
  });
  Click(w.UpdateCommand());
  app.setClock([] { return std::chrono::steady_clock::now(); });

  EXPECT_EQ(status.back(), "Update done, starting Korvanta Client");
  EXPECT_EQ(captionsWhileDownloading, std::set<std::string>{"Downloading file Update.zip"});
  ASSERT_GE(details.size(), 3u);
  const std::string whole = std::to_string(std::lround(static_cast<double>(archive.size()) / 1024.0));
  EXPECT_TRUE(details.front().ends_with(" of " + whole + " KB")) << details.front() << ": no rate measured yet";
  EXPECT_EQ(details.back(), whole + " of " + whole + " KB, 256 KB/s");
  EXPECT_TRUE(w.UpdateDownloadBar->Detail().isEmpty()) << "the next status replaces the figures";

  // The widest figures a download shows still fit the 327-pixel bar beside the status text.
  w.UpdateDownloadBar->setCaption(QStringLiteral("Downloading file Update.zip"));
  for (const char* widest : {"99.9 of 99.9 GB, 99.9 MB/s", "9.99 of 9.99 GB, 999 MB/s", "999 of 999 MB, 999 KB/s"}) {
    w.UpdateDownloadBar->setDetail(QString::fromUtf8(widest));
    EXPECT_TRUE(w.UpdateDownloadBar->TextFits()) << widest;
  }
}

// The error box in the player's log: shown, with its text and its native window, then on screen
// once the window system exposes it, then closed. A box that waits unseen leaves "shown" alone.
TEST_F(MainWindow, TheErrorBoxIsLoggedWhenShownWhenOnScreenAndWhenClosed) {
  WriteFile(folder_ / "version.txt", "0.2.0.0");
  TApplication& app = *TApplication::Instance();
  app.setMessagePresenter({});
  Tform_MainWindow& w = Start();
  CategoryLog log(platform::log::kUi);
  std::vector<std::string> whileOpen;
  int passes = 0;
  // Runs inside the box's own loop until the window system has exposed the box (a bounded number
  // of passes), then closes it.
  std::function<void()> inspect = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    constexpr int kMaxPasses = 10000;
    if (box && ((box->windowHandle() && box->windowHandle()->isExposed()) || ++passes > kMaxPasses)) {
      whileOpen = log.lines();
      box->accept();
      return;
    }
    QTimer::singleShot(0, &w, inspect);
  };
  QTimer::singleShot(0, &w, [&] {
    QTimer::singleShot(0, &w, inspect);
    app.ShowException(
        std::make_exception_ptr(platform::EInstallError(u"Cannot install maps/harbour.map: Permission denied")));
    QCoreApplication::exit(0);
  });
  QCoreApplication::exec();

  ASSERT_EQ(whileOpen.size(), 2U) << "while the box was open the log said: " << testing::PrintToString(whileOpen);
  EXPECT_TRUE(std::regex_match(
      whileOpen[0], std::regex(R"(error box shown \(window 0x[0-9a-f]+\): Cannot install maps/harbour\.map: Permission denied\.)")))
      << whileOpen[0];
  EXPECT_EQ(whileOpen[1], "error box on screen");
  EXPECT_EQ(log.lines(), (Texts{whileOpen[0], whileOpen[1], "error box closed"}));
}

// A run stopped dead after its journal was in place is finished at the next start, before the
// version is read; one stopped before it is undone.
TEST_F(MainWindow, TheNextStartFinishesOrUndoesAnInterruptedInstallationBeforeReadingTheVersion) {
  class StopAfterJournal : public platform::InstallFileOps {
   public:
    explicit StopAfterJournal(bool journal) : journal_(journal) {}
    int RenameAt(int fromFd, const char* from, int toFd, const char* to) override {
      const int result = platform::InstallFileOps::RenameAt(fromFd, from, toFd, to);
      if (std::string(to) == "journal" || (!journal_ && std::string(to) != "journal")) ::raise(SIGKILL);
      return result;
    }
    int SyncFs(int fd) override {
      if (!journal_) ::raise(SIGKILL);  // everything staged, nothing committed
      return platform::InstallFileOps::SyncFs(fd);
    }

   private:
    bool journal_;
  };
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "stopped once the journal was written" : "stopped before the commit");
    WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
    WriteFile(folder_ / "Korvanta.exe", "old client");
    const std::string archive = (folder_ / "Update.zip").string();
    ZipBuilder(archive).File("Korvanta.exe", "new client").File("version.txt", "0.3.0.0\r\n").Write();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StopAfterJournal stop(journal);
      platform::ZipExtractor unzipper;
      unzipper.setFileOps(&stop);
      unzipper.setFileName(u"Update.zip");
      unzipper.ExtractFiles(u"*");
      _exit(0);
    }
    int childStatus = 0;
    ASSERT_EQ(waitpid(child, &childStatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(childStatus));
    ASSERT_TRUE(std::filesystem::exists(folder_ / ".korvanta-install"));

    Tform_MainWindow& w = Start();

    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(w.version, journal ? u"0.3.0.0" : u"0.2.0.0");
    EXPECT_EQ(ReadFile(folder_ / "Korvanta.exe"), journal ? "new client" : "old client");
    EXPECT_FALSE(std::filesystem::exists(folder_ / ".korvanta-install"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
  }
}

TEST(TerminateProcesses, EndsEveryMatchingEntryOfTheProcessList) {
  FakeProcesses processes;
  processes.entries = {{101, {u"Korvanta.exe"}},
                       {102, {u"bash", u"/bin/bash"}},
                       {103, {u"sleep", u"/games/KORVANTA.EXE"}},
                       {104, {u"Korvanta.exe.bak"}},
                       {105, {}}};
  EXPECT_NE(TerminateProcessesByName(u"Korvanta.exe"), 0);
  EXPECT_EQ(processes.terminated, (std::vector<int>{101, 103}));

  processes.terminated.clear();
  processes.entries = {{102, {u"bash"}}};
  EXPECT_EQ(TerminateProcessesByName(u"Korvanta.exe"), 0) << "no process matched";
  EXPECT_TRUE(processes.terminated.empty());
}

// Real processes, but the list holds only this test's children: other programs named
// "Korvanta.exe" on the machine (another test's, a player's) are never reached.
TEST(TerminateProcesses, EndsEveryClientWhateverTheCaseAndNothingElse) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvanta-procs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Returns once the child runs the copy: its exec closes the pipe, so /proc shows the new name.
  auto start = [&](const std::string& name) {
    std::filesystem::copy_file("/bin/sleep", dir / name, std::filesystem::copy_options::overwrite_existing);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return pid_t{-1};
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string program = (dir / name).string();
      execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
  };
  const pid_t client = start("Korvanta.exe");
  const pid_t shouting = start("KORVANTA.EXE");
  const pid_t other = start("Korvanta.exe.bak");
  ASSERT_GT(client, 0);
  ASSERT_GT(shouting, 0);
  ASSERT_GT(other, 0);
  OwnChildrenProcesses children({client, shouting, other});
  platform::InstallProcesses(&children);
  struct Uninstall {
    ~Uninstall() { platform::InstallProcesses(nullptr); }
  } uninstall;

  EXPECT_NE(TerminateProcessesByName(u"Korvanta.exe"), 0);
  for (pid_t pid : {client, shouting}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "another program keeps running";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
  EXPECT_EQ(TerminateProcessesByName(u"Korvanta.exe"), 0) << "no process matched";
  EXPECT_TRUE(children.refused.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
// The core's diagnostics reach Qt's logging under their own category names, off until the rules
// turn them on.
TEST(Diagnostics, CoreCategoriesAreQtCategoriesOffByDefault) {
  static std::vector<std::string> seen;
  seen.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext& context, const QString& message) {
        seen.push_back(std::string(context.category ? context.category : "") + ": " + message.toStdString());
      });
  korvanta::platform::Log(korvanta::platform::log::kHttp, "hidden");
  QLoggingCategory::setFilterRules(QStringLiteral("korvanta.*=true"));
  korvanta::platform::Log(korvanta::platform::log::kHttp, "connection refused");
  korvanta::platform::Log(korvanta::platform::log::kExtract, "entry skipped");
  QLoggingCategory::setFilterRules(QString());
  korvanta::platform::Log(korvanta::platform::log::kHttp, "hidden again");
  qInstallMessageHandler(previous);
  EXPECT_EQ(seen, (std::vector<std::string>{"korvanta.http: connection refused", "korvanta.extract: entry skipped"}));
}

// The message pass after every block delivers what was posted each time, but asks the window system
// (input, timers) at most once per millisecond of the injected clock.
TEST(MessagePass, PostedEventsEveryTimeTheWindowSystemOncePerMillisecond) {
  TApplication& app = *TApplication::Instance();
  // Later than any pass an earlier test made on the real clock (whose epoch may be the boot).
  auto now = std::chrono::steady_clock::now() + std::chrono::hours(1);
  app.setClock([&] { return now; });
  struct Counter : QObject {
    int posted = 0;
    bool event(QEvent* e) override {
      if (e->type() != QEvent::User) return QObject::event(e);
      ++posted;
      return true;
    }
  } counter;
  int timerRuns = 0;
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++timerRuns; });
  timer.start();

  app.ProcessMessages();  // the first pass asks the window system
  const std::uint64_t passes = app.WindowSystemPasses();
  const int timerRunsBefore = timerRuns;
  for (int block = 0; block < 1000; ++block) {
    QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    app.ProcessMessages();
    EXPECT_EQ(counter.posted, block + 1);
  }
  EXPECT_EQ(app.WindowSystemPasses(), passes);  // the clock stood still
  EXPECT_EQ(timerRuns, timerRunsBefore);
  now += std::chrono::microseconds(999);
  app.ProcessMessages();
  EXPECT_EQ(app.WindowSystemPasses(), passes);
  now += std::chrono::microseconds(1);
  app.ProcessMessages();
  EXPECT_EQ(app.WindowSystemPasses(), passes + 1);
  EXPECT_GT(timerRuns, timerRunsBefore);
  app.setClock([] { return std::chrono::steady_clock::now(); });
}

}  // namespace korvanta::test

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  TApplication app(argc, argv);
  // The real look: the window's texts must fit in the skin's fonts.
  korvanta::platform::qt::ApplySkin(app);
  return RUN_ALL_TESTS();
}
