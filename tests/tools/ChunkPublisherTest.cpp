// The publisher's chunk files read back the way a client reads them: the descriptor parsed and
// verified, the index through its readers, every chunk out of its pack against its digest, every
// delta window decoded with libzstd from the old content's ranges.
#include "ChunkIndex.h"
#include "Manifest.h"
#include "Publisher.h"
#include "RunFixture.h"
#include "Signing.h"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;
namespace kp = korvanta::publish;
using namespace korvanta::platform;

// A 64 KiB bound. The first test shows an entry of kThreshold − 1 bytes stays unchunked while a
// larger one is chunked.
constexpr std::uint64_t kThreshold = 64 * 1024;

// Fixed pseudo-random bytes: incompressible, or drawn from 16 letters (about 2:1).
std::string Bytes(std::uint64_t seed, std::size_t size, bool compressible) {
  // std::mt19937_64 gives the same sequence for a given seed on every standard library, so the
  // test data is the same on every run.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    const auto value = static_cast<unsigned>(random());
    // The compressible form keeps the low 4 bits, so each byte is one of the 16 letters 'a' to
    // 'p'; with 4 bits of information in 8, that compresses about 2:1.
    c = compressible ? static_cast<char>('a' + (value & 15)) : static_cast<char>(value & 0xFF);
  }
  return bytes;
}

// A pack of assets, half incompressible and half compressible.
std::vector<std::string> Assets(std::uint64_t seed, std::size_t count, std::size_t size) {
  std::vector<std::string> assets;
  // Even indices are compressible. Each asset is 1000 bytes longer than the one before, so
  // Assets(1, 12, 90'000) ranges from 90,000 to 101,000 bytes, 1,146,000 in all.
  for (std::size_t i = 0; i < count; ++i) assets.push_back(Bytes(seed + i, size + i * 1000, i % 2 == 0));
  return assets;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

// A hex SHA-256, the form the descriptor uses for packs, the index and deltas.
std::string Sha(std::string_view bytes) { return DigestHex(DigestOf(bytes.data(), bytes.size())); }

// A release's chunk files as a client reads them.
struct Read {
  fs::path folder;
  Manifest manifest;
  ChunkDescriptor descriptor;
  std::string index;
  std::map<std::string, std::vector<ChunkRecord>> chunks;  // by path

  // The manifest is read first, because the descriptor is verified against its version and
  // cross-checked against its entries. value() throws std::bad_optional_access if the manifest
  // does not parse.
  Read(const fs::path& out, const std::string& publicKey) : folder(out) {
    std::string why;
    manifest = ParseManifest(ReadFile(out / "Update.zip.manifest"), &why).value().manifest;
    const auto parsed = ParseChunkDescriptor(ReadFile(out / "Update.zip.chunks"), &why);
    EXPECT_TRUE(parsed) << why;
    EXPECT_TRUE(VerifyChunkDescriptor(*parsed, publicKey, manifest.version));
    descriptor = parsed->descriptor;
    EXPECT_EQ(ChunkDescriptorManifestProblem(descriptor, manifest), std::nullopt);
    // The index must match the descriptor's size and SHA-256 before any part of it is sliced.
    index = ReadFile(out / "Update.chunks");
    EXPECT_EQ(index.size(), descriptor.indexSize);
    EXPECT_EQ(Sha(index), descriptor.indexSha256);
    // For each chunked entry, the entry's top slice is checked against its digest and yields
    // groups. Each group's leaf slice is checked and yields records, which are appended in order.
    for (const ChunkedEntry& c : descriptor.chunked) {
      const std::string top = index.substr(c.top.offset, c.top.length);
      EXPECT_EQ(Sha(top), c.topSha256);
      const auto groups = ReadChunkTop(top, descriptor, c, &why);
      EXPECT_TRUE(groups) << why;
      // The records are filed under the entry's path, found through c.entry, which indexes the
      // manifest's entries.
      std::vector<ChunkRecord>& all = chunks[manifest.entries[c.entry].path];
      for (std::size_t g = 0; g < groups->size(); ++g) {
        const std::string leaf = index.substr((*groups)[g].leaf.offset, (*groups)[g].leaf.length);
        EXPECT_EQ(DigestOf(leaf.data(), leaf.size()), (*groups)[g].leafSha256);
        // The last argument tells ReadChunkLeaf whether this is the entry's last group.
        const auto records = ReadChunkLeaf(leaf, descriptor, (*groups)[g], g + 1 == groups->size(), &why);
        EXPECT_TRUE(records) << why;
        all.insert(all.end(), records->begin(), records->end());
      }
    }
  }

  // A pack's file is named by its own SHA-256, so a pack whose content changed could not be found
  // under its old name.
  std::string Pack(std::uint32_t n) const {
    const std::string bytes = ReadFile(folder / "chunks" / (descriptor.packs[n].sha256 + ".pack"));
    EXPECT_EQ(Sha(bytes), descriptor.packs[n].sha256);
    return bytes;
  }

  // The entry's content out of the packs, every chunk checked against its digest.
  std::string Content(const std::string& path) const {
    // Packs are cached by number, so each pack file is read at most once per call.
    std::map<std::uint32_t, std::string> packs;
    std::string content;
    for (const ChunkRecord& c : chunks.at(path)) {
      if (!packs.count(c.pack)) packs[c.pack] = Pack(c.pack);
      const std::string stored = packs[c.pack].substr(c.packOffset, c.storedSize);
      std::string chunk(c.size, '\0');
      // A zstd chunk must declare its content size in the frame and decode to exactly c.size
      // bytes. A raw chunk is its stored bytes as they are.
      if (c.codec == ChunkCodec::kZstd) {
        EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), c.size);
        EXPECT_EQ(ZSTD_decompress(chunk.data(), chunk.size(), stored.data(), stored.size()), c.size);
      } else {
        chunk = stored;
      }
      // Every chunk is checked against its digest whatever its codec.
      EXPECT_EQ(DigestOf(chunk.data(), chunk.size()), c.digest);
      content += chunk;
    }
    return content;
  }

  // The new content a delta makes from `old`, each window decoded as a client decodes it; the bytes
  // of the frames whose windows hold chunks the old content lacks go to `changedFrames`.
  std::string Apply(const ChunkDelta& delta, const std::string& old, std::uint64_t* changedFrames = nullptr) const {
    // The old content must be the one the delta names. The test of several releases relies on this
    // digest to find each delta's source.
    EXPECT_EQ(delta.oldSha256, Sha(old));
    const std::string file = ReadFile(folder / "deltas" / (delta.sha256 + ".zst"));
    EXPECT_EQ(file.size(), delta.size);
    EXPECT_EQ(Sha(file), delta.sha256);
    // One decoding context serves every window. The window-log limit rejects frames that need more
    // memory than kMaxDeltaWindowLog allows.
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxDeltaWindowLog);
    std::string made;
    for (const DeltaWindow& w : delta.windows) {
      // A window's dictionary is the concatenation of its old ranges, in the listed order, and
      // each range must lie within the old content.
      std::string prefix;
      for (const ByteRange& r : w.oldRanges) {
        EXPECT_LE(r.end(), old.size());
        prefix += old.substr(r.offset, r.length);
      }
      const std::string frame = file.substr(w.frame.offset, w.frame.length);
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), w.range.length);
      std::string out(w.range.length, '\0');
      // zstd uses a referenced prefix for the next frame only, so it must be set again before
      // every window.
      ZSTD_DCtx_refPrefix(dctx, prefix.data(), prefix.size());
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
      EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
      EXPECT_EQ(Sha(out), w.sha256);
      made += out;
      // A window that reproduces its prefix byte for byte adds nothing. Otherwise its whole frame
      // length counts toward changedFrames.
      if (changedFrames && prefix != out) *changedFrames += w.frame.length;
    }
    // EXPECT never returns early, so the context is always freed.
    ZSTD_freeDCtx(dctx);
    return made;
  }
};

// Each version publishes into its own releases/<version> folder, so earlier releases stay in place
// to serve as previous releases.
class ChunkPublisher : public testing::Test {
 protected:
  // Publishes `files` (plus version.txt) as `version` into releases/<version>.
  kp::PublishResult Publish(const std::string& version, const std::map<std::string, std::string>& files,
                            const std::vector<fs::path>& previous = {}, std::size_t deltas = 3,
                            std::uint64_t threshold = kThreshold) {
    const fs::path in = folder_ / ("new-" + version);
    // Clearing the input folder keeps files from an earlier call with the same version out of this
    // release.
    fs::remove_all(in);
    fs::create_directories(in);
    WriteFile(in / "version.txt", version + "\n");
    for (const auto& [name, bytes] : files) WriteFile(in / name, bytes);
    kp::PublishRequest r;
    r.folder = in;
    r.outFolder = Out(version);
    r.secretKey = keys.secretKeyBase64;
    r.facts.version = version;
    r.facts.download = "http://updates.example/game/Update.zip";
    // Chunk options: the size above which entries are chunked, the earlier releases to reuse, and
    // how many of them to make deltas from.
    r.chunks.threshold = threshold;
    r.chunks.previous = previous;
    r.chunks.deltaReleases = deltas;
    return kp::Publish(r);
  }
  fs::path Out(const std::string& version) const { return folder_ / "releases" / version; }
  Read ReadRelease(const std::string& version) const { return Read(Out(version), keys.publicKeyBase64); }

  TestEnvironment environment;
  const fs::path& folder_ = environment.folder();
  const SigningKeyPair keys = GenerateSigningKeyPair();
};

TEST_F(ChunkPublisher, AFirstReleaseChunksItsLargeEntriesIntoOnePack) {
  // About 1.1 MB split into chunks. small.txt and the 65,535-byte below.bin stay whole, so exactly
  // one entry is chunked.
  const std::string big = Joined(Assets(1, 12, 90'000));
  const kp::PublishResult result =
      Publish("1.0", {{"big.pack", big}, {"small.txt", "small"}, {"below.bin", Bytes(7, kThreshold - 1, false)}});
  ASSERT_TRUE(result.chunks.any);
  EXPECT_EQ(result.chunks.chunkedEntries, 1u);

  const Read release = ReadRelease("1.0");
  ASSERT_EQ(release.chunks.size(), 1u);
  ASSERT_EQ(release.descriptor.packs.size(), 1u);
  EXPECT_TRUE(release.descriptor.deltas.empty());
  EXPECT_EQ(release.Content("big.pack"), big);
  // Every chunk stored once, compressed only where that is smaller: the pack is exactly them.
  std::set<ChunkDigest> distinct;
  std::uint64_t stored = 0;
  std::set<ChunkCodec> codecs;
  for (const ChunkRecord& c : release.chunks.at("big.pack")) {
    // A digest that repeats refers to bytes already stored, so only its first occurrence counts
    // toward the pack size.
    if (distinct.insert(c.digest).second) stored += c.storedSize;
    codecs.insert(c.codec);
  }
  // The sum of each distinct chunk's stored size equals the pack size, so the pack holds nothing
  // else.
  EXPECT_EQ(stored, release.descriptor.packs[0].size);
  // The assets alternate between compressible and incompressible, so both codecs must appear.
  EXPECT_EQ(codecs, (std::set<ChunkCodec>{ChunkCodec::kRaw, ChunkCodec::kZstd}));
  EXPECT_TRUE(fs::exists(Out("1.0") / "chunks" / (release.descriptor.packs[0].sha256 + ".pack")));
}

TEST_F(ChunkPublisher, APatchReleaseStoresOnlyItsNewChunksAndADeltaThatDecodes) {
  const std::string v1 = Joined(Assets(1, 12, 90'000));
  std::string v2 = v1;
  // The three replacements are made before the insert, at v1's offsets. The 800,000 replacement
  // therefore ends up 5000 bytes later in v2.
  for (const std::size_t at : {100'000u, 400'000u, 800'000u}) v2.replace(at, 3000, Bytes(at, 3000, false));
  v2.insert(600'000, Bytes(99, 5000, false));
  // 14,000 bytes changed in all.
  const std::uint64_t changed = 3 * 3000 + 5000;
  Publish("1.0", {{"big.pack", v1}});
  const kp::PublishResult result = Publish("1.1", {{"big.pack", v2}}, {Out("1.0")});

  const Read first = ReadRelease("1.0"), second = ReadRelease("1.1");
  ASSERT_EQ(second.descriptor.packs.size(), 2u);
  // The earlier release's pack is carried over unchanged as pack 0, and the new release adds pack
  // 1.
  EXPECT_EQ(second.descriptor.packs[0], first.descriptor.packs[0]);
  EXPECT_EQ(second.Content("big.pack"), v2);
  // A chunk the first release published keeps its place in the old pack; the new pack holds only
  // the others, each once.
  std::map<ChunkDigest, ChunkRecord> old;
  for (const ChunkRecord& c : first.chunks.at("big.pack")) old[c.digest] = c;
  std::set<ChunkDigest> fresh;
  std::uint64_t freshStored = 0;
  for (const ChunkRecord& c : second.chunks.at("big.pack")) {
    if (const auto found = old.find(c.digest); found != old.end()) {
      // A reused chunk keeps its whole record: pack, offset, codec and sizes.
      EXPECT_EQ(c, found->second);
    } else {
      EXPECT_EQ(c.pack, 1u);
      if (fresh.insert(c.digest).second) freshStored += c.storedSize;
    }
  }
  EXPECT_EQ(result.chunks.newChunks, fresh.size());
  EXPECT_LE(fresh.size(), 12u);  // a few chunks around each of the four edits
  EXPECT_EQ(freshStored, second.descriptor.packs[1].size);
  EXPECT_TRUE(fs::exists(Out("1.1") / "chunks" / (second.descriptor.packs[0].sha256 + ".pack")));

  ASSERT_EQ(second.descriptor.deltas.size(), 1u);
  std::uint64_t changedFrames = 0;
  // The single delta must turn v1 into v2, window by window.
  EXPECT_EQ(second.Apply(second.descriptor.deltas[0], v1, &changedFrames), v2);
  // Random new bytes do not compress: the changed windows cost about the changed bytes alone.
  EXPECT_GT(changedFrames, 0u);
  // Under 15,400 bytes, that is, 14,000 plus a tenth.
  EXPECT_LT(changedFrames, changed + changed / 10);
}

TEST_F(ChunkPublisher, AReorderedPackGivesATinyDelta) {
  std::vector<std::string> assets = Assets(3, 16, 70'000);
  const std::string v1 = Joined(assets);
  std::mt19937_64 random(5);
  // A fixed seed makes the same order on every run. v2 is 1,240,000 bytes, so the delta's changed
  // frames must stay below 12,400 bytes.
  std::shuffle(assets.begin(), assets.end(), random);
  const std::string v2 = Joined(assets);
  Publish("1.0", {{"big.pack", v1}});
  Publish("1.1", {{"big.pack", v2}}, {Out("1.0")});

  const Read release = ReadRelease("1.1");
  ASSERT_EQ(release.descriptor.deltas.size(), 1u);
  std::uint64_t changedFrames = 0;
  EXPECT_EQ(release.Apply(release.descriptor.deltas[0], v1, &changedFrames), v2);
  EXPECT_LT(changedFrames, v2.size() / 100) << "of " << v2.size();
}

TEST_F(ChunkPublisher, TheChunkFilesAreTheSameWhateverTheNumberOfThreads) {
  // Two large entries (the cutting crosses from one to the other), a chunk repeated within the
  // release, and a patch release whose chunks are partly in the first one's pack.
  const std::vector<std::string> assets = Assets(21, 30, 200'000);
  const std::string one = Joined(assets);
  // two holds assets[3] twice, so a chunk repeats within the release, between a compressible head
  // and an incompressible tail.
  const std::string two = Bytes(40, 300'000, true) + assets[3] + assets[3] + Bytes(41, 900'000, false);
  std::string patched = one;
  patched.replace(1'000'000, 5000, Bytes(42, 5000, false));
  const auto publish = [&](const std::string& version, const std::map<std::string, std::string>& files,
                           std::size_t threads, const std::vector<fs::path>& previous) {
    const fs::path in = folder_ / ("in-" + version);
    // The inputs are written once per version, so every thread count publishes identical bytes.
    if (!fs::exists(in)) {
      fs::create_directories(in);
      WriteFile(in / "version.txt", version + "\n");
      for (const auto& [name, bytes] : files) WriteFile(in / name, bytes);
    }
    kp::PublishRequest r;
    r.folder = in;
    // Each version and thread count gets its own output folder, so no run overwrites the one it is
    // compared with.
    r.outFolder = folder_ / ("out-" + version + "-" + std::to_string(threads));
    r.secretKey = keys.secretKeyBase64;
    r.facts.version = version;
    r.facts.download = "http://updates.example/game/Update.zip";
    r.chunks.threshold = kThreshold;
    r.chunks.previous = previous;
    r.chunks.threads = threads;
    EXPECT_TRUE(kp::Publish(r).chunks.any);
    return r.outFolder;
  };
  // The chunk files of an output folder, by their path in it.
  const auto chunkFiles = [](const fs::path& out) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(out)) {
      // generic_string gives forward slashes, so the "chunks/" and "deltas/" prefixes match on
      // every platform.
      const std::string name = item.path().lexically_relative(out).generic_string();
      if (item.is_regular_file() && (name.starts_with("chunks/") || name.starts_with("deltas/") ||
                                     name == kChunkIndexName || name == kChunksDescriptorName))
        files[name] = ReadFile(item.path());
    }
    return files;
  };
  std::map<std::string, std::string> first, patch;
  for (const std::size_t threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    const fs::path out = publish("1.0", {{"one.pack", one}, {"two.pack", two}}, threads, {});
    const fs::path next = publish("1.1", {{"one.pack", patched}, {"two.pack", two}}, threads, {out});
    // The single-threaded run sets the reference. The runs with 2 and 5 threads must produce the
    // same chunk files byte for byte.
    if (threads == 1) {
      first = chunkFiles(out);
      patch = chunkFiles(next);
      EXPECT_EQ(first.count(std::string(kChunksDescriptorName)), 1u);
      EXPECT_EQ(patch.size(), 5u);  // descriptor, index, one new pack, two deltas
    } else {
      EXPECT_TRUE(chunkFiles(out) == first);
      EXPECT_TRUE(chunkFiles(next) == patch);
    }
  }
}

TEST_F(ChunkPublisher, IncompressibleChunksAreStoredRawAndOthersCompressed) {
  // Incompressible, compressible, and both interleaved finer than any chunk, each many chunks.
  const std::string random = Bytes(51, 400'000, false), text = Bytes(52, 400'000, true);
  std::string mixed = Bytes(53, 400'000, false);
  // In each 4096-byte block, bytes 512 to 3583 become letters. Block 0, for example, is random for
  // bytes 0 to 511, letters for 512 to 3583, and random again for 3584 to 4095.
  for (std::size_t at = 0; at + 4096 <= mixed.size(); at += 4096) mixed.replace(at + 512, 3072, text.substr(at, 3072));
  Publish("1.0", {{"random.pack", random}, {"text.pack", text}, {"mixed.pack", mixed}});
  const Read release = ReadRelease("1.0");
  for (const auto& [path, expected] : std::map<std::string, ChunkCodec>{
           {"random.pack", ChunkCodec::kRaw}, {"text.pack", ChunkCodec::kZstd}, {"mixed.pack", ChunkCodec::kZstd}}) {
    SCOPED_TRACE(path);
    for (const ChunkRecord& c : release.chunks.at(path)) {
      EXPECT_EQ(c.codec, expected);
      if (expected == ChunkCodec::kRaw) EXPECT_EQ(c.storedSize, c.size);
      else EXPECT_LT(c.storedSize, c.size);
    }
  }
  EXPECT_EQ(release.Content("mixed.pack"), mixed);
}

TEST_F(ChunkPublisher, ADeflatedEntryIsChunkedByItsContent) {
  const std::string text = Bytes(11, 700'000, true);
  Publish("1.0", {{"text.pack", text}});
  const Read release = ReadRelease("1.0");
  // Two entries: text.pack and version.txt.
  ASSERT_EQ(release.manifest.entries.size(), 2u);
  const ManifestEntry& entry = release.manifest.entries[release.descriptor.chunked.at(0).entry];
  EXPECT_EQ(entry.path, "text.pack");
  // Method 8 is deflate in the zip format.
  EXPECT_EQ(entry.method, 8);
  // Deflate must shrink 700,000 letters below 466,666 bytes, while the chunked size is still the
  // uncompressed length.
  EXPECT_LT(entry.record.length, text.size() * 2 / 3);
  EXPECT_EQ(release.descriptor.chunked[0].size, text.size());
  EXPECT_EQ(release.Content("text.pack"), text);
}

TEST_F(ChunkPublisher, DeltasComeFromTheLatestEarlierReleasesFoundInAFolderOfThem) {
  std::map<std::string, std::string> content;
  std::string bytes = Joined(Assets(1, 10, 80'000));
  const std::vector<std::string> versions = {"1.0", "1.1", "1.2", "1.3", "1.4"};
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // The edits accumulate: each version carries every earlier replacement plus one 2000-byte
    // change 150,000 bytes further on.
    bytes.replace(50'000 + i * 150'000, 2000, Bytes(100 + i, 2000, false));
    content[versions[i]] = bytes;
    // From 1.1 on, the whole releases folder is passed as the earlier releases, with deltas
    // limited to two.
    Publish(versions[i], {{"big.pack", bytes}}, i == 0 ? std::vector<fs::path>{} : std::vector<fs::path>{folder_ / "releases"},
            2);
  }
  const Read last = ReadRelease("1.4");
  std::map<std::string, std::string> byDigest;
  // Digests of each version's content identify the release each delta starts from.
  for (const auto& [version, c] : content) byDigest[Sha(c)] = version;
  std::set<std::string> from;
  for (const ChunkDelta& delta : last.descriptor.deltas) {
    const std::string version = byDigest.at(delta.oldSha256);
    from.insert(version);
    EXPECT_EQ(last.Apply(delta, content[version]), content["1.4"]) << "from " << version;
  }
  // Only the two latest releases before 1.4 are delta sources.
  EXPECT_EQ(from, (std::set<std::string>{"1.2", "1.3"}));
  // The packs in the order they were published, each release adding one.
  ASSERT_EQ(last.descriptor.packs.size(), 5u);
  for (std::size_t i = 0; i + 1 < versions.size(); ++i)
    EXPECT_EQ(last.descriptor.packs[i], ReadRelease(versions[i]).descriptor.packs.back()) << versions[i];
  EXPECT_EQ(last.Content("big.pack"), content["1.4"]);
}

TEST_F(ChunkPublisher, RefusesEarlierReleasesItCannotTrust) {
  const std::string v1 = Joined(Assets(1, 10, 80'000));
  Publish("1.0", {{"big.pack", v1}});
  const auto copy = [&](const std::string& name) {
    fs::copy(Out("1.0"), folder_ / name, fs::copy_options::recursive);
    return folder_ / name;
  };
  // Three copies of the 1.0 release, each spoiled in its own way below, and one folder with no
  // release in it.
  const fs::path otherKey = copy("other-key"), missingPack = copy("missing-pack"), sameVersion = copy("same-version");
  const fs::path empty = folder_ / "empty";
  fs::create_directories(empty);
  {
    // Signed by another publisher: its descriptor verifies with another key only.
    const SigningKeyPair other = GenerateSigningKeyPair();
    auto parsed = ParseChunkDescriptor(ReadFile(otherKey / "Update.zip.chunks"), nullptr).value();
    // The descriptor is signed again with a foreign secret key, so it verifies only with that
    // pair's public key.
    WriteFile(otherKey / "Update.zip.chunks", SignedChunkDescriptorText(parsed.descriptor, other.secretKeyBase64));
  }
  fs::remove_all(missingPack / "chunks");

  struct Case {
    const char* what;
    std::vector<fs::path> previous;
    std::string version;
  };
  // Each case must make Publish throw.
  const Case cases[] = {
      {"signed with another key", {otherKey}, "1.1"},
      {"a pack missing", {missingPack}, "1.1"},
      {"no chunked release in the folder", {empty}, "1.1"},
      {"not older than the new release", {Out("1.0")}, "0.9"},
      {"two releases of one version", {Out("1.0"), sameVersion}, "1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(Publish(c.version, {{"big.pack", v1 + "x"}}, c.previous), kp::PublishError) << c.what;
    // A refused publish must leave no output folder behind.
    EXPECT_FALSE(fs::exists(Out(c.version))) << c.what;
  }
}

TEST_F(ChunkPublisher, OneOutputFolderServesAsItsOwnEarlierRelease) {
  const std::string v1 = Joined(Assets(1, 10, 80'000));
  std::string v2 = v1;
  v2.replace(300'000, 4000, Bytes(8, 4000, false));
  const fs::path site = folder_ / "site";
  const auto publishInto = [&](const std::string& version, const std::string& bytes, std::uint64_t threshold) {
    fs::remove_all(folder_ / "in");
    fs::create_directories(folder_ / "in");
    WriteFile(folder_ / "in" / "version.txt", version + "\n");
    WriteFile(folder_ / "in" / "big.pack", bytes);
    kp::PublishRequest r;
    r.folder = folder_ / "in";
    r.outFolder = site;
    r.secretKey = keys.secretKeyBase64;
    r.facts.version = version;
    r.facts.download = "http://updates.example/game/Update.zip";
    r.chunks.threshold = threshold;
    // Earlier releases are given only once the site holds a chunk descriptor, that is, from the
    // second publish on.
    if (fs::exists(site / "Update.zip.chunks")) r.chunks.previous = {site};
    return kp::Publish(r);
  };
  publishInto("1.0", v1, kThreshold);
  const std::string firstPack = Read(site, keys.publicKeyBase64).descriptor.packs[0].sha256;
  publishInto("1.1", v2, kThreshold);
  const Read second(site, keys.publicKeyBase64);
  EXPECT_EQ(second.descriptor.packs[0].sha256, firstPack);
  ASSERT_EQ(second.descriptor.deltas.size(), 1u);
  EXPECT_EQ(second.Apply(second.descriptor.deltas[0], v1), v2);
  EXPECT_EQ(second.Content("big.pack"), v2);

  // A release without a large entry takes the index and the descriptor away: they describe
  // another archive. The packs stay, as the host keeps them.
  publishInto("1.2", v2 + "y", v2.size() + 2);
  EXPECT_FALSE(fs::exists(site / "Update.zip.chunks"));
  EXPECT_FALSE(fs::exists(site / "Update.chunks"));
  EXPECT_TRUE(fs::exists(site / "chunks" / (firstPack + ".pack")));
}

}  // namespace
}  // namespace korvanta::test
