// TmxWebUpdate: a non-visual web-update component. It fetches an information page over HTTP, reads
// the page facts from its META lines, compares the published version with the installed one and,
// when it is newer, downloads the update file and may start it. It is configured by properties and
// reports every stage through events; one call of CheckForAnUpdate is one update run.
#pragma once

#include "EntryBeside.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {
class InternetHandle;
class ConnectionHandle;
class RequestHandle;
class FileDestination;
}  // namespace korvanta::platform
namespace korvanta::engine {
class Transfer;
class SignedDownload;
}  // namespace korvanta::engine

class TmxWebUpdate;

// The information dialog as the component sees it. The component's core knows no GUI toolkit: a GUI
// host links the dialog's own target (mxWebUpdateInfo, Qt Widgets) and installs it with
// Tfrm_ShowInfoUpdate::Install(); a host without one gets the "cannot show" answer, which lets the
// run go on as if the dialog had been suppressed.
class TmxInfoDialog {
 public:
  enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

  virtual ~TmxInfoDialog() = default;
  virtual void setFutureUpdateChecked(bool Checked) = 0;
  virtual bool FutureUpdateChecked() const = 0;
  virtual void setCaptions(const std::u16string& OkButton, const std::u16string& CancelButton,
                           const std::u16string& CheckForUpdate) = 0;
  // Starts loading the page; it arrives while the dialog is up.
  virtual void Navigate(const std::u16string& URL) = 0;
  // Shows the dialog modally and returns its modal result.
  virtual int ShowModal() = 0;
};

// How the component gets its dialog: whether one can be shown now, and a new one.
struct TmxInfoDialogProvider {
  bool (*CanShow)() = nullptr;
  std::unique_ptr<TmxInfoDialog> (*Create)() = nullptr;
};
// Installs the provider every component uses; an empty one (the default) can show nothing.
void InstallInfoDialogProvider(TmxInfoDialogProvider Provider);

// uoResume: the update file survives a lost connection and a stopped run. Within a transfer, a
// connection lost, reset or silent past the idle time-out is asked again from the byte reached
// (Range and If-Range with the first response's validator), after pauses of 1, 2, 4, 8 and 8 s
// during which messages run and Abort is honoured; it gives up after 5 resumptions in a row that
// brought no byte of the file (one that did starts the count and the pauses afresh). The file is written under
// a partial name beside its own (with a record of its address and validator) and takes its name
// only when complete (and, with a PublicKey, verified); a later run for the same address continues
// it while the server's validator still matches. The information page is never resumed.
//
// uoEntriesBeside: a large entry that the incremental update rebuilds from chunks is written as a
// file of its own in the folder "<update file>.entries" instead of into the update file, which then
// holds every other entry; EntriesBeside() lists them for the extractor (ZipExtractor's
// setEntriesBeside), which installs each by a hard link, so its bytes are written once. Off (the
// default), the update file is always a complete archive, e.g. for a host that hands it to the
// shell. Whatever falls back to the whole update file removes the files beside first.
enum TmxUpdateOption : std::uint8_t { uoRunUpdate = 0, uoTerminate = 1, uoOverwrite = 2, uoResume = 3, uoEntriesBeside = 4 };

// A set of TmxUpdateOption in one byte, bit n standing for ordinal n.
class TmxUpdateOptions {
 public:
  constexpr TmxUpdateOptions() = default;
  constexpr TmxUpdateOptions(std::initializer_list<TmxUpdateOption> options) {
    for (TmxUpdateOption o : options) FBits |= Bit(o);
  }
  static constexpr TmxUpdateOptions FromBits(std::uint8_t bits) {
    TmxUpdateOptions s;
    s.FBits = bits;
    return s;
  }
  constexpr bool Contains(TmxUpdateOption o) const { return (FBits & Bit(o)) != 0; }
  constexpr void Include(TmxUpdateOption o) { FBits |= Bit(o); }
  constexpr void Exclude(TmxUpdateOption o) { FBits &= static_cast<std::uint8_t>(~Bit(o)); }
  constexpr std::uint8_t Bits() const { return FBits; }
  friend constexpr bool operator==(TmxUpdateOptions, TmxUpdateOptions) = default;

 private:
  static constexpr std::uint8_t Bit(TmxUpdateOption o) { return static_cast<std::uint8_t>(1u << o); }
  std::uint8_t FBits = 0;
};
static_assert(sizeof(TmxUpdateOptions) == 1);

enum TmxVersionFormat : std::uint8_t { vfStandard = 0, vfString = 1, vfNumber = 2 };

// The component's version rule, public so that a publisher's tool can refuse a release that its
// players would not take for newer, by the rule they run rather than a copy of it.
namespace mxVersion {

// Whether `Published` is newer than `Installed` in `Format`, as an update run judges a page.
bool IsNewer(std::u16string_view Installed, std::u16string_view Published, TmxVersionFormat Format);

// A part of a dotted version (vfStandard) as a signed 32-bit integer: leading blanks, an optional
// sign, then decimal digits within range, or "$", "x" or "0x" and up to eight significant
// hexadecimal digits taken as a two's-complement pattern. Anything else counts as 0.
std::int32_t PartToInt(std::u16string_view part);

}  // namespace mxVersion

// What identifies the version of the file a response carries, given its ETag and Last-Modified
// headers: a strong ETag, else the Last-Modified date (a weak ETag may not be used for a range);
// empty when neither is given. The component resumes a download and fetches byte ranges only
// under it; public so that a publisher can check what a server names.
std::string RangeValidator(std::optional<std::string_view> ETag, std::optional<std::string_view> LastModified);

// Event types. Sender is always the component; non-const references are var parameters.
// TDownloadEvent: Total is the Content-Length and Downloaded the bytes received, while Total fits
// an Integer (up to 2147483647). Above, both are shifted right by the same smallest number of bits
// that makes Total fit (Total = length >> n, Downloaded = received >> n), so their ratio stays
// exact and a progress bar moves as it should; TotalBytes and DownloadedBytes give the exact counts.
using TNotifyEvent = std::function<void(TmxWebUpdate& Sender)>;
using TDownloadEvent = std::function<void(TmxWebUpdate& Sender, std::int32_t Total, std::int32_t Downloaded)>;
using TShowInfoEvent = std::function<void(TmxWebUpdate& Sender, bool& ShowInfo, bool& CheckForUpdate)>;
using TAfterShowInfoEvent = std::function<void(TmxWebUpdate& Sender, bool CheckForUpdate)>;
using TGetClientFileNameEvent = std::function<void(TmxWebUpdate& Sender, std::u16string& FileName)>;
using TDownloadFileEvent = std::function<void(TmxWebUpdate& Sender, std::u16string FileName)>;
using TClientFileExistsEvent =
    std::function<void(TmxWebUpdate& Sender, std::u16string& FileName, bool& Overwrite)>;
using TUpdateAvailableEvent = std::function<void(TmxWebUpdate& Sender, std::u16string ActualVersion,
                                                 std::u16string NewVersion, bool& CanUpdate)>;

// Where the information page is and which version is installed.
class TmxProductInfo {
 public:
  TmxProductInfo();

  const std::u16string& URL() const { return FURL; }
  // A value that does not begin with "http://" or "https://" (in any case) gets "http://" in front.
  void setURL(const std::u16string& Value);
  const std::u16string& Version() const { return FVersion; }
  void setVersion(const std::u16string& Value) { FVersion = Value; }
  TmxVersionFormat VersionFormat() const { return FVersionFormat; }
  void setVersionFormat(TmxVersionFormat Value) { FVersionFormat = Value; }

 private:
  std::u16string FURL;
  std::u16string FVersion;
  TmxVersionFormat FVersionFormat = vfStandard;
};

// The NAMEs of the META tags that carry the page facts.
class TmxTagInfo {
 public:
  TmxTagInfo() = default;

  const std::u16string& Author() const { return FAuthor; }
  void setAuthor(const std::u16string& Value) { FAuthor = Value; }
  const std::u16string& Email() const { return FEmail; }
  void setEmail(const std::u16string& Value) { FEmail = Value; }
  const std::u16string& ClientFileName() const { return FClientFileName; }
  void setClientFileName(const std::u16string& Value) { FClientFileName = Value; }
  const std::u16string& Download() const { return FDownload; }
  void setDownload(const std::u16string& Value) { FDownload = Value; }
  const std::u16string& ProductName() const { return FProductName; }
  void setProductName(const std::u16string& Value) { FProductName = Value; }
  const std::u16string& Redirection() const { return FRedirection; }
  void setRedirection(const std::u16string& Value) { FRedirection = Value; }
  const std::u16string& RunParameters() const { return FRunParameters; }
  void setRunParameters(const std::u16string& Value) { FRunParameters = Value; }
  const std::u16string& Version() const { return FVersion; }
  void setVersion(const std::u16string& Value) { FVersion = Value; }
  // The tag of the publisher's signature over the update file (used when PublicKey is set).
  const std::u16string& Signature() const { return FSignature; }
  void setSignature(const std::u16string& Value) { FSignature = Value; }
  // The tag of the address of the update file's manifest (used when InstallationFolder is set).
  const std::u16string& Manifest() const { return FManifest; }
  void setManifest(const std::u16string& Value) { FManifest = Value; }

 private:
  std::u16string FAuthor = u"mxAuthor";
  std::u16string FEmail = u"mxEmail";
  std::u16string FClientFileName = u"mxClientSideName";
  std::u16string FDownload = u"mxDownload";
  std::u16string FProductName = u"mxProduct";
  std::u16string FRedirection = u"mxRedirection";
  std::u16string FRunParameters = u"mxRunParameters";
  std::u16string FVersion = u"mxVersion";
  std::u16string FSignature = u"mxSignature";
  std::u16string FManifest = u"mxManifest";
};

// Captions of the information dialog; "&" marks the accelerator letter.
class TmxInfoCaption {
 public:
  TmxInfoCaption() = default;

  const std::u16string& OkButton() const { return FOk; }
  void setOkButton(const std::u16string& Value) { FOk = Value; }
  const std::u16string& CancelButton() const { return FCancel; }
  void setCancelButton(const std::u16string& Value) { FCancel = Value; }
  const std::u16string& CheckForUpdate() const { return FCheckforUpdate; }
  void setCheckForUpdate(const std::u16string& Value) { FCheckforUpdate = Value; }

 private:
  std::u16string FOk = u"&OK";
  std::u16string FCancel = u"&Cancel";
  std::u16string FCheckforUpdate = u"C&heck for updates in the future";
};

class TmxWebUpdate {
 public:
  TmxWebUpdate();
  virtual ~TmxWebUpdate();
  TmxWebUpdate(const TmxWebUpdate&) = delete;
  TmxWebUpdate& operator=(const TmxWebUpdate&) = delete;

  // A redirection chain of information pages longer than this is taken for a cycle: the retrieval
  // fails.
  static constexpr int MaxInformationPages = 10;

  // One whole update run; true only when the update file was received completely.
  bool CheckForAnUpdate();
  // Asks the transfer in progress to stop before its next read.
  void Abort();

  // Published settings.
  TmxTagInfo* TagInfo() const { return FTagInfo.get(); }
  TmxProductInfo* ProductInfo() const { return FProductInfo.get(); }
  TmxInfoCaption* InfoCaption() const { return FInfoCaption.get(); }
  const std::u16string& UserName() const { return FUserName; }
  void setUserName(const std::u16string& Value) { FUserName = Value; }
  const std::u16string& Password() const { return FPassword; }
  void setPassword(const std::u16string& Value) { FPassword = Value; }
  TmxUpdateOptions Options() const { return FOptions; }
  void setOptions(TmxUpdateOptions Value) { FOptions = Value; }
  // The component's own version, "1.21"; writing it changes nothing.
  std::u16string Version() const;
  void setVersion(const std::u16string& Value);
  const std::u16string& TargetFolder() const { return FTargetFolder; }
  void setTargetFolder(const std::u16string& Value) { FTargetFolder = Value; }
  std::uint32_t HTTPPort() const { return FHTTPPort; }
  void setHTTPPort(std::uint32_t Value) { FHTTPPort = Value; }
  // The publisher's Ed25519 public key in base64. Empty: update files are taken as they come.
  // Set: the update file is written to a temporary file beside its name and takes the name only
  // when the page's Signature verifies for the signed page facts (product name, version,
  // client-side name, run parameters) and the file's SHA-256; anything else is removed before
  // OnAfterDownload, and a page whose signature cannot verify is refused before the transfer.
  const std::u16string& PublicKey() const { return FPublicKey; }
  void setPublicKey(const std::u16string& Value) { FPublicKey = Value; }
  // The installed files the update replaces. Empty (the default): the update file is always
  // downloaded whole. Set, with a page that names a manifest (TagInfo.Manifest): the manifest is
  // read, the installed files are compared with it, and only the entries that differ are fetched
  // (with byte ranges of the update file, each verified against the manifest, which with a
  // PublicKey must be signed and match the page's signature) into a smaller update file of just
  // those entries. Anything that cannot be trusted falls back to the whole download.
  const std::u16string& InstallationFolder() const { return FInstallationFolder; }
  void setInstallationFolder(const std::u16string& Value) { FInstallationFolder = Value; }
  // Whether the last download succeeded (and, with a PublicKey, verified); read in OnAfterDownload.
  bool DownloadResult() const { return FDownloadResult; }
  // With uoEntriesBeside, the entries the last download wrote beside the update file rather than
  // into it, each verified against the manifest, with what the archive's record says of it: to be
  // installed with the update file's entries. Empty after a download of the whole update file, a
  // fallback to it, a failed or aborted download, and without the option.
  const std::vector<korvanta::platform::EntryBeside>& EntriesBeside() const { return FEntriesBeside; }

  const TDownloadFileEvent& OnBeforeDownload() const { return FOnBeforeDownload; }
  void setOnBeforeDownload(TDownloadFileEvent Value) { FOnBeforeDownload = std::move(Value); }
  const TDownloadFileEvent& OnAfterDownload() const { return FOnAfterDownload; }
  void setOnAfterDownload(TDownloadFileEvent Value) { FOnAfterDownload = std::move(Value); }
  const TUpdateAvailableEvent& OnUpdateAvailable() const { return FOnUpdateAvailable; }
  void setOnUpdateAvailable(TUpdateAvailableEvent Value) { FOnUpdateAvailable = std::move(Value); }
  const TGetClientFileNameEvent& OnGetClientFileName() const { return FOnGetClientFileName; }
  void setOnGetClientFileName(TGetClientFileNameEvent Value) { FOnGetClientFileName = std::move(Value); }
  const TClientFileExistsEvent& OnClientFileExists() const { return FOnClientFileExists; }
  void setOnClientFileExists(TClientFileExistsEvent Value) { FOnClientFileExists = std::move(Value); }
  const TShowInfoEvent& OnBeforeShowInfo() const { return FOnBeforeShowInfo; }
  void setOnBeforeShowInfo(TShowInfoEvent Value) { FOnBeforeShowInfo = std::move(Value); }
  const TAfterShowInfoEvent& OnAfterShowInfo() const { return FOnAfterShowInfo; }
  void setOnAfterShowInfo(TAfterShowInfoEvent Value) { FOnAfterShowInfo = std::move(Value); }
  const TNotifyEvent& OnBeforeGetInfo() const { return FOnBeforeGetInfo; }
  void setOnBeforeGetInfo(TNotifyEvent Value) { FOnBeforeGetInfo = std::move(Value); }
  const TNotifyEvent& OnCannotExecute() const { return FOnCannotExecute; }
  void setOnCannotExecute(TNotifyEvent Value) { FOnCannotExecute = std::move(Value); }
  const TNotifyEvent& OnAfterGetInfo() const { return FOnAfterGetInfo; }
  void setOnAfterGetInfo(TNotifyEvent Value) { FOnAfterGetInfo = std::move(Value); }
  const TNotifyEvent& OnNoUpdateFound() const { return FOnNoUpdateFound; }
  void setOnNoUpdateFound(TNotifyEvent Value) { FOnNoUpdateFound = std::move(Value); }
  const TDownloadEvent& OnDownload() const { return FOnDownload; }
  void setOnDownload(TDownloadEvent Value) { FOnDownload = std::move(Value); }
  const TNotifyEvent& OnDownloadError() const { return FOnDownloadError; }
  void setOnDownloadError(TNotifyEvent Value) { FOnDownloadError = std::move(Value); }

  // Run-time results: the page facts of the last page read, and whether a run is in progress.
  const std::u16string& ProductVersion() const { return FProductVersion; }
  const std::u16string& UpdateURL() const { return FUpdateURL; }
  const std::u16string& ClientFileName() const { return FClientFileName; }
  const std::u16string& RedirectionURL() const { return FRedirectionURL; }
  const std::u16string& Author() const { return FAuthor; }
  const std::u16string& EMail() const { return FEMail; }
  const std::u16string& ProductName() const { return FProductName; }
  const std::u16string& RunParameters() const { return FRunParameters; }
  const std::u16string& Signature() const { return FSignature; }
  const std::u16string& ManifestURL() const { return FManifestURL; }
  bool Active() const { return FActive; }
  // The exact Content-Length of the most recent response that carried one, and the bytes of the
  // current (or last) transfer received so far; OnDownload passes them scaled above 2147483647.
  std::int64_t TotalBytes() const { return FFileSize64; }
  std::uint64_t DownloadedBytes() const { return FDownloadedSize64; }

  // Reads the page facts from the bytes of one information page, as a retrieval does with each
  // page it fetches (Windows-1252, cut into lines, facts read with the tag names in TagInfo).
  // For publishers checking a page they wrote; no event fires.
  void ReadInfoPage(std::string_view PageBytes);

 protected:
  // Dispatchers: each fires its event with Sender = this when it is assigned.
  virtual void DoDownload();
  virtual void DoDownloadError();
  virtual void DoBeforeDownload(const std::u16string& FileName);
  virtual void DoAfterDownload(const std::u16string& FileName);
  virtual void DoNoUpdateFound();
  virtual void DoAfterGetInfo();
  virtual void DoBeforeGetInfo();
  virtual void DoCannotExecute();
  // The optional information dialog; true when the run may go on to the download.
  virtual bool ShowUpdateInfo();
  // The default local path of the update file: the target folder (or the temporary folder) and
  // the client-side file name.
  virtual std::u16string GetClientFilePath();
  // Cuts an address into host and object path.
  virtual void SplitURL(const std::u16string& URL, std::u16string& Host, std::u16string& ObjectPath);

  // What the last incremental download asked of the server: requests sent, body bytes received
  // (manifest, chunk files and ranges of the archive alike). For the publisher's check.
  struct TIncrementalTally {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    bool fellBack = false;  // the whole update file was downloaded after these
  };
  TIncrementalTally FIncrementalTally;

 private:
  friend struct TmxWebUpdateInternals;  // white-box access for the test suite
  friend class korvanta::engine::Transfer;  // TransferURL's states, in mxWebUpdateTransfer.cpp
  friend class TmxIncrementalFetch;     // the incremental path's steps (mxWebUpdateIncremental.h)

  void GetInfo();
  void ParseInfo();
  // Every page fact but the redirection and the client-side name, which outlive a page's retrieval.
  void ClearPageFacts();
  bool IsNewerVersion();
  void TransferURL(const std::u16string& URL, const std::u16string& UserName, const std::u16string& Password,
                   bool ContentLengthRequired, bool ToFile, const std::u16string& LocalFileName);
  static void CloseInternetHandles(korvanta::platform::RequestHandle& Request,
                                   korvanta::platform::ConnectionHandle& Connection,
                                   korvanta::platform::InternetHandle& Internet);
  void DownloadUpdate();
  // Sets the exact Content-Length and the event's scaled values from it.
  void SetFileSize(std::int64_t Length);
  void SetDownloadedSize(std::uint64_t Count);
  // The pause before resumption `attempt` (1-based), in slices with messages handled; false when
  // an Abort ended it.
  bool PauseBeforeResumption(int attempt);
  // Removes the partial download of FFileName and its record.
  void ForgetPartialDownload();
  // Whether the update file may go to FFileName (a refusal is logged); before OnBeforeDownload.
  bool MayDownloadTo(const std::u16string& workedOut);
  // Removes partial downloads of another address, or too old to be continued.
  void RemoveStalePartialDownloads();
  // Gives a complete signed download its name when its signature verifies, else removes it.
  void JudgeSignedDownload();
  // The folder the default local path is worked out in (the target folder with a delimiter, or the
  // temporary folder); empty when there is none.
  std::u16string ClientFileFolder();
  // Where a download to `path` goes: below the folder it was worked out in, nothing is followed
  // through a symbolic link; a path of the host's own choosing keeps its folder as given.
  korvanta::platform::FileDestination DownloadDestination(const std::u16string& path);
  // Why the page's signature cannot cover the update; nothing when it can. Without the digest,
  // what can be judged before the transfer; with it, the whole signed message.
  std::optional<std::string> SignatureRefusal(std::optional<std::string_view> digestHex) const;
  // A connection for a GET of `URL` on the component's rules (a relative address goes to the
  // information page's host; plain http uses HTTPPort), and the object path to ask for.
  korvanta::platform::ConnectionHandle ConnectTo(const std::u16string& URL, const std::u16string& UserName,
                                                 const std::u16string& Password,
                                                 const korvanta::platform::InternetHandle& Internet,
                                                 std::u16string& ObjectPath);
  // What a transfer does while it waits for the server: messages run, and an Abort ends the wait.
  std::function<bool()> IdleWait();
  // The incremental path of DownloadUpdate (mxWebUpdateIncremental.cpp).
  enum class TIncrementalOutcome { Downloaded, Fallback, Aborted };
  TIncrementalOutcome DownloadIncrementally();

  std::int32_t FVersion = 0;
  std::unique_ptr<TmxProductInfo> FProductInfo;
  std::unique_ptr<TmxTagInfo> FTagInfo;
  TmxUpdateOptions FOptions;
  std::unique_ptr<TmxInfoCaption> FInfoCaption;
  bool FActive = false;
  std::u16string FFileName;
  std::vector<korvanta::platform::EntryBeside> FEntriesBeside;
  std::u16string FUserName;
  std::u16string FPassword;
  std::unique_ptr<std::vector<std::u16string>> FInfo;
  TDownloadEvent FOnDownload;
  TNotifyEvent FOnDownloadError;
  TNotifyEvent FOnNoUpdateFound;
  TNotifyEvent FOnBeforeGetInfo;
  TNotifyEvent FOnAfterGetInfo;
  TNotifyEvent FOnCannotExecute;
  TShowInfoEvent FOnBeforeShowInfo;
  TAfterShowInfoEvent FOnAfterShowInfo;
  TDownloadFileEvent FOnBeforeDownload;
  TDownloadFileEvent FOnAfterDownload;
  TClientFileExistsEvent FOnClientFileExists;
  TGetClientFileNameEvent FOnGetClientFileName;
  TUpdateAvailableEvent FOnUpdateAvailable;
  bool FAborting = false;
  std::unique_ptr<TmxInfoDialog> frm_ShowInfoUpdate;
  std::u16string FProductVersion;
  std::u16string FUpdateURL;
  std::u16string FClientFileName;
  std::u16string FRedirectionURL;
  std::u16string FAuthor;
  std::u16string FEMail;
  std::u16string FProductName;
  std::u16string FRunParameters;
  bool FDownloadResult = false;
  // FFileSize and FDownloadedSize are what OnDownload passes: the exact counts up to 2147483647,
  // above both shifted right by FSizeShift (see TDownloadEvent). The exact counts are the 64-bit ones.
  std::int32_t FFileSize = 0;
  std::uint32_t FDownloadSize = 0;
  std::uint32_t FDownloadedSize = 0;
  std::int64_t FFileSize64 = 0;
  std::uint64_t FDownloadedSize64 = 0;
  unsigned FSizeShift = 0;
  std::u16string FTargetFolder;
  std::uint32_t FHTTPPort = 0;
  std::u16string FPublicKey;
  std::u16string FSignature;
  std::u16string FManifestURL;
  std::u16string FInstallationFolder;
  // With a PublicKey: the update file's digest as it streams in, then the complete file under its
  // temporary name until its signature is judged.
  std::unique_ptr<korvanta::engine::SignedDownload> FSignedDownload;
};

// The value of a line's CONTENT attribute: the text after the first "CONTENT=" (ASCII letters in
// any case) and one more character, up to the next double quote within 255 characters; empty when
// there is no such attribute or no closing quote.
std::u16string ExtractContent(const std::u16string& Line);

// Cuts text into lines at CR LF, a lone LF and a lone CR; a final break adds no empty last line.
std::vector<std::u16string> SplitLines(std::u16string_view Text);

// Design-time values stored with a host's window. Load writes each present value through the same
// setter a program would call, in the order of the published properties, after construction has
// set the defaults: a stored value always wins over a default.
struct TmxWebUpdateStoredValues {
  struct TagNames {
    std::optional<std::u16string> Author, Email, ClientFileName, Download, ProductName, Redirection,
        RunParameters, Version, Signature, Manifest;
  } TagInfo;
  struct Product {
    std::optional<std::u16string> URL, Version;
    std::optional<TmxVersionFormat> VersionFormat;
  } ProductInfo;
  struct Captions {
    std::optional<std::u16string> OkButton, CancelButton, CheckForUpdate;
  } InfoCaption;
  std::optional<std::u16string> UserName, Password;
  std::optional<TmxUpdateOptions> Options;
  std::optional<std::u16string> Version;
  std::optional<std::u16string> TargetFolder;
  std::optional<std::uint32_t> HTTPPort;
  std::optional<std::u16string> PublicKey;
  std::optional<std::u16string> InstallationFolder;

  void Load(TmxWebUpdate& Component) const;
};
