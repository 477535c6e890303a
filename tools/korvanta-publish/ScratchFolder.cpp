/*
 * Makes a uniquely named folder with mkdtemp, which also gives it owner-only access, and removes
 * it with its contents when the object goes out of scope.
 */
#include "ScratchFolder.h"

#include "Publisher.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace korvanta::publish {

ScratchFolder::ScratchFolder(const std::filesystem::path& in, std::string_view stem) {
  std::string pattern = (in / (std::string(stem) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw PublishError("cannot make a working folder in " + in.string() + ": " + std::strerror(errno));
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing during unwinding; a failed removal
  // is silently left behind.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace korvanta::publish
