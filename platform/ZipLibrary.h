// libzip, opened when an archive is first read rather than at start-up (see SharedLibrary.h):
// it brings libcrypto, the largest library the Updater would otherwise load before its window.
#pragma once

#include <zip.h>

#include <string>

namespace korvanta::platform {

#define KORVANTA_ZIP_FUNCTIONS(X) \
  X(fdopen)                       \
  X(open)                         \
  X(get_name)                     \
  X(strerror)                     \
  X(file_strerror)                \
  X(discard)                      \
  X(get_num_entries)              \
  X(stat_init)                    \
  X(stat_index)                   \
  X(fopen_index)                  \
  X(fread)                        \
  X(fclose)                       \
  X(file_get_external_attributes) \
  X(file_get_error)               \
  X(get_error)                    \
  X(error_init_with_code)         \
  X(error_fini)                   \
  X(error_strerror)

struct ZipFunctions {
#define KORVANTA_ZIP_POINTER(name) decltype(&::zip_##name) name = nullptr;
  KORVANTA_ZIP_FUNCTIONS(KORVANTA_ZIP_POINTER)
#undef KORVANTA_ZIP_POINTER
};

// The functions once libzip is open; nothing (with the reason in `why`) when it cannot be loaded.
const ZipFunctions* LoadZip(std::string* why = nullptr);
// The functions of a libzip already loaded: only for code that holds an object LoadZip made
// possible (an open archive, an entry, an error record).
const ZipFunctions& Zip();

}  // namespace korvanta::platform
