// One run of TmxWebUpdate::TransferURL as an explicit state machine. Each state has one handler
// that does its work and names the next state; SetState is the only place the state changes, and
// it logs every change; Finish is the one way out of a transfer that was not ended by an error.
#pragma once

#include "Http.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TmxWebUpdate;

namespace korvanta::platform {
class FileDestination;
class FileWriter;
}  // namespace korvanta::platform

namespace korvanta::engine {

class SignedDownload;

enum class TransferState {
  Connecting,  // the root handle and the connection
  Sending,     // a request goes out; its response's headers are awaited
  Answered,    // the headers are in: judged, and the local file started or continued
  Receiving,   // the body, block by block
  Pausing,     // a lost connection, before it is asked again
  Completed,   // the body ended: the result rules decide the outcome
  Failed,      // ended without a result: false, and OnDownloadError
  Aborted,     // Abort: false, and no event
  Raised,      // an error raised inside: false, no event, everything released by its holder
};

std::string_view TransferStateName(TransferState state);

// What TransferURL was asked to do.
struct TransferRequest {
  std::u16string url;
  std::u16string userName;
  std::u16string password;
  bool contentLengthRequired = false;
  bool toFile = false;
  std::u16string localFileName;
};

class Transfer {
 public:
  Transfer(TmxWebUpdate& component, TransferRequest request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The whole transfer; its outcome is left in the component. Never throws.
  void Run() noexcept;

 private:
  void Step();
  void SetState(TransferState next, std::string_view reason) noexcept;
  // One handler per working state.
  void Connect();
  void Send();
  void Answer();
  void Receive();
  void Pause();
  // The one end of a transfer that reached Completed, Failed or Aborted.
  void Finish();

  void PrepareResumption();
  // Another request after a failed one while the budget lasts; Failed otherwise.
  void AskAgain(bool mayResume, std::string_view reason);
  bool StartFile();
  bool ReadBlock(const unsigned char*& block);
  void Keep(const unsigned char* block);
  bool WantsResumption() const;
  bool FinishFile();
  bool FinishPage() const;
  std::string Address() const;

  TmxWebUpdate& c_;
  const TransferRequest r_;
  TransferState state_ = TransferState::Connecting;
  SignedDownload* signed_ = nullptr;  // the component's, when the file must verify
  const bool resumable_;

  platform::InternetHandle internet_;
  platform::ConnectionHandle connection_;
  platform::RequestHandle request_;
  std::u16string objectPath_;
  std::function<bool()> idle_;
  std::unique_ptr<platform::FileWriter> file_;
  std::u16string text_;  // memory mode: the page so far
  bool tooLarge_ = false;

  // The response in hand.
  std::vector<std::string> headers_;  // the resumption headers it was asked with
  bool sent_ = false;
  bool hasLength_ = false;
  bool readRefused_ = false;  // its body ended by a failed read, not at its end

  // Resumption: where the file goes, the byte the next request continues from, the If-Range
  // validator, the whole file's length, the furthest length the file reached, and the requests in
  // a row that took it no further.
  std::unique_ptr<platform::FileDestination> where_;
  std::uint64_t offset_ = 0;
  std::string validator_;
  std::int64_t expectedTotal_ = 0;
  std::uint64_t furthest_ = 0;
  int resumptions_ = 0;
};

}  // namespace korvanta::engine
