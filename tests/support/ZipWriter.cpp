// ZipBuilder's writer where libzip is not at hand (the Windows build): plain ZIP records written
// here, data deflated with zlib. Entries are kept until Write(); archives stay below 4 GiB (no
// ZIP64 records) and AES encryption is libzip's only.
#include "ZipBuilder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

// The high byte of "made by" is the host system (3 for Unix, 0 for DOS); the low byte, 20, is
// version 2.0 of the format.
constexpr std::uint16_t kMadeByDos = 20, kMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kStored = 0, kDeflated = 8;
constexpr std::uint16_t kDosTime = 0, kDosDate = (1 << 5) | 1;  // 1980-01-01 00:00
// Octal Unix type bits: a directory with mode 0755, and the regular-file type that File adds to
// the given permissions.
constexpr std::uint32_t kFolderMode = 040755, kFileType = 0100000;

// Appends least significant byte first; only the low 16 or 32 bits of the value are written.
void Put16(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void Put32(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Negative window bits produce raw deflate without the zlib header or trailer, which is the form
// ZIP entries carry. The output is sized by deflateBound so that one Z_FINISH call finishes the
// stream, and any other result throws.
std::string Deflate(const std::string& data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

struct ZipBuilder::State {
  // `level` is used only when the entry is not stored.
  struct Entry {
    std::string name, data;
    bool unix = false;
    std::uint32_t mode = 0;
    bool stored = false;
    int level = Z_DEFAULT_COMPRESSION;
  };
  std::string path;
  std::vector<Entry> entries;
  bool stored = false;
};

ZipBuilder::ZipBuilder(std::string archivePath) : state_(std::make_unique<State>()) {
  state_->path = std::move(archivePath);
}

ZipBuilder::~ZipBuilder() = default;

ZipBuilder& ZipBuilder::Uncompressed() {
  state_->stored = true;
  return *this;
}

ZipBuilder& ZipBuilder::File(const std::string& name, std::string data) {
  Add(name, std::move(data), false, 0);
  return *this;
}

ZipBuilder& ZipBuilder::File(const std::string& name, std::string data, unsigned mode) {
  Add(name, std::move(data), true, kFileType | mode);
  return *this;
}

ZipBuilder& ZipBuilder::Folder(const std::string& name) {
  // A folder is an empty, stored entry whose name ends in '/'; the slash is added when it is
  // missing.
  Add(name.ends_with('/') ? name : name + '/', {}, true, kFolderMode);
  state_->entries.back().stored = true;
  return *this;
}

ZipBuilder& ZipBuilder::Symlink(const std::string& name, std::string target) {
  // Symbolic-link type with permissions 0777; the entry's data is the link target.
  Add(name, std::move(target), true, 0120777);
  return *this;
}

ZipBuilder& ZipBuilder::Encrypted(const std::string& name, std::string, const std::string&) {
  throw std::runtime_error("cannot encrypt " + name + ": AES entries are written with libzip only");
}

void ZipBuilder::Add(const std::string& name, std::string data, bool unix, std::uint32_t mode) {
  // The Uncompressed setting is copied into each entry when it is added, so it affects only later
  // entries.
  state_->entries.push_back({name, std::move(data), unix, mode, state_->stored, Z_DEFAULT_COMPRESSION});
}

ZipBuilder& ZipBuilder::Generated(const std::string& name, std::uint64_t size, Filler fill) {
  // The whole entry is held in memory and filled in 1 MiB steps. For example, 2.5 MiB takes three
  // calls, of 1 MiB, 1 MiB and 0.5 MiB.
  std::string data(static_cast<std::size_t>(size), '\0');
  constexpr std::size_t kStep = 1 << 20;
  for (std::uint64_t at = 0; at < size; at += kStep)
    fill(at, reinterpret_cast<unsigned char*>(data.data() + at), static_cast<std::size_t>(std::min<std::uint64_t>(kStep, size - at)));
  state_->entries.push_back({name, std::move(data), false, 0, false, 1});
  return *this;
}

// The archive is built in memory and written at the end. Each entry adds a local header, its name
// and its data, and a central record goes to `directory`. The directory and the end record follow
// the last entry.
void ZipBuilder::Write() {
  std::string archive, directory;
  for (const State::Entry& e : state_->entries) {
    // The CRC is taken over the uncompressed bytes, whichever method is used.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Empty data is always stored, so it never gets a deflate stream.
    const bool stored = e.stored || e.data.empty();
    const std::string packed = stored ? e.data : Deflate(e.data, e.level);
    // Names go as given, unflagged: the reader takes valid UTF-8 as such, anything else as code
    // page 437, as libzip's raw names are read.
    const std::uint16_t flags = 0;
    const std::uint64_t offset = archive.size();
    // Offsets and sizes must fit the 32-bit header fields.
    if (offset + packed.size() >= 0xFFFFFFFFu) throw std::runtime_error("archive beyond 4 GiB");

    // These fields are shared by the local header and the central record, in the same order, so
    // the two headers always agree.
    const auto common = [&](std::string& out) {
      Put16(out, 20);  // version needed
      Put16(out, flags);
      Put16(out, stored ? kStored : kDeflated);
      Put16(out, kDosTime);
      Put16(out, kDosDate);
      Put32(out, crc);
      Put32(out, packed.size());
      Put32(out, e.data.size());
      Put16(out, static_cast<std::uint32_t>(e.name.size()));
      Put16(out, 0);  // extra field
    };
    archive += std::string("PK\x03\x04", 4);
    common(archive);
    archive += e.name;
    archive += packed;

    directory += std::string("PK\x01\x02", 4);
    Put16(directory, e.unix ? kMadeByUnix : kMadeByDos);
    common(directory);
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    // A Unix mode goes in the high 16 bits. A DOS entry gets attribute 0x10, the directory bit,
    // only when its name ends in '/'.
    Put32(directory, e.unix ? std::uint64_t{e.mode} << 16 : (e.name.ends_with('/') ? 0x10 : 0));
    Put32(directory, offset);
    directory += e.name;
  }
  const std::uint64_t directoryAt = archive.size();
  archive += directory;
  // End record: both disk numbers are zero, then the two 16-bit entry counts, the directory size,
  // the directory offset and a zero comment length.
  archive += std::string("PK\x05\x06", 4);
  Put16(archive, 0);
  Put16(archive, 0);
  Put16(archive, static_cast<std::uint32_t>(state_->entries.size()));
  Put16(archive, static_cast<std::uint32_t>(state_->entries.size()));
  Put32(archive, directory.size());
  Put32(archive, directoryAt);
  Put16(archive, 0);
  std::ofstream out(state_->path, std::ios::binary | std::ios::trunc);
  out << archive;
  // A failure to open or write the file shows up here, when the flush fails.
  if (!out.flush()) throw std::runtime_error("cannot write " + state_->path);
}
