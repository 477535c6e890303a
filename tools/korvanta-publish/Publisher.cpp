#include "Publisher.h"

#include "ArchiveDescription.h"
#include "Errors.h"
#include "ChunkIndex.h"
#include "Install.h"
#include "Manifest.h"
#include "PathRules.h"
#include "ScratchFolder.h"
#include "Signing.h"
#include "Text.h"
#include "TextFile.h"
#include "UniqueFd.h"
#include "ZipExtractor.h"
#include "mxWebUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

namespace korvanta::publish {

namespace fs = std::filesystem;
namespace p = korvanta::platform;

namespace {

// Owns a libzip archive; discarded (nothing written) unless closed successfully.
class ZipArchive {
 public:
  ZipArchive(const fs::path& path, int flags) {
    int error = 0;
    archive_ = zip_open(path.c_str(), flags, &error);
    if (!archive_) {
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      const std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw PublishError("cannot open " + path.string() + ": " + text);
    }
  }
  ~ZipArchive() {
    if (archive_) zip_discard(archive_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  zip_t* get() const { return archive_; }
  std::string Error() const { return zip_strerror(archive_); }
  void Close() {
    if (zip_close(archive_) != 0) throw PublishError("cannot write the archive: " + Error());
    archive_ = nullptr;
  }

 private:
  zip_t* archive_ = nullptr;
};

void WriteNewFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  p::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) throw PublishError("cannot create " + path.string() + ": " + std::strerror(errno));
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd.get()) != 0)
    throw PublishError("cannot write " + path.string() + ": " + std::strerror(errno));
}

// Written beside its place and renamed, so a page is never seen half-written on the server.
void ReplaceFile(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  fs::remove(temp);
  WriteNewFile(temp, bytes, 0644);
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp);
    throw PublishError("cannot write " + path.string() + ": " + ec.message());
  }
}

bool Inside(const fs::path& inner, const fs::path& outer) {
  const fs::path a = fs::weakly_canonical(inner), b = fs::weakly_canonical(outer);
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

// A fact's value as the page will carry it; refused when the tag reader would not give it back.
std::string PageValue(const char* what, const std::string& utf8) {
  const std::u16string text = p::FromUtf8(utf8);
  if (p::ToUtf8(text) != utf8) throw PublishError(std::string(what) + " is not valid UTF-8");
  if (text.find_first_of(u"\"\r\n") != std::u16string::npos)
    throw PublishError(std::string(what) + " must not contain a double quote or a line break");
  // The reader looks for the closing quote within 255 characters of the value's start.
  if (text.size() > 254) throw PublishError(std::string(what) + " is longer than 254 characters");
  auto bytes = p::EncodeAnsi(text);
  if (!bytes) throw PublishError(std::string(what) + " has a character that Windows-1252 cannot carry");
  return *bytes;
}

std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The entry's Unix attributes: file type and permission bits; never set-id bits.
zip_uint32_t UnixAttributes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw PublishError("cannot read " + path.string() + ": " + std::strerror(errno));
  return static_cast<zip_uint32_t>((st.st_mode & (S_IFMT | 0777)) << 16);
}

// A name or value as a message shows it: valid UTF-8 as it is, any other byte as \xNN.
std::string Shown(std::string_view bytes) {
  std::string out;
  auto it = bytes.begin();
  for (;;) {
    const auto bad = utf8::find_invalid(it, bytes.end());
    out.append(it, bad);
    if (bad == bytes.end()) return out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(*bad);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
    it = bad + 1;
  }
}

std::string Quoted(std::string_view bytes) {
  std::string quoted(1, '"');  // appended piece by piece: GCC 12 warns falsely on "\"" + std::string
  quoted += Shown(bytes);
  quoted += '"';
  return quoted;
}

std::string ModeText(mode_t mode) {
  std::string text(3, '0');
  for (int i = 0; i < 3; ++i) text[static_cast<std::size_t>(2 - i)] = static_cast<char>('0' + ((mode >> (3 * i)) & 7));
  return text;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PublishError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every part must be a whole decimal number that the Updater reads as itself: there a blank, a
// letter or an empty part silently counts as 0, and the release compares as another version.
void CheckVersionParts(const std::string& version) {
  std::string_view rest = version;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const bool digits =
        !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool zero = digits && part.find_first_not_of('0') == std::string_view::npos;
    if (!digits || (!zero && mxVersion::PartToInt(p::FromUtf8(part)) == 0))
      throw PublishError("the version " + Quoted(version) + " has a part the Updater reads as 0 (" + Quoted(part) +
                         "): write whole numbers separated by dots, such as 0.4.0.0");
    if (dot == std::string_view::npos) return;
    rest.remove_prefix(dot + 1);
  }
}

// The file name part of an address's path, without a query or a fragment.
std::string_view AddressFileName(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t path = rest.find('/');
  if (path == std::string_view::npos) return {};
  return rest.substr(rest.rfind('/') + 1);
}

// The names the Updater itself fixes: anything else makes every player's update fail.
void CheckUpdaterNames(const PublishRequest& r) {
  if (r.facts.clientFileName != kUpdateArchive)
    throw PublishError("the client-side name must be \"Update.zip\", the only name the Updater extracts: with " +
                       Quoted(r.facts.clientFileName) + " players would see \"File not found.\"");
  if (r.productTag != kUpdaterTags.productName)
    throw PublishError("the product tag must be \"" + std::string(kUpdaterTags.productName) +
                       "\", the tag the Updater reads: with " + Quoted(r.productTag) +
                       " players would see \"Cannot download data from the web!\"");
  const std::string_view file = AddressFileName(r.facts.download);
  if (file != kUpdateArchive)
    throw PublishError("the download address must name the archive you upload, \"Update.zip\": " +
                       Quoted(r.facts.download) + " names " + Quoted(file));
}

// Editors save text with a byte-order mark; the Updater reads its bytes as characters of the
// version, and the release then compares as another one.
void CheckNoByteOrderMark(const fs::path& file, const std::string& version) {
  static constexpr std::pair<std::string_view, const char*> kMarks[] = {
      {"\xEF\xBB\xBF", "a UTF-8 byte-order mark (EF BB BF)"},
      {"\xFF\xFE", "a UTF-16 byte-order mark (FF FE)"},
      {"\xFE\xFF", "a UTF-16 byte-order mark (FE FF)"},
  };
  std::ifstream in(file, std::ios::binary);
  char head[3] = {};
  in.read(head, sizeof head);
  const std::string_view start(head, static_cast<std::size_t>(in.gcount()));
  for (const auto& [mark, name] : kMarks)
    if (start.starts_with(mark))
      throw PublishError(std::string("version.txt begins with ") + name +
                         ", which the Updater reads as part of the version: players would be offered this update "
                         "again after installing it; save it as plain text without the mark, first line " +
                         version);
}

// The installed version after the update is version.txt's first line, read as the Updater reads
// it; when it is not the published version, every later check offers the same update again.
void CheckVersionFile(const fs::path& folder, const std::string& version) {
  CheckNoByteOrderMark(folder / kVersionFile, version);
  std::u16string line;
  try {
    line = p::ReadFirstLine(p::FromUtf8((folder / kVersionFile).string()));
  } catch (const p::EPlatformError& e) {
    throw PublishError("the new files hold no readable version.txt (" + std::string(e.what()) +
                       "): the Updater reads the installed version from its first line; add one whose first line is " +
                       version);
  }
  if (line != p::FromUtf8(version))
    throw PublishError("version.txt's first line is " + Quoted(p::ToUtf8(line)) + ", not " + version +
                       ": players would be offered this update again after installing it; make its first line " +
                       version);
}

// The page already published is what players were last offered: a version that is not newer than
// it never reaches those who installed that one.
void CheckNewerThanPublished(const fs::path& page, const std::string& version) {
  if (!fs::exists(fs::symlink_status(page))) return;
  TmxWebUpdate reader;
  UseUpdaterTags(*reader.TagInfo());
  reader.ReadInfoPage(ReadBytes(page));
  const std::u16string published = reader.ProductVersion();
  if (published.empty())
    throw PublishError("the page already at " + page.string() +
                       " names no version the Updater reads: remove it, or publish with --force");
  if (!IsNewerForUpdater(published, p::FromUtf8(version)))
    throw PublishError("the version " + version + " is not newer than " + p::ToUtf8(published) +
                       ", the version of the page already at " + page.string() +
                       ": players who installed that one would see \"There is no update available!\"; raise the "
                       "version, or publish with --force");
}

// Every file and folder below `folder`, sorted; a folder that cannot be listed is named.
std::vector<fs::path> ListTree(const fs::path& folder) {
  std::vector<fs::path> paths;
  try {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
  } catch (const fs::filesystem_error& e) {
    throw PublishError("the folder " + Quoted(e.path1().lexically_relative(folder).generic_string()) +
                       " is unreadable (" + e.code().message() + "): make it readable and listable (chmod u+rx)");
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The archive keeps each file's mode, so a file its owner cannot read installs unreadable for the
// player too; and one the tool cannot open cannot be packed.
void CheckReadable(const fs::path& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw PublishError("cannot read " + Quoted(name) + ": " + std::strerror(errno));
  const bool folder = S_ISDIR(st.st_mode);
  const mode_t needed = folder ? (S_IRUSR | S_IXUSR) : S_IRUSR;
  if (S_ISREG(st.st_mode) || folder) {
    if ((st.st_mode & needed) != needed)
      throw PublishError(std::string("the ") + (folder ? "folder " : "file ") + Quoted(name) +
                         " is unreadable (mode " + ModeText(st.st_mode) + "): players would get it so too; chmod u+" +
                         (folder ? "rx" : "r") + " it");
  }
  if (S_ISREG(st.st_mode)) {
    const p::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
      throw PublishError("the file " + Quoted(name) + " is unreadable (" + std::strerror(errno) +
                         "): make it readable for the user who publishes");
  }
}

// Each name must install as it is: the extractor reads entry names as UTF-8, takes a backslash
// for a separator and skips a name with a drive or a ".." part or in the Updater's private folder;
// the client's file system drops a trailing dot or blank and does not tell letter case apart; and
// whatever system publishes, Windows refuses device names ("nul.txt") and some characters, which
// PlaceOfEntry refuses, naming the part. Refused by name, in a stable order.
void CheckFileNames(const fs::path& folder) {
  std::map<std::string, std::string> byPlace;  // where a name lands (letter case folded) -> the name as it is
  for (const fs::path& path : ListTree(folder)) {
    const std::string name = path.lexically_relative(folder).generic_string();
    const std::string part = path.filename().string();
    CheckReadable(path, name);
    const std::string top = name.substr(0, name.find('/'));
    if (p::IsReservedName(top))
      throw PublishError("the name " + Quoted(top) + " is reserved: the Updater keeps its own records in \"" +
                         p::kInstallFolderName + "\" and installs nothing there; rename it");
    if (!utf8::is_valid(part.begin(), part.end()))
      throw PublishError("the file name " + Quoted(name) +
                         " is not valid UTF-8: the Updater would install it under another name; rename it");
    if (part.find('\\') != std::string::npos)
      throw PublishError("the file name " + Quoted(name) +
                         " holds a backslash, which the Updater takes for a folder separator; rename it");
    if (part.back() == '.' || part.back() == ' ')
      throw PublishError("the file name " + Quoted(name) +
                         " ends in a dot or a blank, which the client's file system drops; rename it");
    const p::EntryPlace place = p::PlaceOfEntry(name);
    if (!place.placed()) throw PublishError("the Updater would skip " + Quoted(name) + ": " + place.refusal + "; rename it");
    const auto [other, fresh] = byPlace.emplace(p::PlaceKey(place.parts), name);
    if (!fresh)
      throw PublishError("the file names " + Quoted(other->second) + " and " + Quoted(name) +
                         " differ only in letter case, which the client's file system does not tell apart: one "
                         "would replace the other; rename one");
  }
}

struct TreeItem {
  bool folder = false;
  fs::perms permissions = fs::perms::none;
};

std::map<std::string, TreeItem> ReadTree(const fs::path& root) {
  std::map<std::string, TreeItem> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = entry.symlink_status();
    tree[entry.path().lexically_relative(root).generic_string()] = {fs::is_directory(status), status.permissions()};
  }
  return tree;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(64 * 1024), by(64 * 1024);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return !x.bad() && !y.bad() && x.eof() && y.eof();
}

// A private folder beside the output (on its file system, so the archive moves there by a rename).
// The output folder itself is made only when the release is ready.
fs::path StagingBase(const fs::path& outFolder) {
  fs::path base = fs::absolute(outFolder).lexically_normal();
  if (base.filename().empty()) base = base.parent_path();
  while (!fs::exists(base)) base = base.parent_path();
  if (!fs::is_directory(base)) throw PublishError(base.string() + " is not a folder");
  return base;
}
// The archive's manifest, signed, and read back as an updater reads it: same description, a
// signature that verifies for the version, ranges that fit the archive.
std::string SignedManifest(const fs::path& archive, const std::string& version, const std::string& secretKey,
                           const std::string& publicKey) {
  p::Manifest described;
  std::string text;
  try {
    described = DescribeArchive(archive.string(), version);
    text = p::SignedManifestText(described, secretKey);
  } catch (const std::exception& e) {
    throw PublishError(std::string("cannot write the archive's manifest: ") + e.what());
  }
  std::string why;
  const std::optional<p::ParsedManifest> parsed = p::ParseManifest(text, &why);
  if (!parsed) throw PublishError("the manifest does not read back: " + why);
  if (parsed->manifest != described) throw PublishError("the manifest reads back as another description");
  if (!p::VerifyManifest(*parsed, publicKey, version))
    throw PublishError("the manifest's signature does not verify for version " + version);
  if (const auto problem = p::ManifestRangeProblem(parsed->manifest))
    throw PublishError("the manifest's ranges do not fit the archive: " + *problem);
  if (parsed->manifest.archiveSize != fs::file_size(archive) ||
      parsed->manifest.archiveSha256 != p::FileSha256Hex(archive.string()))
    throw PublishError("the manifest does not describe the archive built");
  return text;
}

// Puts a file of the release into the output folder under its name. A name that is a digest
// (packs, deltas) already there stays when it is the source itself or its bytes match the name;
// otherwise it is replaced. An earlier release's pack is linked, or copied, from its folder.
void PlaceFile(const fs::path& source, const fs::path& target, bool namedByDigest, bool move) {
  std::error_code ec;
  if (namedByDigest && fs::exists(target) && fs::file_size(target, ec) == fs::file_size(source, ec) && !ec) {
    if (fs::equivalent(source, target, ec) && !ec) return;
    try {
      if (p::FileSha256Hex(target.string()) == target.stem().string()) return;
    } catch (const std::system_error&) {
      // Unreadable: replaced below like any other wrong bytes.
    }
  }
  fs::create_directories(target.parent_path());
  if (move) {
    fs::rename(source, target, ec);
  } else {
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
    fs::remove(temp);
    fs::create_hard_link(source, temp, ec);
    if (ec) fs::copy_file(source, temp, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) fs::remove(temp);
  }
  if (ec) throw PublishError("cannot write " + target.string() + ": " + ec.message());
}

// The chunk files, in the order they are to be uploaded: the packs and the deltas, then the index,
// then its descriptor, which names them all. Without chunked entries, the last release's index and
// descriptor leave: they describe another archive.
void PlaceChunkFiles(const ChunkPrepared& chunks, const fs::path& out) {
  if (!chunks.any) {
    for (std::string_view name : {p::kChunksDescriptorName, p::kChunkIndexName}) fs::remove(out / name);
    return;
  }
  for (std::size_t i = 0; i < chunks.packFiles.size(); ++i) {
    const bool fresh = chunks.packFiles[i] == "chunks/" + chunks.newPack + ".pack";
    PlaceFile(chunks.packSources[i], out / chunks.packFiles[i], true, fresh);
  }
  for (const std::string& delta : chunks.deltaFiles) PlaceFile(chunks.folder / delta, out / delta, true, true);
  PlaceFile(chunks.folder / p::kChunkIndexName, out / p::kChunkIndexName, false, true);
  PlaceFile(chunks.folder / p::kChunksDescriptorName, out / p::kChunksDescriptorName, false, true);
}

}  // namespace

std::optional<fs::path> GitWorkTreeOf(const fs::path& path) {
  for (fs::path folder = fs::weakly_canonical(fs::absolute(path)).parent_path();; folder = folder.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / ".git", ec))) return folder;
    if (folder == folder.root_path() || folder.empty()) return std::nullopt;
  }
}

std::string WriteKeyPair(const fs::path& secretKeyFile, const fs::path& publicKeyFile, bool allowInGitWorkTree) {
  if (fs::weakly_canonical(secretKeyFile) == fs::weakly_canonical(publicKeyFile))
    throw PublishError("the secret key and the public key need two different files");
  if (const auto workTree = GitWorkTreeOf(secretKeyFile); workTree && !allowInGitWorkTree)
    throw PublishError("refusing to write the secret key " + secretKeyFile.string() + " inside the git work tree " +
                       workTree->string() +
                       ": one \"git add\" there would publish it; write it outside any repository (such as "
                       "~/.korvanta-publisher/publisher.key), or pass --allow-git-work-tree if the path is ignored "
                       "and the repository private");
  for (const fs::path& f : {secretKeyFile, publicKeyFile})
    if (fs::exists(fs::symlink_status(f))) throw PublishError(f.string() + " exists already; not replaced");
  const p::SigningKeyPair pair = p::GenerateSigningKeyPair();
  WriteNewFile(secretKeyFile, pair.secretKeyBase64 + "\n", 0600);
  try {
    WriteNewFile(publicKeyFile, pair.publicKeyBase64 + "\n", 0644);
  } catch (...) {
    // A secret key without its public half is of no use and must not lie about.
    std::error_code ec;
    fs::remove(secretKeyFile, ec);
    fs::remove(publicKeyFile, ec);
    throw;
  }
  return pair.publicKeyBase64;
}

std::string ReadKeyFile(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) throw PublishError("cannot read the key file " + file.string());
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

std::pair<std::size_t, std::size_t> BuildArchive(const fs::path& folder, const fs::path& archive) {
  if (!fs::is_directory(folder)) throw PublishError(folder.string() + " is not a folder");
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());

  fs::remove(archive);
  ZipArchive zip(archive, ZIP_CREATE | ZIP_EXCL);
  std::size_t files = 0, folders = 0;
  for (const fs::path& path : paths) {
    const std::string name = path.lexically_relative(folder).generic_string();
    const fs::file_status status = fs::symlink_status(path);
    zip_int64_t index = -1;
    if (fs::is_symlink(status)) {
      throw PublishError("refusing the symbolic link " + name + ": the updater installs no links");
    } else if (fs::is_directory(status)) {
      index = zip_dir_add(zip.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
      ++folders;
    } else if (fs::is_regular_file(status)) {
      zip_source_t* source = zip_source_file(zip.get(), path.c_str(), 0, -1);
      if (!source) throw PublishError("cannot read " + path.string() + ": " + zip.Error());
      index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
      ++files;
    } else {
      throw PublishError("refusing " + name + ": not a file or a folder");
    }
    if (index < 0) throw PublishError("cannot add " + name + ": " + zip.Error());
    if (zip_file_set_external_attributes(zip.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         UnixAttributes(path)) != 0)
      throw PublishError("cannot keep the mode of " + name + ": " + zip.Error());
  }
  if (files == 0) throw PublishError(folder.string() + " holds no file to publish");
  zip.Close();
  return {files, folders};
}

std::string PageBytes(const PageFacts& facts, const std::string& productTag, const std::string& notesHtml) {
  if (facts.version.empty()) throw PublishError("the version is empty");
  if (facts.productName.empty()) throw PublishError("the product name is empty");
  if (!(facts.download.starts_with("http://") || facts.download.starts_with("https://")))
    throw PublishError("the download address must begin with http:// or https://");
  if (facts.clientFileName.empty() || facts.clientFileName.find_first_of("/\\:") != std::string::npos ||
      facts.clientFileName == "." || facts.clientFileName == "..")
    throw PublishError("the client-side name must be a plain file name");

  const TagNames& tags = kUpdaterTags;
  const std::pair<std::string_view, std::string> lines[] = {
      {productTag, PageValue("the product name", facts.productName)},
      {tags.version, PageValue("the version", facts.version)},
      {tags.download, PageValue("the download address", facts.download)},
      {tags.clientFileName, PageValue("the client-side name", facts.clientFileName)},
      {tags.author, PageValue("the author", facts.author)},
      {tags.email, PageValue("the e-mail", facts.email)},
      {tags.runParameters, PageValue("the run parameters", facts.runParameters)},
      {tags.signature, PageValue("the signature", facts.signature)},
  };
  const std::string title = HtmlEscaped(facts.productName + " " + facts.version);
  std::string page = "<HTML>\r\n<HEAD>\r\n<TITLE>" + PageValue("the title", title) + "</TITLE>\r\n";
  for (const auto& [tag, value] : lines)
    page += "<META NAME=\"" + std::string(tag) + "\" CONTENT=\"" + value + "\">\r\n";
  // Only a release with a manifest names one: an updater that finds none updates in full.
  if (!facts.manifest.empty())
    page += "<META NAME=\"" + std::string(tags.manifest) + "\" CONTENT=\"" +
            PageValue("the manifest address", facts.manifest) + "\">\r\n";
  page += "</HEAD>\r\n<BODY>\r\n";
  if (notesHtml.empty()) {
    page += "<P>" + PageValue("the title", title) + "</P>\r\n";
  } else {
    auto notes = p::EncodeAnsi(p::FromUtf8(notesHtml));
    if (!notes) throw PublishError("the notes have a character that Windows-1252 cannot carry");
    page += *notes + "\r\n";
  }
  page += "</BODY>\r\n</HTML>\r\n";
  return page;
}

std::string ManifestAddress(std::string_view download) {
  const std::string_view path = download.substr(0, download.find_first_of("?#"));
  return std::string(path.substr(0, path.rfind('/') + 1)) + std::string(kUpdateManifest);
}

bool IsNewerForUpdater(std::u16string_view installed, std::u16string_view published) {
  return mxVersion::IsNewer(installed, published, vfStandard);
}

void CompareInstalledTree(const fs::path& folder, const fs::path& archive, const fs::path& scratch) {
  // The window's extractor settings: the working folder as base, folders made, stored paths kept.
  p::ZipExtractor unzip;
  unzip.setBaseDirectory(p::FromUtf8(scratch.string() + "/"));
  unzip.setCreateFolders(true);
  unzip.setRestorePaths(true);
  try {
    unzip.setFileName(p::FromUtf8(archive.string()));
    unzip.ExtractFiles(u"*");
  } catch (const p::EPlatformError& e) {
    throw PublishError("the archive does not read back: " + std::string(e.what()));
  }
  const std::map<std::string, TreeItem> wanted = ReadTree(folder), installed = ReadTree(scratch);
  for (const auto& [name, item] : wanted) {
    const auto it = installed.find(name);
    if (it == installed.end())
      throw PublishError("the archive read back does not install " + Quoted(name));
    if (it->second.folder != item.folder)
      throw PublishError("the archive read back installs " + Quoted(name) + " as a " +
                         (it->second.folder ? "folder" : "file"));
    if (item.folder) continue;  // the extractor makes folders with its own mode
    if (!SameContent(folder / name, scratch / name))
      throw PublishError("the archive read back installs " + Quoted(name) + " with other content");
    if (it->second.permissions != item.permissions)
      throw PublishError("the archive read back installs " + Quoted(name) + " with other permissions");
  }
  for (const auto& [name, item] : installed)
    if (!wanted.count(name))
      throw PublishError("the archive read back installs " + Quoted(name) + ", which is not among the new files");
}

PublishResult Publish(PublishRequest request) {
  // Everything that can be judged before a byte is written, cheapest first.
  if (!fs::is_directory(request.folder)) throw PublishError(request.folder.string() + " is not a folder");
  if (Inside(request.outFolder, request.folder))
    throw PublishError("the output folder must not lie inside the folder of new files");
  if (fs::exists(request.outFolder) && !fs::is_directory(request.outFolder))
    throw PublishError(request.outFolder.string() + " is not a folder");
  if (request.pageName.empty() || request.pageName.find('/') != std::string::npos)
    throw PublishError("the page name must be a plain file name");

  PublishResult result;
  try {
    result.publicKey = p::PublicKeyOf(request.secretKey);
  } catch (const std::invalid_argument& e) {
    if (p::IsWellFormedPublicKey(request.secretKey))
      throw PublishError("the key given is a public key (base64 of 32 bytes): publish signs with the secret key; "
                         "pass the secret key file keygen wrote, not the public one");
    throw PublishError(e.what());
  }
  // A page the reader would misread is never published. A signature is 88 characters of base64;
  // its length is all this check needs.
  request.facts.signature = std::string(88, 'A');
  request.facts.manifest = ManifestAddress(request.facts.download);
  PageBytes(request.facts, request.productTag, request.notesHtml);
  CheckVersionParts(request.facts.version);
  CheckUpdaterNames(request);
  CheckVersionFile(request.folder, request.facts.version);
  result.archive = request.outFolder / kUpdateArchive;
  result.page = request.outFolder / request.pageName;
  if (!request.force) CheckNewerThanPublished(result.page, request.facts.version);
  CheckFileNames(request.folder);

  const ScratchFolder staging(StagingBase(request.outFolder), ".korvanta-publish-");
  const fs::path building = staging.path() / kUpdateArchive;
  const auto stamps = StampFiles(request.folder);  // before the archive reads them
  std::tie(result.files, result.folders) = BuildArchive(request.folder, building);
  result.archiveBytes = fs::file_size(building);
  if (result.archiveBytes > request.largestArchive)
    throw PublishError("the archive is larger than " + std::to_string(request.largestArchive) +
                       " bytes, the most an Updater can fetch: publish fewer or smaller files");
  result.digestHex = p::FileSha256Hex(building.string());
  // Everything the Updater takes from the page to decide what to write, where, and what to start.
  const PageFacts& facts = request.facts;
  const std::optional<std::string> message = p::UpdateSignatureMessage(
      {facts.productName, facts.version, facts.clientFileName, facts.runParameters, result.digestHex});
  if (!message) throw PublishError("a signed fact holds a line break");
  request.facts.signature = p::SignMessage(request.secretKey, *message);
  const std::string page = PageBytes(request.facts, request.productTag, request.notesHtml);
  const std::string manifest = SignedManifest(building, facts.version, request.secretKey, result.publicKey);
  // The manifest's entries, as read back, are what the chunk index describes.
  result.chunks = PrepareChunks(p::ParseManifest(manifest, nullptr)->manifest, request.folder, stamps,
                                staging.path() / "chunked", request.secretKey, request.chunks);

  // Read back as the updater will before anything goes out.
  CompareInstalledTree(request.folder, building, staging.path() / "installed");
  TmxWebUpdate reader;
  UseUpdaterTags(*reader.TagInfo());
  reader.ReadInfoPage(page);
  const PageFacts& f = request.facts;
  const std::pair<const char*, bool> checks[] = {
      {"product name", reader.ProductName() == p::FromUtf8(f.productName)},
      {"version", reader.ProductVersion() == p::FromUtf8(f.version)},
      {"download address", reader.UpdateURL() == p::FromUtf8(f.download)},
      {"client-side name", reader.ClientFileName() == p::FromUtf8(f.clientFileName)},
      {"author", reader.Author() == p::FromUtf8(f.author)},
      {"e-mail", reader.EMail() == p::FromUtf8(f.email)},
      {"run parameters", reader.RunParameters() == p::FromUtf8(f.runParameters)},
      {"signature", reader.Signature() == p::FromUtf8(f.signature)},
      {"redirection (must be none)", reader.RedirectionURL().empty()},
      {"manifest address", page.find("<META NAME=\"" + std::string(kUpdaterTags.manifest) + "\" CONTENT=\"" +
                                     PageValue("the manifest address", f.manifest) + "\">\r\n") !=
                               std::string::npos},
  };
  for (const auto& [what, ok] : checks)
    if (!ok) throw PublishError(std::string("the page does not read back its ") + what);
  const std::string product = p::ToUtf8(reader.ProductName()), version = p::ToUtf8(reader.ProductVersion()),
                    client = p::ToUtf8(reader.ClientFileName()), run = p::ToUtf8(reader.RunParameters()),
                    digest = p::FileSha256Hex(building.string());
  const std::optional<std::string> readBackMessage = p::UpdateSignatureMessage({product, version, client, run, digest});
  if (!readBackMessage || !p::VerifySignature(result.publicKey, p::ToUtf8(reader.Signature()), *readBackMessage))
    throw PublishError("the signature does not verify against the archive read back");

  // The archive first: in between, the old page's signature fails on the new archive and an
  // updater refuses it, rather than install anything unsigned.
  fs::create_directories(request.outFolder);
  std::error_code ec;
  fs::rename(building, result.archive, ec);
  if (ec) throw PublishError("cannot write " + result.archive.string() + ": " + ec.message());
  PlaceChunkFiles(result.chunks, request.outFolder);
  // The manifest before the page that names it; an updater checks it against the archive it
  // describes, so one left from the last release is refused, not used.
  result.manifest = request.outFolder / kUpdateManifest;
  ReplaceFile(result.manifest, manifest);
  ReplaceFile(result.page, page);
  return result;
}

}  // namespace korvanta::publish
