// The publisher's side of a signed update: key pairs, the update archive, its signature and the
// information page that announces it, each checked by reading it back as the updater will.
#pragma once

#include "ChunkRelease.h"
#include "UpdaterFacts.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvanta::publish {

// Every refusal and failure of the tool; the text says what to change.
class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The root of the git work tree that `path` would lie in (a folder above it holding ".git"), if any.
std::optional<std::filesystem::path> GitWorkTreeOf(const std::filesystem::path& path);

// Writes a new key pair: the secret key readable by its owner only, the public key for the
// Updater's build. Refuses to replace an existing file and refuses one file for both keys; a
// failure leaves neither file behind. Refuses a secret key inside a git work tree unless
// `allowInGitWorkTree`: one "git add ." there publishes it. Returns the public key (base64).
std::string WriteKeyPair(const std::filesystem::path& secretKeyFile, const std::filesystem::path& publicKeyFile,
                         bool allowInGitWorkTree = false);

// The first line of a key file, without surrounding blanks.
std::string ReadKeyFile(const std::filesystem::path& file);

// The facts the page announces (UTF-8 text).
struct PageFacts {
  std::string productName = "Korvanta";
  std::string version;
  std::string download;                     // where Update.zip will live
  std::string clientFileName = "Update.zip";
  std::string author;
  std::string email;
  std::string runParameters;
  std::string signature;                    // filled by Publish
  std::string manifest;                     // the manifest's address; filled by Publish
};

struct PublishRequest {
  std::filesystem::path folder;     // the new files, as they are to lie in the installation
  std::filesystem::path outFolder;  // receives the archive, its manifest and the page
  std::string secretKey;            // base64
  PageFacts facts;
  std::string pageName = "webupdate.htm";
  std::string productTag{kUpdaterTags.productName};  // must be the tag the Updater reads
  std::string notesHtml;                      // the page's body; a short default when empty
  bool force = false;                         // publish even when the version is not newer
  ChunkOptions chunks;                        // which entries are chunked; the earlier releases
  // The largest archive that may go out; only tests lower it.
  std::uintmax_t largestArchive = kLargestFetchableArchive;
};

struct PublishResult {
  std::filesystem::path archive, page, manifest;
  std::size_t files = 0, folders = 0;
  std::uintmax_t archiveBytes = 0;
  std::string digestHex;
  std::string publicKey;
  ChunkPrepared chunks;  // chunks.any: the chunk files went out too (their folder is gone then)
};

// "Update.zip" of the folder's files and folders, paths relative to it, Unix modes kept.
// Symbolic links and special files are refused. Returns the count of files and folders.
std::pair<std::size_t, std::size_t> BuildArchive(const std::filesystem::path& folder,
                                                 const std::filesystem::path& archive);

// The information page in Windows-1252, one META line per fact in the form the updater reads.
// Refuses a value the reader could not carry back whole.
std::string PageBytes(const PageFacts& facts, const std::string& productTag, const std::string& notesHtml);

// True when a player whose version.txt says `installed` is offered `published`: the Updater's
// standard version rule, part by part from the left over as many parts as `installed` has.
bool IsNewerForUpdater(std::u16string_view installed, std::u16string_view published);

// The manifest's address: the download address with its last path part (and any query or
// fragment) replaced by the manifest's name.
std::string ManifestAddress(std::string_view download);

// Extracts `archive` into `scratch` (a new, empty folder) with the Updater's extractor and
// settings and compares the result with `folder`: every file and folder by name, content and
// permission bits, and nothing more. Throws PublishError naming the first difference.
void CompareInstalledTree(const std::filesystem::path& folder, const std::filesystem::path& archive,
                          const std::filesystem::path& scratch);

// Refuses, before anything is written, every release that would fail its players: a version
// version.txt does not carry, one with a part the Updater reads as 0, one not newer than the page
// already in the output folder (unless forced), another client-side name or product tag than the
// Updater's, a download address that does not name the archive, a file name that would not install
// as it is. Then builds the archive, signs its digest with the page facts that decide the install and reads everything back as the
// Updater will: the archive through its extractor, the page through the component's own reader,
// the signature through its check; and the archive's signed manifest, read back and verified.
// Entries of at least request.chunks.threshold bytes are chunked as well (PrepareChunks), against
// the earlier releases named. Only then is the output folder made and the files put there, in the
// order they are to be uploaded: the archive, the packs, the deltas, the chunk index, its
// descriptor, the manifest and the page.
// Throws PublishError on any refusal or mismatch.
PublishResult Publish(PublishRequest request);

}  // namespace korvanta::publish
