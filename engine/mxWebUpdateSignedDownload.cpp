/*
 * Hashes an update file with SHA-256 while it downloads and holds the finished file until its
 * signature is judged: Reset, then StartFile or ContinueFile, Add for each block, Keep, and
 * finally DigestHex with Commit or Discard.
 */
#include "mxWebUpdateSignedDownload.h"

#include "FileWriter.h"
#include "Signing.h"

namespace korvanta::engine {

using korvanta::platform::FileWriter;
using korvanta::platform::Sha256;

SignedDownload::SignedDownload() = default;
SignedDownload::~SignedDownload() = default;

void SignedDownload::Reset() noexcept {
  digest_.reset();
  Discard();
}

void SignedDownload::StartFile() { digest_ = std::make_unique<Sha256>(); }

void SignedDownload::ContinueFile(const FileWriter& file) {
  // A running digest is kept; otherwise the bytes already on disk are hashed first, so a resumed
  // file's digest covers it from byte 0.
  if (digest_) return;
  digest_ = std::make_unique<Sha256>();
  file.ReadExisting([this](const unsigned char* data, std::size_t count) { digest_->Update(data, count); });
}

void SignedDownload::Add(const unsigned char* data, std::size_t count) {
  if (digest_) digest_->Update(data, count);
}

void SignedDownload::Keep(std::unique_ptr<FileWriter> file) { file_ = std::move(file); }

std::optional<std::string> SignedDownload::DigestHex() {
  if (!file_ || !digest_) return std::nullopt;
  return digest_->FinalHex();
}

void SignedDownload::Commit() {
  std::unique_ptr<FileWriter> file = std::move(file_);
  file->Commit();
}

void SignedDownload::Discard() noexcept {
  if (file_) file_->Discard();
  file_.reset();
}

}  // namespace korvanta::engine
