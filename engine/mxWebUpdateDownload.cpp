// Working out the local path of the update file, downloading it there and, with a publisher's
// key set, giving it its name only when its signature verifies.
#include "mxWebUpdate.h"
#include "mxWebUpdateSignedDownload.h"

#include "FileSystem.h"
#include "FileWriter.h"
#include "Log.h"
#include "PartialDownload.h"
#include "PathRules.h"
#include "Signing.h"
#include "Text.h"

#include <cerrno>
#include <system_error>

namespace fs = korvanta::platform;

namespace {

// A client-side name from the page must stay inside the folder it is appended to; a drive-relative
// "C:x" or a stream name "x:y" has no place in it either, so no ':' at all.
bool ClientNameStaysInside(std::u16string_view name) {
  return fs::StaysInsideFolder(name) && name.find(u':') == std::u16string_view::npos;
}

// How long a partial download may wait for a later run to continue it.
constexpr std::int64_t kPartialLifetimeSeconds = 7 * 24 * 60 * 60;

// A digest of the right shape for checking what can be judged before the real one is known.
constexpr std::string_view kPlaceholderDigest = "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

std::u16string TmxWebUpdate::ClientFileFolder() {
  if (fs::DirectoryExists(FTargetFolder)) {
    std::u16string folder = FTargetFolder;
    if (!fs::IsPathDelimiter(folder.back())) folder.push_back(fs::kPathDelimiter);
    return folder;
  }
  return fs::TempPath();
}

std::u16string TmxWebUpdate::GetClientFilePath() {
  const std::u16string folder = ClientFileFolder();
  return folder.empty() ? std::u16string() : folder + FClientFileName;
}

fs::FileDestination TmxWebUpdate::DownloadDestination(const std::u16string& path) {
  const std::u16string folder = ClientFileFolder();
  if (!folder.empty() && path.starts_with(folder))
    return fs::FileDestination(folder, std::u16string_view(path).substr(folder.size()));
  const std::size_t cut = path.find_last_of(u"/\\");
  if (cut == std::u16string::npos) return fs::FileDestination(u".", path);
  return fs::FileDestination(std::u16string_view(path).substr(0, cut + 1), std::u16string_view(path).substr(cut + 1));
}

std::optional<std::string> TmxWebUpdate::SignatureRefusal(std::optional<std::string_view> digestHex) const {
  const std::string key = fs::ToUtf8(FPublicKey), signature = fs::ToUtf8(FSignature);
  if (!fs::IsWellFormedPublicKey(key)) return "the public key is not base64 of a 32-byte Ed25519 key";
  if (signature.empty()) return "the page carries no signature";
  if (!fs::IsWellFormedSignature(signature)) return "the page's signature is not base64 of a 64-byte Ed25519 signature";
  const std::string product = fs::ToUtf8(FProductName), version = fs::ToUtf8(FProductVersion),
                    client = fs::ToUtf8(FClientFileName), run = fs::ToUtf8(FRunParameters);
  const std::optional<std::string> message =
      fs::UpdateSignatureMessage({product, version, client, run, digestHex.value_or(kPlaceholderDigest)});
  if (!message) return "a signed fact of the page holds a line break";
  if (digestHex && !fs::VerifySignature(key, signature, *message))
    return "the signature does not verify for product \"" + product + "\", version \"" + version + "\", client \"" +
           client + "\", run parameters \"" + run + "\" and SHA-256 " + std::string(*digestHex);
  return std::nullopt;
}

void TmxWebUpdate::ForgetPartialDownload() {
  try {
    const fs::FileDestination where = DownloadDestination(FFileName);
    fs::RemovePartialDownload(where.folder(), where.name());
  } catch (const std::system_error&) {
    // The folder went away: so did the partial download.
  }
}

// Whether the update file may go to FFileName; a refusal is logged with its reason. Judged before
// OnBeforeDownload, so a refused download writes nothing.
bool TmxWebUpdate::MayDownloadTo(const std::u16string& workedOut) {
  // A path the host chose is its own business; one it left as the page made it must stay inside.
  if (FFileName == workedOut && !ClientNameStaysInside(FClientFileName)) {
    fs::Log(fs::log::kDownload, "refused: the client-side name \"" + fs::ToUtf8(FClientFileName) +
                                    "\" from the page leaves the target folder");
    return false;
  }
  // Refused before the transfer, so nothing is written for a page that cannot be genuine.
  if (!FPublicKey.empty()) {
    if (const auto why = SignatureRefusal(std::nullopt)) {
      fs::Log(fs::log::kSignature, "refused before the download: " + *why);
      return false;
    }
  }
  if (fs::FileExists(FFileName)) {
    bool Overwrite = FOptions.Contains(uoOverwrite);
    if (FOnClientFileExists) FOnClientFileExists(*this, FFileName, Overwrite);
    if (!Overwrite) {
      fs::Log(fs::log::kDownload, "not downloaded: " + fs::ToUtf8(FFileName) + " exists and may not be overwritten");
      return false;
    }
  }
  // A symbolic link on the way (a folder of the installation linked elsewhere, or the file itself)
  // is refused here; the transfer walks the path again the same way, so a link made in between
  // fails it too. Any other trouble with the path fails the transfer as it always did.
  try {
    const fs::FileDestination where = DownloadDestination(FFileName);
    if (where.NameIsLink()) throw std::system_error(ELOOP, std::generic_category(), where.name() + " is a link");
  } catch (const std::system_error& e) {
    if (e.code().value() == ELOOP) {
      fs::Log(fs::log::kDownload,
              "refused: " + fs::ToUtf8(FFileName) + " goes through a symbolic link (" + e.what() + ")");
      return false;
    }
  }
  return true;
}

// Partial downloads of another address, or too old to trust, make room before this one.
void TmxWebUpdate::RemoveStalePartialDownloads() {
  try {
    const fs::FileDestination where = DownloadDestination(FFileName);
    for (const std::string& name : fs::RemoveStalePartialDownloads(where.folder(), fs::ToUtf8(FUpdateURL),
                                                                    fs::SecondsSinceEpoch(), kPartialLifetimeSeconds))
      fs::Log(fs::log::kDownload, "removed the stale partial download of " + name);
  } catch (const std::system_error&) {
    // A folder that cannot be opened fails the transfer as it always did.
  }
}

// The whole signed download takes its name only when the page's signature verifies for its
// digest; otherwise it goes, and with it any partial download it was continued from.
void TmxWebUpdate::JudgeSignedDownload() {
  const std::optional<std::string> digest = FSignedDownload->DigestHex();
  const std::optional<std::string> why =
      digest ? SignatureRefusal(*digest) : std::optional<std::string>("the transfer left no file to judge");
  if (why) {
    fs::Log(fs::log::kSignature, "refused: " + *why);
    FSignedDownload->Discard();
    // A partial download that completed unverified is no base for a later run either.
    if (FOptions.Contains(uoResume)) ForgetPartialDownload();
    FDownloadResult = false;
    DoDownloadError();
    return;
  }
  try {
    FSignedDownload->Commit();
    if (FOptions.Contains(uoResume)) ForgetPartialDownload();
  } catch (const std::system_error& e) {
    // Like a file that cannot be created: a failed download without an event.
    fs::Log(fs::log::kDownload, std::string("the verified update file cannot take its name: ") + e.what());
    FDownloadResult = false;
  }
}

void TmxWebUpdate::DownloadUpdate() {
  FDownloadResult = false;
  FEntriesBeside.clear();
  FSignedDownload->Reset();
  FFileName = GetClientFilePath();
  const std::u16string workedOut = FFileName;
  if (FOnGetClientFileName) FOnGetClientFileName(*this, FFileName);
  if (!MayDownloadTo(workedOut)) {
    DoDownloadError();
    return;
  }
  if (FOptions.Contains(uoResume)) RemoveStalePartialDownloads();
  // Files beside an earlier update file belong to no archive this download writes.
  if (!fs::RemoveEntriesBeside(FFileName))
    fs::Log(fs::log::kDownload, "cannot remove " + fs::ToUtf8(fs::EntriesBesideFolder(FFileName)));

  DoBeforeDownload(FFileName);
  // Only the entries that differ from the installed files, when the page names a manifest; the
  // whole file whenever that path cannot be trusted. An Abort there ends the download.
  if (!FInstallationFolder.empty() && !FManifestURL.empty() &&
      DownloadIncrementally() != TIncrementalOutcome::Fallback) {
    DoAfterDownload(FFileName);
    return;
  }
  TransferURL(FUpdateURL, FUserName, FPassword, true, true, FFileName);
  // A failed transfer has reported itself and removed its temporary file already.
  if (!FPublicKey.empty() && FDownloadResult) JudgeSignedDownload();
  FSignedDownload->Reset();
  DoAfterDownload(FFileName);
}
