#include "SharedLibrary.h"

#include <dlfcn.h>

namespace korvanta::platform {

bool SharedLibrary::Open() noexcept {
  // Never closed: the library's own state (curl's global init, for one) lives as long as the program.
  handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle_) return true;
  const char* why = ::dlerror();
  try {
    error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error");
  } catch (...) {
  }
  return false;
}

void* SharedLibrary::Symbol(const char* name) noexcept {
  void* symbol = handle_ ? ::dlsym(handle_, name) : nullptr;
  if (!symbol && error_.empty()) {
    try {
      error_ = std::string(soname_) + " has no function " + name;
    } catch (...) {
    }
  }
  return symbol;
}

}  // namespace korvanta::platform
