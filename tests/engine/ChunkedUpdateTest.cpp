// The chunk path of an incremental update: a large entry that differs is rebuilt from the chunks its
// installed file holds and the few fetched from the release's pack, into the small update file,
// which installs like any other. Every doubt about the chunks ends in that entry's record fetched
// whole (or, once the assembly began, in the whole archive); never in bytes that were not verified.
#include "ArchiveDescription.h"
#include "ArchiveFile.h"
#include "ChunkCache.h"
#include "ChunkFixture.h"
#include "ChunkPlan.h"
#include "FileOps.h"
#include "Install.h"
#include "LogCapture.h"
#include "Manifest.h"
#include "RunFixture.h"
#include "Signing.h"
#include "UniqueFd.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"
#include "ZipReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <map>
#include <numeric>

namespace korvanta::test {
namespace {

namespace p = korvanta::platform;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Small sizes keep the fixture small while giving it hundreds of chunks in a dozen groups.
constexpr p::ChunkSizes kSizes{256, 1024, 4096};
constexpr char kPack[] = "data/pack.bin";

Tree Installed(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (name == p::kInstallFolderName) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      tree[name + "/"] = "";
    else
      tree[name] = ReadFile(it->path());
  }
  return tree;
}

void Plant(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    if (path.ends_with('/')) {
      fs::create_directories(root / path);
    } else {
      fs::create_directories((root / path).parent_path());
      WriteFile(root / path, content);
      fs::permissions(root / path, fs::perms(0644));
    }
  }
}

// Bytes that do not compress: a record is about as long as its content.
std::string Bytes(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

const std::string kOldPack = Bytes(2'000'000, 1);
// Changed in place in three places, 3,000 bytes inserted and 2,000 removed.
const std::string kNewPack = [] {
  std::string pack = kOldPack;
  for (const std::size_t at : {50'000u, 850'000u, 1'420'000u}) pack.replace(at, 300, Bytes(300, static_cast<std::uint32_t>(at)));
  pack.insert(150'000, Bytes(3'000, 9));
  pack.erase(1'700'000, 2'000);
  return pack;
}();

const Tree kOld = {{"data/", ""}, {kPack, kOldPack}, {"readme.txt", "read me"}, {"version.txt", "0.2\n"}};
const Tree kNew = {{"data/", ""}, {kPack, kNewPack}, {"readme.txt", "read me"}, {"version.txt", "0.3\n"}};

struct Published {
  std::string bytes;
  p::Manifest manifest;
  ChunkRelease chunks;
  const p::ManifestEntry& Entry(const std::string& path) const {
    for (const p::ManifestEntry& entry : manifest.entries)
      if (entry.path == path) return entry;
    throw std::invalid_argument("no entry " + path);
  }
};

// What the server spoils of a release's chunk files.
struct Faults {
  std::function<void(std::string& descriptor)> descriptor = nullptr;  // its text as served
  std::function<void(std::string& index)> index = nullptr;
  std::function<void(std::string& pack)> pack = nullptr;
  std::function<void(std::string& delta)> delta = nullptr;
  bool packRanges = true;
  bool noDescriptor = false;
};

class ChunkedUpdate : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    c.setTargetFolder(u"./");
    c.ProductInfo()->setVersion(u"0.2");
    c.setOptions({uoOverwrite});
    c.setInstallationFolder(u"install");
    fs::create_directories(install);
  }

  Published Publish(const Tree& tree, const std::string& version) {
    const fs::path path = folder_ / ("published-" + version + ".zip");
    ZipBuilder builder(path.string());
    for (const auto& [name, content] : tree)
      name.ends_with('/') ? builder.Folder(name) : builder.File(name, content, 0644);
    builder.Write();
    Published published{ReadFile(path), korvanta::publish::DescribeArchive(path.string(), version), {}};
    fs::remove(path);
    std::map<std::size_t, std::string> large;
    for (std::size_t i = 0; i < published.manifest.entries.size(); ++i)
      if (published.manifest.entries[i].path == kPack) large[i] = tree.at(kPack);
    published.chunks = MakeChunkRelease(published.manifest, large, kSizes);
    return published;
  }

  static ServedFile::Version Serving(std::string bytes, bool ranges = true) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    return {shared->size(),
            [shared](std::uint64_t offset, char* out, std::size_t count) {
              std::copy_n(shared->data() + offset, count, out);
            },
            "\"v1\"", "", ranges};
  }

  // Version 0.3 with its manifest and chunk files, all signed, as a static server offers them.
  void Serve(const Published& published) { Serve(published, Faults{}); }
  void Serve(const Published& published, const Faults& faults) {
    c.setPublicKey(U(publisher.publicKeyBase64));
    p::Sha256 hash;
    hash.Update(reinterpret_cast<const unsigned char*>(published.bytes.data()), published.bytes.size());
    ServePage("/webupdate.htm",
              Meta("mxProduct", "Korvanta") + Meta("mxVersion", "0.3") + Meta("mxClientSideName", "Update.zip") +
                  Meta("mxDownload", Url("/Update.zip")) + Meta("mxManifest", Url("/Update.zip.manifest")) +
                  Meta("mxSignature", p::SignMessage(publisher.secretKeyBase64,
                                                     *p::UpdateSignatureMessage(
                                                         {"Korvanta", "0.3", "Update.zip", "", hash.FinalHex()}))));
    server.RouteResponse("/Update.zip.manifest", TestHttpServer::Response(
                                                     200, p::SignedManifestText(published.manifest, publisher.secretKeyBase64)));
    std::string descriptor = published.chunks.DescriptorText(publisher.secretKeyBase64);
    if (faults.descriptor) faults.descriptor(descriptor);
    server.RouteResponse("/Update.zip.chunks", faults.noDescriptor ? TestHttpServer::Response(404, "not here")
                                                                   : TestHttpServer::Response(200, descriptor));
    std::string index = published.chunks.index;
    if (faults.index) faults.index(index);
    files.clear();
    const auto route = [this](const std::string& name, ServedFile::Version version) {
      auto file = std::make_shared<ServedFile>(std::move(version));
      files[name] = file;
      server.Route("/" + name, [file](Connection& connection) { file->Responder()(connection); });
    };
    route("Update.zip", Serving(published.bytes));
    route("Update.chunks", Serving(index));
    for (auto [name, bytes] : published.chunks.files) {
      const bool pack = name.starts_with("chunks/");
      if (pack && faults.pack) faults.pack(bytes);
      if (!pack && faults.delta) faults.delta(bytes);
      route(name, Serving(bytes, !pack || faults.packRanges));
    }
  }

  std::uint64_t Sent(const std::string& name) {
    const std::vector<std::uint64_t> sent = files.at(name)->BodyBytesSent();
    return std::accumulate(sent.begin(), sent.end(), std::uint64_t{0});
  }
  // Once the pack's bytes begin to flow, the installed pack is written to in place, once: a
  // replaced file would keep the old one open and readable, so its planned chunks could no longer
  // be trusted.
  void ChangeTheInstalledPackDuringTheFetch(const Published& published) {
    auto once = std::make_shared<bool>(false);
    c.setOnDownload([this, &published, once](TmxWebUpdate&, std::int32_t, std::int32_t) {
      if (*once || PackBytesSent(published) == 0) return;
      *once = true;
      p::UniqueFd fd(::open((install / kPack).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    });
  }

  std::uint64_t PackBytesSent(const Published& published) {
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : published.chunks.files)
      if (name.starts_with("chunks/")) total += Sent(name);
    return total;
  }
  std::uint64_t DeltaBytesSent(const Published& published) {
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : published.chunks.files)
      if (name.starts_with("deltas/")) total += Sent(name);
    return total;
  }

  Tree Install() {
    p::ZipExtractor extractor;
    extractor.setBaseDirectory(U(install.string()));
    extractor.setFileName(U((folder_ / "Update.zip").string()));
    extractor.ExtractFiles(u"*");
    return Installed(install);
  }

  void Reset(const Tree& installed) {
    fs::remove_all(install);
    fs::remove(folder_ / "Update.zip");
    Plant(install, installed);
  }

  const p::SigningKeyPair publisher = p::GenerateSigningKeyPair();
  const fs::path install = folder_ / "install";
  std::map<std::string, std::shared_ptr<ServedFile>> files;
};

TEST_F(ChunkedUpdate, OnlyTheMissingChunksAreFetchedAndTheEntryInstallsByteForByte) {
  const Published v3 = Publish(kNew, "0.3");
  const p::ManifestEntry& pack = v3.Entry(kPack);
  Tree damaged = kOld;  // a player's copy with a few bytes gone bad
  damaged[kPack][1'000'000] ^= 0x55;
  Tree missing = kOld;
  missing.erase(kPack);
  struct Case {
    const char* name;
    Tree installed;
    bool chunked;  // false: the record is cheaper than the chunks
  };
  const Case cases[] = {
      {"the previous release", kOld, true},
      {"a damaged copy of it", damaged, true},
      {"no installed copy at all", missing, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Reset(k.installed);
    Serve(v3);
    LogCapture diagnostics;
    ASSERT_TRUE(c.CheckForAnUpdate());
    EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
    const std::uint64_t archive = Sent("Update.zip");
    if (k.chunked) {
      EXPECT_LT(PackBytesSent(v3), pack.record.length / 10) << "a few chunks, not the entry";
      EXPECT_LT(archive, pack.record.length / 10) << "its record is not fetched";
      EXPECT_LT(Sent("Update.chunks"), v3.chunks.index.size() / 2) << "the matched groups' leaves stay unfetched";
      EXPECT_TRUE(diagnostics.Has(p::log::kChunks, "chunks fetched")) << testing::PrintToString(diagnostics.lines());
    } else {
      EXPECT_EQ(PackBytesSent(v3), 0u);
      EXPECT_GT(archive, pack.record.length);
      EXPECT_TRUE(diagnostics.Has(p::log::kChunks, "cost no less than its record"))
          << testing::PrintToString(diagnostics.lines());
    }
  }
}

TEST_F(ChunkedUpdate, TheRebuiltContentsChunksAreRememberedForTheNextUpdate) {
  const Published v3 = Publish(kNew, "0.3");
  Reset(kOld);
  Serve(v3);
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(install / kPack, hourAgo);  // settled: its chunks are worth keeping
  struct stat old {};
  ASSERT_EQ(::stat((install / kPack).c_str(), &old), 0);
  ASSERT_TRUE(c.CheckForAnUpdate());
  // The pack about to be installed is remembered by its digest (its stamp is not known yet).
  p::UniqueFd base(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const p::ChunkCache before = p::ChunkCache::Load(base.get());
  // And the installed pack's chunks stay known under its stamp: an install that fails leaves it,
  // and the next update need not cut it again.
  const p::FileChunks* installed = before.Find(kPack, p::StampOf(old), kSizes);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->sha256, p::DigestHex(p::DigestOf(kOldPack.data(), kOldPack.size())));
  const p::FileChunks* rebuilt = before.FindContent(kPack, v3.Entry(kPack).sha256, kSizes);
  ASSERT_TRUE(rebuilt);
  std::vector<std::uint64_t> ends;
  std::uint64_t total = 0;
  for (const p::FileChunk& chunk : rebuilt->chunks) ends.push_back(total += chunk.size);
  EXPECT_EQ(ends, p::ChunkEnds(kSizes, kNewPack.data(), kNewPack.size()));
  EXPECT_FALSE(before.FindContent(kPack, std::string(64, '0'), kSizes));

  // Installed, the next comparison finds it by digest and keeps it under the file's own stamp.
  ASSERT_TRUE(Install() == kNew);
  for (const char* name : {kPack, "readme.txt", "version.txt"}) fs::last_write_time(install / name, hourAgo);
  ASSERT_TRUE(c.CheckForAnUpdate());
  struct stat info {};
  ASSERT_EQ(::stat((install / kPack).c_str(), &info), 0);
  const p::ChunkCache after = p::ChunkCache::Load(base.get());
  const p::FileChunks* known = after.Find(kPack, p::StampOf(info), kSizes);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->sha256, v3.Entry(kPack).sha256);
  EXPECT_EQ(known->chunks, rebuilt->chunks);
}

TEST_F(ChunkedUpdate, EveryDoubtAboutTheChunksFetchesTheEntryWholeAndInstallsIt) {
  const Published v3 = Publish(kNew, "0.3");
  const p::ManifestEntry& pack = v3.Entry(kPack);
  const p::ChunkedEntry& chunked = v3.chunks.descriptor.chunked.at(0);
  struct Case {
    const char* name;
    Faults faults;
    const char* why;  // in the chunk log
  };
  const auto flipAt = [](std::size_t at) { return [at](std::string& bytes) { bytes.at(at) ^= 0x01; }; };
  const std::size_t lastByte = v3.chunks.files.begin()->second.size() - 1;
  // A top, signed with its descriptor, in which a group around a change names the leaf of an earlier
  // one (both unmatched, so both wanted; that leaf long enough for its chunk count), with its own
  // leaf digest or with that leaf's.
  const auto sharedLeaf = [&](bool takesThatLeafsDigest) {
    ChunkRelease twice = v3.chunks;
    p::ChunkedEntry& entry = twice.descriptor.chunked.at(0);
    std::string why;
    std::vector<p::ChunkGroup> groups =
        p::ReadChunkTop(std::string_view(twice.index).substr(entry.top.offset, entry.top.length), twice.descriptor, entry,
                        &why)
            .value();
    const auto around = [&](std::uint64_t at) {
      std::size_t g = 0;
      for (std::uint64_t end = groups[0].byteLength; end <= at; end += groups[++g].byteLength) {
      }
      return g;
    };
    std::vector<std::size_t> changed;
    for (const std::uint64_t at : {50'000u, 150'000u, 850'000u, 1'420'000u, 1'700'000u}) changed.push_back(around(at));
    std::size_t named = 0, naming = 0;
    for (std::size_t a = 0; a < changed.size() && naming == 0; ++a)
      for (std::size_t b = a + 1; b < changed.size() && naming == 0; ++b)
        if (changed[a] < changed[b] && groups[changed[b]].chunkCount <= groups[changed[a]].chunkCount) {
          named = changed[a];
          naming = changed[b];
        }
    EXPECT_NE(naming, 0u) << "no two changed groups to try";
    groups[naming].leaf = groups[named].leaf;
    if (takesThatLeafsDigest) groups[naming].leafSha256 = groups[named].leafSha256;
    const std::string top = p::ChunkTopBytes(groups);
    entry.top = {twice.index.size(), top.size()};
    entry.topSha256 = p::DigestHex(p::DigestOf(top.data(), top.size()));
    twice.index += top;
    twice.descriptor.indexSize = twice.index.size();
    twice.descriptor.indexSha256 = p::DigestHex(p::DigestOf(twice.index.data(), twice.index.size()));
    return Faults{.descriptor = [text = twice.DescriptorText(publisher.secretKeyBase64)](std::string& d) { d = text; },
                  .index = [index = twice.index](std::string& i) { i = index; }};
  };
  const std::vector<Case> cases = {
      {"no descriptor beside the archive", {.noDescriptor = true}, nullptr},
      {"an unsigned descriptor", {.descriptor = [](std::string& d) { d.erase(d.rfind("signature ")); }},
       "signature does not verify"},
      {"a descriptor signed by someone else",
       {.descriptor = [&](std::string& d) {
          d = v3.chunks.DescriptorText(p::GenerateSigningKeyPair().secretKeyBase64);
        }},
       "signature does not verify"},
      {"a descriptor that is not one", {.descriptor = [](std::string& d) { d = "<html>oops</html>\n"; }},
       "cannot be read"},
      {"a top that does not match its digest",
       {.index = flipAt(static_cast<std::size_t>(chunked.top.offset + chunked.top.length - 1))},
       "does not match the descriptor"},
      {"leaves that do not match their top", {.index = [&](std::string& index) {
                                                 for (std::size_t i = 10; i < chunked.top.offset; i += 500) index[i] ^= 0x01;
                                               }},
       "leaf does not match"},
      {"one leaf named by two groups, the second with its own digest", sharedLeaf(false), "leaf does not match"},
      {"one leaf named by two groups with the same digest", sharedLeaf(true), "leaf cannot be read"},
      {"a chunk damaged in the pack", {.pack = [&](std::string& b) {
                                         for (std::size_t i = 0; i <= lastByte; i += 97) b[i] ^= 0x01;
                                       }},
       "chunk of pack 0"},
      {"a pack cut short", {.pack = [](std::string& b) { b.resize(b.size() / 2); }}, nullptr},
      {"a server without ranges for the pack", {.packRanges = false}, "instead of 206"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Reset(kOld);
    Serve(v3, k.faults);
    LogCapture diagnostics;
    ASSERT_TRUE(c.CheckForAnUpdate());
    EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
    EXPECT_GT(Sent("Update.zip"), pack.record.length) << "the record fetched whole";
    EXPECT_LT(Sent("Update.zip"), v3.bytes.size()) << "not the whole archive";
    if (k.why) {
      EXPECT_TRUE(diagnostics.Has(p::log::kChunks, k.why)) << testing::PrintToString(diagnostics.lines());
    }
    if (k.faults.noDescriptor) {
      EXPECT_FALSE(diagnostics.Has(p::log::kChunks, "")) << "a release without chunks says nothing";
    }
  }
}

TEST_F(ChunkedUpdate, ThePreviousReleaseTakesTheDeltaWindowsThatCostLessAndFallsBackWindowByWindow) {
  Published v3 = Publish(kNew, "0.3");
  const std::size_t entry = static_cast<std::size_t>(v3.chunks.descriptor.chunked.at(0).entry);
  AddDelta(v3.chunks, entry, kOldPack, kNewPack, 256 * 1024);
  const p::ChunkDelta& delta = v3.chunks.descriptor.deltas.at(0);
  ASSERT_GT(delta.windows.size(), 4u);
  // A window with a change in it, whose frame is cheaper than its missing chunks.
  std::size_t changed = 0;
  while (delta.windows[changed].range.end() <= 853'000) ++changed;
  const std::string changedWhy = "delta window " + std::to_string(changed) + " of \"data/pack.bin\" taken from its chunks";
  std::size_t erased = changed;  // the window where 2,000 bytes were removed
  while (delta.windows[erased].range.end() <= 1'703'000) ++erased;
  const std::string erasedWhy = "delta window " + std::to_string(erased) + " of \"data/pack.bin\" taken from its chunks";
  // A frame decodes only while the content is assembled, after the records were fetched: one that
  // fails there has its window's chunks fetched at that point.
  const auto spoilFrame = [&delta](std::size_t window) {
    return [&delta, window](std::string& d) { d[static_cast<std::size_t>(delta.windows[window].frame.offset + 20)] ^= 0x10; };
  };
  Tree damaged = kOld;  // its digest is not the delta's starting point: chunks only
  damaged[kPack][1'000'000] ^= 0x55;
  struct Case {
    const char* name;
    Tree installed;
    Faults faults;
    bool deltas;      // some windows come from the delta
    bool chunks;      // some chunks come from the pack
    const char* why;  // in the chunk log
    const char* alsoWhy = nullptr;
    bool wholeArchive = false;  // the update falls back to the whole archive
  };
  const std::vector<Case> cases = {
      {"the delta's starting point", kOld, {}, true, false, "delta windows of"},
      {"a damaged copy", damaged, {}, false, true, nullptr},
      {"a frame damaged on the server", kOld, {.delta = spoilFrame(changed)}, true, true, changedWhy.c_str()},
      {"two frames damaged",
       kOld,
       {.delta = [&](std::string& d) {
         spoilFrame(changed)(d);
         spoilFrame(erased)(d);
       }},
       true, true, changedWhy.c_str(), erasedWhy.c_str()},
      // Once the assembly began, a doubt about the window's chunks leaves only the whole archive.
      {"a frame damaged and its chunks too",
       kOld,
       {.pack = [](std::string& pack) {
          for (std::size_t i = 0; i < pack.size(); i += 97) pack[i] ^= 0x21;
        },
        .delta = spoilFrame(changed)},
       true, true, changedWhy.c_str(), nullptr, true},
      {"a delta file cut short", kOld, {.delta = [](std::string& d) { d.resize(d.size() / 2); }}, false, true,
       "cannot be fetched, its windows are taken from their chunks"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Reset(k.installed);
    Serve(v3, k.faults);
    LogCapture diagnostics;
    ASSERT_TRUE(c.CheckForAnUpdate());
    EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
    if (k.alsoWhy) {
      EXPECT_TRUE(diagnostics.Has(p::log::kChunks, k.alsoWhy)) << testing::PrintToString(diagnostics.lines());
    }
    if (k.wholeArchive) {
      EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file: a delta window of "
                                                        "\"data/pack.bin\" cannot be taken from its chunks"))
          << testing::PrintToString(diagnostics.lines());
      EXPECT_TRUE(ReadFile(folder_ / "Update.zip") == v3.bytes) << "not the whole archive";
      continue;
    }
    EXPECT_LT(Sent("Update.zip"), v3.Entry(kPack).record.length / 10) << "its record is not fetched";
    EXPECT_EQ(DeltaBytesSent(v3) > 0, k.deltas || k.faults.delta);
    EXPECT_EQ(PackBytesSent(v3) > 0, k.chunks);
    if (k.deltas && !k.chunks) {
      EXPECT_LT(DeltaBytesSent(v3), PackBytesSent(v3) + v3.chunks.files.begin()->second.size());
    }
    if (k.why) {
      EXPECT_TRUE(diagnostics.Has(p::log::kChunks, k.why)) << testing::PrintToString(diagnostics.lines());
    }
  }
}

// The old pack's assets (20,000 bytes each) in another order, one of them changed: few groups of
// the top are the installed file's, but every window's frame is a few matches and a few new bytes.
const std::string kReorderedPack = [] {
  constexpr std::size_t kAsset = 20'000;
  std::vector<std::string> assets;
  for (std::size_t at = 0; at < kOldPack.size(); at += kAsset) assets.push_back(kOldPack.substr(at, kAsset));
  std::string pack;
  for (std::size_t i = 0; i < assets.size(); ++i) pack += assets[(i * 41) % assets.size()];  // 41 is prime to 100
  pack.replace(1'000'000, 500, Bytes(500, 77));
  return pack;
}();

TEST_F(ChunkedUpdate, AReorderedPackTakesItsFramesAloneAndAFailedFrameFetchesItsChunksLate) {
  Tree reordered = kNew;
  reordered[kPack] = kReorderedPack;
  Published v3 = Publish(reordered, "0.3");
  const std::size_t entry = static_cast<std::size_t>(v3.chunks.descriptor.chunked.at(0).entry);
  AddDelta(v3.chunks, entry, kOldPack, kReorderedPack, 256 * 1024);
  const p::ChunkedEntry& chunked = v3.chunks.descriptor.chunked.at(0);
  const p::ChunkDelta& delta = v3.chunks.descriptor.deltas.at(0);
  ASSERT_GT(delta.windows.size(), 4u);
  std::size_t changed = 0;  // the window with the changed asset
  while (delta.windows[changed].range.end() <= 1'000'000) ++changed;
  // The leaf of the first group the old pack does not hold (in window 0), spoilt in the index as
  // served: read only when window 0 is made from its chunks.
  std::string why;
  const auto top = p::ReadChunkTop(std::string_view(v3.chunks.index).substr(chunked.top.offset, chunked.top.length),
                                   v3.chunks.descriptor, chunked, &why);
  ASSERT_TRUE(top) << why;
  p::FileChunks old;
  std::uint64_t at = 0;
  for (const std::uint64_t end : p::ChunkEnds(kSizes, kOldPack.data(), kOldPack.size())) {
    old.chunks.push_back({p::DigestOf(kOldPack.data() + at, end - at), static_cast<std::uint32_t>(end - at)});
    at = end;
  }
  const p::GroupMatch match = p::MatchGroups(*top, old);
  std::size_t unmatched = 0;
  std::uint64_t groupStart = 0;
  for (; match.matched.at(unmatched); ++unmatched) groupStart += top->at(unmatched).byteLength;
  ASSERT_LT(groupStart, delta.windows[0].range.end());
  const std::size_t firstLeaf = static_cast<std::size_t>(top->at(unmatched).leaf.offset);
  const auto spoilFrame = [&](std::size_t w) {
    return [&delta, w](std::string& d) { d[static_cast<std::size_t>(delta.windows[w].frame.offset + 20)] ^= 0x10; };
  };
  enum class Path { kFrames, kLateLeaves, kWhole, kChunks };
  struct Case {
    const char* name;
    Faults faults;
    Path path;
    const char* why;  // in the chunk log
    Tree installed = kOld;
    bool again = false;  // checked a second time: the old pack's digest is known from the first
  };
  Tree damaged = kOld;  // not the delta's base: its chunks are digested after all
  damaged[kPack][1'500'000] ^= 0x55;
  const char* const kBase = "the installed file is its delta's base";
  const std::vector<Case> cases = {
      {"every frame decodes", {}, Path::kFrames, kBase},
      {"the old pack's digest already known", {}, Path::kFrames, "is known by its digest: not read", kOld, true},
      // Found before the assembly: the windows whose frames did not come are planned from chunks.
      {"the delta file cut short", {.delta = [](std::string& d) { d.resize(d.size() - 1); }}, Path::kLateLeaves,
       "fetched late, for windows now made from their chunks"},
      {"a damaged copy of the old pack", {}, Path::kChunks, "leaves of", damaged},
      {"the changed window's frame damaged", {.delta = spoilFrame(changed)}, Path::kLateLeaves,
       "fetched late, for windows now made from their chunks"},
      {"the first window's frame damaged", {.delta = spoilFrame(0)}, Path::kLateLeaves,
       "fetched late, for windows now made from their chunks"},
      {"the old pack's digest already known, a frame damaged", {.delta = spoilFrame(changed)}, Path::kLateLeaves,
       "fetched late, for windows now made from their chunks", kOld, true},
      // A frame decodes while the content is assembled: a doubt about the leaves its window then
      // needs comes after bytes were written, and leaves the whole archive.
      {"the first window's frame and a leaf it then needs damaged",
       {.index = [&](std::string& index) { index[firstLeaf + 10] ^= 0x01; }, .delta = spoilFrame(0)}, Path::kWhole,
       "delta window 0 of \"data/pack.bin\" taken from its chunks: its frame does not decode"},
      {"a leaf damaged that no window needs", {.index = [&](std::string& index) { index[firstLeaf + 10] ^= 0x01; }},
       Path::kFrames, kBase},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Reset(k.installed);
    Serve(v3, k.faults);
    if (k.again) {
      ASSERT_TRUE(c.CheckForAnUpdate());
      fs::remove(folder_ / "Update.zip");
      Serve(v3, k.faults);
    }
    LogCapture diagnostics;
    std::int64_t beyond = 0;  // the most the progress passed its total by
    c.setOnDownload([&](TmxWebUpdate& s, std::int32_t, std::int32_t) {
      beyond = std::max<std::int64_t>(beyond, static_cast<std::int64_t>(s.DownloadedBytes()) - s.TotalBytes());
    });
    ASSERT_TRUE(c.CheckForAnUpdate());
    c.setOnDownload({});
    EXPECT_LE(beyond, 0) << "the progress passed its total";
    EXPECT_TRUE(Install() == reordered) << "the installed tree is not 0.3's";
    EXPECT_TRUE(diagnostics.Has(p::log::kChunks, k.why)) << testing::PrintToString(diagnostics.lines());
    EXPECT_EQ(Sent("Update.zip") > v3.Entry(kPack).record.length, k.path == Path::kWhole);
    switch (k.path) {
      case Path::kFrames:
        EXPECT_EQ(Sent("Update.chunks"), 0u) << "neither the top nor a leaf";
        EXPECT_EQ(PackBytesSent(v3), 0u);
        EXPECT_EQ(DeltaBytesSent(v3), delta.size);
        break;
      case Path::kChunks:
        EXPECT_GT(Sent("Update.chunks"), chunked.top.length);
        EXPECT_GT(PackBytesSent(v3), 0u) << "the chunks across the moved assets' seams, and the damaged one";
        EXPECT_LT(PackBytesSent(v3), v3.Entry(kPack).record.length / 4) << "its own chunks reused";
        EXPECT_EQ(DeltaBytesSent(v3), 0u) << "no delta starts from a damaged copy";
        break;
      case Path::kLateLeaves:
        EXPECT_GT(Sent("Update.chunks"), chunked.top.length);
        EXPECT_LT(Sent("Update.chunks"), v3.chunks.index.size() / 2) << "only the failed window's leaves";
        EXPECT_GT(PackBytesSent(v3), 0u) << "the chunks across the moved assets' seams";
        EXPECT_FALSE(diagnostics.Has(p::log::kChunks, "whole"));
        break;
      case Path::kWhole:
        EXPECT_EQ(PackBytesSent(v3), 0u) << "the chunks are never fetched";
        EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file: a delta window of "
                                                          "\"data/pack.bin\" cannot be taken from its chunks: a "
                                                          "chunk leaf does not match its top"))
            << testing::PrintToString(diagnostics.lines());
        EXPECT_TRUE(ReadFile(folder_ / "Update.zip") == v3.bytes) << "not the whole archive";
        break;
    }
  }
}

TEST_F(ChunkedUpdate, AnAbortDuringTheChunksEndsTheDownloadAndLeavesTheInstallationAsItWas) {
  const Published v3 = Publish(kNew, "0.3");
  Reset(kOld);
  Serve(v3);
  bool once = false;
  // The page's blocks come first: the Abort waits for the pack's.
  c.setOnDownload([&](TmxWebUpdate& s, std::int32_t, std::int32_t) {
    if (once || PackBytesSent(v3) == 0) return;
    once = true;
    s.Abort();
  });
  EXPECT_FALSE(c.CheckForAnUpdate());
  EXPECT_TRUE(once);
  EXPECT_FALSE(fs::exists(folder_ / "Update.zip"));
  EXPECT_EQ(Sent("Update.zip"), 0u) << "no record was fetched after the Abort";
  EXPECT_TRUE(Installed(install) == kOld) << "the installation changed";
}

// The Abort comes while the content is assembled (a failed frame's chunks being fetched), with
// part of the update file written: nothing of it stays, in the folder or the installation.
TEST_F(ChunkedUpdate, AnAbortDuringTheAssemblyLeavesNothingBehind) {
  Published v3 = Publish(kNew, "0.3");
  const std::size_t entry = static_cast<std::size_t>(v3.chunks.descriptor.chunked.at(0).entry);
  AddDelta(v3.chunks, entry, kOldPack, kNewPack, 256 * 1024);
  const p::ChunkDelta& delta = v3.chunks.descriptor.deltas.at(0);
  std::size_t changed = 0;
  while (delta.windows[changed].range.end() <= 853'000) ++changed;
  // Written into the small archive, or beside it.
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside the archive" : "in the archive");
    Reset(kOld);
    c.setOptions(beside ? TmxUpdateOptions{uoOverwrite, uoEntriesBeside} : TmxUpdateOptions{uoOverwrite});
    Serve(v3, {.delta = [&](std::string& d) { d[static_cast<std::size_t>(delta.windows[changed].frame.offset + 20)] ^= 0x10; }});
    LogCapture diagnostics;
    bool once = false;
    services.onProcessMessages = [&] {
      if (once || !diagnostics.Has(p::log::kChunks, "taken from its chunks")) return;
      once = true;
      c.Abort();
    };
    const Tree before = Installed(folder_);
    EXPECT_FALSE(c.CheckForAnUpdate());
    services.onProcessMessages = nullptr;
    EXPECT_TRUE(once);
    EXPECT_TRUE(Installed(folder_) == before) << "a file was left in the folder";
    EXPECT_TRUE(Installed(install) == kOld) << "the installation changed";
    EXPECT_TRUE(c.EntriesBeside().empty());
  }
}

TEST_F(ChunkedUpdate, AnInstallThatFailsAfterTheAssemblyLeavesTheOldFilesWhole) {
  const Published v3 = Publish(kNew, "0.3");
  Reset(kOld);
  Serve(v3);
  ASSERT_TRUE(c.CheckForAnUpdate());
  // The rebuilt pack cannot be put in place: every file already replaced comes back.
  class RefusedPack : public p::InstallFileOps {
   public:
    int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) override {
      if (std::string_view(to) == "pack.bin") {
        errno = EIO;
        return -1;
      }
      return InstallFileOps::RenameAt(fromDirFd, from, toDirFd, to);
    }
  } refused;
  p::ZipExtractor extractor;
  extractor.setFileOps(&refused);
  extractor.setBaseDirectory(U(install.string()));
  extractor.setFileName(U((folder_ / "Update.zip").string()));
  EXPECT_THROW(extractor.ExtractFiles(u"*"), p::EInstallError);
  EXPECT_TRUE(Installed(install) == kOld) << "the installation changed";
  // The same update file installs once the file system lets it.
  EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
}

// The cache's lines for the installed pack, under the stamp it has, name chunks it no longer holds
// (a byte changed behind the stamp's back): found out only while the content is assembled, they
// must not stay on disk to send every later update the same way.
TEST_F(ChunkedUpdate, CachedChunksTheInstalledFileDoesNotHoldAreForgottenWhenFoundOut) {
  const Published v3 = Publish(kNew, "0.3");
  Tree damaged = kOld;
  damaged[kPack][1'000'000] ^= 0x55;
  Reset(damaged);
  fs::last_write_time(install / kPack, fs::file_time_type::clock::now() - std::chrono::hours(1));
  struct stat info {};
  ASSERT_EQ(::stat((install / kPack).c_str(), &info), 0);
  p::FileChunks lines;  // the undamaged pack's chunks under the damaged file's stamp
  lines.sizes = kSizes;
  lines.sha256 = p::DigestHex(p::DigestOf(kOldPack.data(), kOldPack.size()));
  lines.stamp = p::StampOf(info);
  std::uint64_t start = 0;
  for (const std::uint64_t end : p::ChunkEnds(kSizes, kOldPack.data(), kOldPack.size())) {
    lines.chunks.push_back({p::DigestOf(kOldPack.data() + start, end - start), static_cast<std::uint32_t>(end - start)});
    start = end;
  }
  p::UniqueFd base(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  p::ChunkCache planted;
  planted.Remember(kPack, lines);
  ASSERT_TRUE(planted.Save(base.get(), std::max(lines.stamp.modifiedNs, lines.stamp.changedNs) +
                                           std::int64_t{3600} * 1'000'000'000));
  ASSERT_TRUE(p::ChunkCache::Load(base.get()).Find(kPack, lines.stamp, kSizes));

  Serve(v3);
  LogCapture diagnostics;
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "is not the one it was")) << testing::PrintToString(diagnostics.lines());
  EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
  EXPECT_FALSE(p::ChunkCache::Load(base.get()).Find(kPack, lines.stamp, kSizes)) << "the wrong lines are still cached";
}

TEST_F(ChunkedUpdate, AnInstalledFileChangedDuringTheFetchSendsTheUpdateToTheWholeArchive) {
  const Published v3 = Publish(kNew, "0.3");
  Reset(kOld);
  Serve(v3);
  ChangeTheInstalledPackDuringTheFetch(v3);
  LogCapture diagnostics;
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file"))
      << testing::PrintToString(diagnostics.lines());
  EXPECT_TRUE(ReadFile(folder_ / "Update.zip") == v3.bytes) << "not the whole archive";
  EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
}

// With uoEntriesBeside the rebuilt pack is written once, as a file beside the small archive, which
// holds the other changed entries; the extractor links it into the installation.
TEST_F(ChunkedUpdate, WithEntriesBesideTheRebuiltPackIsAFileBesideTheArchiveAndIsLinkedIn) {
  const Published v3 = Publish(kNew, "0.3");
  Reset(kOld);
  c.setOptions({uoOverwrite, uoEntriesBeside});
  fs::create_directories(folder_ / "Update.zip.entries");
  WriteFile(folder_ / "Update.zip.entries" / "stale", "an earlier run's");
  Serve(v3);
  ASSERT_TRUE(c.CheckForAnUpdate());

  ASSERT_EQ(c.EntriesBeside().size(), 1u);
  const p::EntryBeside& beside = c.EntriesBeside()[0];
  EXPECT_EQ(beside.name, kPack);
  EXPECT_EQ(beside.size, kNewPack.size());
  EXPECT_EQ(beside.madeBy >> 8, 3) << "the central record's, as the archiver wrote it";
  EXPECT_EQ(beside.externalAttributes >> 16, 0100644u);
  const fs::path file = fs::absolute(p::NativePath(beside.file));
  EXPECT_TRUE(fs::equivalent(file, folder_ / "Update.zip.entries" / "0"));
  EXPECT_TRUE(ReadFile(file) == kNewPack);
  EXPECT_FALSE(fs::exists(folder_ / "Update.zip.entries" / "stale"));
  EXPECT_LT(Sent("Update.zip"), v3.Entry(kPack).record.length / 10) << "its record is not fetched";

  // The small archive holds the other changed entry, not the pack.
  p::ZipReader::Failure failure{};
  std::string why;
  const auto reader = p::ZipReader::Open(p::OpenArchiveFile(U((folder_ / "Update.zip").string())), failure, why);
  ASSERT_TRUE(reader) << why;
  std::vector<std::string> names;
  for (const p::ZipEntryInfo& entry : reader->Entries()) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string>{"version.txt"});

  p::ZipExtractor extractor;
  extractor.setBaseDirectory(U(install.string()));
  extractor.setFileName(U((folder_ / "Update.zip").string()));
  extractor.setEntriesBeside(c.EntriesBeside());
  extractor.ExtractFiles(u"*");
  EXPECT_TRUE(Installed(install) == kNew) << "the installed tree is not 0.3's";
  struct stat linked {}, written {};
  ASSERT_EQ(::stat((install / kPack).c_str(), &linked), 0);
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  EXPECT_EQ(linked.st_ino, written.st_ino) << "copied, not linked";
  EXPECT_EQ(linked.st_mode & 07777, 0644u);
}

// Whatever sends the update to the whole archive, the files beside go first: the whole archive
// is then all there is to install.
TEST_F(ChunkedUpdate, AFallbackToTheWholeArchiveLeavesNoFileBesideIt) {
  const Published v3 = Publish(kNew, "0.3");
  const fs::path elsewhere = folder_ / "elsewhere";
  const struct {
    const char* why;
    std::function<void()> plant;  // when the download begins
    bool changeInstalled;         // the installed pack is written to during the fetch
  } cases[] = {
      {"the installed pack changed during the fetch",
       [&] {
         fs::create_directories(folder_ / "Update.zip.entries");
         WriteFile(folder_ / "Update.zip.entries" / "0", "as if written");
       },
       true},
      {"a symbolic link stands at the folder",
       [&] { fs::create_directory_symlink(elsewhere, folder_ / "Update.zip.entries"); }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    Reset(kOld);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    c.setOptions({uoOverwrite, uoEntriesBeside});
    Serve(v3);
    c.setOnBeforeDownload([&](TmxWebUpdate&, std::u16string) { k.plant(); });
    if (k.changeInstalled) ChangeTheInstalledPackDuringTheFetch(v3);
    else c.setOnDownload([](TmxWebUpdate&, std::int32_t, std::int32_t) {});
    LogCapture diagnostics;
    ASSERT_TRUE(c.CheckForAnUpdate());
    EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file"))
        << testing::PrintToString(diagnostics.lines());
    EXPECT_TRUE(c.EntriesBeside().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "Update.zip.entries")));
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
    EXPECT_TRUE(ReadFile(folder_ / "Update.zip") == v3.bytes) << "not the whole archive";
    EXPECT_TRUE(Install() == kNew) << "the installed tree is not 0.3's";
  }
}

}  // namespace
}  // namespace korvanta::test
