#include "Check.h"

#include "Log.h"
#include "ScratchFolder.h"
#include "Text.h"
#include "TextFile.h"
#include "UpdaterFacts.h"
#include "UpdaterTexts.h"
#include "ZipExtractor.h"
#include "mxWebUpdate.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace korvanta::publish {

namespace fs = std::filesystem;
namespace p = korvanta::platform;

namespace {

// The window's status texts, as a player reads them.
constexpr std::string_view kCannotDownload = korvanta::updater::kStatusCannotDownload;
constexpr std::string_view kNoUpdate = korvanta::updater::kStatusNoUpdate;
constexpr std::string_view kUpdateDone = korvanta::updater::kStatusUpdateDone;
constexpr std::size_t kMaxInformationPages = TmxWebUpdate::MaxInformationPages;


// The component's own diagnostics, shown beside the facts while the check runs; the last refusal
// of the signature check is kept, since it tells why a keyed download never started.
class LogToStream {
 public:
  explicit LogToStream(std::ostream& out) {
    p::InstallLogSink([this, &out](std::string_view category, std::string_view message) {
      out << "  [" << category << "] " << message << "\n";
      if (category == p::log::kSignature) signatureRefusal = std::string(message);
    });
  }
  std::optional<std::string> signatureRefusal;
  ~LogToStream() { p::InstallLogSink({}); }
  LogToStream(const LogToStream&) = delete;
  LogToStream& operator=(const LogToStream&) = delete;
};

// What the run's events told, in the order they fired.
struct RunEvents {
  enum class Stage { Info, Judging, Download } stage = Stage::Info;
  std::vector<std::u16string> pages;  // the information pages that sent bytes, in order
  std::int32_t pageBytes = -1;        // bytes of the page in transfer so far
  bool infoError = false;             // a page transfer failed
  std::u16string failedPage;          // the page whose transfer failed
  bool judgingError = false;          // the page lacked a product or a version
  bool downloadError = false;
  bool noUpdate = false;
  bool beforeDownload = false;
  std::int32_t total = 0, received = 0;  // the archive's announced and received bytes
  std::optional<std::string> messageBox;  // the error the window's after-download handler shows
  bool installed = false;
  int skipped = 0;
};

// The port of a plain http address (80 when it names none); the Updater fetches every plain http
// address on its one HTTPPort, so the check takes the port the publisher's address names.
std::uint32_t HttpPortOf(std::u16string_view url) {
  if (!p::StartsWithIgnoreAsciiCase(url, u"http://")) return 80;
  std::u16string_view host = url.substr(7);
  host = host.substr(0, host.find_first_of(u"/?#"));
  const std::size_t colon = host.rfind(u':');
  if (colon == std::u16string_view::npos || host.find(u']', colon) != std::u16string_view::npos) return 80;
  std::uint32_t port = 0;
  for (char16_t ch : host.substr(colon + 1)) {
    if (ch < u'0' || ch > u'9' || port > 65535) return 80;
    port = port * 10 + static_cast<std::uint32_t>(ch - u'0');
  }
  return port == 0 || port > 65535 ? 80 : port;
}

// As many parts as the published version, each 0: older than any release under the Updater's rule.
std::u16string OldestVersionLike(const std::u16string& published) {
  std::u16string version = u"0";
  for (char16_t ch : published)
    if (ch == u'.') version += u".0";
  return version;
}

std::string Utf8(const std::u16string& text) { return p::ToUtf8(text); }
// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "\"" + std::string.
std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

CheckOutcome Judge(const TmxWebUpdate& c, const RunEvents& e, bool result, const fs::path& install,
                   const std::optional<std::string>& signatureRefusal) {
  const std::string installed = Utf8(c.ProductInfo()->Version());
  const std::string published = Utf8(c.ProductVersion());
  const auto sees = [](std::string_view status, const std::string& why) {
    return CheckOutcome{1, "a player sees " + Quoted(status) + ": " + why};
  };
  const std::string firstPage = Utf8(c.ProductInfo()->URL());

  if (e.infoError || e.pages.empty())
    return sees(kCannotDownload, "the information page " +
                                     (e.failedPage.empty() ? firstPage : Utf8(e.failedPage)) +
                                     " could not be fetched (no answer, an error or an empty page)");
  if (e.judgingError) {
    if (e.pages.size() >= kMaxInformationPages && c.ProductName().empty() && c.ProductVersion().empty())
      return sees(kCannotDownload, "the pages redirect more than " + std::to_string(kMaxInformationPages) +
                                       " times; the Updater gives up");
    if (c.ProductName().empty() && c.ProductVersion().empty())
      return sees(kCannotDownload, "the page " + Utf8(e.pages.back()) + " names neither a product nor a version (META NAME " +
                                       Quoted(kUpdaterTags.productName) + ", " + Quoted(kUpdaterTags.version) +
                                       "): is it the information page?");
    if (c.ProductName().empty())
      return sees(kCannotDownload, "the page names no product (META NAME " +
                                       Quoted(kUpdaterTags.productName) + ")");
    return sees(kCannotDownload, "the page names no version (META NAME " + Quoted(kUpdaterTags.version) + ")");
  }
  if (e.noUpdate)
    return sees(kNoUpdate, "the published version " + published + " is not newer than the installed " + installed +
                               " under the Updater's version rule");

  const std::string then = e.messageBox ? ", then the message " + Quoted(*e.messageBox) : "";
  const std::string address = Utf8(c.UpdateURL());
  // Refused before the transfer: nothing was fetched or written, and no message box follows.
  if (e.downloadError && !e.beforeDownload) {
    if (!c.PublicKey().empty() && c.Signature().empty())
      return sees(kCannotDownload, "the page carries no signature (META NAME " + Quoted(kUpdaterTags.signature) +
                                       ") and this Updater installs signed archives only");
    if (signatureRefusal) return sees(kCannotDownload, "the signed facts cannot be checked: " + *signatureRefusal);
    return sees(kCannotDownload, "the client-side name " + Quoted(Utf8(c.ClientFileName())) +
                                     " would leave the installation folder");
  }
  if (e.downloadError) {
    const bool arrivedWhole = e.total > 0 && e.received == e.total;
    std::string why;
    if (!arrivedWhole)
      why = e.received > 0 ? "the archive at " + address + " did not arrive whole (" + std::to_string(e.received) +
                                 " of " + std::to_string(e.total) + " bytes)"
                           : "the archive at " + address + " could not be fetched (no answer or no Content-Length)";
    else if (c.Signature().empty())
      why = "the page carries no signature (META NAME " + Quoted(kUpdaterTags.signature) +
            ") and this Updater installs signed archives only";
    else
      why = "the archive's signature does not verify with the key for version " + published +
            ": the archive changed after signing, another key signed it, or the address serves another file (such "
            "as an error page for a missing archive)";
    return CheckOutcome{1, "a player sees " + Quoted(kCannotDownload) + then + ": " + why};
  }
  if (!result) {
    // The transfer raised: a Content-Length the Updater cannot read, or a file it cannot write.
    return CheckOutcome{1, "a player sees the message " + Quoted(e.messageBox.value_or("")) +
                               ": the archive at " + address +
                               " could not be taken (a Content-Length that is not a number up to " +
                               std::to_string(kLargestFetchableArchive) + ", or the file could not be written)"};
  }
  if (e.messageBox) {
    const std::string why = c.ClientFileName() != p::FromUtf8(kUpdateArchive)
                                ? "the page names the client-side file " + Quoted(Utf8(c.ClientFileName())) +
                                      ", but the Updater installs only \"Update.zip\""
                                : "the file at " + address + " is not an archive the Updater can open";
    return CheckOutcome{1, "a player sees the message " + Quoted(*e.messageBox) + ": " + why};
  }
  if (e.skipped > 0)
    return CheckOutcome{1, "a player gets an incomplete update: " + std::to_string(e.skipped) +
                               " entries of the archive would not be installed"};

  std::string versionLine;
  try {
    versionLine = Utf8(p::ReadFirstLine(p::FromUtf8((install / kVersionFile).string())));
  } catch (const std::exception&) {
    return CheckOutcome{1, "a player installs the update, but it brings no version.txt: the Updater would offer "
                           "it again on every check"};
  }
  if (versionLine != published)
    return CheckOutcome{1, "a player installs the update, but its version.txt says " + Quoted(versionLine) +
                               ", not " + published + ": the Updater would offer it again on every check"};
  return CheckOutcome{0, "a player on " + installed + " gets " + published + ": " + Quoted(kUpdateDone)};
}

void PrintEntries(const fs::path& install, std::ostream& out) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(install)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  out << "would install:\n";
  for (const fs::path& path : paths) {
    const std::string name = path.lexically_relative(install).generic_string();
    if (fs::is_directory(fs::symlink_status(path)))
      out << "  " << std::setw(12) << "folder" << "  " << name << "/\n";
    else
      out << "  " << std::setw(12) << fs::file_size(path) << "  " << name << "\n";
  }
}

}  // namespace

CheckOutcome Check(const CheckRequest& request, std::ostream& out) {
  const ScratchFolder work(fs::temp_directory_path(), "korvanta-check-");
  const fs::path download = work.path() / "download", install = work.path() / "install";
  fs::create_directories(download);
  fs::create_directories(install);
  const LogToStream log(out);

  // The Updater's settings, but its downloads go to the temporary folder, and it starts nothing.
  TmxWebUpdate c;
  UseUpdaterTags(*c.TagInfo());
  c.ProductInfo()->setURL(p::FromUtf8(request.url));
  c.setOptions({uoOverwrite, uoResume});
  c.setTargetFolder(p::FromUtf8(download.string() + "/"));
  c.setHTTPPort(HttpPortOf(c.ProductInfo()->URL()));
  c.setPublicKey(p::FromUtf8(request.publicKey));
  if (request.installedVersion) c.ProductInfo()->setVersion(p::FromUtf8(*request.installedVersion));

  RunEvents e;
  using Stage = RunEvents::Stage;
  c.setOnDownload([&e](TmxWebUpdate& s, std::int32_t total, std::int32_t received) {
    if (e.stage == Stage::Info) {
      // While a page of the chain streams in, the redirection that named it is the address in
      // transfer; another address, or a count that does not grow, is the next page.
      const std::u16string address = s.RedirectionURL().empty() ? s.ProductInfo()->URL() : s.RedirectionURL();
      if (e.pages.empty() || address != e.pages.back() || received <= e.pageBytes) e.pages.push_back(address);
      e.pageBytes = received;
    } else if (e.stage == Stage::Download) {
      e.total = total;
      e.received = received;
    }
  });
  c.setOnDownloadError([&e](TmxWebUpdate& s) {
    if (e.stage == Stage::Info) e.failedPage = s.RedirectionURL().empty() ? s.ProductInfo()->URL() : s.RedirectionURL();
    (e.stage == Stage::Info ? e.infoError : e.stage == Stage::Judging ? e.judgingError : e.downloadError) = true;
  });
  c.setOnAfterGetInfo([&e, &request](TmxWebUpdate& s) {
    e.stage = Stage::Judging;
    if (!request.installedVersion) s.ProductInfo()->setVersion(OldestVersionLike(s.ProductVersion()));
  });
  c.setOnNoUpdateFound([&e](TmxWebUpdate&) { e.noUpdate = true; });
  // The window suppresses the information dialog. The page passed every judgement: what fails
  // from here on fails the download.
  c.setOnBeforeShowInfo([&e](TmxWebUpdate&, bool& show, bool&) {
    show = false;
    e.stage = Stage::Download;
  });
  c.setOnBeforeDownload([&e](TmxWebUpdate&, std::u16string) {
    e.stage = Stage::Download;
    e.beforeDownload = true;
  });
  // Also the window's handler: it opens "Update.zip" in its working folder whatever the download
  // was called, and does not ask whether the download succeeded.
  c.setOnAfterDownload([&e, &download, &install](TmxWebUpdate&, std::u16string) {
    p::ZipExtractor unzip;
    unzip.setBaseDirectory(p::FromUtf8(install.string() + "/"));
    unzip.setCreateFolders(true);
    unzip.setRestorePaths(true);
    try {
      unzip.setFileName(p::FromUtf8((download / kUpdateArchive).string()));
      e.skipped = unzip.ExtractFiles(u"*").skipped;
      e.installed = true;
    } catch (const std::exception& error) {
      e.messageBox = std::string(error.what()) + ".";
    }
  });

  bool result = false;
  try {
    result = c.CheckForAnUpdate();
  } catch (const std::exception& error) {
    e.messageBox = std::string(error.what()) + ".";
  }

  const auto fact = [&out](const char* name, const std::u16string& value) {
    out << std::left << std::setw(14) << name << (value.empty() ? "(none)" : Utf8(value)) << "\n" << std::right;
  };
  out << "page:         " << Utf8(c.ProductInfo()->URL()) << "\n";
  for (std::size_t i = 1; i < e.pages.size(); ++i) out << "  redirected to " << Utf8(e.pages[i]) << "\n";
  if (c.HTTPPort() != 80)
    out << "note:         the Updater fetches plain http on port 80; this check used " << c.HTTPPort()
        << ", the port the address names\n";
  fact("product:", c.ProductName());
  fact("version:", c.ProductVersion());
  out << "installed:    " << Utf8(c.ProductInfo()->Version())
      << (request.installedVersion ? "" : " (not given: older than any release)") << "\n";
  fact("download:", c.UpdateURL());
  fact("client-side:", c.ClientFileName());
  fact("author:", c.Author());
  fact("e-mail:", c.EMail());
  fact("run params:", c.RunParameters());
  out << "signature:    " << (c.Signature().empty() ? "none" : "present")
      << (request.publicKey.empty() ? " (not checked: no --key)" : "") << "\n";
  if (e.beforeDownload)
    out << "archive:      " << e.received << " of " << e.total << " bytes received\n";
  if (e.installed) PrintEntries(install, out);

  const CheckOutcome outcome = Judge(c, e, result, install, log.signatureRefusal);
  out << "verdict:      " << outcome.verdict << "\n";
  return outcome;
}

}  // namespace korvanta::publish
