#include "Check.h"

#include "Http.h"
#include "Log.h"
#include "Manifest.h"
#include "ScratchFolder.h"
#include "Signing.h"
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
#include <fstream>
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
  std::optional<std::string> archiveSha256;  // of the archive the download delivered
  // Asked again after the run when what arrived was not what was expected: a web server's error
  // page reads as a page without facts, or as an archive that is not one.
  std::optional<int> pageStatus, archiveStatus;
  bool keyRefusesRelease = false;  // neither the page's nor the manifest's signature verifies with the key
};

constexpr int kHttpOk = 200;

// The HTTP status when it says the file is not there (or is something else); none for a 200 or
// no answer.
std::optional<std::string> BadStatus(const std::optional<int>& status) {
  if (!status || *status == kHttpOk || *status == 0) return std::nullopt;
  return "answers with HTTP status " + std::to_string(*status);
}

// The port of a plain http address (80 when it names none); the Updater fetches every plain http
// address on its one HTTPPort, so the check takes the port the publisher's address names.
constexpr std::uint64_t kLargestPort = 65535;

std::uint32_t HttpPortOf(std::u16string_view url) {
  if (!p::StartsWithIgnoreAsciiCase(url, u"http://")) return 80;
  std::u16string_view host = url.substr(7);
  host = host.substr(0, host.find_first_of(u"/?#"));
  const std::size_t colon = host.rfind(u':');
  if (colon == std::u16string_view::npos || host.find(u']', colon) != std::u16string_view::npos) return 80;
  const std::optional<std::uint64_t> port = p::ParseDigits(host.substr(colon + 1), kLargestPort);
  return port && *port != 0 ? static_cast<std::uint32_t>(*port) : 80;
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
    if (const auto status = BadStatus(e.pageStatus))
      return sees(kCannotDownload, "the page " + Utf8(e.pages.back()) + " " + *status +
                                       ": the information page is not there; upload it, or build the Updater with "
                                       "the address where it lies");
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
  const std::optional<std::string> archiveStatus = BadStatus(e.archiveStatus);
  const std::string archiveMissing =
      "the archive at " + address + " " + archiveStatus.value_or("") + ": upload " + std::string(kUpdateArchive) + " there";
  if (e.downloadError) {
    const bool arrivedWhole = e.total > 0 && e.received == e.total;
    std::string why;
    if (archiveStatus)
      why = archiveMissing;
    else if (!arrivedWhole)
      why = e.received > 0 ? "the archive at " + address + " did not arrive whole (" + std::to_string(e.received) +
                                 " of " + std::to_string(e.total) + " bytes)"
                           : "the archive at " + address + " could not be fetched (no answer or no Content-Length)";
    else if (c.Signature().empty())
      why = "the page carries no signature (META NAME " + Quoted(kUpdaterTags.signature) +
            ") and this Updater installs signed archives only";
    else if (e.keyRefusesRelease)
      why = "the page's signature does not verify with this key, nor does its manifest's: another key signed the "
            "release, or --key is not the public key the Updater is built with";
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
                            : archiveStatus ? archiveMissing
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

// The component as the Updater's window has it, with its own way of cutting an address, so the
// check's requests go where the component's go.
class CheckedUpdate : public TmxWebUpdate {
 public:
  const TIncrementalTally& Tally() const { return FIncrementalTally; }

 public:
  using TmxWebUpdate::SplitURL;
};

// A GET as the component makes one (its ConnectTo): a relative address goes to the first page's
// host, plain http to the Updater's port, https to its own. Returned once the headers arrived, or
// the request failed (Status() 0).
p::RequestHandle Get(CheckedUpdate& c, const std::u16string& url, std::vector<std::string> headers = {}) {
  std::u16string host, path;
  c.SplitURL(url, host, path);
  bool secure = p::StartsWithIgnoreAsciiCase(url, u"https://");
  if (host.empty()) {
    std::u16string pagePath;
    c.SplitURL(c.ProductInfo()->URL(), host, pagePath);
    secure = p::StartsWithIgnoreAsciiCase(c.ProductInfo()->URL(), u"https://");
  }
  const std::optional<std::uint16_t> port =
      secure ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.HTTPPort() & 0xFFFF));
  const p::InternetHandle internet(u"TmxWebUpdate");
  const p::ConnectionHandle connection(internet, secure ? p::HttpScheme::Https : p::HttpScheme::Http, host, port,
                                       c.UserName(), c.Password());
  p::RequestHandle request(connection, path, {}, std::move(headers));
  request.Send();
  return request;
}

std::string NoAnswer(const p::RequestHandle& request) {
  return request.Status() == 0 ? "no answer (" + std::string(p::HttpErrorName(request.Error())) + ")"
                               : "status " + std::to_string(request.Status());
}

// The manifest's bytes as the component reads them: a 200 answer of at most kMaxManifestBytes.
// Nothing, with the reason, otherwise; `arrived` tells whether the server answered with it at all.
std::optional<std::string> FetchManifest(CheckedUpdate& c, bool& arrived, std::string& why) {
  p::RequestHandle request = Get(c, c.ManifestURL());
  arrived = request.Status() == 200;
  if (!arrived) {
    why = "it cannot be fetched: " + NoAnswer(request);
    return std::nullopt;
  }
  std::string bytes;
  unsigned char buffer[64 * 1024];
  for (;;) {
    std::uint32_t got = 0;
    if (!request.Read(buffer, sizeof buffer, got)) {
      arrived = false;
      why = "it was cut short: " + request.LastError();
      return std::nullopt;
    }
    if (got == 0) return bytes;
    if (bytes.size() + got > p::kMaxManifestBytes) {
      why = "it is larger than " + std::to_string(p::kMaxManifestBytes) + " bytes";
      return std::nullopt;
    }
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  }
}

// Tells, one finding a line, whether the incremental path works for this release as served:
// what the component checks before it trusts the manifest, and what the server must offer for
// byte ranges. Returns why the manifest cannot be trusted under the key, when it is there but an
// Updater with the key refuses it: the publisher uploaded a stale or foreign one.
// `keyRefusesAll` tells whether, with the key, neither the manifest's signature nor the page's
// verifies: the key, not the release, is then the likely odd one out.
std::optional<std::string> ReportIncremental(CheckedUpdate& c, const CheckRequest& request,
                                             const std::optional<std::string>& downloadedSha256,
                                             const std::string& whyNoDigest, bool& keyRefusesAll, std::ostream& out) {
  if (c.ManifestURL().empty()) {
    out << "incremental:  off for this release: the page names no manifest (META NAME "
        << Quoted(kUpdaterTags.manifest) << "); every player downloads the whole archive\n";
    return std::nullopt;
  }
  bool fallsBack = false;
  const auto finding = [&out](std::string_view mark, const std::string& text) {
    out << "  " << std::left << std::setw(6) << mark << std::right << text << "\n";
  };
  const auto check = [&](bool good, const std::string& ok, const std::string& bad) {
    finding(good ? "ok" : "NO", good ? ok : bad + ": players get the full download");
    fallsBack = fallsBack || !good;
    return good;
  };
  const auto summary = [&] {
    out << "incremental:  "
        << (fallsBack ? "not used: players always download the whole archive (see NO above)"
                      : "on: a player fetches only the entries that changed")
        << "\n";
  };
  const bool keyed = !request.publicKey.empty();
  out << "manifest:     " << Utf8(c.ManifestURL()) << "\n";

  bool arrived = false;
  std::string why;
  std::optional<p::ParsedManifest> parsed;
  if (const std::optional<std::string> bytes = FetchManifest(c, arrived, why)) {
    parsed = p::ParseManifest(*bytes, &why);
    if (!parsed) why = "it cannot be read: " + why;
  }
  if (!parsed) {
    check(false, "", why);
    summary();
    // One the server delivers but no keyed Updater reads is one the publisher must replace.
    return keyed && arrived ? std::optional<std::string>(why) : std::nullopt;
  }
  const p::Manifest& m = parsed->manifest;
  const std::string version = Utf8(c.ProductVersion());
  check(m.version == version, "its version is the page's, " + version,
        "it is for version " + Quoted(m.version) + ", the page announces " + Quoted(version));

  std::optional<std::string> untrusted;
  if (keyed) {
    const bool manifestVerifies = p::VerifyManifest(*parsed, request.publicKey, version);
    if (!check(manifestVerifies,
               "it is signed with the key for version " + version,
               "its signature does not verify with the key for version " + version +
                   " (none, another key's, or another version's)"))
      untrusted = "its signature does not verify with the key for version " + version;
    const std::string product = Utf8(c.ProductName()), client = Utf8(c.ClientFileName()),
                      run = Utf8(c.RunParameters());
    const std::optional<std::string> message =
        p::UpdateSignatureMessage({product, version, client, run, m.archiveSha256});
    const bool pageVerifies = message && p::VerifySignature(request.publicKey, Utf8(c.Signature()), *message);
    keyRefusesAll = !manifestVerifies && !pageVerifies;
    if (!check(pageVerifies, "the page's signature verifies with its archive SHA-256",
               keyRefusesAll ? "the page's signature does not verify with this key either: another key signed the "
                               "release, or --key is not its public key"
                             : "the page's signature does not verify with its archive SHA-256: it describes another "
                               "archive") &&
        !untrusted)
      untrusted = "the page's signature does not verify with its archive SHA-256";
  } else {
    finding("--", "its signature is not checked (no --key)");
  }

  const std::string size = std::to_string(m.archiveSize);
  {
    const p::RequestHandle archive = Get(c, c.UpdateURL());
    std::u16string length;
    if (archive.Status() != 200)
      check(false, "", "the archive at " + Utf8(c.UpdateURL()) + " answers with " + NoAnswer(archive));
    else if (!archive.QueryContentLength(length))
      check(false, "", "the archive is served without a Content-Length");
    else
      check(p::ParseInt64(length) == std::optional<std::int64_t>(static_cast<std::int64_t>(m.archiveSize)),
            "its archive size is the archive's Content-Length as served, " + size + " bytes",
            "its archive size is " + size + " bytes, the archive is served with Content-Length " + Utf8(length));
  }
  if (downloadedSha256)
    check(*downloadedSha256 == m.archiveSha256, "its archive SHA-256 is the downloaded archive's",
          "its archive SHA-256 " + m.archiveSha256 + " is not the downloaded archive's " + *downloadedSha256);
  else
    finding("--", "its archive SHA-256 is not compared: " + whyNoDigest);
  const std::optional<std::string> problem = p::ManifestRangeProblem(m);
  check(!problem, "its ranges fit the archive", "its ranges do not fit the archive: " + problem.value_or(""));

  // The component asks exactly this of every answer to a range (and takes its validator for If-Range).
  const p::RequestHandle probe = Get(c, c.UpdateURL(), {"Range: bytes=0-0"});
  const std::string expected = "bytes 0-0/" + size;
  const std::string contentRange = probe.Header("Content-Range").value_or("");
  if (probe.Status() == 200)
    check(false, "", "the server ignores byte ranges (\"Range: bytes=0-0\" on the archive gets 200 and the whole file)");
  else
    check(probe.Status() == 206 && contentRange == expected,
          "the server answers byte ranges (206, Content-Range " + Quoted(contentRange) + ")",
          "the server answers \"Range: bytes=0-0\" on the archive with " + NoAnswer(probe) + " and Content-Range " +
              Quoted(contentRange) + ", not 206 and " + Quoted(expected));
  const std::string validator = RangeValidator(probe.Header("ETag"), probe.Header("Last-Modified"));
  if (validator.empty())
    finding("note", "the archive carries no validator (a strong ETag or Last-Modified): an archive replaced while a "
                    "player fetches its ranges shows only as records that do not match");
  else
    finding("ok", "the archive names a validator: " +
                      std::string(probe.Header("ETag").value_or("") == validator ? "ETag " : "Last-Modified ") +
                      validator);
  summary();
  return untrusted;
}

}  // namespace

// What the component fetches to update the player's folder: its incremental download run over a
// copy made of hard links (the component writes only its caches, by rename, into the copy's private
// folder; the player's files are only read), its requests and bytes as it counted them.
void ReportPlayerFetch(const CheckRequest& request, const fs::path& scratch, std::ostream& out) {
  const fs::path folder = *request.installedFolder, copy = scratch / "player", download = scratch / "player-download";
  out << "player:       " << folder.string() << "\n";
  std::error_code linked, copied;
  fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
  if (linked) {
    fs::remove_all(copy, copied);
    fs::copy(folder, copy, fs::copy_options::recursive, copied);
    if (copied) {
      out << "  cannot read the player's folder: " << copied.message() << "\n";
      return;
    }
  }
  fs::create_directories(download);
  CheckedUpdate c;
  UseUpdaterTags(*c.TagInfo());
  c.ProductInfo()->setURL(p::FromUtf8(request.url));
  c.setOptions({uoOverwrite});
  c.setTargetFolder(p::FromUtf8(download.string() + "/"));
  c.setInstallationFolder(p::FromUtf8(copy.string()));
  c.setHTTPPort(HttpPortOf(c.ProductInfo()->URL()));
  c.setPublicKey(p::FromUtf8(request.publicKey));
  std::string version = request.installedVersion.value_or("");
  if (version.empty()) {
    std::ifstream file(copy / "version.txt");
    std::getline(file, version);
    if (!version.empty() && version.back() == '\r') version.pop_back();
  }
  c.ProductInfo()->setVersion(p::FromUtf8(version));
  c.setOnBeforeShowInfo([](TmxWebUpdate&, bool& show, bool&) { show = false; });
  bool downloaded = false;
  c.setOnAfterDownload([&downloaded](TmxWebUpdate& s, std::u16string) { downloaded = s.DownloadResult(); });
  try {
    c.CheckForAnUpdate();
  } catch (const std::exception& error) {
    out << "  the run ended on an error: " << error.what() << "\n";
  }
  const auto& tally = c.Tally();
  out << "  installed version " << (version.empty() ? "(none)" : version) << ": ";
  if (!downloaded)
    out << "the update was not downloaded (see above)\n";
  else if (c.ManifestURL().empty())
    out << "the page names no manifest: the whole archive, " << c.DownloadedBytes() << " bytes\n";
  else if (tally.fellBack)
    out << tally.requests << " requests and " << tally.bytes << " bytes, then the whole archive, "
        << c.DownloadedBytes() << " bytes\n";
  else
    out << tally.requests << " requests and " << tally.bytes
        << " bytes (manifest, chunk files and ranges), instead of the whole archive\n";
  std::error_code ignored;
  fs::remove_all(copy, ignored);
  fs::remove_all(download, ignored);
}

CheckOutcome Check(const CheckRequest& request, std::ostream& out) {
  const ScratchFolder work(fs::temp_directory_path(), "korvanta-check-");
  const fs::path download = work.path() / "download", install = work.path() / "install";
  fs::create_directories(download);
  fs::create_directories(install);
  const LogToStream log(out);

  // The Updater's settings, but its downloads go to the temporary folder, and it starts nothing.
  CheckedUpdate c;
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
  c.setOnAfterDownload([&e, &download, &install](TmxWebUpdate& s, std::u16string fileName) {
    if (s.DownloadResult()) {
      try {
        e.archiveSha256 = p::FileSha256Hex(Utf8(fileName));
      } catch (const std::exception&) {
        // Not there to compare: the manifest's digest is then not compared.
      }
    }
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

  // Taken first: checking the manifest's signature logs refusals of its own.
  const std::optional<std::string> signatureRefusal = log.signatureRefusal;
  if (e.judgingError && !e.pages.empty() && c.ProductName().empty() && c.ProductVersion().empty())
    e.pageStatus = Get(c, e.pages.back()).Status();
  const bool archiveArrived = e.total > 0 && e.received == e.total;
  if (((e.downloadError && e.beforeDownload) || e.messageBox) && !c.UpdateURL().empty())
    e.archiveStatus = Get(c, c.UpdateURL()).Status();
  // Only a page that was read names its manifest.
  std::optional<std::string> untrusted;
  if (!e.infoError && !e.pages.empty() && !e.judgingError) {
    const std::string whyNoDigest = e.downloadError && archiveArrived
                                        ? "the Updater refused the archive it downloaded (see the verdict)"
                                        : "the check did not download the archive";
    untrusted = ReportIncremental(c, request, e.archiveSha256, whyNoDigest, e.keyRefusesRelease, out);
  }

  if (request.installedFolder && !e.infoError && !e.judgingError) ReportPlayerFetch(request, work.path(), out);

  CheckOutcome outcome = Judge(c, e, result, install, signatureRefusal);
  // Players still install, but a publisher must replace what no keyed Updater trusts.
  if (untrusted && outcome.exitCode == 0)
    outcome = {1, "a player on " + Utf8(c.ProductInfo()->Version()) + " gets " + Utf8(c.ProductVersion()) +
                      ", but always as the whole archive: the manifest the page names cannot be trusted with the "
                      "key (" + *untrusted + "); upload the manifest published with this archive"};
  out << "verdict:      " << outcome.verdict << "\n";
  return outcome;
}

}  // namespace korvanta::publish
