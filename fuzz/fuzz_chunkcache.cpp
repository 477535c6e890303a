// The chunk cache's reader: a file in the private folder that any earlier run, or anyone, may have
// left. Arbitrary bytes are read as a cache; then a file whose chunks the bytes describe is
// remembered, written and read back, and must be found again exactly.
#include "ChunkCache.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace korvanta::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr ChunkSizes kSizes{64, 256, 1024};
  const ChunkCache read = ChunkCache::FromText(bytes);
  (void)read.Find(bytes.substr(0, bytes.find('\n')), FileStamp{}, kSizes);

  // A file of one chunk per input byte, its size taken from that byte.
  FileChunks file;
  file.sizes = kSizes;
  file.sha256 = std::string(64, 'a');
  for (std::size_t i = 0; i < size; ++i) {
    FileChunk chunk;
    chunk.digest.fill(data[i]);
    chunk.size = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(data[i]) * 4);
    file.stamp.size += chunk.size;
    file.chunks.push_back(chunk);
  }
  ChunkCache written;
  written.Remember("path", file);
  const ChunkCache back = ChunkCache::FromText(written.ToText(INT64_MAX));
  const FileChunks* found = back.Find("path", file.stamp, kSizes);
  FUZZ_CHECK(found != nullptr);
  FUZZ_CHECK(found->chunks == file.chunks && found->sha256 == file.sha256);
  return 0;
}
