// The component's one network operation: one HTTP GET into the page lines or into a local file.
#include "mxWebUpdate.h"
#include "mxWebUpdateHttp.h"
#include "mxWebUpdateSignedDownload.h"
#include "mxWebUpdateTransfer.h"

#include "Assert.h"
#include "FileWriter.h"
#include "Http.h"
#include "Log.h"
#include "PartialDownload.h"
#include "Services.h"
#include "Signing.h"
#include "Text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <system_error>

using korvanta::platform::StartsWithIgnoreAsciiCase;

void TmxWebUpdate::SplitURL(const std::u16string& URL, std::u16string& Host, std::u16string& ObjectPath) {
  std::u16string_view rest = URL;
  // An https address names its host just as an http one does (the scheme is chosen by the caller).
  if (StartsWithIgnoreAsciiCase(rest, u"http://"))
    rest.remove_prefix(7);
  else if (StartsWithIgnoreAsciiCase(rest, u"https://"))
    rest.remove_prefix(8);
  const std::size_t slash = rest.find(u'/');
  if (slash == std::u16string_view::npos) {
    Host.clear();
    ObjectPath = std::u16string(rest);
  } else {
    Host = std::u16string(rest.substr(0, slash));
    ObjectPath = std::u16string(rest.substr(slash));
  }
}

namespace korvanta::engine {

using namespace korvanta::platform;

void LogRequestFailure(const std::u16string& url, const RequestHandle& request) {
  if (!LogEnabled()) return;
  Log(log::kHttp, "GET " + ToUtf8(url) + " failed: " + HttpErrorName(request.Error()) + ": " + request.LastError());
}

std::string ValidatorOf(const RequestHandle& request) {
  return RangeValidator(request.Header("ETag"), request.Header("Last-Modified"));
}

}  // namespace korvanta::engine

std::string RangeValidator(std::optional<std::string_view> ETag, std::optional<std::string_view> LastModified) {
  if (ETag && !ETag->empty() && !ETag->starts_with("W/")) return std::string(*ETag);
  if (LastModified && !LastModified->empty()) return std::string(*LastModified);
  return {};
}

namespace {

using namespace korvanta::platform;
using korvanta::engine::kBlockSize;
using korvanta::engine::LogRequestFailure;
using korvanta::engine::ValidatorOf;
// A page in memory mode larger than this is not an information page: the transfer fails rather
// than let a hostile server exhaust the memory.
constexpr std::size_t kMaxPageCharacters = 16 * 1024 * 1024;
// Resumption of the update file: how often a transfer asks again in a row without the file growing
// past the furthest byte it reached before, the longest pause before a resumption, and the message
// slice of a pause.
constexpr int kMaxResumptions = 5;
constexpr unsigned kLongestPauseMs = 8000;
constexpr unsigned kPauseSliceMs = 100;

// The Content-Length text as a signed 64-bit integer: leading blanks and a sign are accepted;
// anything else, or a value outside the range, raises.
std::int64_t ContentLengthToInt(const std::u16string& text) {
  if (const std::optional<std::int64_t> value = ParseInt64(text)) return *value;
  throw std::invalid_argument("Content-Length is not a 64-bit integer");
}

// Failures of the network that asking again may mend; a refused certificate, a bad address or a
// server speaking something else will not be mended by asking again.
bool MayResume(HttpError error) {
  switch (error) {
    case HttpError::Connect:
    case HttpError::ConnectTimeout:
    case HttpError::IdleTimeout:
    case HttpError::HeadersTimeout:
    case HttpError::BodyTooShort:
    case HttpError::ConnectionLost:
      return true;
    default:
      return false;
  }
}

// The two headers of a resumption; none without a validator, since the rest of a file that may
// have changed cannot be asked for safely: such a resumption asks for the whole file again.
std::vector<std::string> ResumptionHeaders(std::uint64_t offset, const std::string& validator) {
  if (offset == 0 || validator.empty()) return {};
  return {"Range: bytes=" + std::to_string(offset) + "-", "If-Range: " + validator};
}

// Whether a response names `validator` exactly, as its ETag or its Last-Modified. A 206 without it
// proves nothing: a server that ignores If-Range sends the rest of whatever it holds now.
bool CarriesValidator(const RequestHandle& request, const std::string& validator) {
  if (validator.empty()) return false;
  return request.Header("ETag") == validator || request.Header("Last-Modified") == validator;
}

// Whether a response continues the file exactly: a 206 for the bytes from `offset` to the end of
// a file of `total` bytes, under the validator asked for.
bool ContinuesAt(const RequestHandle& request, std::uint64_t offset, std::int64_t total, const std::string& validator) {
  if (request.Status() != 206) return false;
  const std::string expected = "bytes " + std::to_string(offset) + "-" + std::to_string(total - 1) + "/" +
                               std::to_string(total);
  const std::optional<std::string> range = request.Header("Content-Range");
  return range && *range == expected && CarriesValidator(request, validator);
}

// Whether the partial file beside `name` is a regular file, and its length.
std::optional<std::uint64_t> PartialLength(NativeFolder folder, const std::string& name) {
  return RegularFileSize(folder, PartialFileName(name).c_str());
}

}  // namespace

void TmxWebUpdate::CloseInternetHandles(RequestHandle& Request, ConnectionHandle& Connection,
                                        InternetHandle& Internet) {
  Request.Close();
  Connection.Close();
  Internet.Close();
}

void TmxWebUpdate::SetFileSize(std::int64_t Length) {
  FFileSize64 = Length;
  FSizeShift = 0;
  while ((Length >> FSizeShift) > std::int64_t{INT32_MAX}) ++FSizeShift;
  FFileSize = static_cast<std::int32_t>(Length >> FSizeShift);
}

void TmxWebUpdate::SetDownloadedSize(std::uint64_t Count) {
  FDownloadedSize64 = Count;
  FDownloadedSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(Count >> FSizeShift, UINT32_MAX));
}

ConnectionHandle TmxWebUpdate::ConnectTo(const std::u16string& URL, const std::u16string& UserName,
                                         const std::u16string& Password, const InternetHandle& Internet,
                                         std::u16string& ObjectPath) {
  std::u16string Host;
  SplitURL(URL, Host, ObjectPath);
  bool secure = StartsWithIgnoreAsciiCase(URL, u"https://");
  if (Host.empty()) {
    std::u16string productPath;
    SplitURL(FProductInfo->URL(), Host, productPath);
    secure = StartsWithIgnoreAsciiCase(FProductInfo->URL(), u"https://");
  }
  // An https address keeps its own port (or 443); plain http always uses HTTPPort.
  const std::optional<std::uint16_t> port =
      secure ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(FHTTPPort & 0xFFFF));
  return ConnectionHandle(Internet, secure ? HttpScheme::Https : HttpScheme::Http, Host, port, UserName, Password);
}

std::function<bool()> TmxWebUpdate::IdleWait() {
  return [this] {
    Application().ProcessMessages();
    return FAborting;
  };
}

bool TmxWebUpdate::PauseBeforeResumption(int attempt) {
  const unsigned pause = std::min(kLongestPauseMs, 1000u << std::min(attempt - 1, 3));
  Log(log::kDownload, "resumption " + std::to_string(attempt) + " in " + std::to_string(pause) + " ms");
  for (unsigned waited = 0; waited < pause; waited += kPauseSliceMs) {
    Application().ProcessMessages();
    if (FAborting) return false;
    Sleeper().Sleep(std::min(kPauseSliceMs, pause - waited));
  }
  Application().ProcessMessages();
  return !FAborting;
}

void TmxWebUpdate::TransferURL(const std::u16string& URL, const std::u16string& UserName,
                               const std::u16string& Password, bool ContentLengthRequired, bool ToFile,
                               const std::u16string& LocalFileName) {
  korvanta::engine::Transfer(*this, {URL, UserName, Password, ContentLengthRequired, ToFile, LocalFileName}).Run();
}

namespace korvanta::engine {

namespace {

bool IsEnd(TransferState state) {
  return state == TransferState::Completed || state == TransferState::Failed || state == TransferState::Aborted ||
         state == TransferState::Raised;
}

// The changes a transfer may make; anything else is a fault of this file.
[[maybe_unused]] bool MayFollow(TransferState from, TransferState to) {
  using S = TransferState;
  // An error may be raised anywhere, the end's own work included.
  if (to == S::Raised) return from != S::Raised;
  if (to == S::Aborted) return !IsEnd(from);
  switch (from) {
    case S::Connecting: return to == S::Sending;
    case S::Sending: return to == S::Answered || to == S::Pausing || to == S::Failed;
    case S::Answered: return to == S::Receiving || to == S::Pausing || to == S::Failed;
    case S::Receiving: return to == S::Completed || to == S::Pausing;
    case S::Pausing: return to == S::Sending;
    default: return false;
  }
}

}  // namespace

std::string_view TransferStateName(TransferState state) {
  switch (state) {
    case TransferState::Connecting: return "Connecting";
    case TransferState::Sending: return "Sending";
    case TransferState::Answered: return "Answered";
    case TransferState::Receiving: return "Receiving";
    case TransferState::Pausing: return "Pausing";
    case TransferState::Completed: return "Completed";
    case TransferState::Failed: return "Failed";
    case TransferState::Aborted: return "Aborted";
    case TransferState::Raised: return "Raised";
  }
  return "?";
}

Transfer::Transfer(TmxWebUpdate& component, TransferRequest request)
    : c_(component),
      r_(std::move(request)),
      signed_(r_.toFile && !c_.FPublicKey.empty() ? c_.FSignedDownload.get() : nullptr),
      resumable_(r_.toFile && c_.FOptions.Contains(uoResume)) {}

Transfer::~Transfer() = default;

void Transfer::Run() noexcept {
  c_.FAborting = false;
  c_.FDownloadResult = false;
  // The digest and the kept file belong to one transfer and its judgement.
  if (signed_) signed_->Reset();
  try {
    while (!IsEnd(state_)) Step();
    Finish();
  } catch (const std::exception& e) {
    SetState(TransferState::Raised, e.what());
  } catch (...) {
    SetState(TransferState::Raised, "an error was raised");
  }
  // Raised: a failed transfer without an event; the holders release the file and the handles.
  if (state_ == TransferState::Raised) c_.FDownloadResult = false;
}

void Transfer::Step() {
  switch (state_) {
    case TransferState::Connecting: return Connect();
    case TransferState::Sending: return Send();
    case TransferState::Answered: return Answer();
    case TransferState::Receiving: return Receive();
    case TransferState::Pausing: return Pause();
    default: KORVANTA_ASSERT(false && "an ended transfer takes no step");
  }
}

void Transfer::SetState(TransferState next, std::string_view reason) noexcept {
  KORVANTA_ASSERT(MayFollow(state_, next) && "a change of state the transfer never makes");
  const TransferState before = state_;
  state_ = next;
  if (!TraceEnabled()) return;
  try {
    Trace(log::kHttp, "GET " + Address() + ": " + std::string(TransferStateName(before)) + " -> " +
                             std::string(TransferStateName(next)) + " (" + std::string(reason) + ")");
  } catch (...) {
    // A message that cannot be built is not worth failing the transfer for.
  }
}

std::string Transfer::Address() const { return ToUtf8(r_.url); }

void Transfer::Connect() {
  // While the layer waits for the server, the window keeps handling its messages and an Abort
  // from one of them ends the wait.
  idle_ = c_.IdleWait();
  internet_ = InternetHandle(u"TmxWebUpdate");
  connection_ = c_.ConnectTo(r_.url, r_.userName, r_.password, internet_, objectPath_);
  if (resumable_) PrepareResumption();
  SetState(TransferState::Sending, offset_ > 0 ? "continuing a partial file" : "connected");
}

// What an earlier run left for this address: continued only under the validator it was fetched with.
void Transfer::PrepareResumption() {
  try {
    where_ = std::make_unique<FileDestination>(c_.DownloadDestination(r_.localFileName));
  } catch (const std::system_error&) {
    return;  // fails below where any download to this path fails, after the response
  }
  if (where_->name().empty()) return;
  const std::optional<PartialRecord> record = ReadPartialRecord(where_->folder(), where_->name());
  const std::optional<std::uint64_t> length = PartialLength(where_->folder(), where_->name());
  if (!record || record->url != Address() || record->validator.empty() || !length || *length == 0 ||
      *length >= static_cast<std::uint64_t>(record->size))
    return;
  file_ = std::make_unique<FileWriter>(c_.DownloadDestination(r_.localFileName), WriteMode::kResumable);
  offset_ = file_->ExistingBytes();
  validator_ = record->validator;
  expectedTotal_ = record->size;
  Log(log::kDownload, "continuing " + ToUtf8(r_.localFileName) + " from byte " + std::to_string(offset_) + " of " +
                          std::to_string(expectedTotal_));
}

void Transfer::Send() {
  headers_ = resumable_ ? ResumptionHeaders(offset_, validator_) : std::vector<std::string>{};
  request_ = RequestHandle(connection_, objectPath_, idle_, headers_);
  sent_ = request_.Send();
  if (!sent_) LogRequestFailure(r_.url, request_);
  if (c_.FAborting) return SetState(TransferState::Aborted, "Abort while the request was sent");
  // A resumption that cannot reach the server is one more attempt spent.
  if (resumptions_ > 0 && !sent_) return AskAgain(MayResume(request_.Error()), "the resumption reached no server");
  // An unsent request reads as a response without Content-Length and without a body.
  SetState(TransferState::Answered, sent_ ? "the response's headers arrived" : "no response");
}

void Transfer::AskAgain(bool mayResume, std::string_view reason) {
  if (!mayResume || resumptions_ >= kMaxResumptions) return SetState(TransferState::Failed, reason);
  ++resumptions_;
  SetState(TransferState::Pausing, reason);
}

void Transfer::Answer() {
  std::u16string lengthText;
  hasLength_ = request_.QueryContentLength(lengthText);
  if (c_.FAborting) return SetState(TransferState::Aborted, "Abort while the headers were read");
  if (!hasLength_ && r_.contentLengthRequired) {
    // An unreachable server has said why already.
    if (sent_) Log(log::kHttp, "GET " + Address() + " refused: the response names no Content-Length, which a file needs");
    return SetState(TransferState::Failed, "no Content-Length");
  }
  const bool continues = !headers_.empty() && ContinuesAt(request_, offset_, expectedTotal_, validator_);
  if (!headers_.empty() && !continues) {
    // A 206 for other bytes (or another file) is no start of a file either: ask for all of it.
    if (request_.Status() == 206) {
      Log(log::kDownload, "the server answered the resumption from byte " + std::to_string(offset_) +
                              " with another range or validator: asking for the whole file");
      offset_ = 0;
      validator_.clear();
      return AskAgain(true, "a 206 that does not continue the file");
    }
    if (request_.Status() == 416) {
      // The server holds fewer bytes than the partial file: another, shorter file. Ask for all of it.
      Log(log::kDownload, "the server has no byte " + std::to_string(offset_) + " of the file any more (416): asking for the whole file");
      offset_ = 0;
      validator_.clear();
      return AskAgain(true, "a 416 to the resumption");
    }
    if (request_.Status() != 200) {
      // An error page is no new version of the file: the bytes already held stay for a later try.
      Log(log::kDownload, "the server answered the resumption from byte " + std::to_string(offset_) + " with status " +
                              std::to_string(request_.Status()) + ": the partial file is kept");
      return AskAgain(true, "an error status to the resumption");
    }
    Log(log::kDownload, "the file changed on the server (or the server sent all of it): starting over");
  }
  if (continues)
    c_.SetFileSize(expectedTotal_);
  else if (hasLength_)
    c_.SetFileSize(ContentLengthToInt(lengthText));
  c_.SetDownloadedSize(continues ? offset_ : 0);
  if (r_.toFile && !continues && !StartFile()) return SetState(TransferState::Failed, "not enough disk space");
  if (signed_ && continues) signed_->ContinueFile(*file_);
  SetState(TransferState::Receiving, continues ? "continuing at byte " + std::to_string(offset_) : "from byte 0");
}

// Creates, or empties, the local file for a response that starts it from byte 0; false when the
// announced length cannot fit on the disk.
bool Transfer::StartFile() {
  if (resumable_) {
    validator_ = ValidatorOf(request_);
    expectedTotal_ = c_.FFileSize64;
  }
  std::optional<std::uint64_t> room;
  try {
    if (resumable_ && !where_) where_ = std::make_unique<FileDestination>(c_.DownloadDestination(r_.localFileName));
    FileDestination target = c_.DownloadDestination(r_.localFileName);
    // A length that cannot fit fails before a byte is written, rather than fill the disk.
    room = FreeSpace(target.folder());
    if (file_) {
      file_->Restart();
    } else if (!room || c_.FFileSize64 <= 0 || static_cast<std::uint64_t>(c_.FFileSize64) <= *room) {
      // With a key the name is taken only once the signature verified (see DownloadUpdate).
      const WriteMode mode = resumable_ ? WriteMode::kResumable : signed_ ? WriteMode::kViaTemporary : WriteMode::kInPlace;
      file_ = std::make_unique<FileWriter>(std::move(target), mode);
      if (resumable_) file_->Restart();  // whatever an earlier run left does not continue here
    }
    if (file_ && resumable_)
      WritePartialRecord(where_->folder(), where_->name(),
                         PartialRecord{Address(), validator_, c_.FFileSize64, SecondsSinceEpoch()});
  } catch (const std::system_error& e) {
    Log(log::kDownload, "cannot create " + ToUtf8(r_.localFileName) + ": " + e.what());
    throw;
  }
  if (!file_) {
    Log(log::kDownload, "not enough disk space for " + ToUtf8(r_.localFileName) + ": " +
                            std::to_string(c_.FFileSize64) + " bytes announced, " + std::to_string(*room) + " free");
    return false;
  }
  // Hashed as it streams, so a signed download needs no second pass over the file.
  if (signed_) signed_->StartFile();
  return true;
}

void Transfer::Receive() {
  const unsigned char* block = nullptr;  // inside the request's buffer until its next read
  if (!ReadBlock(block)) {
    if (c_.FAborting) return SetState(TransferState::Aborted, "Abort before a read");
    // A file that grew past the furthest byte reached restores the whole budget: a connection that
    // keeps dropping while the file grows is worth following to its end; one that starts over from
    // byte 0 and drops again short of that byte is not.
    if (c_.FDownloadedSize64 > furthest_) {
      furthest_ = c_.FDownloadedSize64;
      resumptions_ = 0;
    }
    if (!WantsResumption()) return SetState(TransferState::Completed, "the body ended");
    ++resumptions_;
    offset_ = c_.FDownloadedSize64;
    return SetState(TransferState::Pausing, "the connection was lost at byte " + std::to_string(offset_));
  }
  Keep(block);
}

// The next block of the body; false at its end, when a read fails, or on an Abort (tested before
// every read, and after a read that an Abort cut short while it waited).
bool Transfer::ReadBlock(const unsigned char*& block) {
  if (c_.FAborting) return false;
  readRefused_ = !request_.ReadInPlace(kBlockSize, block, c_.FDownloadSize);
  if (readRefused_ && sent_) LogRequestFailure(r_.url, request_);  // a failed Send was logged
  return !readRefused_ && !c_.FAborting && c_.FDownloadSize > 0;
}

// Takes one block into the file or the page; a block that would outgrow them ends the body.
void Transfer::Keep(const unsigned char* block) {
  if (r_.toFile) {
    // Never more than announced: a body that outgrows a length the layer could not frame (a
    // signed or negative one) would otherwise fill the disk.
    const std::int64_t room =
        std::max<std::int64_t>(0, c_.FFileSize64 - static_cast<std::int64_t>(c_.FDownloadedSize64));
    if (room == 0) return SetState(TransferState::Completed, "the announced length is reached");
    c_.FDownloadSize = static_cast<std::uint32_t>(std::min<std::int64_t>(room, c_.FDownloadSize));
    file_->Write(block, c_.FDownloadSize);
    if (signed_) signed_->Add(block, c_.FDownloadSize);
  } else {
    if (text_.size() + c_.FDownloadSize > kMaxPageCharacters) {
      tooLarge_ = true;
      return SetState(TransferState::Completed, "the page outgrew its bound");
    }
    AppendAnsi(text_, block, c_.FDownloadSize);
  }
  c_.SetDownloadedSize(c_.FDownloadedSize64 + c_.FDownloadSize);
  c_.DoDownload();
  Application().ProcessMessages();
}

// Whether the body ended by a lost connection that asking again from the byte reached may mend.
bool Transfer::WantsResumption() const {
  return readRefused_ && resumable_ && c_.FFileSize64 > 0 &&
         MayResume(request_.Error()) && resumptions_ < kMaxResumptions &&
         c_.FDownloadedSize64 < static_cast<std::uint64_t>(c_.FFileSize64);
}

void Transfer::Pause() {
  request_.Close();
  if (!c_.PauseBeforeResumption(resumptions_)) return SetState(TransferState::Aborted, "Abort during a pause");
  SetState(TransferState::Sending, "resumption " + std::to_string(resumptions_));
}

void Transfer::Finish() {
  bool succeeded = false;
  if (state_ == TransferState::Completed) succeeded = r_.toFile ? FinishFile() : FinishPage();
  // What an aborted transfer wrote stays on disk (a temporary file goes); a failed one's partial
  // file stays for a later run.
  if (state_ == TransferState::Aborted && file_) file_->Close();
  file_.reset();
  TmxWebUpdate::CloseInternetHandles(request_, connection_, internet_);
  c_.FDownloadResult = succeeded;
  if (state_ == TransferState::Aborted) return;
  if (!succeeded)
    c_.DoDownloadError();
  else if (!r_.toFile)
    *c_.FInfo = SplitLines(text_);
}

// File mode: complete when every announced byte arrived (compared as wide integers, so a negative
// Content-Length never matches). A resumable file takes its name now; a signed one waits for its
// signature; any other incomplete one goes before the error event.
bool Transfer::FinishFile() {
  const bool complete = static_cast<std::int64_t>(c_.FDownloadedSize64) == c_.FFileSize64;
  file_->Close();
  if (!complete) return false;
  if (signed_) {
    signed_->Keep(std::move(file_));
  } else if (resumable_) {
    try {
      file_->Commit();
    } catch (const std::system_error& e) {
      Log(log::kDownload, std::string("the complete update file cannot take its name: ") + e.what());
      throw;
    }
    RemovePartialDownload(where_->folder(), where_->name());
  }
  return true;
}

// Memory mode: at least one byte, within the page bound.
bool Transfer::FinishPage() const { return c_.FDownloadedSize64 > 0 && !tooLarge_; }

}  // namespace korvanta::engine
