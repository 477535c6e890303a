/*
 * Checks the chunk descriptor text, its signature and its match with the manifest, the grouping of
 * chunk digests, and the binary index of top and leaf records. SampleDescriptor gives one
 * well-formed descriptor. That descriptor is written, parsed back, and then altered one fault at a
 * time, so each fault must be refused with a reason in `why`. IndexFixture builds a small index by
 * hand. It groups nine chunk records with GroupChunks, writes each group's leaf with
 * ChunkLeafBytes and the top with ChunkTopBytes. The readers can then be checked against known
 * bytes and against single changes to those bytes.
 */
#include "ChunkIndex.h"

#include "Signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvanta::platform;

// Sixty-four copies of one character; with a lowercase hex digit it is a well-formed SHA-256 hex
// string, and each field in the expected text can be told apart by its digit.
std::string Hex(char c) { return std::string(64, c); }

ChunkDescriptor SampleDescriptor() {
  ChunkDescriptor d;
  d.version = "2.0 beta";
  d.archiveSize = 1'000'000;
  d.archiveSha256 = Hex('a');
  d.indexSize = 500;
  d.indexSha256 = Hex('b');
  d.packs = {{100'000, Hex('c')}, {5'000, Hex('d')}};
  // Entries 3 and 7 are chunked; their tops lie back to back in the 500-byte index, at offset 0
  // for 80 bytes and at offset 80 for 20 bytes.
  d.chunked = {{3, 70'000, Hex('e'), {0, 80}, Hex('f')}, {7, 10, Hex('1'), {80, 20}, Hex('2')}};
  ChunkDelta delta{Hex('3'), 3, 300, Hex('4'), {}};
  // The two windows cover entry 3's 70,000 bytes as 0+40,000 and 40,000+30,000, and their frames
  // cover the 300-byte delta file as 0+200 and 200+100; several refusal cases below shift one of
  // these by a single byte.
  delta.windows.push_back({{0, 40'000}, Hex('5'), {0, 200}, {{10, 100}, {500, 20}}});
  // A window with no old ranges, which the writer still spells as 0+0.
  delta.windows.push_back({{40'000, 30'000}, Hex('6'), {200, 100}, {}});
  d.deltas.push_back(delta);
  return d;
}

TEST(ChunkDescriptor, WritesTheFormAndReadsBackAsItself) {
  const ChunkDescriptor d = SampleDescriptor();
  // The expected text has a chunksizes line of 4096 16384 65536 although SampleDescriptor sets no
  // chunk sizes, and the pack lines are numbered from 0 in order.
  const std::string text = ChunkDescriptorText(d);
  EXPECT_EQ(text,
            "korvanta-chunks 1\n"
            "version 2.0 beta\n"
            "archive 1000000 " + Hex('a') + "\n"
            "chunksizes 4096 16384 65536\n"
            "index 500 " + Hex('b') + "\n"
            "pack 0 100000 " + Hex('c') + "\n"
            "pack 1 5000 " + Hex('d') + "\n"
            "chunked 3 70000 " + Hex('e') + " 0 80 " + Hex('f') + "\n"
            "chunked 7 10 " + Hex('1') + " 80 20 " + Hex('2') + "\n"
            "delta " + Hex('3') + " 3 300 " + Hex('4') + "\n"
            "window 0 40000 " + Hex('5') + " 0 200 10+100,500+20\n"
            "window 40000 30000 " + Hex('6') + " 200 100 0+0\n");
  std::string why;
  const auto parsed = ParseChunkDescriptor(text, &why);
  ASSERT_TRUE(parsed) << why;
  // Unsigned text: the body is the whole text and the signature is empty.
  EXPECT_EQ(parsed->body, text);
  EXPECT_TRUE(parsed->signature.empty());
  EXPECT_EQ(parsed->descriptor.packs, d.packs);
  EXPECT_EQ(parsed->descriptor.chunked, d.chunked);
  EXPECT_EQ(parsed->descriptor.deltas, d.deltas);
  // Writing the parsed descriptor gives back the same bytes, so writing and reading are inverses
  // on this sample.
  EXPECT_EQ(ChunkDescriptorText(parsed->descriptor), text);
}

TEST(ChunkDescriptor, RefusesEverythingButItsForm) {
  const std::string good = ChunkDescriptorText(SampleDescriptor());
  const std::string delta = "delta " + Hex('3') + " 3 300 " + Hex('4') + "\n";
  const std::string window1 = "window 0 40000 " + Hex('5') + " 0 200 10+100,500+20\n";
  const std::string window2 = "window 40000 30000 " + Hex('6') + " 200 100 0+0\n";
  struct Case {
    const char* what;
    std::string find, replace;
  };
  // Each case replaces the first occurrence of `find` in the good text with `replace`; the two
  // cases with an empty `find` are built inside the loop instead.
  const Case cases[] = {
      {"another form", "korvanta-chunks 1", "korvanta-chunks 2"},
      {"a CR line end", "version 2.0 beta\n", "version 2.0 beta\r\n"},
      {"an unknown record", "chunksizes", "chunkcount"},
      {"a missing chunksizes", "chunksizes 4096 16384 65536\n", ""},
      {"a repeated version", "version 2.0 beta\n", "version 2.0 beta\nversion 2.0 beta\n"},
      {"index before chunksizes", "chunksizes 4096 16384 65536\nindex 500 " + Hex('b') + "\n",
       "index 500 " + Hex('b') + "\nchunksizes 4096 16384 65536\n"},
      {"a pack after a chunked entry", "pack 1 5000 " + Hex('d') + "\n", ""},  // replaced below
      {"pack numbers not counting up", "pack 1 ", "pack 2 "},
      {"an empty pack", "pack 1 5000 ", "pack 1 0 "},
      {"chunked entries without a pack", "pack 0 100000 " + Hex('c') + "\npack 1 5000 " + Hex('d') + "\n", ""},
      {"a leading zero", "index 500 ", "index 0500 "},
      {"a sign", "index 500 ", "index +500 "},
      {"uppercase hex", "archive 1000000 " + Hex('a'), "archive 1000000 " + Hex('A')},
      {"a short digest", "archive 1000000 " + Hex('a'), "archive 1000000 " + Hex('a').substr(1)},
      {"two blanks", "archive 1000000 ", "archive  1000000 "},
      {"a trailing blank", "65536\n", "65536 \n"},
      {"chunk sizes the chunker refuses", "4096 16384 65536", "4096 16000 65536"},
      {"a maximum chunk above the limit", "4096 16384 65536", "4096 16384 2097152"},
      {"chunked entries out of order", "chunked 7 ", "chunked 2 "},
      {"a top outside the index", " 80 20 ", " 490 20 "},
      {"a top too short to be one", " 80 20 ", " 80 4 "},
      {"a delta of an entry not chunked", delta, "delta " + Hex('3') + " 4 300 " + Hex('4') + "\n"},
      {"a delta from the content it makes", delta, "delta " + Hex('e') + " 3 300 " + Hex('4') + "\n"},
      {"a repeated delta", window2, window2 + delta + window1 + window2},
      {"a window before any delta", delta, ""},
      {"windows that leave a gap", "window 40000 30000", "window 40001 29999"},
      {"windows short of the entry", "window 40000 30000", "window 40000 29999"},
      {"frames short of the delta file", " 200 100 0+0", " 200 99 0+0"},
      {"frames that overlap", " 200 100 0+0", " 199 101 0+0"},
      {"an empty old range", "10+100,500+20", "10+100,500+0"},
      {"a malformed range list", "10+100,500+20", "10+100,"},
      {"a range without its length", "10+100,500+20", "10+100,500"},
      {"old ranges above 128 MiB", "10+100,500+20", "10+100,500+134217728"},
      {"a window above 64 MiB", "window 0 40000", "window 0 67108865"},
      {"text after the signature", "", ""},  // built below
  };
  for (const Case& c : cases) {
    std::string text = good;
    const std::string what = c.what;
    // Moves the pack 1 line to just before the delta line, which puts it after both chunked lines.
    if (what == "a pack after a chunked entry") {
      text.replace(text.find(c.find), c.find.size(), "");
      text.replace(text.find(delta), 0, c.find);
    } else if (what == "text after the signature") {
      text += "signature " + std::string(86, 'A') + "==\nversion 2\n";
    } else {
      // Checks that the pattern is present, so every case really alters the text and a mistyped
      // pattern cannot pass as a refusal.
      ASSERT_NE(text.find(c.find), std::string::npos) << what;
      text.replace(text.find(c.find), c.find.size(), c.replace);
    }
    std::string why;
    EXPECT_FALSE(ParseChunkDescriptor(text, &why)) << what;
    EXPECT_FALSE(why.empty()) << what;
  }
  std::string why;
  EXPECT_FALSE(ParseChunkDescriptor(good.substr(0, good.size() - 1), &why)) << "cut short";
  EXPECT_FALSE(ParseChunkDescriptor("korvanta-chunks 1\nversion 2\narchive 1 " + Hex('a') + "\n", &why))
      << "ends before the index";
  EXPECT_FALSE(ParseChunkDescriptor("korvanta-chunks 1\nsignature " + std::string(86, 'A') + "==\n", &why))
      << "a signature in place of the version";
  // Padding the good text with newlines past kMaxChunksDescriptorBytes is refused on size alone.
  EXPECT_FALSE(ParseChunkDescriptor(good + std::string(kMaxChunksDescriptorBytes, '\n'), &why)) << "too large";
}

// A version that holds a newline would read back as an extra chunked record, and dropping a window
// leaves entry 3 short of its 70,000 bytes; in both cases the writer throws rather than emit text
// the parser would refuse.
TEST(ChunkDescriptor, WriterRefusesWhatWouldNotReadBack) {
  ChunkDescriptor d = SampleDescriptor();
  d.version = "2.0\nchunked 9";
  EXPECT_THROW(ChunkDescriptorText(d), std::invalid_argument);
  d = SampleDescriptor();
  d.deltas[0].windows.pop_back();
  EXPECT_THROW(ChunkDescriptorText(d), std::invalid_argument);
}

TEST(ChunkDescriptor, SignatureBindsTheBodyAndThePagesVersion) {
  const SigningKeyPair keys = GenerateSigningKeyPair();
  const ChunkDescriptor d = SampleDescriptor();
  const std::string signedText = SignedChunkDescriptorText(d, keys.secretKeyBase64);
  const auto parsed = ParseChunkDescriptor(signedText, nullptr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body, ChunkDescriptorText(d));
  // Verifying takes the public key and the version expected; a different version or a different
  // key fails.
  EXPECT_TRUE(VerifyChunkDescriptor(*parsed, keys.publicKeyBase64, d.version));
  EXPECT_FALSE(VerifyChunkDescriptor(*parsed, keys.publicKeyBase64, "2.1"));
  EXPECT_FALSE(VerifyChunkDescriptor(*parsed, GenerateSigningKeyPair().publicKeyBase64, d.version));

  // Another file signed with the same key for the same version does not pass as this one.
  const std::string manifestSigned =
      SignMessage(keys.secretKeyBase64, *ManifestSignatureMessage(d.version, parsed->body));
  ParsedChunkDescriptor swapped = *parsed;
  swapped.signature = manifestSigned;
  EXPECT_FALSE(VerifyChunkDescriptor(swapped, keys.publicKeyBase64, d.version));

  std::string tampered = signedText;
  // Edits the body after signing; the text still parses but no longer verifies.
  tampered.replace(tampered.find("pack 1 5000"), 11, "pack 1 5001");
  const auto tamperedParsed = ParseChunkDescriptor(tampered, nullptr);
  ASSERT_TRUE(tamperedParsed);
  EXPECT_FALSE(VerifyChunkDescriptor(*tamperedParsed, keys.publicKeyBase64, d.version));

  const auto unsignedParsed = ParseChunkDescriptor(ChunkDescriptorText(d), nullptr);
  ASSERT_TRUE(unsignedParsed);
  EXPECT_FALSE(VerifyChunkDescriptor(*unsignedParsed, keys.publicKeyBase64, d.version));
}

TEST(ChunkDescriptor, MustBelongToTheManifest) {
  ChunkDescriptor d = SampleDescriptor();
  Manifest m;
  m.version = d.version;
  m.archiveSize = d.archiveSize;
  m.archiveSha256 = d.archiveSha256;
  // Eight entries, so that indices 3 and 7, the chunked ones, exist. Each chunked entry must match
  // the manifest entry at its index in size and digest, and the archive size and digest must match
  // too; a changed digest, a dropped entry 7 and a changed archive digest each give a problem.
  m.entries.resize(8);
  m.entries[3].size = 70'000;
  m.entries[3].sha256 = Hex('e');
  m.entries[7].size = 10;
  m.entries[7].sha256 = Hex('1');
  EXPECT_EQ(ChunkDescriptorManifestProblem(d, m), std::nullopt);
  m.entries[7].sha256 = Hex('0');
  EXPECT_TRUE(ChunkDescriptorManifestProblem(d, m));
  m.entries.resize(7);
  EXPECT_TRUE(ChunkDescriptorManifestProblem(d, m));
  m.entries.resize(8);
  m.entries[7].sha256 = Hex('1');
  m.archiveSha256 = Hex('9');
  EXPECT_TRUE(ChunkDescriptorManifestProblem(d, m));
}

// ---- groups ----

ChunkDigest DigestStartingWith(std::uint8_t first, std::uint8_t tag) {
  // Every byte is `tag`, so the digests differ from one another, and the first byte, which decides
  // the cut in these tests, is set on its own.
  ChunkDigest digest{};
  digest.fill(tag);
  digest[0] = first;
  return digest;
}

TEST(ChunkGroups, CutAfterALowFirstByteAndAfter256Chunks) {
  std::vector<ChunkDigest> chunks;
  for (int i = 0; i < 3; ++i) chunks.push_back(DigestStartingWith(200, static_cast<std::uint8_t>(i)));
  chunks.push_back(DigestStartingWith(3, 1));  // ends the first group: 4 chunks
  chunks.push_back(DigestStartingWith(4, 2));  // 4 is not below the cut
  for (int i = 0; i < 300; ++i) chunks.push_back(DigestStartingWith(100, static_cast<std::uint8_t>(i)));
  chunks.push_back(DigestStartingWith(0, 9));

  // Trace: chunks 0 to 2 start with 200, and chunk 3, starting with 3, ends group [0,4). Chunk 4
  // starts with 4, which does not cut, and 300 chunks starting with 100 follow. The second group
  // therefore reaches 256 chunks at index 259 and is cut there. Indices 260 to 305, closed by the
  // 0 chunk, make the last group of 46.
  const std::vector<GroupSpan> groups = GroupChunks(chunks);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, 0u);
  EXPECT_EQ(groups[0].count, 4u);
  EXPECT_EQ(groups[1].first, 4u);
  EXPECT_EQ(groups[1].count, 256u);
  EXPECT_EQ(groups[2].first, 260u);
  EXPECT_EQ(groups[2].count, chunks.size() - 260);

  // The group digest is the SHA-256 of the 32-byte digests laid end to end.
  std::string concatenated;
  for (std::size_t i = 0; i < 4; ++i) concatenated.append(reinterpret_cast<const char*>(chunks[i].data()), 32);
  EXPECT_EQ(groups[0].digest, DigestOf(concatenated.data(), concatenated.size()));
  EXPECT_EQ(DigestHex(groups[0].digest), DigestHex(*DigestFromHex(DigestHex(groups[0].digest))));
  EXPECT_TRUE(GroupChunks({}).empty());
}

// ---- the binary index ----

struct IndexFixture {
  ChunkDescriptor descriptor;
  ChunkedEntry entry;
  std::vector<ChunkGroup> groups;
  // The chunk records of each group, as written to its leaf.
  std::vector<std::vector<ChunkRecord>> leaves;
  // Each leaf's encoded bytes; their SHA-256 is the group's leafSha256.
  std::vector<std::string> leafBytes;
  // The encoded top that lists every group; the entry points at it from offset 0.
  std::string top;

  // Chunks of 5000 bytes (the last 100), the fourth and the seventh ending groups by digest.
  IndexFixture() {
    descriptor = SampleDescriptor();
    descriptor.deltas.clear();
    // Pack 1 must hold chunks 5 to 8 stored from offset 0: 5,000 + 2,500 + 5,000 + 50 = 12,550
    // bytes, more than the sample's 5,000.
    descriptor.packs[1].size = 50'000;
    std::vector<ChunkRecord> chunks;
    std::uint64_t packOffset = 0;
    // Chunks 3 and 6 start with 1 and end groups, so the nine chunks form groups of 4, 3 and 2
    // with byte lengths 20,000, 15,000 and 5,100; the last group ends at the entry's end without a
    // cut.
    for (std::uint8_t i = 0; i < 9; ++i) {
      ChunkRecord c;
      c.digest = DigestStartingWith(i == 3 || i == 6 ? 1 : 50, i);
      c.size = i == 8 ? 100 : 5000;
      c.codec = i % 2 == 0 ? ChunkCodec::kZstd : ChunkCodec::kRaw;
      // Even chunks are zstd at half size and odd ones raw at full size, so chunk 8's 100 bytes
      // are stored as 50.
      c.storedSize = c.codec == ChunkCodec::kZstd ? c.size / 2 : c.size;
      c.pack = i < 5 ? 0 : 1;
      // Chunk 5 is the first in pack 1, so the offsets restart at 0 there; in pack 0 they run 0,
      // 2500, 7500, 10000, 15000.
      c.packOffset = i == 5 ? 0 : packOffset;
      packOffset = c.packOffset + c.storedSize;
      chunks.push_back(c);
    }
    std::vector<ChunkDigest> digests;
    for (const ChunkRecord& c : chunks) digests.push_back(c.digest);
    std::uint64_t at = 1000;  // leaves after where the top will lie
    for (const GroupSpan& span : GroupChunks(digests)) {
      std::vector<ChunkRecord> leaf(chunks.begin() + static_cast<std::ptrdiff_t>(span.first),
                                    chunks.begin() + static_cast<std::ptrdiff_t>(span.first + span.count));
      const std::string bytes = ChunkLeafBytes(leaf);
      ChunkGroup g;
      g.digest = span.digest;
      g.chunkCount = static_cast<std::uint32_t>(span.count);
      for (const ChunkRecord& c : leaf) g.byteLength += c.size;
      // Leaves follow one another from offset 1000, each starting at the previous leaf's end.
      g.leaf = {at, bytes.size()};
      g.leafSha256 = DigestOf(bytes.data(), bytes.size());
      at += bytes.size();
      groups.push_back(g);
      leaves.push_back(leaf);
      leafBytes.push_back(bytes);
    }
    top = ChunkTopBytes(groups);
    // The 100,000 bytes of room still leave an offset of 1,000,000 outside the index in the top
    // cases below.
    descriptor.indexSize = at + 100'000;  // the index holds other entries too
    // Entry 3's size is the sum of all its chunks, 8 × 5,000 + 100 = 40,100, and its top spans all
    // of the top bytes from offset 0.
    entry = {3, 4 * 5000 + 4 * 5000 + 100, Hex('e'), {0, top.size()}, Hex('f')};
  }
};

TEST(ChunkIndex, TopAndLeavesReadBackAsWritten) {
  const IndexFixture f;
  ASSERT_EQ(f.groups.size(), 3u);
  std::string why;
  const auto groups = ReadChunkTop(f.top, f.descriptor, f.entry, &why);
  ASSERT_TRUE(groups) << why;
  EXPECT_EQ(*groups, f.groups);
  for (std::size_t g = 0; g < f.groups.size(); ++g) {
    // The flag marks the last group, which ends at the entry's end without a cut and holds the
    // 100-byte chunk.
    const auto leaf = ReadChunkLeaf(f.leafBytes[g], f.descriptor, f.groups[g], g + 1 == f.groups.size(), &why);
    ASSERT_TRUE(leaf) << why;
    EXPECT_EQ(*leaf, f.leaves[g]);
  }
}

// Rewrites one chunk of the fixture's first leaf (or the leaf's count) and its group to match, so
// only the fault under test is left.
TEST(ChunkIndex, LeavesRefuseWhatTheIndexCannotHold) {
  struct Case {
    const char* what;
    void (*change)(std::vector<ChunkRecord>& leaf);
  };
  // Limits follow the descriptor's chunksizes of 4096 16384 65536: 65537 is above the maximum and
  // 4095 is below the minimum. l[0] is zstd and l[1] is raw. Placed at offset 95,001 with 5,000
  // stored bytes, l[1] would end at 100,001, one byte past pack 0's 100,000.
  const Case cases[] = {
      {"a chunk above the maximum size", [](auto& l) { l[1].size = 65537, l[1].storedSize = 65537; }},
      {"a chunk below the minimum inside the entry", [](auto& l) { l[1].size = 4095, l[1].storedSize = 4095; }},
      {"an empty chunk", [](auto& l) { l[1].size = 0, l[1].storedSize = 0; }},
      {"a raw chunk stored in other bytes", [](auto& l) { l[1].storedSize = 4999; }},
      {"a zstd chunk no smaller than raw", [](auto& l) { l[0].storedSize = 5000; }},
      {"a zstd chunk of no bytes", [](auto& l) { l[0].storedSize = 0; }},
      {"an unknown codec", [](auto& l) { l[1].codec = static_cast<ChunkCodec>(2); }},
      {"a pack the descriptor lacks", [](auto& l) { l[1].pack = 2; }},
      {"a chunk past its pack's end", [](auto& l) { l[1].packOffset = 100'000 - 4999; }},
      {"a chunk that should have ended the group", [](auto& l) { l[1].digest[0] = 3; }},
      {"a group that ends without a cut", [](auto& l) { l[3].digest[0] = 4; }},
  };
  for (const Case& c : cases) {
    IndexFixture f;
    std::vector<ChunkRecord> leaf = f.leaves[0];
    c.change(leaf);
    // The group's digest and byte length are rebuilt from the changed leaf, so the reader sees a
    // consistent group and only the chunk's own fault is left; passing false says this is not the
    // last group.
    ChunkGroup group = f.groups[0];
    std::vector<ChunkDigest> digests;
    group.byteLength = 0;
    for (const ChunkRecord& r : leaf) digests.push_back(r.digest), group.byteLength += r.size;
    group.digest = GroupDigest(digests);
    std::string why;
    EXPECT_FALSE(ReadChunkLeaf(ChunkLeafBytes(leaf), f.descriptor, group, false, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(ChunkIndex, MalformedBytesAreRefused) {
  const IndexFixture f;
  const std::string& leaf = f.leafBytes[0];
  const ChunkGroup& group = f.groups[0];
  std::string why;
  const auto readLeaf = [&](const std::string& bytes, const ChunkGroup& g) {
    return ReadChunkLeaf(bytes, f.descriptor, g, false, &why).has_value();
  };
  const auto readTop = [&](const std::string& bytes, const ChunkedEntry& e) {
    return ReadChunkTop(bytes, f.descriptor, e, &why).has_value();
  };

  EXPECT_FALSE(readLeaf(leaf + '\0', group)) << "a trailing byte";
  EXPECT_FALSE(readLeaf(leaf.substr(0, leaf.size() - 1), group)) << "cut short";
  EXPECT_FALSE(readLeaf("KCT1" + leaf.substr(4), group)) << "a top's magic";
  std::string overlong = leaf;  // the count 4 spelled in two bytes
  overlong.replace(4, 1, std::string("\x84\x00", 2));
  EXPECT_FALSE(readLeaf(overlong, group)) << "an overlong varint";
  std::string huge = leaf;  // a count of 2^63 in place of 4
  huge.replace(4, 1, std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10));
  EXPECT_FALSE(readLeaf(huge, group)) << "a count beyond the bytes";
  ChunkGroup otherDigest = group;
  otherDigest.digest[5] ^= 1;
  EXPECT_FALSE(readLeaf(leaf, otherDigest)) << "another group's digest";
  ChunkGroup longer = group;
  longer.byteLength += 1;
  EXPECT_FALSE(readLeaf(leaf, longer)) << "another group's length";

  EXPECT_FALSE(readTop(f.top + '\0', f.entry)) << "a trailing byte";
  EXPECT_FALSE(readTop(f.top.substr(0, f.top.size() - 1), f.entry)) << "cut short";
  // The groups' lengths sum to 40,100, so an entry one byte longer or shorter does not match them.
  ChunkedEntry larger = f.entry;
  larger.size += 1;
  EXPECT_FALSE(readTop(f.top, larger)) << "groups short of the entry";
  ChunkedEntry smaller = f.entry;
  smaller.size -= 1;
  EXPECT_FALSE(readTop(f.top, smaller)) << "groups past the entry";
  std::string manyGroups = f.top;  // a group count of 2^35 with three groups' bytes behind it
  manyGroups.replace(4, 1, std::string("\x80\x80\x80\x80\x80\x01", 6));
  EXPECT_FALSE(readTop(manyGroups, f.entry)) << "a group count beyond the bytes";

  struct TopCase {
    const char* what;
    void (*change)(ChunkGroup& g);
  };
  // Traced from the fixture: offset 1,000,000 lies past the index, 20 bytes cannot hold four chunk
  // records, and four chunks of at most 65,536 bytes make at most 262,144 bytes, so one more byte
  // is too long.
  const TopCase topCases[] = {
      {"a leaf outside the index", [](ChunkGroup& g) { g.leaf.offset = 1'000'000; }},
      {"a leaf longer than any can be", [](ChunkGroup& g) { g.leaf.length = kMaxLeafBytes + 1; }},
      {"a leaf too short for its chunks", [](ChunkGroup& g) { g.leaf.length = 20; }},
      {"an empty group", [](ChunkGroup& g) { g.chunkCount = 0; }},
      {"a group above 256 chunks", [](ChunkGroup& g) { g.chunkCount = 257; }},
      {"a group longer than its chunks can be", [](ChunkGroup& g) { g.byteLength = 4 * 65536 + 1; }},
  };
  for (const TopCase& c : topCases) {
    std::vector<ChunkGroup> groups = f.groups;
    c.change(groups[0]);
    // Each changed group is written with ChunkTopBytes, so the bytes stay well formed and only the
    // value itself is at fault.
    EXPECT_FALSE(readTop(ChunkTopBytes(groups), f.entry)) << c.what;
  }
}

}  // namespace
