// The component's one network operation: one HTTP GET into the page lines or into a local file.
#include "mxWebUpdate.h"
#include "mxWebUpdateHttp.h"

#include "FileWriter.h"
#include "Http.h"
#include "Log.h"
#include "PartialDownload.h"
#include "Services.h"
#include "Signing.h"
#include "Text.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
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
  if (const auto tag = request.Header("ETag"); tag && !tag->empty() && !tag->starts_with("W/")) return *tag;
  if (const auto modified = request.Header("Last-Modified"); modified && !modified->empty()) return *modified;
  return {};
}

}  // namespace korvanta::engine

namespace {

using namespace korvanta::platform;
using korvanta::engine::kBlockSize;
using korvanta::engine::LogRequestFailure;
using korvanta::engine::ValidatorOf;
// A page in memory mode larger than this is not an information page: the transfer fails rather
// than let a hostile server exhaust the memory.
constexpr std::size_t kMaxPageCharacters = 16 * 1024 * 1024;
// Resumption of the update file: how often a transfer asks again in a row without a byte of the
// file arriving in between, the longest pause before a resumption, and the message slice of a pause.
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
std::optional<std::uint64_t> PartialLength(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, PartialFileName(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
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
  FAborting = false;
  InternetHandle internet;
  ConnectionHandle connection;
  RequestHandle request;
  std::unique_ptr<FileWriter> file;
  try {
    std::u16string ObjectPath;
    // While the layer waits for the server, the window keeps handling its messages and an Abort
    // from one of them ends the wait.
    const std::function<bool()> idle = IdleWait();
    internet = InternetHandle(u"TmxWebUpdate");
    connection = ConnectTo(URL, UserName, Password, internet, ObjectPath);

    // A resumable download: where it goes, and what an earlier run left there for this address.
    const bool resumable = ToFile && FOptions.Contains(uoResume);
    const std::string address = ToUtf8(URL);
    std::optional<FileDestination> where;
    std::uint64_t offset = 0;  // the bytes the next request continues from
    std::string validator;     // the If-Range value of a resumption
    std::int64_t expectedTotal = 0;
    if (resumable) {
      try {
        where.emplace(DownloadDestination(LocalFileName));
      } catch (const std::system_error&) {
        // Fails below where any download to this path fails, after the response.
      }
      if (where && !where->name().empty()) {
        const std::optional<PartialRecord> record = ReadPartialRecord(where->folder(), where->name());
        const std::optional<std::uint64_t> length = PartialLength(where->folder(), where->name());
        if (record && record->url == address && !record->validator.empty() && length && *length > 0 &&
            *length < static_cast<std::uint64_t>(record->size)) {
          file = std::make_unique<FileWriter>(DownloadDestination(LocalFileName), WriteMode::kResumable);
          offset = file->ExistingBytes();
          validator = record->validator;
          expectedTotal = record->size;
          Log(log::kDownload, "continuing " + ToUtf8(LocalFileName) + " from byte " + std::to_string(offset) +
                                  " of " + std::to_string(expectedTotal));
        }
      }
    }

    int resumptions = 0;
    bool sent = false;
    std::u16string text;
    bool tooLarge = false;
    // One pass per response: the first, then each resumption of a resumable download.
    for (;;) {
      if (resumptions > 0) {
        request.Close();
        if (!PauseBeforeResumption(resumptions)) {
          if (file) file->Close();  // what was written stays, under its partial name
          CloseInternetHandles(request, connection, internet);
          FDownloadResult = false;
          return;
        }
      }
      const std::vector<std::string> headers = resumable ? ResumptionHeaders(offset, validator) : std::vector<std::string>{};
      request = RequestHandle(connection, ObjectPath, idle, headers);
      sent = request.Send();
      if (!sent) LogRequestFailure(URL, request);
      if (FAborting) {
        if (file) file->Close();
        CloseInternetHandles(request, connection, internet);
        FDownloadResult = false;
        return;
      }
      // A resumption that cannot reach the server is one more attempt spent.
      if (resumptions > 0 && !sent) {
        if (MayResume(request.Error()) && resumptions < kMaxResumptions) {
          ++resumptions;
          continue;
        }
        FDownloadResult = false;
        break;
      }

      std::u16string lengthText;
      FDownloadResult = request.QueryContentLength(lengthText);
      if (FAborting) {
        if (file) file->Close();
        CloseInternetHandles(request, connection, internet);
        FDownloadResult = false;
        return;
      }
      if (!FDownloadResult && ContentLengthRequired) break;

      bool continues = false;
      if (!headers.empty()) {
        continues = ContinuesAt(request, offset, expectedTotal, validator);
        // A 206 for other bytes (or another file) is no start of a file either: ask for all of it.
        if (!continues && request.Status() == 206) {
          Log(log::kDownload, "the server answered the resumption from byte " + std::to_string(offset) +
                                  " with another range: asking for the whole file");
          offset = 0;
          validator.clear();
          if (resumptions < kMaxResumptions) {
            ++resumptions;
            continue;
          }
          FDownloadResult = false;
          break;
        }
        if (!continues)
          Log(log::kDownload, "the file changed on the server (or the server sent all of it): starting over");
      }

      if (continues) {
        SetFileSize(expectedTotal);
      } else if (FDownloadResult) {
        SetFileSize(ContentLengthToInt(lengthText));
      }
      SetDownloadedSize(continues ? offset : 0);
      if (ToFile && !continues) {
        if (resumable) {
          validator = ValidatorOf(request);
          expectedTotal = FFileSize64;
        }
        std::optional<std::uint64_t> room;
        try {
          FileDestination target = DownloadDestination(LocalFileName);
          // A length that cannot fit fails before a byte is written, rather than fill the disk.
          room = FreeSpace(target.folder());
          if (file) {
            file->Restart();
          } else if (!room || FFileSize64 <= 0 || static_cast<std::uint64_t>(FFileSize64) <= *room) {
            // With a key the name is taken only once the signature verified (see DownloadUpdate).
            const WriteMode mode = resumable             ? WriteMode::kResumable
                                   : FPublicKey.empty() ? WriteMode::kInPlace
                                                        : WriteMode::kViaTemporary;
            file = std::make_unique<FileWriter>(std::move(target), mode);
            if (resumable) file->Restart();  // whatever an earlier run left does not continue here
          }
          if (file && resumable)
            WritePartialRecord(where->folder(), where->name(),
                               PartialRecord{address, validator, FFileSize64, SecondsSinceEpoch()});
        } catch (const std::system_error& e) {
          Log(log::kDownload, "cannot create " + ToUtf8(LocalFileName) + ": " + e.what());
          throw;
        }
        if (!file) {
          Log(log::kDownload, "not enough disk space for " + ToUtf8(LocalFileName) + ": " + std::to_string(FFileSize64) +
                                  " bytes announced, " + std::to_string(*room) + " free");
          CloseInternetHandles(request, connection, internet);
          FDownloadResult = false;
          DoDownloadError();
          return;
        }
        // Hashed as it streams, so a signed download needs no second pass over the file.
        if (!FPublicKey.empty()) FDigest = std::make_unique<Sha256>();
      } else if (ToFile && continues && !FPublicKey.empty() && !FDigest) {
        // The signature covers the whole file: what an earlier run wrote is hashed first.
        FDigest = std::make_unique<Sha256>();
        file->ReadExisting([this](const unsigned char* data, std::size_t count) { FDigest->Update(data, count); });
      }

      const unsigned char* block = nullptr;  // inside the request's buffer until its next read
      bool resume = false;
      bool progressed = false;  // this response brought bytes of the file
      for (;;) {
        // Tested before every read, and after a read that an Abort cut short while it waited.
        const bool readRefused = !FAborting && !request.ReadInPlace(kBlockSize, block, FDownloadSize);
        if (readRefused && sent) LogRequestFailure(URL, request);  // a failed Send was logged
        const bool readFailed = FAborting || readRefused || FDownloadSize == 0;
        if (FAborting) {
          if (file) file->Close();  // what was written stays on disk (a temporary file goes)
          CloseInternetHandles(request, connection, internet);
          FDownloadResult = false;
          return;
        }
        if (readFailed) {
          // A response that brought bytes restores the whole budget: a connection that keeps
          // dropping while the file grows is worth following to its end.
          if (progressed) resumptions = 0;
          resume = readRefused && resumable && FFileSize64 > 0 && MayResume(request.Error()) &&
                   resumptions < kMaxResumptions && FDownloadedSize64 < static_cast<std::uint64_t>(FFileSize64);
          break;
        }
        if (ToFile) {
          // Never more than announced: a body that outgrows a length the layer could not frame
          // (a signed or negative one) would otherwise fill the disk.
          const std::int64_t room =
              std::max<std::int64_t>(0, FFileSize64 - static_cast<std::int64_t>(FDownloadedSize64));
          if (room == 0) break;
          FDownloadSize = static_cast<std::uint32_t>(std::min<std::int64_t>(room, FDownloadSize));
          file->Write(block, FDownloadSize);
          if (FDigest) FDigest->Update(block, FDownloadSize);
        } else {
          if (text.size() + FDownloadSize > kMaxPageCharacters) {
            tooLarge = true;
            break;
          }
          AppendAnsi(text, block, FDownloadSize);
        }
        SetDownloadedSize(FDownloadedSize64 + FDownloadSize);
        progressed = true;
        DoDownload();
        Application().ProcessMessages();
      }
      if (!resume) break;
      ++resumptions;
      offset = FDownloadedSize64;
    }

    if (FDownloadResult || !ContentLengthRequired) {
      if (ToFile) {
        // Compared as wide integers: a negative Content-Length never matches.
        FDownloadResult = static_cast<std::int64_t>(FDownloadedSize64) == FFileSize64;
        file->Close();
        if (FDownloadResult && resumable && FPublicKey.empty()) {
          try {
            file->Commit();
          } catch (const std::system_error& e) {
            Log(log::kDownload, std::string("the complete update file cannot take its name: ") + e.what());
            throw;
          }
          RemovePartialDownload(where->folder(), where->name());
        } else if (FDownloadResult && !file->TemporaryName().empty()) {
          // A complete temporary file waits for its signature; any other goes before the error event.
          FPendingUpdate = std::move(file);
        }
        file.reset();
      } else {
        FDownloadResult = FDownloadedSize64 > 0 && !tooLarge;
      }
    }

    CloseInternetHandles(request, connection, internet);
    if (!FDownloadResult)
      DoDownloadError();
    else if (!ToFile)
      *FInfo = SplitLines(text);
  } catch (...) {
    // Any error inside the transfer, a handler's included, is a failed transfer without an event;
    // the holders release the file and the handles on the way out.
    FDownloadResult = false;
  }
}
