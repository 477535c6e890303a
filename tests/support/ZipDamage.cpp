// Damage done to a written archive: the same bytes whichever writer made it.
#include "ZipBuilder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace {

// Reads the whole file into memory. A file that cannot be opened yields an empty string.
std::string Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Save(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites four bytes in place, least significant byte first, which is how ZIP stores its
// integers.
void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// Damages the first occurrence of the marker anywhere in the file. This may be inside an
// uncompressed entry's data or inside a header, and only the lowest bit of that byte is flipped.
void FlipFirstByteOf(const std::string& archivePath, std::string_view marker) {
  std::string bytes = Load(archivePath);
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos) throw std::runtime_error("marker not in archive");
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  Save(archivePath, bytes);
}

void CutShort(const std::string& archivePath, std::uintmax_t keptBytes) {
  // A size larger than the file extends it with zero bytes.
  std::filesystem::resize_file(archivePath, keptBytes);
}

void BreakCentralDirectory(const std::string& archivePath) {
  std::string bytes = Load(archivePath);
  // The end record claims one entry more than the directory holds.
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record");
  // Offsets 8 and 10 of the end record hold the entry count on this disk and the total entry
  // count; the low byte of each is raised by one.
  for (std::size_t countAt : {end + 8, end + 10}) bytes[countAt] = static_cast<char>(bytes[countAt] + 1);
  Save(archivePath, bytes);
}

// Equal lengths keep every later offset in the file correct. Names start 30 bytes into a local
// header and 46 into a central record, and each search resumes four bytes past the last signature
// found.
void RenameEntries(const std::string& archivePath, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::runtime_error("names of different lengths");
  std::string bytes = Load(archivePath);
  const std::string local = std::string("PK\x03\x04", 4), central = std::string("PK\x01\x02", 4);
  int patched = 0;
  for (const auto& [signature, nameAt] : {std::pair{local, 30u}, std::pair{central, 46u}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      if (bytes.compare(at + nameAt, from.size(), from) == 0) {
        bytes.replace(at + nameAt, to.size(), to);
        ++patched;
      }
    }
  }
  if (patched == 0) throw std::runtime_error("entry not found: " + from);
  Save(archivePath, bytes);
}

void SetDeclaredSize(const std::string& archivePath, const std::string& name, std::uint32_t size) {
  std::string bytes = Load(archivePath);
  // Local header: size at 22, name at 30. Central record: size at 24, name at 46.
  const std::string local = std::string("PK\x03\x04", 4), central = std::string("PK\x01\x02", 4);
  int patched = 0;
  for (const auto& [signature, sizeAt, nameAt] :
       {std::tuple{local, 22u, 30u}, std::tuple{central, 24u, 46u}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      if (bytes.compare(at + nameAt, name.size(), name) == 0) {
        Put32(bytes, at + sizeAt, size);
        ++patched;
      }
    }
  }
  // The name must match exactly two headers, one local and one central; more matches or fewer
  // throws and leaves the file unchanged.
  if (patched != 2) throw std::runtime_error("entry headers not found");
  Save(archivePath, bytes);
}
