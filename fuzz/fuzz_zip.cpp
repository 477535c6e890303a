// The ZIP extractor on arbitrary archive bytes, with the main window's settings. One input may
// hold several archives, cut at kNextArchive, installed one after another into the same folder, so
// that updates over an earlier update's files are exercised. After each, whatever the bytes:
// nothing appears beside the folder, no symbolic link and nothing of the program's own (private
// folder, staged files) is left in it; a failed installation left every file as it was; a
// successful one left each earlier file either as it was or one whole entry, and each new file
// one whole entry under a name the archive gives.
#include "Errors.h"
#include "FuzzCheck.h"
#include "Install.h"
#include "Text.h"
#include "ZipExtractor.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using namespace korvanta::platform;

namespace {

constexpr char kOldContent[] = "old content of the installed file";
// Where one archive of an input ends and the next begins.
constexpr std::string_view kNextArchive = "KORVANTA-NEXT-ARCHIVE";
constexpr std::size_t kMostArchives = 4;
// Files a player or an earlier update left, some shaped like the program's own temporary names.
constexpr const char* kInstalled[] = {"version.txt", "a", "data/a", "data/.notes.korvanta-backup",
                                      ".cfg.korvanta-backup", "..korvanta-xt"};

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One folder per process, emptied for every input.
const fs::path& Root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "korvanta-fuzz-zip-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    std::atexit([] { fs::remove_all(Root()); });
    return fs::path(pattern);
  }();
  return root;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// An entry's name as the client's platform reads it: both separators, no empty or "." parts,
// trailing dots and blanks dropped, letter case ignored. Written apart from the extractor's rules.
std::string ClientName(const std::string& stored) {
  std::string out, part;
  const auto flush = [&] {
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (!part.empty()) out += (out.empty() ? "" : "/") + Lower(part);
    part.clear();
  };
  for (const char c : stored) {
    if (c == '/' || c == '\\') flush();
    else part += c;
  }
  flush();
  return out;
}

struct ArchiveFacts {
  std::set<std::string> names;      // every entry's client name, and each of its folders
  std::set<std::string> contents;   // every entry that reads whole, with its checksum right
};

ArchiveFacts ReadFacts(const fs::path& archive) {
  ArchiveFacts facts;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return facts;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (const char* name = zip_get_name(zip, index, 0)) {
      std::string path = ClientName(name);
      for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
        facts.names.insert(path.substr(0, cut));
      facts.names.insert(path);
    }
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (!file) continue;
    std::string data;
    char chunk[4096];
    zip_int64_t got = 0;
    while (data.size() <= (1u << 20) && (got = zip_fread(file, chunk, sizeof chunk)) > 0)
      data.append(chunk, static_cast<std::size_t>(got));
    if (got == 0) facts.contents.insert(data);
    zip_fclose(file);
  }
  zip_discard(zip);
  return facts;
}

// Every file below the folder with its content; links and the program's own things fail here.
std::map<std::string, std::string> Files(const fs::path& install) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(install)) {
    FUZZ_CHECK(!item.is_symlink());
    const std::string name = fs::relative(item.path(), install).string();
    FUZZ_CHECK(Lower(name).find(".korvanta-install") != 0);
    if (item.is_regular_file()) files[name] = Read(item.path());
    else FUZZ_CHECK(item.is_directory());
  }
  return files;
}

// The real calls, except that syncs do not wait for the disk: durability is not what is checked
// here, and waiting would cut the fuzzer's pace a hundredfold.
class NoSyncOps : public InstallFileOps {
 public:
  int Fsync(int) override { return 0; }
  int SyncFs(int) override { return 0; }
};

void InstallOne(const fs::path& root, const fs::path& install, std::string_view bytes) {
  const fs::path archive = root / "Update.zip";
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::map<std::string, std::string> before = Files(install);

  static NoSyncOps ops;
  ZipExtractor unzipper;
  unzipper.setFileOps(&ops);
  unzipper.setBaseDirectory(FromUtf8(install.string() + "/"));
  unzipper.setCreateFolders(true);
  unzipper.setRestorePaths(true);
  int lastPercent = -1;
  unzipper.setProgressCallback([&](int percent) {
    FUZZ_CHECK(percent >= 0 && percent <= 100);
    lastPercent = percent;
  });
  bool installed = false;
  try {
    unzipper.setFileName(FromUtf8(archive.string()));
    unzipper.ExtractFiles(u"*");
    FUZZ_CHECK(lastPercent == 100);
    installed = true;
  } catch (const EArchiveError&) {
    // An archive that cannot be opened is reported; nothing was extracted.
  } catch (const EInstallError&) {
    // An archive that cannot be installed whole is reported; nothing was changed.
  }
  unzipper.setFileName(u"");

  const std::map<std::string, std::string> after = Files(install);
  std::size_t beside = 0;
  for (const auto& item : fs::directory_iterator(root)) {
    FUZZ_CHECK(item.path() == install || item.path() == archive);
    ++beside;
  }
  FUZZ_CHECK(beside == 2);
  if (!installed) {
    FUZZ_CHECK(after == before);
    return;
  }
  const ArchiveFacts facts = ReadFacts(archive);
  for (const auto& [name, content] : before) {
    const auto now = after.find(name);
    FUZZ_CHECK(now != after.end());  // never removed, never replaced by a folder
    FUZZ_CHECK(now->second == content || facts.contents.count(now->second));
  }
  for (const auto& [name, content] : after) {
    if (before.count(name)) continue;
    FUZZ_CHECK(facts.names.count(Lower(name)));
    FUZZ_CHECK(facts.contents.count(content));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = Root() / "run";
  const fs::path install = root / "install";
  fs::remove_all(root);
  fs::create_directories(install / "data");
  for (const char* name : kInstalled) std::ofstream(install / name) << kOldContent;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t archives = 0; archives < kMostArchives && start <= input.size(); ++archives) {
    std::size_t end = input.find(kNextArchive, start);
    if (end == std::string_view::npos) end = input.size();
    InstallOne(root, install, input.substr(start, end - start));
    start = end + kNextArchive.size();
  }
  for (const char* name : kInstalled) FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(install / name)));
  return 0;
}
