// A signed update file on its way to its name: its SHA-256, worked out as the bytes stream in, and
// the complete file under its temporary name until the page's signature has been judged for it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvanta::platform {
class FileWriter;
class Sha256;
}  // namespace korvanta::platform

namespace korvanta::engine {

class SignedDownload {
 public:
  SignedDownload();
  ~SignedDownload();
  SignedDownload(const SignedDownload&) = delete;
  SignedDownload& operator=(const SignedDownload&) = delete;

  // Forgets the digest and removes a file that was never judged: a new download begins.
  void Reset() noexcept;
  // The file starts from its first byte: the digest starts afresh.
  void StartFile();
  // The file goes on from what an earlier run wrote. The signature covers the whole file, so
  // those bytes are hashed first, unless this transfer has been hashing them as they came.
  void ContinueFile(const korvanta::platform::FileWriter& file);
  void Add(const unsigned char* data, std::size_t count);
  // The complete file, kept under its temporary name until Commit or Discard.
  void Keep(std::unique_ptr<korvanta::platform::FileWriter> file);
  // The kept file's SHA-256 in hexadecimal; nothing when no complete file is kept.
  std::optional<std::string> DigestHex();
  // Gives the kept file its name; throws std::system_error when that fails (the file goes then).
  void Commit();
  // Removes the kept file.
  void Discard() noexcept;

 private:
  std::unique_ptr<korvanta::platform::Sha256> digest_;
  std::unique_ptr<korvanta::platform::FileWriter> file_;
};

}  // namespace korvanta::engine
