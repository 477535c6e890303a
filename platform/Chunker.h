// Content-defined chunking: cuts a byte stream where a gear rolling hash over the last 64 bytes has
// its top bits zero, so an insertion or deletion moves only the cuts near it and every chunk further
// on is found again, byte for byte, in the old and the new file. Normalized as in FastCDC: between
// the minimum and the average size a stricter mask (two bits more) makes a cut rarer, past the
// average a looser one (two bits fewer) makes it likelier, which narrows the size spread; the
// maximum forces a cut.
//
// The publisher and every updater must find the same cuts in the same bytes: the gear table, the
// masks and the rule below are part of the update format and never change for a given set of sizes.
//
// Streaming: feed blocks of any size in order; the cuts are the same however the stream is split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvanta::platform {

struct ChunkSizes {
  std::uint32_t min = 0;  // no chunk but the last is shorter
  std::uint32_t avg = 0;  // a power of two; the normal size the masks aim at
  std::uint32_t max = 0;  // no chunk is longer
};

// 64 <= min <= avg <= max <= 1 GiB, avg a power of two of at least 256 bytes; std::invalid_argument
// otherwise.
void CheckChunkSizes(const ChunkSizes& sizes);

class Chunker {
 public:
  explicit Chunker(const ChunkSizes& sizes);

  // Appends to `ends` the stream offset just past every chunk that ends inside this block.
  void Feed(const void* data, std::size_t size, std::vector<std::uint64_t>& ends);
  // The end of the stream: appends the end of the last chunk when any byte is left in it, and
  // starts a new stream at offset 0.
  void Finish(std::vector<std::uint64_t>& ends);

  // Bytes fed so far in this stream.
  std::uint64_t Offset() const { return offset_; }

 private:
  ChunkSizes sizes_;
  std::uint32_t hashFrom_;  // a chunk's first bytes are skipped: no cut can fall among them
  std::uint64_t strictMask_;
  std::uint64_t looseMask_;
  std::uint64_t offset_ = 0;
  std::uint32_t length_ = 0;  // bytes of the current chunk fed so far
  std::uint64_t hash_ = 0;
};

// The chunk ends of a whole buffer (one Feed and Finish).
std::vector<std::uint64_t> ChunkEnds(const ChunkSizes& sizes, const void* data, std::size_t size);

}  // namespace korvanta::platform
