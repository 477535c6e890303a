/*
 * Writes ZIP archives through libzip. Each added entry becomes a libzip source attached to an
 * archive opened with truncation, and nothing reaches the disk until Write calls zip_close. Buffer
 * entries point into strings held in State::data, and generated entries point at Generator objects
 * in State::generators, so both must live until the archive is written. Appending to a deque never
 * moves earlier elements, so those pointers stay valid. Each entry's attributes are set after it
 * is added: a Unix mode goes in the high 16 bits of the external attributes, and DOS entries get
 * zero.
 */
#include "ZipBuilder.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace {

// A libzip function source that produces an entry's bytes on demand: libzip drives it through
// Callback, and `at` is the offset the next read starts from.
struct Generator {
  using Filler = ZipBuilder::Filler;
  std::uint64_t size;
  Filler fill;
  std::uint64_t at = 0;

  // OPEN rewinds to offset 0, so a source that is opened again starts over. READ asks fill for at
  // most `length` bytes, fewer near the end: with size 10, at 8 and length 4096 it returns 2, then
  // 0, which ends the data. STAT reports the size only.
  static zip_int64_t Callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& g = *static_cast<Generator*>(self);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        g.at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min<zip_uint64_t>(length, g.size - g.at);
        g.fill(g.at, static_cast<unsigned char*>(data), static_cast<std::size_t>(n));
        g.at += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = g.size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return 2 * static_cast<zip_int64_t>(sizeof(int));
      // The bitmap lists every command this switch answers; -1 ends the argument list.
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      // Commands not in the bitmap are refused.
      default:
        return -1;
    }
  }
};

// Abandons an archive that was never written: zip_discard frees it without touching the path.
struct Discard {
  void operator()(zip* archive) const noexcept { zip_discard(archive); }
};

}  // namespace

// `stored` applies to every entry added after Uncompressed is called; earlier entries keep the
// default compression.
struct ZipBuilder::State {
  std::unique_ptr<zip, Discard> archive;
  std::deque<std::string> data;  // libzip reads the buffers only when the archive is written
  std::deque<std::unique_ptr<Generator>> generators;
  bool stored = false;
};

ZipBuilder::ZipBuilder(std::string archivePath) : state_(std::make_unique<State>()) {
  int error = 0;
  // ZIP_TRUNCATE replaces any existing file at the path instead of adding to it; the constructor
  // throws when libzip cannot open it.
  state_->archive.reset(zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!state_->archive) throw std::runtime_error("cannot create " + archivePath);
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
  // S_IFREG gives the entry the regular-file type alongside the permission bits.
  Add(name, std::move(data), true, S_IFREG | mode);
  return *this;
}

ZipBuilder& ZipBuilder::Folder(const std::string& name) {
  const zip_int64_t index = zip_dir_add(state_->archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw std::runtime_error("cannot add folder " + name);
  // Folders always get the directory type with mode 0755, shifted into the high 16 bits where the
  // Unix mode lives.
  zip_file_set_external_attributes(state_->archive.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   (S_IFDIR | 0755u) << 16);
  return *this;
}

ZipBuilder& ZipBuilder::Symlink(const std::string& name, std::string target) {
  Add(name, std::move(target), true, S_IFLNK | 0777);
  return *this;
}

ZipBuilder& ZipBuilder::Encrypted(const std::string& name, std::string data, const std::string& password) {
  Add(name, std::move(data), false, 0);
  // Add has just appended this entry, and entries take indices in order, so it is the last index.
  const zip_int64_t index = zip_get_num_entries(state_->archive.get(), 0) - 1;
  if (zip_file_set_encryption(state_->archive.get(), static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, password.c_str()) != 0)
    throw std::runtime_error("cannot encrypt " + name + ": " + zip_strerror(state_->archive.get()));
  return *this;
}

void ZipBuilder::Add(const std::string& name, std::string data, bool unix, std::uint32_t mode) {
  // The string is stored before the source is made because freep 0 leaves the buffer owned by
  // State::data.
  const std::string& kept = state_->data.emplace_back(std::move(data));
  zip_source_t* source = zip_source_buffer(state_->archive.get(), kept.data(), kept.size(), 0);
  if (!source) throw std::runtime_error("cannot make a source for " + name);
  // Raw names: the hostile ones ("../x", "/abs") must reach the archive unchanged.
  const zip_int64_t index = zip_file_add(state_->archive.get(), name.c_str(), source, ZIP_FL_ENC_RAW);
  // zip_file_add did not take the source, so it is freed here before the exception.
  if (index < 0) {
    zip_source_free(source);
    throw std::runtime_error("cannot add " + name);
  }
  if (state_->stored) zip_set_file_compression(state_->archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  // A DOS entry gets zero attributes, so a reader sees no Unix mode at all.
  zip_file_set_external_attributes(state_->archive.get(), static_cast<zip_uint64_t>(index), 0, unix ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                   unix ? mode << 16 : 0);
}

// A generated entry ignores Uncompressed and is always deflated at level 1. Its name is flagged as
// UTF-8, not raw.
ZipBuilder& ZipBuilder::Generated(const std::string& name, std::uint64_t size, Filler fill) {
  Generator& generator = *state_->generators.emplace_back(std::make_unique<Generator>(Generator{size, std::move(fill)}));
  zip_source_t* source = zip_source_function(state_->archive.get(), &Generator::Callback, &generator);
  if (!source) throw std::runtime_error("cannot make a source for " + name);
  const zip_int64_t index = zip_file_add(state_->archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw std::runtime_error("cannot add " + name);
  }
  zip_set_file_compression(state_->archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  return *this;
}

void ZipBuilder::Write() {
  // On failure the archive stays owned, and the Discard deleter drops it when the builder is
  // destroyed.
  if (zip_close(state_->archive.get()) != 0) throw std::runtime_error(zip_strerror(state_->archive.get()));
  state_->archive.release();  // zip_close freed it
}
