#include "Chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

namespace korvanta::platform {
namespace {

// The gear table: 256 fixed pseudo-random 64-bit values (splitmix64 from a fixed seed). Part of
// the format: changing one value moves cuts, and installed files would no longer match.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4B6F7276616E7461ULL;
  for (auto& value : table) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// The gear hash shifts one bit a byte, so its bit k depends on the last k + 1 bytes only: the top
// bits see the whole 64-byte window, the low ones only the last few bytes. Masks take top bits.
constexpr unsigned kWindow = 64;
constexpr std::uint64_t TopBits(unsigned count) { return count == 0 ? 0 : ~std::uint64_t{0} << (64 - count); }
// Two bits either side of the average: FastCDC's normalization level 2, the spread it measured
// best for deduplication at a cost in speed too small to see.
constexpr unsigned kNormalization = 2;

// Hashes p[0, n) into `hash`; the count of bytes up to and including the first after which the
// masked bits are all zero, or 0 when there is none.
template <bool kTest>
inline std::size_t Scan(const unsigned char* p, std::size_t n, std::uint64_t& hash, std::uint64_t mask) {
  std::uint64_t h = hash;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h << 1) + kGear[p[i]];
    if (kTest && (h & mask) == 0) {
      hash = h;
      return i + 1;
    }
  }
  hash = h;
  return 0;
}

}  // namespace

void CheckChunkSizes(const ChunkSizes& sizes) {
  if (sizes.min < kWindow || sizes.min > sizes.avg || sizes.avg > sizes.max || sizes.max > (1u << 30) ||
      sizes.avg < 256 || !std::has_single_bit(sizes.avg))
    throw std::invalid_argument("chunk sizes must satisfy 64 <= min <= avg <= max <= 1 GiB, avg a power of two >= 256");
}

Chunker::Chunker(const ChunkSizes& sizes)
    : sizes_((CheckChunkSizes(sizes), sizes)),
      hashFrom_(sizes.min - kWindow),
      strictMask_(TopBits(static_cast<unsigned>(std::countr_zero(sizes.avg)) + kNormalization)),
      looseMask_(TopBits(static_cast<unsigned>(std::countr_zero(sizes.avg)) - kNormalization)) {}

// A chunk's byte at position k (0-based) is, by k:
//   [0, min - 64)       skipped: no cut can fall before min, and the window at min starts here
//   [min - 64, min - 1) hashed only
//   [min - 1, avg - 1)  hashed, a cut after it when the strict mask is zero
//   [avg - 1, max)      hashed, a cut after it when the loose mask is zero, and always after max - 1
// so every cut decision sees exactly the 64 bytes before it, whatever came earlier in the chunk.
void Chunker::Feed(const void* data, std::size_t size, std::vector<std::uint64_t>& ends) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    std::size_t taken;
    bool cut = false;
    if (length_ < hashFrom_) {
      taken = std::min<std::size_t>(size, hashFrom_ - length_);
    } else if (length_ + 1 < sizes_.min) {
      taken = std::min<std::size_t>(size, sizes_.min - 1 - length_);
      Scan<false>(p, taken, hash_, 0);
    } else if (length_ + 1 < sizes_.avg) {
      const std::size_t n = std::min<std::size_t>(size, sizes_.avg - 1 - length_);
      const std::size_t found = Scan<true>(p, n, hash_, strictMask_);
      taken = found != 0 ? found : n;
      cut = found != 0;
    } else {
      const std::size_t n = std::min<std::size_t>(size, sizes_.max - length_);
      const std::size_t found = Scan<true>(p, n, hash_, looseMask_);
      taken = found != 0 ? found : n;
      cut = found != 0 || length_ + n == sizes_.max;
    }
    p += taken;
    size -= taken;
    offset_ += taken;
    length_ += static_cast<std::uint32_t>(taken);
    if (cut) {
      ends.push_back(offset_);
      length_ = 0;
      hash_ = 0;
    }
  }
}

void Chunker::Finish(std::vector<std::uint64_t>& ends) {
  if (length_ > 0) ends.push_back(offset_);
  offset_ = 0;
  length_ = 0;
  hash_ = 0;
}

std::vector<std::uint64_t> ChunkEnds(const ChunkSizes& sizes, const void* data, std::size_t size) {
  Chunker chunker(sizes);
  std::vector<std::uint64_t> ends;
  chunker.Feed(data, size, ends);
  chunker.Finish(ends);
  return ends;
}

}  // namespace korvanta::platform
