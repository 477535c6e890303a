// korvanta-publish: makes the key pair of a publisher, publishes signed updates and checks a live
// release the way an Updater would take it.
#include "Check.h"
#include "Publisher.h"
#include "Text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace kp = korvanta::publish;

// The keygen usage, printed alone for "keygen --help" or "help keygen" and joined with the others
// by Usage(); a raw string, so its indentation stays as typed.
constexpr const char* kKeygenUsage = R"USAGE(  korvanta-publish keygen [--allow-git-work-tree] SECRET_KEY_FILE PUBLIC_KEY_FILE
      Makes a new Ed25519 key pair in two new files; an existing file is never replaced. The
      secret key file is created readable by you only (mode 0600). It is refused inside a git
      work tree, where one "git add" publishes it, unless --allow-git-work-tree. Back the secret
      key up offline: every Updater built with the public key accepts only updates it signs, so
      losing it means shipping a new Updater by other means. Build the Updater with the public
      key: cmake -DKORVANTA_PUBLIC_KEY="$(cat PUBLIC_KEY_FILE)" ...
)USAGE";

// The upload order it states is the same one PublishCommand prints after a successful run.
constexpr const char* kPublishUsage = R"USAGE(  korvanta-publish publish --key SECRET_KEY_FILE --folder NEW_FILES --version VERSION
                           --url ARCHIVE_ADDRESS --out OUTPUT_FOLDER [options]
      Packs NEW_FILES into OUTPUT_FOLDER/Update.zip (paths relative to NEW_FILES, Unix modes
      kept), signs it for VERSION and writes its manifest and the information page beside it.
      Upload all three, the page last; the archive and its manifest must be served at
      ARCHIVE_ADDRESS, which ends in /Update.zip, and beside it (with chunked entries, the
      chunk files too: see below).
      Refused, with nothing written: NEW_FILES/version.txt whose first line is not VERSION; a
      VERSION part that is not a whole number; a VERSION not newer than the page already in
      OUTPUT_FOLDER; a file name that would not install as it is; an archive larger than an
      Updater can fetch.
      options: --product NAME        (default "Korvanta")
               --author TEXT   --email TEXT   --run-parameters TEXT
               --page FILE_NAME      (default "webupdate.htm")
               --notes HTML_FILE     (the page's body)
               --force               (publish even when VERSION is not newer; players on the
                                      page's version then see "There is no update available!")
               --client-name NAME, --product-tag TAG: accepted only as "Update.zip" and
                                     "mxProductName", the names the Updater reads
      Large entries are also cut into content-defined chunks, so that a player fetches only
      their changed parts (docs/MANIFEST.md):
               --chunk-threshold SIZE (default 32MiB; bytes, or with KiB, MiB, GiB) entries of
                                     at least SIZE are chunked; smaller ones gain less from a
                                     partial fetch than their index and requests cost
               --previous DIR        an earlier release's OUTPUT_FOLDER, kept as it was
                                     published; or a folder of such folders. Repeat it for
                                     several. Chunks those releases published are reused from
                                     their packs, never stored again, and deltas are made from
                                     the latest of them.
               --deltas N            (default 3) make deltas from the N latest earlier releases
      With chunked entries OUTPUT_FOLDER also receives Update.chunks (the index),
      Update.zip.chunks (its signed descriptor), chunks/<sha256>.pack (the new chunks; the
      earlier packs still in use are linked or copied beside it) and deltas/<sha256>.zst. Keep
      every OUTPUT_FOLDER (or publish each release into a new one) to pass it as --previous
      next time. Upload order: Update.zip; the new files of chunks/ and deltas/ (packs and
      deltas are named by their digest and never change: never delete one a release still
      lists); Update.chunks; Update.zip.chunks; Update.zip.manifest; the page last.
)USAGE";

// The exit status described here is produced by kp::Check; CheckCommand returns it unchanged.
constexpr const char* kCheckUsage = R"USAGE(  korvanta-publish check PAGE_ADDRESS [--key PUBLIC_KEY_FILE] [--installed VERSION]
                         [--installed-folder FOLDER]
      Does what an Updater built with PUBLIC_KEY_FILE (none: without a key) does on "Check
      Update" against the live server: fetches the page and its redirections, compares with
      VERSION (default: older than any release), downloads the archive into a temporary folder,
      verifies its signature, installs it there and lists what it would install. Then, when the
      page names a manifest, whether incremental updates work as served, one finding a line: its
      version is the page's; with the key, it is signed for that version and the page's signature
      verifies with its archive SHA-256; its archive size and SHA-256 are the served archive's;
      its ranges fit; the server answers "Range: bytes=0-0" with 206 and names a validator (a
      strong ETag or Last-Modified). A NO there means players download the whole archive. Ends
      with one line: what a player gets, or the status text they see and why. Exit status 0 only
      when a player would install the update and, with --key, the manifest the page names is not
      one the server delivers but the Updater refuses (unreadable, not signed for the version
      with the key, or describing another archive than the page's signature): upload the
      manifest published with the archive. A manifest that is missing or a server without byte
      ranges leaves the exit status alone. The system's http_proxy is honoured.
               --installed-folder FOLDER  a player's installation of an earlier release (kept
                                     from that release's NEW_FILES, or a copy of a player's):
                                     also reports what an Updater fetches to update it, run by
                                     the component itself: requests and bytes (manifest, chunk
                                     descriptor, index, chunk packs and the archive's ranges),
                                     or that it falls back to the whole archive and why. The
                                     folder is only read (the run works on a copy of hard
                                     links). Its version.txt is the installed version unless
                                     --installed names one.
)USAGE";

// Built anew on each call: callers pass c_str() of the temporary, which lives until the full
// expression that prints it ends.
std::string Usage() {
  return std::string(kKeygenUsage) + kPublishUsage + kCheckUsage +
         "  korvanta-publish help [COMMAND]\n";
}

// Status 2 marks a wrong invocation, distinct from the 1 main returns when a command fails.
int UsageError(const std::string& problem, const char* usage) {
  std::cerr << "korvanta-publish: " << problem << "\nusage:\n" << usage;
  return 2;
}

// Used with any_of, so "--help" or "-h" anywhere among a command's arguments wins, even where a
// value was expected, as in "--author --help".
bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Help goes to stdout with status 0, unlike UsageError's stderr and 2.
int Help(const char* usage) {
  std::cout << "usage:\n" << usage;
  return 0;
}

// Binary mode with istreambuf_iterator keeps the notes file's bytes exactly, without newline
// translation; an empty file yields an empty text, for which the page gets its short default body.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw kp::PublishError("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Options of the form "--name value", and the flags that take no value. Returns an empty text, or
// what is wrong.
std::string ParseOptions(const std::vector<std::string>& args, std::size_t first, const std::vector<std::string>& known,
                         const std::vector<std::string>& flags, std::map<std::string, std::string>& options) {
  // Flags are matched before valued options, so a flag never takes the next argument; a value is
  // taken as it stands even when it begins with "--": "--author --email x" sets author to
  // "--email" and then fails on "x" as an unknown option.
  for (std::size_t i = first; i < args.size(); ++i) {
    if (std::find(flags.begin(), flags.end(), args[i]) != flags.end()) {
      options[args[i]] = "";
      continue;
    }
    if (std::find(known.begin(), known.end(), args[i]) == known.end()) return "unknown option " + args[i];
    if (i + 1 == args.size()) return args[i] + " needs a value";
    // A repeated option overwrites the earlier value, so the last one given wins.
    options[args[i]] = args[i + 1];
    ++i;
  }
  // An empty text means success; callers test problem.empty().
  return {};
}

// A byte count, or one with a KiB, MiB or GiB suffix.
std::optional<std::uint64_t> ParseSize(const std::string& text) {
  // Binary units, 1 KiB being 1024 bytes; suffixes match case-sensitively, so "32mib" is handed
  // whole to ParseDigits as plain digits.
  const std::pair<std::string_view, std::uint64_t> units[] = {{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
  for (const auto& [suffix, unit] : units)
    if (text.ends_with(suffix)) {
      // The count is bounded by UINT64_MAX / unit so the product below fits in 64 bits: for GiB
      // the bound is 17179869183. "32MiB" gives 32 and returns 33554432.
      const auto count = korvanta::platform::ParseDigits(std::string_view(text).substr(0, text.size() - suffix.size()),
                                                          UINT64_MAX / unit);
      if (!count) return std::nullopt;
      return *count * unit;
    }
  // Without a suffix the whole text is a byte count, such as "33554432".
  return korvanta::platform::ParseDigits(text);
}

int Keygen(std::vector<std::string> args) {
  // Help is checked before anything else, so no file is written when it is asked for.
  if (std::any_of(args.begin(), args.end(), IsHelp)) return Help(kKeygenUsage);
  // The flag may stand anywhere; removing it leaves the two file names in order, secret key first.
  const auto allow = std::find(args.begin(), args.end(), "--allow-git-work-tree");
  const bool allowInGitWorkTree = allow != args.end();
  if (allowInGitWorkTree) args.erase(allow);
  // Any leftover argument beginning with "--" is refused rather than taken as a file name, so a
  // misspelled option never becomes a key file.
  if (args.size() != 2 || args[0].starts_with("--") || args[1].starts_with("--"))
    return UsageError("keygen takes two file names", kKeygenUsage);
  // WriteKeyPair throws PublishError on every refusal; main's handler prints it and returns 1.
  const std::string publicKey = kp::WriteKeyPair(args[0], args[1], allowInGitWorkTree);
  // Both paths are printed absolute and normalised, so the location of the secret key is plain
  // whatever relative path was typed.
  std::cout << "secret key: " << std::filesystem::absolute(args[0]).lexically_normal().string()
            << " (mode 0600: readable by you only)\n"
            << "            keep it private and back it up offline (a copy on removable media in a safe place):\n"
            << "            without it no Updater built with this public key accepts another update\n"
            << "public key: " << std::filesystem::absolute(args[1]).lexically_normal().string() << "\n"
            << "            " << publicKey << "\n"
            << "next:       build the Updater with -DKORVANTA_PUBLIC_KEY=\"$(cat " << args[1] << ")\"\n";
  return 0;
}

int PublishCommand(const std::vector<std::string>& args) {
  if (std::any_of(args.begin(), args.end(), IsHelp)) return Help(kPublishUsage);
  std::map<std::string, std::string> options;
  // --previous may be given again and again; every other option once.
  std::vector<std::string> rest;
  std::vector<std::filesystem::path> previous;
  // --previous is taken out before ParseOptions because its map keeps one value per option and a
  // repeat would overwrite; the folders stay in the order given.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--previous") {
      rest.push_back(args[i]);
    } else if (i + 1 == args.size()) {
      return UsageError("--previous needs a value", kPublishUsage);
    } else {
      previous.emplace_back(args[++i]);
    }
  }
  // Parsing starts at index 0: publish has no positional argument.
  const std::string problem = ParseOptions(
      rest, 0,
      {"--key", "--folder", "--version", "--url", "--out", "--product", "--client-name", "--author", "--email",
       "--page", "--run-parameters", "--notes", "--product-tag", "--chunk-threshold", "--deltas"},
      {"--force"}, options);
  if (!problem.empty()) return UsageError(problem, kPublishUsage);
  // Only these five are required; all other values have defaults in PublishRequest and PageFacts.
  for (const char* required : {"--key", "--folder", "--version", "--url", "--out"})
    if (!options.count(required)) return UsageError(std::string(required) + " is required", kPublishUsage);

  kp::PublishRequest request;
  request.folder = options["--folder"];
  request.outFolder = options["--out"];
  // The key file is read before Publish runs; an unreadable file throws and ends with status 1,
  // not a usage error.
  request.secretKey = kp::ReadKeyFile(options["--key"]);
  request.facts.version = options["--version"];
  request.facts.download = options["--url"];
  if (options.count("--product")) request.facts.productName = options["--product"];
  if (options.count("--client-name")) request.facts.clientFileName = options["--client-name"];
  // operator[] inserts an empty text for an absent option, so author, email and run parameters
  // default to empty while product and client name keep PageFacts' defaults.
  request.facts.author = options["--author"];
  request.facts.email = options["--email"];
  request.facts.runParameters = options["--run-parameters"];
  if (options.count("--page")) request.pageName = options["--page"];
  // Any tag or client name is accepted here; Publish refuses one that is not the Updater's.
  if (options.count("--product-tag")) request.productTag = options["--product-tag"];
  if (options.count("--notes")) request.notesHtml = ReadText(options["--notes"]);
  request.force = options.count("--force") > 0;
  request.chunks.previous = previous;
  if (options.count("--chunk-threshold")) {
    const auto bytes = ParseSize(options["--chunk-threshold"]);
    // Zero is refused along with unreadable text: entries of at least zero bytes would mean every
    // entry is chunked.
    if (!bytes || *bytes == 0) return UsageError("--chunk-threshold needs a size such as 33554432 or 32MiB", kPublishUsage);
    request.chunks.threshold = *bytes;
  }
  if (options.count("--deltas")) {
    // Bounded at 100; 0 is accepted, asking for deltas from no earlier release.
    const auto count = korvanta::platform::ParseDigits(options["--deltas"], 100);
    if (!count) return UsageError("--deltas needs a number of releases (0 to 100)", kPublishUsage);
    request.chunks.deltaReleases = static_cast<std::size_t>(*count);
  }

  // Publish checks and writes everything; any refusal throws, so nothing below is printed and the
  // handler in main reports it.
  const kp::PublishResult r = kp::Publish(request);
  std::cout << "archive:   " << r.archive.string() << " (" << r.files << " files, " << r.folders << " folders, "
            << r.archiveBytes << " bytes)\n"
            << "sha-256:   " << r.digestHex << "\n";
  const kp::ChunkPrepared& c = r.chunks;
  if (c.any) {
    std::cout << "chunks:    " << c.chunkedEntries << " entries chunked (" << c.chunkedBytes << " bytes, " << c.chunks
              << " chunks; " << c.newChunks << " new";
    if (!c.newPack.empty()) std::cout << ", in chunks/" << c.newPack << ".pack, " << c.newPackBytes << " bytes";
    std::cout << "); " << c.packFiles.size() << " packs in use\n"
              << "deltas:    " << c.deltaFiles.size() << " from " << std::min(c.previousReleases, request.chunks.deltaReleases)
              << " earlier releases (" << c.deltaBytes << " bytes, " << c.windows << " windows); prepared in "
              << std::fixed << std::setprecision(2) << c.seconds << " s (processor " << c.cpuSeconds << " s)\n"
              << "index:     " << (request.outFolder / "Update.chunks").string() << ", described by "
              << (request.outFolder / "Update.zip.chunks").string() << " (signed)\n";
  } else {
    // Printed when PrepareChunks found no entry at or above the threshold, so no chunk files went
    // out.
    std::cout << "chunks:    none (no entry reaches " << request.chunks.threshold << " bytes)\n";
  }
  std::cout << "manifest:  " << r.manifest.string() << " (signed; the page names it)\n"
            << "page:      " << r.page.string() << "\n"
            << "version:   " << request.facts.version << "\n"
            << "signed by: " << r.publicKey << "\n"
            << "checked:   version.txt, names and version against the Updater's; archive installed and "
               "compared with the folder; page facts read back; signature verified; manifest read back and verified\n"
            << "next:      upload in this order: Update.zip"
            << (c.any ? ", chunks/ and deltas/ (new files only), Update.chunks, Update.zip.chunks" : "")
            << ", Update.zip.manifest, the page last; then: korvanta-publish check PAGE_ADDRESS --key PUBLIC_KEY_FILE\n";
  return 0;
}

int CheckCommand(const std::vector<std::string>& args) {
  if (std::any_of(args.begin(), args.end(), IsHelp)) return Help(kCheckUsage);
  // The page address must come first, before any option, as CheckCommand reads it from args[0].
  if (args.empty() || args[0].starts_with("--")) return UsageError("check needs the page's address", kCheckUsage);
  std::map<std::string, std::string> options;
  // Options start at index 1 and check has no flags, so each of its options needs a value.
  const std::string problem = ParseOptions(args, 1, {"--key", "--installed", "--installed-folder"}, {}, options);
  if (!problem.empty()) return UsageError(problem, kCheckUsage);

  kp::CheckRequest request;
  request.url = args[0];
  if (options.count("--key")) request.publicKey = kp::ReadKeyFile(options["--key"]);
  if (options.count("--installed")) request.installedVersion = options["--installed"];
  if (options.count("--installed-folder")) request.installedFolder = options["--installed-folder"];
  // The exit status is Check's own decision about what a player would get, not this tool's 0 or 1.
  return kp::Check(request, std::cout).exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command at all the full usage is shown on stderr with status 2.
  if (argc < 2) return UsageError("no command", Usage().c_str());
  const std::string command = argv[1];
  // Only the arguments after the command name are passed on.
  const std::vector<std::string> args(argv + 2, argv + argc);
  // One handler covers all commands: a PublishError or any other std::exception ends as a one-line
  // message on stderr and status 1, while usage problems return 2 before anything throws.
  try {
    if (command == "keygen") return Keygen(args);
    if (command == "publish") return PublishCommand(args);
    if (command == "check") return CheckCommand(args);
    // After "help" an unknown command name or none gives the full usage with status 0, not an
    // error.
    if (command == "help" || IsHelp(command)) {
      if (!args.empty() && args[0] == "keygen") return Help(kKeygenUsage);
      if (!args.empty() && args[0] == "publish") return Help(kPublishUsage);
      if (!args.empty() && args[0] == "check") return Help(kCheckUsage);
      return Help(Usage().c_str());
    }
    // An unknown command shows the full usage, as the other two usage errors do.
    return UsageError("unknown command " + command, Usage().c_str());
  } catch (const std::exception& e) {
    std::cerr << "korvanta-publish: " << e.what() << "\n";
    return 1;
  }
}
