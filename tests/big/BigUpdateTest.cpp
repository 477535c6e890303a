// Updates beyond the 32-bit sizes: a download above 2 GiB and an archive entry above 4 GiB. Each
// runs alone (it writes gigabytes) and removes what it wrote.
#include "RunFixture.h"
#include "Signing.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <cstring>

namespace korvanta::test {
namespace {

using I = TmxWebUpdateInternals;
namespace fs = std::filesystem;

// Cheap to make and to check: each 64 KiB run of bytes holds the low byte of its run's number, so
// a block that lands in the wrong place shows.
void Runs(std::uint64_t offset, unsigned char* out, std::size_t count) {
  while (count > 0) {
    const std::uint64_t runEnd = (offset | 0xFFFF) + 1;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, runEnd - offset));
    std::memset(out, static_cast<int>((offset >> 16) & 0xFF), n);
    out += n;
    offset += n;
    count -= n;
  }
}

class BigDownload : public RunFixture {};

TEST_F(BigDownload, TwoGiBPlusOneMiBArriveWithTheEventsRatioExact) {
  constexpr std::uint64_t kSize = (std::uint64_t{1} << 31) + (std::uint64_t{1} << 20);
  ServedFile file({kSize,
                   [](std::uint64_t at, char* out, std::size_t n) { Runs(at, reinterpret_cast<unsigned char*>(out), n); },
                   "\"big\"", ""});
  server.Route("/Update.zip", file.Responder());
  std::int64_t events = 0, mismatches = 0;
  std::pair<std::int32_t, std::int32_t> last{};
  c.setOnDownload([&](TmxWebUpdate& sender, std::int32_t total, std::int32_t done) {
    ++events;
    // One shift for both: the exact counts halved, since the length needs 32 bits.
    if (total != static_cast<std::int32_t>(sender.TotalBytes() >> 1) ||
        done != static_cast<std::int32_t>(sender.DownloadedBytes() >> 1) || done > total || done < last.second)
      ++mismatches;
    last = {total, done};
  });
  const fs::path local = folder_ / "Update.zip";
  I::TransferURL(c, U(Url("/Update.zip")), true, true, U(local.string()));
  ASSERT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(c.TotalBytes(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(c.DownloadedBytes(), kSize);
  EXPECT_EQ(I::FileSize(c), static_cast<std::int32_t>(kSize >> 1)) << "FFileSize holds what the event passes";
  EXPECT_GT(events, 2'000'000);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(last, std::make_pair(std::int32_t{1074266112}, std::int32_t{1074266112}));
  ASSERT_EQ(fs::file_size(local), kSize);
  // Around the 2^31 boundary and at the end, every byte is where it belongs.
  std::ifstream in(local, std::ios::binary);
  for (const std::uint64_t at : {(std::uint64_t{1} << 31) - 3, kSize - 70000}) {
    SCOPED_TRACE(at);
    std::string got(70000, '\0'), want(70000, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    Runs(at, reinterpret_cast<unsigned char*>(want.data()), want.size());
    EXPECT_TRUE(got == want);
  }
  in.close();
  fs::remove(local);
}

// An entry above 4 GiB needs Zip64 records in the archive; the extractor installs it whole.
TEST(BigArchive, AZip64EntryAbove4GiBInstallsByteForByte) {
  constexpr std::uint64_t kSize = (std::uint64_t{1} << 32) + (std::uint64_t{1} << 20) + 17;
  char pattern[] = "/tmp/korvanta-zip64-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{root};
  fs::create_directory(root / "install");
  const std::string archive = (root / "Update.zip").string();
  ZipBuilder(archive).File("version.txt", "0.3.0.0\n").Generated("data/big.pak", kSize, Runs).Write();

  // The SHA-256 of Runs over kSize bytes, worked out once by an independent implementation, so the
  // test does not hash 4 GiB twice.
  const std::string expected = "6de8a14154f202f0a2dbcf296beb0e8d3973f7a4f57245adc9a5633113242144";

  platform::ZipExtractor extractor;
  extractor.setBaseDirectory(platform::FromUtf8((root / "install").string() + "/"));
  extractor.setFileName(platform::FromUtf8(archive));
  const platform::ExtractSummary summary = extractor.ExtractFiles(u"*");
  EXPECT_EQ(summary.installed, 2);
  const fs::path big = root / "install" / "data" / "big.pak";
  ASSERT_EQ(fs::file_size(big), kSize);
  EXPECT_EQ(platform::FileSha256Hex(big.string()), expected);
  EXPECT_EQ(ReadFile(root / "install" / "version.txt"), "0.3.0.0\n");
}

}  // namespace
}  // namespace korvanta::test
